#!/usr/bin/env python3
"""tools/bmp-fits against what tavikone really does. Each bitmap of the
table is built to show one field at work, and the check's verdict must
agree with the program:
  "converts by its header"       the program ends with 0, shows the
                                 declared width and height, and its palette
                                 and pixel files are the bitmap's own palette
                                 and pixels, top row first, which the fixed
                                 layout would not have given;
  "converts by the fixed layout" the same files, which here are also what
                                 the fixed layout gives;
  "refused"                      the program refuses a file without "BM"
                                 or the depth (1), stops on a cut file
                                 (100), or copies the bytes by the fixed
                                 layout, not as the picture.
The check also names the reason. Run with /bin/sh, the shell a bare Debian
has.

Usage: fit_check_test.py TAVIKONE BMP-FITS"""
import os
import struct
import subprocess
import sys
import tempfile

BINARY, CHECK = sys.argv[1], sys.argv[2]


def colour(k):
    return (k * 37 % 256, k * 91 % 256, k * 53 % 256)


def bitmap(width=16, height=12, depth=8, info=40, compression=0, entries=256, used=None, top_down=False,
           planes=1, magic=b"BM", gap=b"", offset=None, stride=None, extra=b"", cut=None):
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
            data += row.ljust(stride if stride is not None else len(row) + -len(row) % 4, b"\0")
    if info == 12:
        palette = b"".join(bytes((b, g, r)) for r, g, b in map(colour, range(entries)))
        head = struct.pack("<IHHHH", 12, width, height, planes, depth)
    else:
        palette = b"".join(bytes((b, g, r, 0)) for r, g, b in map(colour, range(entries)))
        head = struct.pack("<IiiHHIIiiII", info, width, -height if top_down else height, planes, depth,
                           compression, len(data), 2835, 2835, entries if used is None else used, 0)
        head += b"\0" * (info - len(head))
    content = head + palette + gap + data + extra
    if offset is None:
        offset = 14 + info + len(palette) + len(gap)
    whole = magic + struct.pack("<IHHI", 14 + len(content), 0, 0, offset) + content
    true_palette = b"".join(bytes(colour(k)) for k in range(entries)).ljust(768, b"\0")[:768]
    return whole[:cut], true_palette, b"".join(rows)


def declared_size(data):
    """The width and height (its magnitude) that DATA's header declares."""
    if struct.unpack_from("<I", data, 14)[0] == 12:
        return struct.unpack_from("<HH", data, 18)
    width, height = struct.unpack_from("<ii", data, 18)
    return width, abs(height)


def fixed_reading(data):
    """What the fixed layout makes of DATA: status, palette file, pixel file.
    It shows the low 16 bits of the width and height. A file without "BM" at
    its start is refused before it is read."""
    if data[:2] != b"BM":
        return 1, None, None
    if len(data) < 29:
        return 100, None, None
    if data[28] != 8:
        return 1, None, None
    if len(data) < 1078:
        return 100, None, None
    palette = b"".join(bytes((data[54 + 4 * k + 2], data[54 + 4 * k + 1], data[54 + 4 * k])) for k in range(256))
    width, height = data[18] | data[19] << 8, data[22] | data[23] << 8
    if width * height == 0:
        return 200, palette, b""
    pixels, row_end = b"", len(data)
    while True:
        if row_end - width < 0:
            return 100, palette, pixels
        pixels += data[row_end - width:row_end]
        row_end -= width
        if row_end <= 1078:
            return 0, palette, pixels


# name, bitmap, the check's verdict, a reason it must give.
HEADER, FIXED, REFUSED = "converts by its header", "converts by the fixed layout", "refused"
CASES = [
    ("classic 16 x 12", bitmap(), FIXED, "256 palette entries, pixels at 1078 and 16 x 12 bytes"),
    ("classic 320 x 200", bitmap(320, 200), FIXED, "320 x 200 bytes"),
    ("width 13 written unpadded on purpose", bitmap(13, 12, stride=13), FIXED, "13 x 12 bytes"),
    ("colours used 300", bitmap(used=300), FIXED, "256 palette entries"),
    # The fixed layout reads 16 bits of the width and height.
    ("4 x 70000", bitmap(4, 70000), HEADER, "past the 16 bits"),
    ("65536 x 2", bitmap(65536, 2), HEADER, "past the 16 bits"),
    ("8 x 65536", bitmap(8, 65536), HEADER, "past the 16 bits"),
    ("131072 x 1", bitmap(131072, 1), HEADER, "past the 16 bits"),
    ("65540 x 1", bitmap(65540, 1), HEADER, "past the 16 bits"),
    ("4 x 65535", bitmap(4, 65535), FIXED, "4 x 65535 bytes"),
    # Where the header reading falls back to 1078, the fixed layout is kept;
    # an offset past the headers is taken, the file's end included.
    ("unpadded 3 x 2, pixel offset 0", bitmap(3, 2, stride=3, offset=0), FIXED, "the pixel offset field, 0, points"),
    ("unpadded 3 x 2, pixel offset 10", bitmap(3, 2, stride=3, offset=10), FIXED, "3 x 2 bytes"),
    ("unpadded 3 x 2, pixel offset 53", bitmap(3, 2, stride=3, offset=53), FIXED, "3 x 2 bytes"),
    ("unpadded 3 x 2, pixel offset past the end", bitmap(3, 2, stride=3, offset=1085), FIXED, "3 x 2 bytes"),
    ("a pixel offset inside the headers", bitmap(entries=16, offset=53), HEADER, "pixels at 118"),
    ("a pixel offset at the file's end", bitmap(4, 2, offset=1086), REFUSED, "Runtime error 100 at 0004:0005"),
    ("width 13, padded rows", bitmap(13, 12), HEADER, "rows of 16 bytes"),
    ("width 1", bitmap(1, 5), HEADER, "rows of 4 bytes"),
    ("a 124-byte header", bitmap(info=124), HEADER, "a 124-byte header"),
    ("a 108-byte header", bitmap(info=108), HEADER, "a 108-byte header"),
    ("a 64-byte header", bitmap(info=64), HEADER, "a 64-byte header"),
    ("a 12-byte header", bitmap(30, 7, info=12, entries=20), HEADER, "a 12-byte header, 20 palette entries"),
    ("16 colours used", bitmap(entries=16), HEADER, "16 palette entries, pixels at 118"),
    ("a gap before the pixels", bitmap(entries=16, gap=b"\xff" * 8), HEADER, "pixels at 126"),
    ("a pixel offset past the end", bitmap(entries=16, offset=99999), HEADER, "pixels at 118"),
    ("top-down rows", bitmap(top_down=True), HEADER, "top-down"),
    ("bytes after the rows", bitmap(extra=b"\0\0\0\0"), HEADER, "16 x 12, 8 bits per pixel, bottom-up"),
    ("RLE8", bitmap(13, 12, compression=1), HEADER, "RLE8"),
    ("4 bits per pixel", bitmap(depth=4, entries=16), REFUSED, "depth 4, not 8"),
    ("24 bits per pixel in a 12-byte header", bitmap(info=12, depth=24, entries=16), REFUSED, "depth 24"),
    ("RLE8 with top-down rows", bitmap(compression=1, top_down=True), REFUSED, "RLE8 with top-down rows"),
    ("compression 2", bitmap(13, 12, compression=2), REFUSED, "compression 2 (RLE4)"),
    ("2 planes", bitmap(13, 12, planes=2), REFUSED, "2 planes, not 1"),
    ("a 20-byte header", bitmap(13, 12, info=20), REFUSED, "a 20-byte information header"),
    ("no BM signature", bitmap(13, 12, magic=b"MB"), REFUSED, "no \"BM\" signature"),
    ("no BM signature, the fixed layout's picture otherwise", bitmap(magic=b"MB"), REFUSED,
     "tavikone ends with 1: \"Ce fichier n'est pas une image BMP.\""),
    ("cut inside the palette", bitmap(cut=400), REFUSED, "the file ends inside its 256 palette entries"),
    ("cut inside the rows", bitmap(13, 12, cut=1200), REFUSED, "the file ends inside its 12 rows of 16 bytes"),
]


def convert(path):
    out = path[:-4]
    for f in (out + ".pal", out + ".raw"):
        if os.path.exists(f):
            os.remove(f)
    run = subprocess.run([BINARY, path, out + ".pal", out + ".raw"], stdin=subprocess.DEVNULL,
                         capture_output=True, env=dict(os.environ, TERM="dumb"), start_new_session=True,
                         timeout=60)

    def content(f):
        if not os.path.exists(f):
            return None
        with open(f, "rb") as r:
            return r.read()
    return run.returncode, content(out + ".pal"), content(out + ".raw"), run.stdout.decode("utf-8", "replace")


def agreement(verdict, data, palette, pixels, outcome):
    """Why the program's OUTCOME does not bear VERDICT out, or None."""
    status, pal, raw, screen = outcome
    width, height = declared_size(data)
    shown = f"Taille X: {width}\nTaille Y: {height}\n"
    right = (status, pal, raw) == (0, palette, pixels) and shown in screen
    fixed = fixed_reading(data)
    if verdict == HEADER:
        if fixed[0] == 0 and fixed[1:] == (palette, pixels) and width < 65536 and height < 65536:
            return "the case is wrong: the fixed layout reads it right too"
        return None if right else f"tavikone ended with {status} and did not give the bitmap's size, palette and pixels"
    if verdict == FIXED:
        if fixed[0] != 0 or fixed[1:] != (palette, pixels) or width > 65535 or height > 65535:
            return "the case is wrong: the fixed layout does not read it right"
        return None if right else f"tavikone ended with {status} and did not give the bitmap's size, palette and pixels"
    if right:
        return "tavikone converts it to its picture"
    if status == 1:
        said = "L'image n'est pas en 256 couleurs." if data[:2] == b"BM" else "Ce fichier n'est pas une image BMP."
        return None if said in screen else f"tavikone ended with 1: {screen}"
    if status == 100:
        return None if "Runtime error 100" in screen else f"tavikone ended with 100: {screen}"
    if (status, pal, raw) != fixed:
        return f"tavikone ended with {status}, and not with the fixed layout's files ({fixed[0]})"
    return None


def check(*paths):
    run = subprocess.run(["sh", CHECK, *paths], capture_output=True, text=True, timeout=60)
    return run.returncode, run.stdout, run.stderr


def main():
    failures = []
    work = tempfile.mkdtemp()
    try:
        for i, (name, (data, palette, pixels), verdict, reason) in enumerate(CASES):
            path = os.path.join(work, f"case{i}.bmp")
            with open(path, "wb") as f:
                f.write(data)
            wrong = agreement(verdict, data, palette, pixels, convert(path))
            if wrong:
                failures.append(f"{name}: the check must say {verdict!r}, but {wrong}")
            status, out, err = check(path)
            if (status != (1 if verdict == REFUSED else 0) or not out.startswith(f"{path}: {verdict}\n")
                    or reason not in out):
                failures.append(f"{name}: wanted {verdict!r} and {reason!r}, the check ended with {status}: {out}{err}")

        # Files that are no bitmap at all, and the status of a mixed list.
        short = os.path.join(work, "short.bmp")
        with open(short, "wb") as f:
            f.write(CASES[0][1][0][:10])
        png = os.path.join(work, "x.png")
        with open(png, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n" + b"\0" * 100)
        empty, one = os.path.join(work, "empty.bmp"), os.path.join(work, "one.bmp")
        for path, data in ((empty, b""), (one, b"B")):
            with open(path, "wb") as f:
                f.write(data)
        fits = os.path.join(work, "case0.bmp")
        for paths, status_wanted, text in [
            ([short], 1, "too short"),
            ([png], 1, "not a bitmap"),
            ([empty], 1, "Ce fichier n'est pas une image BMP."),
            ([one], 1, "Ce fichier n'est pas une image BMP."),
            ([fits, short], 1, f"{fits}: {FIXED}\n"),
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
    print(f"fit check: {len(CASES)} bitmaps and 8 other calls, {len(failures)} failures")
    return 1 if failures else 0


sys.exit(main())
