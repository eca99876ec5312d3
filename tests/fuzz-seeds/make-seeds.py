#!/usr/bin/env python3
"""Writes the fuzzer's seed bitmaps into this folder: regular ones and the
broken shapes the converter must survive."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

def bitmap(width, height, depth=8, pixels=b"", header_size=40):
    palette = b"".join(bytes((i, 255 - i, i // 2, 0)) for i in range(256))
    offset = 14 + header_size + len(palette)
    head = struct.pack("<2sIHHI", b"BM", offset + len(pixels), 0, 0, offset)
    info = struct.pack("<IiiHHIIiiII", header_size, width, height, 1, depth, 0, len(pixels), 0, 0, 256, 0)
    return head + info + b"\0" * (header_size - 40) + palette + pixels

seeds = {
    "regular-4x2.bmp": bitmap(4, 2, pixels=bytes(range(8))),
    "odd-width-3x3.bmp": bitmap(3, 3, pixels=bytes(range(9))),
    "top-down.bmp": bitmap(4, -2, pixels=bytes(range(8))),
    "stray-bytes.bmp": bitmap(4, 2, pixels=bytes(range(11))),
    "zero-height.bmp": bitmap(4, 0, pixels=bytes(4)),
    "too-wide.bmp": bitmap(2000, 1, pixels=bytes(100)),
    "24-bit.bmp": bitmap(2, 2, depth=24, pixels=bytes(16)),
    "short-palette.bmp": bitmap(4, 2)[:300],
    "header-only.bmp": bitmap(4, 2)[:30],
    "v5-header.bmp": bitmap(4, 2, pixels=bytes(range(8)), header_size=124),
}

for name, data in seeds.items():
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)
