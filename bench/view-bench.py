#!/usr/bin/env python3
"""Measures tavikone-view against cat and Pillow, side by side.

For each size the picture is one like tavikone's output: a smooth colour
picture with a little noise, quantized to 256 colours with dithering by
Pillow (16384 x 16384 is 4 x 4 tiles of the 4096 x 4096 one, each with its
own order of indices, so that no tile repeats another). In each round, in
an order that turns, cat copies the pixel file to a file, tavikone-view
writes the PNG and the BMP, and Pillow writes the same indexed PNG
(Image.frombytes("P", ...), putpalette, save). Every run writes a new
file (the old one removed first). The processor time (user + system) of
cat and of tavikone-view is their process's; Pillow's is taken inside
its process, around reading the pixel file and saving the PNG, so that
the interpreter's start-up is not counted against it. Prints the medians
over the rounds of the ratios of a round, with quartiles, the PNG sizes,
then the peak resident set size of tavikone-view for each output, for
the drawing (an 80-column pseudo-terminal), and for 2147483647 x 1.

With --levels it measures instead what zlib's levels make of the
4096 x 4096 picture's rows as a PNG holds them (a filter byte of 0, then
the indices): the size, and the median processor time over the runs
relative to level 6, libpng's default.

Usage: bench/view-bench.py [--runs N] [--sizes 4096,16384] [--levels] [tavikone-view]
BENCH_DIR sets where the files go (a temporary directory).
"""
import argparse
import os
import pty
import select
import statistics
import subprocess
import sys
import tempfile
import time
import zlib

import numpy as np
from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_BINARY = os.path.join(HERE, "..", "build", "release", "tavikone-view")
CAT = "/bin/cat"
PILLOW = """
import sys, time
from PIL import Image
t = time.process_time()
pixels = open(sys.argv[2], 'rb').read()
im = Image.frombytes('P', (int(sys.argv[3]), len(pixels) // int(sys.argv[3])), pixels)
im.putpalette(open(sys.argv[1], 'rb').read())
im.save(sys.argv[4])
print(time.process_time() - t)
"""


def make_picture(d, size):
    raw = os.path.join(d, f"p{size}.raw")
    pal = os.path.join(d, f"p{size}.pal")
    if os.path.exists(raw):
        return pal, raw
    rng = np.random.default_rng(1)
    n = 4096
    x = np.arange(n, dtype=np.float32)[None, :]
    y = np.arange(n, dtype=np.float32)[:, None]
    channels = [60 * np.sin(x / 97) + 50 * np.cos(y / 53) + 40 * np.sin((x + y) / 311) + 128,
                70 * np.cos(x / 151 + y / 89) + 50 * np.sin(y / 37) + 120,
                80 * np.sin((x - y) / 211) + 40 * np.cos(x / 23) + 110]
    rgb = np.stack([np.clip(c + rng.normal(0, 6, c.shape), 0, 255).astype(np.uint8) for c in channels], axis=2)
    quantized = Image.fromarray(rgb, "RGB").quantize(256, dither=Image.Dither.FLOYDSTEINBERG)
    indices = np.frombuffer(quantized.tobytes(), dtype=np.uint8).reshape(n, n)
    with open(pal, "wb") as f:
        f.write(bytes(quantized.getpalette()[:768]).ljust(768, b"\0"))
    tiles = size // n
    orders = [rng.permutation(256).astype(np.uint8) for _ in range(tiles * tiles)]
    with open(raw, "wb") as f:
        for ty in range(tiles):
            for r in range(n):
                f.write(b"".join(orders[ty * tiles + tx][indices[r]].tobytes() for tx in range(tiles)))
    return pal, raw


def run(argv, stdout_path=os.devnull):
    """Processor time (user + system) of one run, and its peak resident KiB."""
    pid = os.fork()
    if pid == 0:
        fd = os.open(stdout_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        os.dup2(fd, 1)
        os.execv(argv[0], argv)
    _, status, usage = os.wait4(pid, 0)
    if status != 0:
        sys.exit(f"{argv} failed: {status}")
    return usage.ru_utime + usage.ru_stime, usage.ru_maxrss


def peak(argv, out_dir, stdout_path=os.devnull):
    """Peak resident KiB of one run, measured by GNU time: a child forked
    from this process would count the interpreter's own pages."""
    said = os.path.join(out_dir, "peak")
    run(["/usr/bin/time", "-f", "%M", "-o", said] + argv, stdout_path)
    with open(said) as f:
        return int(f.read().split()[-1])


def pillow(pal, raw, width, out):
    said = subprocess.run(["/usr/bin/python3", "-c", PILLOW, pal, raw, str(width), out],
                          check=True, capture_output=True, text=True).stdout
    return float(said)


def quartiles(values):
    q = statistics.quantiles(values, n=4) if len(values) > 1 else values * 3
    return f"{statistics.median(values):.2f} ({q[0]:.2f}-{q[2]:.2f})"


def peak_drawn(view, pal, raw, width, out_dir):
    """Peak resident KiB of the drawing on an 80-column pseudo-terminal."""
    said = os.path.join(out_dir, "peak")
    pid, master = pty.fork()
    if pid == 0:
        os.environ["COLUMNS"] = "80"
        os.execv("/usr/bin/time", ["/usr/bin/time", "-f", "%M", "-o", said, view, pal, raw, str(width)])
    while True:
        ready, _, _ = select.select([master], [], [], 60)
        if not ready:
            sys.exit("the drawing stalled")
        try:
            if not os.read(master, 65536):
                break
        except OSError:
            break
    _, status, usage = os.wait4(pid, 0)
    os.close(master)
    if status != 0:
        sys.exit(f"the drawing failed: {status}")
    with open(said) as f:
        return int(f.read().split()[-1])


def levels(d, runs):
    _, raw = make_picture(d, 4096)
    with open(raw, "rb") as f:
        pixels = f.read()
    rows = b"".join(b"\0" + pixels[i:i + 4096] for i in range(0, len(pixels), 4096))
    results = {}
    for level in (1, 2, 3, 4, 5, 6, 7, 8, 9):
        times = []
        for _ in range(runs):
            start = time.process_time()
            size = len(zlib.compress(rows, level))
            times.append(time.process_time() - start)
        results[level] = (size, statistics.median(times))
    print(f"zlib on 4096 x 4096, {runs} runs: level, bytes, size and time against level 6")
    for level, (size, t) in results.items():
        print(f"  {level}  {size:,}  {size / results[6][0]:.3f}  {t / results[6][1]:.2f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--sizes", default="4096,16384")
    parser.add_argument("--levels", action="store_true")
    parser.add_argument("view", nargs="?", default=DEFAULT_BINARY)
    args = parser.parse_args()
    view = os.path.abspath(args.view)
    d = os.environ.get("BENCH_DIR") or tempfile.mkdtemp()
    if args.levels:
        levels(d, args.runs)
        return
    for size in (int(s) for s in args.sizes.split(",")):
        pal, raw = make_picture(d, size)
        out = {k: os.path.join(d, "out" + k) for k in (".raw", ".png", ".bmp", "-pillow.png")}
        steps = [
            ("cat", lambda: run([CAT, raw], out[".raw"])[0]),
            ("png", lambda: run([view, pal, raw, str(size), out[".png"]])[0]),
            ("bmp", lambda: run([view, pal, raw, str(size), out[".bmp"]])[0]),
            ("pillow", lambda: pillow(pal, raw, size, out["-pillow.png"])),
        ]
        times = {name: [] for name, _ in steps}
        for r in range(args.runs):
            for name, step in steps[r % len(steps):] + steps[:r % len(steps)]:
                for f in out.values():
                    if os.path.exists(f):
                        os.remove(f)
                times[name].append(step())
        ratio = lambda a, b: [x / y for x, y in zip(times[a], times[b])]
        print(f"{size} x {size}, {args.runs} rounds; medians (quartiles) of the ratios of processor time:")
        print(f"  PNG / cat {quartiles(ratio('png', 'cat'))}, BMP / cat {quartiles(ratio('bmp', 'cat'))},"
              f" Pillow / cat {quartiles(ratio('pillow', 'cat'))}, PNG / Pillow {quartiles(ratio('png', 'pillow'))}")
        print(f"  median times: cat {statistics.median(times['cat']):.3f} s,"
              f" PNG {statistics.median(times['png']):.3f} s, BMP {statistics.median(times['bmp']):.3f} s,"
              f" Pillow {statistics.median(times['pillow']):.3f} s")
        run([view, pal, raw, str(size), out[".png"]])
        pillow(pal, raw, size, out["-pillow.png"])
        print(f"  PNG sizes: tavikone-view {os.path.getsize(out['.png']):,} bytes,"
              f" Pillow {os.path.getsize(out['-pillow.png']):,} bytes, pixels {os.path.getsize(raw):,} bytes")
        peaks = [peak([view, pal, raw, str(size), out[k]], d) for k in (".png", ".bmp")]
        peaks.append(peak_drawn(view, pal, raw, size, d))
        print(f"  peak resident: PNG {peaks[0] / 1024:.1f} MiB, BMP {peaks[1] / 1024:.1f} MiB,"
              f" drawn {peaks[2] / 1024:.1f} MiB; cat {peak([CAT, raw], d, out['.raw']) / 1024:.1f} MiB")
        for f in out.values():
            if os.path.exists(f):
                os.remove(f)
    # One row of 2^31 - 1 pixels, a sparse file of zeros.
    pal, _ = make_picture(d, 4096)
    wide = os.path.join(d, "wide.raw")
    with open(wide, "wb") as f:
        f.truncate(2147483647)
    peaks = [peak([view, pal, wide, "2147483647", os.path.join(d, "wide" + k)], d) for k in (".png", ".bmp")]
    peaks.append(peak_drawn(view, pal, wide, 2147483647, d))
    print(f"2147483647 x 1: peak resident PNG {peaks[0] / 1024:.1f} MiB, BMP {peaks[1] / 1024:.1f} MiB,"
          f" drawn {peaks[2] / 1024:.1f} MiB")
    for k in (".png", ".bmp", ".raw"):
        if os.path.exists(os.path.join(d, "wide" + k)):
            os.remove(os.path.join(d, "wide" + k))


if __name__ == "__main__":
    main()
