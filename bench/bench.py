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

Rows are padded to 4 bytes, as every writer stores them. A shape whose
name ends in "rle" (8192x8192rle) is written RLE8-compressed, as literal
runs of 254 pixels and a line end per row; one ending in "im"
(4096x4096im) as ImageMagick writes noise (`convert in.png -type palette
BMP3:x.bmp`): runs of equal pixels, nearly all of one, a line end per row,
then end of bitmap; one ending in "plasma" (4096x4096plasma) the same way
from a smooth picture quantised to 256 colours, runs of 1 to 255 pixels, 13
on average, as ImageMagick writes quantised art; one ending in "gradient"
(4096x4096gradient) a picture whose rows are each one colour, runs of 255;
one ending in "wide" (2147483647x1wide) is one RLE8 row whose stream is a
million runs of noise (runs of one, one in four of 255), converted with the
pixel file /dev/null.

For an RLE8 shape every round also has cat copy a file of width x height
bytes, what the program must write, and the bench prints the program's time
over the sum of the two cat times too: the floor, as reading the bitmap and
writing the pixels cost at the least.

Usage: bench/bench.py [--runs N] [--shapes WxH[rle|im|plasma|gradient|wide],...] [tavikone ...]

With two or more binaries (a build before a change and one after) every
round runs all of them, so that they are compared under the same load.
BENCH_DIR sets where the bitmaps and outputs go (a temporary directory).
"""
import argparse
import os
import pty
import random
import statistics
import struct
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_BINARY = os.path.join(HERE, "..", "build", "release", "tavikone")
SHAPES = [(8192, 8192, ""), (8191, 8192, ""), (16384, 16384, ""), (1000, 8000, ""), (64, 65535, ""),
          (16, 16, ""), (8192, 8192, "rle"), (4096, 4096, "im"), (4096, 4096, "plasma"), (4096, 4096, "gradient"),
          (2147483647, 1, "wide")]
KINDS = ("rle", "im", "plasma", "gradient", "wide")
NAMES = {"": "", "rle": " RLE8", "im": " RLE8 as ImageMagick writes noise",
         "plasma": " RLE8 as ImageMagick writes quantised art, runs of 13 on average",
         "gradient": " RLE8 of one colour a row, runs of 255", "wide": " RLE8, 1M runs, pixels to /dev/null"}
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


def runs_of(pixels):
    """The pixels as ImageMagick's RLE8 stores them: runs of equal pixels,
    at most 255 long, no literals."""
    out = bytearray()
    i = 0
    while i < len(pixels):
        j = i + 1
        while j < len(pixels) and j - i < 255 and pixels[j] == pixels[i]:
            j += 1
        out += bytes((j - i, pixels[i]))
        i = j
    return bytes(out)


def stored_rows(width, kind):
    """The stored rows a bitmap repeats, bottom row first."""
    if kind == "rle":
        return [rle8_row(bytes(i & 0xFF for i in range(width)))]
    if kind == "im":
        noise = random.Random(4096)
        return [runs_of(noise.randbytes(width)) + b"\0\0" for _ in range(64)]
    if kind == "plasma":
        # Runs whose lengths fall off as a quantised smooth picture's do
        # (exponentially, 13 on average), the colour drifting from run to run.
        shape = random.Random(13)
        rows = []
        for _ in range(64):
            pixels = bytearray()
            colour = shape.randrange(256)
            while len(pixels) < width:
                n = min(255, width - len(pixels), 1 + int(shape.expovariate(1 / 12.5)))
                colour = (colour + shape.choice((-3, -2, -1, 1, 2, 3))) & 0xFF
                pixels += bytes((colour,)) * n
            rows.append(runs_of(bytes(pixels)) + b"\0\0")
        return rows
    if kind == "gradient":
        return [runs_of(bytes((y & 0xFF,)) * width) + b"\0\0" for y in range(256)]
    if kind == "wide":
        noise = random.Random(2 ** 31)
        return [b"".join(bytes((255 if noise.randrange(4) == 0 else 1, noise.randrange(256)))
                         for _ in range(1000000)) + b"\0\0"]
    return [bytes(i & 0xFF for i in range(width)) + b"\0" * (-width % 4)]


def write_bitmap(path, width, height, kind=""):
    """Returns the bitmap's size."""
    stored = stored_rows(width, kind)
    stored *= max(1, (1 << 20) // len(b"".join(stored)))  # rows written a MiB or more at a time
    chunk = b"".join(stored)
    whole, rest = divmod(height, len(stored))
    tail = b"".join(stored[:rest]) + (b"\0\1" if kind else b"")
    data_size = whole * len(chunk) + len(tail)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 8, 1 if kind else 0, data_size, 0, 0, 256, 0)
    head = struct.pack("<2sIHHI", b"BM", (1078 + data_size) & 0xFFFFFFFF, 0, 0, 1078)
    with open(path, "wb") as f:
        f.write(head + info + bytes(range(256)) * 4)
        for _ in range(whole):
            f.write(chunk)
        f.write(tail)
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


def write_floor(path, size):
    """A file of `size` bytes, for cat to copy: what the program must write."""
    block = bytes(range(256)) * 4096
    with open(path, "wb") as f:
        for _ in range(size // len(block)):
            f.write(block)
        f.write(block[: size % len(block)])


def measure_shape(binaries, width, height, kind, runs, d):
    bmp = os.path.join(d, "in.bmp")
    size = write_bitmap(bmp, width, height, kind)
    pal, raw, copy, floor, floor_copy = (os.path.join(d, n) for n in ("o.pal", "o.raw", "copy.bmp", "floor", "copy.floor"))
    pixels = os.devnull if kind == "wide" else raw
    commands = [[CAT, bmp]] + [[b, bmp, pal, pixels] for b in binaries]
    outputs = [copy] + [os.devnull] * len(binaries)
    # RLE8 writes far more, or far less, than it reads: cat of the pixels
    # it writes is the other half of its floor.
    with_floor = kind in KINDS and kind != "wide"
    if with_floor:
        write_floor(floor, width * height)
        commands.append([CAT, floor])
        outputs.append(floor_copy)
    for argv, out in zip(commands, outputs):  # warm the page cache and the outputs
        run(argv, out)
    cpu = [[] for _ in commands]
    wall = [[] for _ in commands]
    for r in range(runs):
        order = list(range(len(commands)))
        order = order[r % len(order):] + order[: r % len(order)]
        for i in order:
            for f in (copy, pal, raw, floor_copy):  # every run writes new files; freeing the old ones is not its cost
                if os.path.exists(f):
                    os.remove(f)
            c, w = run(commands[i], outputs[i])
            cpu[i].append(c)
            wall[i].append(w)
    name = f"{width} x {height}" + NAMES[kind]
    label = f"{name} ({size / 2**20:.3g} MiB)" if size >= 2**20 else f"{name} ({size} bytes)"
    floor_text = f"; cat of width x height bytes: cpu {statistics.median(cpu[-1]) * 1000:.2f} ms" if with_floor else ""
    print(f"{label}, {runs} rounds; cat: cpu {statistics.median(cpu[0]) * 1000:.2f} ms, "
          f"wall {statistics.median(wall[0]) * 1000:.2f} ms{floor_text}")
    for k, b in enumerate(binaries, start=1):
        ratios = [t / c if c > 0 else float("inf") for t, c in zip(cpu[k], cpu[0])]
        lo, hi = quartiles(ratios)
        walls = [t / c for t, c in zip(wall[k], wall[0])]
        floor_ratio = ""
        if with_floor:
            floors = [t / (c + f) if c + f > 0 else float("inf") for t, c, f in zip(cpu[k], cpu[0], cpu[-1])]
            flo, fhi = quartiles(floors)
            floor_ratio = f"; cpu / (cat + cat of width x height) {statistics.median(floors):.2f} ({flo:.2f}-{fhi:.2f})"
        print(f"  {b}: cpu / cat {statistics.median(ratios):.2f} (quartiles {lo:.2f}-{hi:.2f}, "
              f"range {min(ratios):.2f}-{max(ratios):.2f}){floor_ratio}; wall / cat {statistics.median(walls):.2f}; "
              f"cpu {statistics.median(cpu[k]) * 1000:.2f} ms")
    for f in (bmp, copy, pal, raw, floor, floor_copy):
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
    parser.add_argument("--shapes", help="WxH[rle|im|plasma|gradient|wide],... (default: all eleven)")
    parser.add_argument("--no-extras", action="store_true", help="leave out the memory and terminal figures")
    args = parser.parse_args()
    shapes = SHAPES
    if args.shapes:
        shapes = []
        for shape in args.shapes.split(","):
            kind = next((k for k in KINDS if shape.endswith(k)), "")
            w, h = shape.removesuffix(kind).split("x")
            shapes.append((int(w), int(h), kind))
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as d:
        for w, h, kind in shapes:
            measure_shape(args.binaries, w, h, kind, args.runs, d)
        if args.no_extras:
            return
        pal, raw = os.path.join(d, "o.pal"), os.path.join(d, "o.raw")
        print("peak RSS (maximum resident set size), MiB:")
        path = os.path.join(d, "m.bmp")
        rows = {"cat": []}
        for label, w, h, kind in (("1 MiB", 1024, 1024, ""), ("64 MiB", 8192, 8192, ""),
                                  ("256 MiB", 16384, 16384, ""), ("64 MiB RLE8", 8192, 8192, "rle")):
            write_bitmap(path, w, h, kind)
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
