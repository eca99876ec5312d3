#!/usr/bin/env python3
"""Measures tavikone against cat copying the same file, side by side.

For each shape of bitmap the programs run in rounds: in each round cat
copies the bitmap to a file and every tavikone given converts it, in an
order that turns from round to round, all with no terminal and TERM=dumb.
Every run writes new output files (the old ones are removed before it, so
that freeing their pages is not counted). The ratio of a round is the
tavikone's processor time (user + system) over cat's in that round; the bench prints the median of those ratios with its
spread (quartiles, then the lowest and highest), and the median times.

Then the peak resident set size (GNU time) of each tavikone for a 1 MiB,
a 64 MiB and a 256 MiB bitmap and a 64 MiB RLE8 one, and the bytes it
sends to a pseudo-terminal for a 64 x 65535 bitmap.

Rows are padded to 4 bytes, as every writer stores them; a shape whose
name ends in "rle" (8192x8192rle) is written RLE8-compressed, as literal
runs of 254 pixels and a line end per row.

Usage: bench/bench.py [--runs N] [--shapes WxH[rle],...] [tavikone ...]

With two or more binaries (a build before a change and one after) every
round runs all of them, so that they are compared under the same load.
BENCH_DIR sets where the bitmaps and outputs go (a temporary directory).
"""
import argparse
import os
import pty
import statistics
import struct
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_BINARY = os.path.join(HERE, "..", "build", "release", "tavikone")
SHAPES = [(8192, 8192, False), (8191, 8192, False), (16384, 16384, False), (1000, 8000, False), (64, 65535, False),
          (16, 16, False), (8192, 8192, True)]
CAT = "/bin/cat"


def rle8_row(row):
    out = bytearray()
    for x in range(0, len(row), 254):
        piece = row[x:x + 254]
        if len(piece) >= 3:
            out += bytes((0, len(piece))) + piece + b"\0" * (len(piece) & 1)
        else:
            for p in piece:
                out += bytes((1, p))
    return bytes(out + b"\0\0")


def write_bitmap(path, width, height, rle=False):
    """Returns the bitmap's size."""
    row = bytes(i & 0xFF for i in range(width))
    stored = rle8_row(row) if rle else row + b"\0" * (-width % 4)
    data_size = len(stored) * height + (2 if rle else 0)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 8, 1 if rle else 0, data_size, 0, 0, 256, 0)
    head = struct.pack("<2sIHHI", b"BM", (1078 + data_size) & 0xFFFFFFFF, 0, 0, 1078)
    with open(path, "wb") as f:
        f.write(head + info + bytes(range(256)) * 4)
        chunk = stored * max(1, (1 << 20) // len(stored))
        rows_per_chunk = len(chunk) // len(stored)
        left = height
        while left > 0:
            n = min(left, rows_per_chunk)
            f.write(chunk[: n * len(stored)])
            left -= n
        if rle:
            f.write(b"\0\1")
    return 1078 + data_size


def run(argv, stdout_path=os.devnull):
    """Runs argv in a new session with no terminal, standard output to
    stdout_path; returns (processor seconds, wall seconds)."""
    actions = [
        (os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
        (os.POSIX_SPAWN_OPEN, 1, stdout_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644),
    ]
    env = dict(os.environ, TERM="dumb")
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, env, file_actions=actions, setsid=True)
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{argv} failed with status {os.waitstatus_to_exitcode(status)}")
    return usage.ru_utime + usage.ru_stime, wall


def quartiles(values):
    q = statistics.quantiles(values, n=4, method="inclusive")
    return q[0], q[2]


def measure_shape(binaries, width, height, rle, runs, d):
    bmp = os.path.join(d, "in.bmp")
    size = write_bitmap(bmp, width, height, rle)
    pal, raw, copy = (os.path.join(d, n) for n in ("o.pal", "o.raw", "copy.bmp"))
    commands = [[CAT, bmp]] + [[b, bmp, pal, raw] for b in binaries]
    outputs = [copy] + [os.devnull] * len(binaries)
    for argv, out in zip(commands, outputs):  # warm the page cache and the outputs
        run(argv, out)
    cpu = [[] for _ in commands]
    wall = [[] for _ in commands]
    for r in range(runs):
        order = list(range(len(commands)))
        order = order[r % len(order):] + order[: r % len(order)]
        for i in order:
            for f in (copy, pal, raw):  # every run writes new files; freeing the old ones is not its cost
                if os.path.exists(f):
                    os.remove(f)
            c, w = run(commands[i], outputs[i])
            cpu[i].append(c)
            wall[i].append(w)
    name = f"{width} x {height}" + (" RLE8" if rle else "")
    label = f"{name} ({size / 2**20:.3g} MiB)" if size >= 2**20 else f"{name} ({size} bytes)"
    print(f"{label}, {runs} rounds; cat: cpu {statistics.median(cpu[0]) * 1000:.2f} ms, "
          f"wall {statistics.median(wall[0]) * 1000:.2f} ms")
    for k, b in enumerate(binaries, start=1):
        ratios = [t / c if c > 0 else float("inf") for t, c in zip(cpu[k], cpu[0])]
        lo, hi = quartiles(ratios)
        walls = [t / c for t, c in zip(wall[k], wall[0])]
        print(f"  {b}: cpu / cat {statistics.median(ratios):.2f} (quartiles {lo:.2f}-{hi:.2f}, "
              f"range {min(ratios):.2f}-{max(ratios):.2f}); wall / cat {statistics.median(walls):.2f}; "
              f"cpu {statistics.median(cpu[k]) * 1000:.2f} ms")
    for f in (bmp, copy, pal, raw):
        if os.path.exists(f):
            os.remove(f)
    sys.stdout.flush()


def peak_rss_mib(argv, out_dir):
    """Peak resident set size of argv, through GNU time."""
    report = os.path.join(out_dir, "rss.txt")
    run(["/usr/bin/time", "-f", "%M", "-o", report] + argv)
    with open(report) as f:
        return int(f.read().split()[-1]) / 1024


def terminal_bytes(binary, bmp, out_dir):
    pid, master = pty.fork()
    if pid == 0:
        os.environ["TERM"] = "xterm"
        null = os.open(os.devnull, os.O_RDONLY)
        os.dup2(null, 0)
        try:
            os.execv(binary, [binary, bmp, os.path.join(out_dir, "t.pal"), os.path.join(out_dir, "t.raw")])
        finally:
            os._exit(127)  # the child must never go on running the bench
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
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("binaries", nargs="*", default=[DEFAULT_BINARY])
    parser.add_argument("--runs", type=int, default=21)
    parser.add_argument("--shapes", help="WxH[rle],... (default: all seven)")
    parser.add_argument("--no-extras", action="store_true", help="leave out the memory and terminal figures")
    args = parser.parse_args()
    shapes = SHAPES
    if args.shapes:
        shapes = []
        for shape in args.shapes.split(","):
            rle = shape.endswith("rle")
            w, h = shape.removesuffix("rle").split("x")
            shapes.append((int(w), int(h), rle))
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as d:
        for w, h, rle in shapes:
            measure_shape(args.binaries, w, h, rle, args.runs, d)
        if args.no_extras:
            return
        pal, raw = os.path.join(d, "o.pal"), os.path.join(d, "o.raw")
        print("peak RSS (maximum resident set size), MiB:")
        path = os.path.join(d, "m.bmp")
        rows = {"cat": []}
        for label, w, h, rle in (("1 MiB", 1024, 1024, False), ("64 MiB", 8192, 8192, False),
                                 ("256 MiB", 16384, 16384, False), ("64 MiB RLE8", 8192, 8192, True)):
            write_bitmap(path, w, h, rle)
            rows["cat"].append(peak_rss_mib([CAT, path], d))
            for b in args.binaries:
                rows.setdefault(b, []).append(peak_rss_mib([b, path, pal, raw], d))
            os.remove(path)
        for name, values in rows.items():
            print(f"  {name}: 1 MiB {values[0]:.1f}, 64 MiB {values[1]:.1f}, 256 MiB {values[2]:.1f}, "
                  f"64 MiB RLE8 {values[3]:.1f}")
        write_bitmap(path, 64, 65535)
        for b in args.binaries:
            print(f"64 x 65535 on a terminal, {b}: {terminal_bytes(b, path, d)} bytes sent for 65535 progress passes")


if __name__ == "__main__":
    main()
