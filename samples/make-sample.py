#!/usr/bin/env python3
"""Writes sample.bmp: a 32 x 16 image of 8 bits per pixel, in the classic
layout (14-byte file header, 40-byte information header, 256 palette
entries, pixel data right after the palette, width a multiple of 4)."""
import struct
import sys

WIDTH, HEIGHT = 32, 16

def bitmap():
    palette = b"".join(bytes((255 - i, i // 2, i, 0)) for i in range(256))  # blue, green, red, reserved
    # Rows are stored bottom-up: the first row in the file is the image's bottom row.
    rows = []
    for y in range(HEIGHT - 1, -1, -1):
        rows.append(bytes((x * 8 + y * 4) & 0xFF for x in range(WIDTH)))
    pixels = b"".join(rows)
    offset = 14 + 40 + len(palette)
    header = struct.pack("<2sIHHI", b"BM", offset + len(pixels), 0, 0, offset)
    info = struct.pack("<IiiHHIIiiII", 40, WIDTH, HEIGHT, 1, 8, 0, len(pixels), 2835, 2835, 256, 0)
    return header + info + palette + pixels

if __name__ == "__main__":
    out = sys.argv[1] if len(sys.argv) > 1 else "sample.bmp"
    with open(out, "wb") as f:
        f.write(bitmap())
