#!/usr/bin/env python3
"""Writes the fuzzer's seed bitmaps into this folder: regular ones and the
broken shapes the converter must survive."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

def bitmap(width, height, depth=8, pixels=b"", header_size=40, colours=256, compression=0, gap=b""):
    entries = colours if 1 <= colours <= 256 else 256
    if header_size == 12:
        palette = b"".join(bytes((i, 255 - i, i // 2)) for i in range(entries))
        info = struct.pack("<IHHHH", 12, width, height, 1, depth)
    else:
        palette = b"".join(bytes((i, 255 - i, i // 2, 0)) for i in range(entries))
        info = struct.pack("<IiiHHIIiiII", header_size, width, height, 1, depth, compression, len(pixels), 0, 0,
                           colours, 0)
        info += b"\0" * (header_size - 40)
    offset = 14 + header_size + len(palette) + len(gap)
    head = struct.pack("<2sIHHI", b"BM", offset + len(pixels), 0, 0, offset)
    return head + info + palette + gap + pixels

# RLE8 codes for a 6 x 4 image: a run, a run past the row's end, odd and even
# literals (padded), line ends, a delta, end of bitmap.
rle8 = bytes([3, 1, 9, 2, 0, 0,
              0, 3, 7, 8, 9, 0, 0, 0,
              0, 2, 2, 1, 0, 4, 1, 2, 3, 4, 0, 0,
              0, 1])

seeds = {
    "regular-4x2.bmp": bitmap(4, 2, pixels=bytes(range(8))),
    "odd-width-3x3.bmp": bitmap(3, 3, pixels=bytes(range(9))),
    "odd-width-padded-3x3.bmp": bitmap(3, 3, pixels=bytes(range(12))),
    "top-down.bmp": bitmap(4, -2, pixels=bytes(range(8))),
    "stray-bytes.bmp": bitmap(4, 2, pixels=bytes(range(11))),
    "zero-height.bmp": bitmap(4, 0, pixels=bytes(4)),
    "too-wide.bmp": bitmap(2000, 1, pixels=bytes(100)),
    "24-bit.bmp": bitmap(2, 2, depth=24, pixels=bytes(16)),
    "short-palette.bmp": bitmap(4, 2)[:300],
    "header-only.bmp": bitmap(4, 2)[:30],
    "v5-header.bmp": bitmap(4, 2, pixels=bytes(range(8)), header_size=124),
    "few-colours-gap.bmp": bitmap(5, 2, pixels=bytes(range(8)) * 2, colours=16, gap=b"gap"),
    "core-header.bmp": bitmap(5, 2, pixels=bytes(range(8)) * 2, header_size=12, colours=16),
    "rle8.bmp": bitmap(6, 4, pixels=rle8, colours=16, compression=1),
    "rle8-cut.bmp": bitmap(6, 4, pixels=rle8[:9], colours=16, compression=1),
}

for name, data in seeds.items():
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)
