#!/usr/bin/env python3
"""Measures tavikone against cat, side by side in one run.

Wall time: an 8192 x 8192 bitmap (64 MiB) converted with no terminal,
against cat copying the same file, alternating, medians of the runs.
Memory: peak resident set size for a 1 MiB and a 256 MiB bitmap.
Terminal cost: bytes sent to a pseudo-terminal for a 64 x 65535 bitmap.

Usage: bench/bench.py [path/to/tavikone] [runs]
"""
import os
import pty
import statistics
import struct
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BINARY = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "release", "tavikone")
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 11


def write_bitmap(path, width, height):
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 8, 0, width * height, 0, 0, 256, 0)
    head = struct.pack("<2sIHHI", b"BM", 1078 + width * height, 0, 0, 1078)
    with open(path, "wb") as f:
        f.write(head + info + bytes(range(256)) * 4)
        row = bytes(i & 0xFF for i in range(width))
        chunk = row * max(1, (1 << 20) // width)
        rows_per_chunk = len(chunk) // width
        left = height
        while left > 0:
            n = min(left, rows_per_chunk)
            f.write(chunk[: n * width])
            left -= n


def run(argv, stdout_path=None):
    """Runs argv in a new session with no terminal; returns its wall time in seconds."""
    start = time.perf_counter()
    pid = os.fork()
    if pid == 0:
        os.setsid()
        null = os.open(os.devnull, os.O_RDWR)
        os.dup2(null, 0)
        os.dup2(os.open(stdout_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644) if stdout_path else null, 1)
        os.environ["TERM"] = "dumb"
        try:
            os.execv(argv[0], argv)
        finally:
            os._exit(127)  # the child must never go on running the bench
    _, status = os.waitpid(pid, 0)
    elapsed = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{argv} failed with {status}")
    return elapsed


def peak_rss_mib(argv, out_dir):
    """Peak resident set size of argv, through GNU time: a child forked from
    this Python process would count Python's own pages from before the exec."""
    report = os.path.join(out_dir, "rss.txt")
    run(["/usr/bin/time", "-f", "%M", "-o", report] + argv)
    with open(report) as f:
        return int(f.read().split()[-1]) / 1024


def terminal_bytes(bmp, out_dir):
    pid, master = pty.fork()
    if pid == 0:
        os.environ["TERM"] = "xterm"
        null = os.open(os.devnull, os.O_RDONLY)
        os.dup2(null, 0)
        try:
            os.execv(BINARY, [BINARY, bmp, os.path.join(out_dir, "t.pal"), os.path.join(out_dir, "t.raw")])
        finally:
            os._exit(127)
    total = 0
    while True:
        try:
            data = os.read(master, 65536)
        except OSError:
            break
        if not data:
            break
        total += len(data)
    os.waitpid(pid, 0)
    return total


def main():
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as d:
        big = os.path.join(d, "big.bmp")
        write_bitmap(big, 8192, 8192)
        pal, raw, copy = (os.path.join(d, n) for n in ("o.pal", "o.raw", "copy.bmp"))
        cat = "/bin/cat"
        run([BINARY, big, pal, raw])  # warm the page cache
        ours, cats = [], []
        for _ in range(RUNS):
            cats.append(run([cat, big], copy))
            ours.append(run([BINARY, big, pal, raw]))
        mt, mc = statistics.median(ours), statistics.median(cats)
        print(f"8192 x 8192 (64 MiB), {RUNS} runs each, alternating:")
        print(f"  median tavikone / median cat = {mt / mc:.2f}  (tavikone {mt * 1000:.1f} ms, cat {mc * 1000:.1f} ms)")
        os.remove(copy)

        print("peak RSS (maximum resident set size):")
        print(f"  cat, 64 MiB: {peak_rss_mib([cat, big], d):.1f} MiB")
        print(f"  tavikone, 64 MiB: {peak_rss_mib([BINARY, big, pal, raw], d):.1f} MiB")
        for label, w, h in (("1 MiB", 1024, 1024), ("256 MiB", 16384, 16384)):
            path = os.path.join(d, "m.bmp")
            write_bitmap(path, w, h)
            print(f"  tavikone, {label}: {peak_rss_mib([BINARY, path, pal, raw], d):.1f} MiB")
            os.remove(path)

        tall = os.path.join(d, "tall.bmp")
        write_bitmap(tall, 64, 65535)
        print(f"64 x 65535 on a terminal: {terminal_bytes(tall, d)} bytes sent for 65535 progress passes")


if __name__ == "__main__":
    main()
