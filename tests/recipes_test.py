#!/usr/bin/env python3
"""The README's recipes for writing a bitmap that converts row for row, run
on a 2-, a 16- and a 200-colour image with each writer the machine has, and
the conversion checked against the pixels and palette that the library
itself reads back from the bitmap it wrote. Exits 77 (skipped) when no
writer is installed."""
import os
import shutil
import subprocess
import sys
import tempfile

BINARY = sys.argv[1]
WIDTH, HEIGHT = 32, 16
failures = []


def convert(bmp, out):
    env = dict(os.environ, TERM="dumb")
    run = subprocess.run([BINARY, bmp, out + ".pal", out + ".raw"], stdin=subprocess.DEVNULL,
                         capture_output=True, env=env, start_new_session=True, timeout=60)
    return run.returncode


def check(name, bmp, out, Image):
    """The pixel file holds the indices and the palette file the colours as Pillow reads them."""
    status = convert(bmp, out)
    if status != 0:
        failures.append(f"{name}: tavikone ended with {status}")
        return
    with Image.open(bmp) as im:
        indices = bytes(im.getdata())
        palette = bytes(im.getpalette()[:768]).ljust(768, b"\0")
    if open(out + ".raw", "rb").read() != indices:
        failures.append(f"{name}: the pixel file is not the image's indices, top row first")
    if open(out + ".pal", "rb").read() != palette:
        failures.append(f"{name}: the palette file is not the image's palette")


def image(Image, colours):
    im = Image.new("RGB", (WIDTH, HEIGHT))
    for y in range(HEIGHT):
        for x in range(WIDTH):
            k = (x + y * WIDTH) % colours
            im.putpixel((x, y), (k * 37 % 256, k * 91 % 256, k * 53 % 256))
    return im


def main():
    try:
        from PIL import Image
    except ImportError:
        print("skipped: Pillow (python3-pil) is not installed")
        return 77
    work = tempfile.mkdtemp()
    try:
        have_magick = shutil.which("convert") is not None
        if not have_magick:
            print("ImageMagick (imagemagick) is not installed: its recipe is skipped")
        for colours in (2, 16, 200):
            png = os.path.join(work, f"in{colours}.png")
            image(Image, colours).save(png)

            # Pillow: a palette image with its palette padded to 256 entries.
            bmp = os.path.join(work, f"pil{colours}.bmp")
            im = Image.open(png).convert("P", palette=Image.ADAPTIVE, colors=colours)
            pal = im.getpalette()[: 3 * colours]
            im.putpalette(pal + [0] * (768 - len(pal)))
            im.save(bmp)
            check(f"Pillow, {colours} colours", bmp, os.path.join(work, f"pil{colours}"), Image)

            if have_magick:
                bmp = os.path.join(work, f"im{colours}.bmp")
                subprocess.run(["convert", png, "-type", "palette", "-colors", "256", "-compress", "none",
                                "BMP3:" + bmp], check=True)
                out = os.path.join(work, f"im{colours}")
                if colours > 16:
                    check(f"ImageMagick, {colours} colours", bmp, out, Image)
                else:
                    # ImageMagick writes 1 or 4 bits per pixel here, which the program refuses.
                    status = convert(bmp, out)
                    if status != 1:
                        failures.append(f"ImageMagick, {colours} colours: expected a refusal (1), got {status}")
                    # The way round: ImageMagick's output through the Pillow recipe.
                    im = Image.open(bmp).convert("P")
                    pal = im.getpalette()[: 3 * colours]
                    im.putpalette(pal + [0] * (768 - len(pal)))
                    via = os.path.join(work, f"via{colours}.bmp")
                    im.save(via)
                    check(f"ImageMagick then Pillow, {colours} colours", via, os.path.join(work, f"via{colours}"), Image)
    finally:
        shutil.rmtree(work)
    for f in failures:
        print(f)
    return 1 if failures else 0


sys.exit(main())
