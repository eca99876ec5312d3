#!/usr/bin/env python3
"""tools/bmp-fits against what tavikone really does: for bitmaps that fit
and bitmaps that do not (RLE8, a width of 13, a 124-byte header, a short
palette, 4 bits per pixel and more), the check says "fits" exactly when the
program's palette and pixel files are the bitmap's own palette and pixels,
top row first, and names the reason when it says no. Run with /bin/sh, the
shell a bare Debian has.

Usage: fit_check_test.py TAVIKONE BMP-FITS"""
import os
import struct
import subprocess
import sys
import tempfile

BINARY, CHECK = sys.argv[1], sys.argv[2]


def colour(k):
    return (k * 37 % 256, k * 91 % 256, k * 53 % 256)


def bitmap(width=16, height=12, depth=8, info=40, compression=0, entries=256, top_down=False,
           width_field=None, extra=b""):
    """A bitmap as a writer would store it, with the palette and the rows
    (top row first, one index per pixel) that it stands for."""
    colours = min(entries, 1 << depth)
    rows = [bytes((x * 7 + y * 13) % colours for x in range(width)) for y in range(height)]
    stored = rows if top_down else rows[::-1]
    if compression == 1:
        # RLE8: every pixel as a run of one, an end of line after each row.
        data = b"".join(b"".join(bytes((1, p)) for p in row) + b"\0\0" for row in stored) + b"\0\1"
    else:
        data = b""
        for row in stored:
            if depth == 4:
                row = bytes((row[i] << 4) | (row[i + 1] if i + 1 < len(row) else 0) for i in range(0, len(row), 2))
            data += row + b"\0" * (-len(row) % 4)
    palette = b"".join(bytes((b, g, r, 0)) for r, g, b in map(colour, range(entries)))
    offset = 14 + info + len(palette)
    head = struct.pack("<IiiHHIIiiII", info, width if width_field is None else width_field,
                       -height if top_down else height, 1, depth, compression, len(data), 2835, 2835,
                       entries, 0)
    head += b"\0" * (info - len(head))
    content = head + palette + data + extra
    whole = b"BM" + struct.pack("<IHHI", 14 + len(content), 0, 0, offset) + content
    true_palette = b"".join(bytes(colour(k)) for k in range(entries)).ljust(768, b"\0")[:768]
    return whole, true_palette, b"".join(rows)


# name, bitmap, the reason the check must give (None: it must say "fits")
CASES = [
    ("16 x 12", bitmap(), None),
    ("320 x 200", bitmap(320, 200), None),
    ("4 x 1", bitmap(4, 1), None),
    ("RLE8", bitmap(compression=1), "RLE8"),
    ("width 13", bitmap(13, 12), "width 13, not a multiple of 4"),
    ("124-byte header", bitmap(info=124), "124-byte information header"),
    ("108-byte header", bitmap(info=108), "108-byte information header"),
    ("short palette", bitmap(entries=2), "offset 62"),
    ("4 bits per pixel", bitmap(depth=4, entries=16), "4 bits per pixel"),
    ("top-down rows", bitmap(top_down=True), "top-down"),
    ("bytes after the pixels", bitmap(extra=b"\0\0\0\0"), "1274 bytes, not 1078 + 16 x 12 = 1270"),
    ("width past 16 bits", bitmap(65540, 1), "width 65540, not from 1 to 65535"),
]


def converts_row_for_row(path, palette, pixels):
    out = path[:-4]
    run = subprocess.run([BINARY, path, out + ".pal", out + ".raw"], stdin=subprocess.DEVNULL,
                         capture_output=True, env=dict(os.environ, TERM="dumb"), start_new_session=True,
                         timeout=60)
    if run.returncode != 0:
        return False
    with open(out + ".pal", "rb") as p, open(out + ".raw", "rb") as r:
        return p.read() == palette and r.read() == pixels


def check(*paths):
    run = subprocess.run(["sh", CHECK, *paths], capture_output=True, text=True, timeout=60)
    return run.returncode, run.stdout, run.stderr


def main():
    failures = []
    work = tempfile.mkdtemp()
    try:
        for i, (name, (data, palette, pixels), reason) in enumerate(CASES):
            path = os.path.join(work, f"case{i}.bmp")
            with open(path, "wb") as f:
                f.write(data)
            truth = converts_row_for_row(path, palette, pixels)
            status, out, err = check(path)
            if truth != (reason is None):
                failures.append(f"{name}: the case is wrong: tavikone {'does' if truth else 'does not'}"
                                " convert it row for row")
            if reason is None and (status, out) != (0, f"{path}: fits\n"):
                failures.append(f"{name}: fits, but the check ended with {status}: {out}{err}")
            if reason is not None and (status != 1 or not out.startswith(f"{path}: does not fit\n")
                                       or reason not in out):
                failures.append(f"{name}: does not fit ({reason}), but the check ended with {status}: {out}{err}")

        # Files that are no bitmap at all, and the status of a mixed list.
        short = os.path.join(work, "short.bmp")
        with open(short, "wb") as f:
            f.write(CASES[0][1][0][:30])
        png = os.path.join(work, "x.png")
        with open(png, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n" + b"\0" * 100)
        fits = os.path.join(work, "case0.bmp")
        for paths, status_wanted, text in [
            ([short], 1, "too short"),
            ([png], 1, "not a BMP file"),
            ([fits, short], 1, f"{fits}: fits\n"),
            ([os.path.join(work, "missing.bmp"), fits], 2, "no such file"),
            ([work], 2, "cannot be read"),
            ([], 2, "usage"),
        ]:
            status, out, err = check(*paths)
            if status != status_wanted or text not in out + err:
                failures.append(f"check {' '.join(paths)}: wanted {status_wanted} and {text!r}, got {status}: {out}{err}")
    finally:
        subprocess.run(["rm", "-rf", work])
    for f in failures:
        print(f)
    print(f"fit check: {len(CASES)} bitmaps and 6 other calls, {len(failures)} failures")
    return 1 if failures else 0


sys.exit(main())
