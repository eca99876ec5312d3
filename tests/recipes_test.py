#!/usr/bin/env python3
"""The recipes of the README and the manual pages for writing an 8-bit bitmap,
run with each writer the machine has, as each writer writes by default
(ImageMagick's and GraphicsMagick's RLE8 included).

  recipes_test.py TAVIKONE WRITER
      runs WRITER's recipes on images of 2, 16, 17, 200, 256 and 1000
      colours, 1, 30, 127 and 320 pixels wide, each from an RGB PNG, an RGBA
      PNG and (up to 256 colours) an indexed one, in a directory where an
      earlier run left its bitmap. Where a recipe is meant
      for that number of colours, tools/bmp-fits must say that the bitmap
      converts, tavikone must end with 0 and a progress line of 100 or
      below, its pixel file must be the indices that Pillow reads from the
      bitmap and its palette file Pillow's colour for every index used, and
      the bitmap must show the PNG's picture where the recipe keeps it;
      where the documents say the writer makes 1 or 4 bits per pixel,
      tools/bmp-fits must refuse the bitmap. Exits 77 (skipped), naming what
      is missing, when a recipe's tool is not installed.
      Each recipe's one-line form, which pipes the bitmap into tavikone,
      runs on the 320 x 200 RGB PNGs and must give the same two files.
  recipes_test.py --documents README MANUAL...
      checks that the recipes in the README's "Making an 8-bit BMP" section
      (with their one-line forms) and in each manual page's "Recipes"
      (English) or "Recettes" (French) section are the ones run here, no
      more, no fewer."""
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
FIT_CHECK = os.path.join(HERE, "..", "tools", "bmp-fits")
COLOURS = (2, 16, 17, 200, 256, 1000)
# Each holds at least 1000 pixels, so that every colour can be used.
SIZES = ((1, 1000), (30, 40), (127, 9), (320, 200))
KINDS = ("rgb", "rgba", "indexed")
ANY = range(2, 1001)
FEW = range(2, 17)
MANY = range(17, 1001)
UP_TO_256 = range(2, 257)

PILLOW = """\
from PIL import Image
im = Image.open("in.png")
if im.mode != "P":
    im = im.convert("P", palette=Image.ADAPTIVE)
im.save("x.bmp")"""

# The programs behind each writer's recipes: name on the command line, Debian package.
IMAGEMAGICK = ("convert", "imagemagick")
GRAPHICSMAGICK = ("gm", "graphicsmagick")
FFMPEG = ("ffmpeg", "ffmpeg")
NETPBM = ("ppmtobmp", "netpbm")


class Recipe:
    """A writer's recipe: the numbers of colours it is given for, those for
    which the documents say it makes 1 or 4 bits per pixel, and the numbers
    of colours and kinds of PNG whose picture it keeps."""

    def __init__(self, writer, text, piped, needs=(), colours=ANY, refuses=(), keeps=UP_TO_256,
                 keeps_kinds=KINDS):
        self.writer, self.text, self.piped, self.needs = writer, text, piped, needs
        self.colours, self.refuses, self.keeps, self.keeps_kinds = colours, refuses, keeps, keeps_kinds


# Each recipe's one-line form, from in.png straight to x.pal and x.raw
# through a pipe (run where the recipe ran, so that pal.png is there).
TO_TAVIKONE = " | tavikone /dev/stdin x.pal x.raw"
PILLOW_PIPED = ("""python3 -c 'import sys; from PIL import Image; im = Image.open("in.png"); """
                """im = im if im.mode == "P" else im.convert("P", palette=Image.ADAPTIVE); """
                """im.save(sys.stdout.buffer, "BMP")'""" + TO_TAVIKONE)
PALETTEUSE = '"split[a][b];[a]palettegen=reserve_transparent=0[p];[b][p]paletteuse"'

RECIPES = [
    Recipe("Pillow", PILLOW, PILLOW_PIPED),
    # Any image but an indexed PNG is mapped onto ffmpeg's own fixed palette: other colours.
    Recipe("ffmpeg", "ffmpeg -y -i in.png -pix_fmt pal8 x.bmp",
           "ffmpeg -i in.png -pix_fmt pal8 -f image2pipe -c:v bmp -" + TO_TAVIKONE, [FFMPEG], keeps_kinds=("indexed",)),
    Recipe("ffmpeg", f"ffmpeg -y -i in.png -vf {PALETTEUSE} -pix_fmt pal8 x.bmp",
           f"ffmpeg -i in.png -vf {PALETTEUSE} -pix_fmt pal8 -f image2pipe -c:v bmp -" + TO_TAVIKONE, [FFMPEG]),
    Recipe("netpbm", "pngtopnm in.png | pnmquant 256 | ppmtobmp -bpp=8 >x.bmp",
           "pngtopnm in.png | pnmquant 256 | ppmtobmp -bpp=8" + TO_TAVIKONE, [NETPBM]),
    Recipe("ImageMagick", "convert in.png -alpha off -type palette -colors 256 BMP3:x.bmp",
           "convert in.png -alpha off -type palette -colors 256 BMP3:-" + TO_TAVIKONE, [IMAGEMAGICK],
           colours=MANY, refuses=FEW),
    Recipe("ImageMagick", "convert in.png -alpha off -unique-colors \\( -size 17x1 gradient: \\) +append pal.png\n"
                          "convert in.png -alpha off +dither -remap pal.png BMP3:x.bmp",
           "convert in.png -alpha off +dither -remap pal.png BMP3:-" + TO_TAVIKONE, [IMAGEMAGICK], colours=FEW),
    Recipe("ImageMagick", "convert in.png ppm:- | pnmquant 256 | ppmtobmp -bpp=8 >x.bmp",
           "convert in.png ppm:- | pnmquant 256 | ppmtobmp -bpp=8" + TO_TAVIKONE, [IMAGEMAGICK, NETPBM]),
    Recipe("GraphicsMagick", "gm convert in.png +matte -type palette -colors 256 BMP3:x.bmp",
           "gm convert in.png +matte -type palette -colors 256 BMP3:-" + TO_TAVIKONE, [GRAPHICSMAGICK],
           colours=MANY, refuses=FEW),
    Recipe("GraphicsMagick", "gm convert in.png ppm:- | pnmquant 256 | ppmtobmp -bpp=8 >x.bmp",
           "gm convert in.png ppm:- | pnmquant 256 | ppmtobmp -bpp=8" + TO_TAVIKONE, [GRAPHICSMAGICK, NETPBM]),
]


def missing(program):
    """Why PROGRAM cannot run here, or None."""
    name, package = program
    path = shutil.which(name)
    if path is None:
        return f"{name} (Debian package {package}) is not installed"
    if name == "convert":
        run = subprocess.run([path, "-version"], capture_output=True, text=True, stdin=subprocess.DEVNULL)
        if "ImageMagick" not in run.stdout:
            return f"{path} is not ImageMagick's convert (Debian package {package})"
    return None


def source_image(Image, colours, size, kind):
    """A picture of COLOURS colours, every one used, as an RGB PNG, as an
    RGBA PNG (all opaque), or as an indexed PNG whose palette has exactly
    COLOURS entries."""
    width, height = size
    indices = [(x * 7 + y * 3 + x * y) % colours for y in range(height) for x in range(width)]
    indices[:colours] = range(colours)
    palette = [v for k in range(colours) for v in (k * 37 % 256, k * 91 % 256, k * 53 % 256 ^ k >> 8)]
    if kind == "indexed":
        im = Image.new("P", size)
        im.putpalette(palette)
        im.putdata(indices)
        return im
    im = Image.new("RGB", size)
    im.putdata([tuple(palette[3 * k:3 * k + 3]) for k in indices])
    return im.convert("RGBA") if kind == "rgba" else im


def run_recipe(recipe, work):
    if recipe is RECIPES[0]:
        return subprocess.run([sys.executable, "-c", recipe.text], cwd=work, capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, timeout=120)
    return subprocess.run(["sh", "-ec", recipe.text], cwd=work, capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=120)


def run_piped(recipe, binary, work):
    """RECIPE's one-line form in WORK, with BINARY as the tavikone it calls
    and the python3 that has Pillow; its standard input is not a terminal."""
    bin_dir = os.path.join(work, "bin")
    os.makedirs(bin_dir, exist_ok=True)
    os.symlink(binary, os.path.join(bin_dir, "tavikone"))
    path = os.pathsep.join([bin_dir, os.path.dirname(sys.executable), os.environ.get("PATH", "")])
    try:
        return subprocess.run(["sh", "-c", recipe.piped], cwd=work, capture_output=True,
                              env=dict(os.environ, PATH=path, TERM="dumb"), stdin=subprocess.DEVNULL,
                              start_new_session=True, timeout=120)
    finally:
        shutil.rmtree(bin_dir)


def convert(binary, work):
    """tavikone's status and the last value of its progress line."""
    run = subprocess.run([binary, "x.bmp", "x.pal", "x.raw"], cwd=work, stdin=subprocess.DEVNULL,
                         capture_output=True, env=dict(os.environ, TERM="dumb"), start_new_session=True,
                         timeout=60)
    progress = re.findall(rb"^-> (\d+)%$", run.stdout, re.M)
    return run.returncode, int(progress[-1]) if progress else None


def check_case(Image, binary, recipe, colours, size, kind, work):
    """The failures of RECIPE on one image, as a list of texts."""
    name = f"{recipe.writer} `{recipe.text.splitlines()[-1]}`, {colours} colours, {size[0]} x {size[1]}, {kind} PNG"
    for f in os.listdir(work):
        os.remove(os.path.join(work, f))
    source = source_image(Image, colours, size, kind)
    source.save(os.path.join(work, "in.png"))
    # A bitmap left from an earlier run, which the recipe must overwrite.
    with open(os.path.join(work, "x.bmp"), "wb") as f:
        f.write(b"BM")
    made = run_recipe(recipe, work)
    if made.returncode != 0:
        return [f"{name}: the recipe failed ({made.returncode}): {made.stderr.strip()[-500:]}"]
    fits = subprocess.run(["sh", FIT_CHECK, "x.bmp"], cwd=work, capture_output=True, text=True)
    if colours in recipe.refuses:
        # Where the documents say the writer makes 1 or 4 bits, the check refuses it.
        if fits.returncode != 1 or "not 8 bits per pixel" not in fits.stdout:
            return [f"{name}: the documents say this is 1 or 4 bits, but bmp-fits says: {fits.stdout.strip()}"]
        return []
    failures = []
    if fits.returncode != 0:
        failures.append(f"{name}: {fits.stdout.strip()}")
    status, progress = convert(binary, work)
    if status != 0:
        return failures + [f"{name}: tavikone ended with {status}"]
    if progress is None or progress > 100:
        failures.append(f"{name}: the progress line ends at {progress}")
    with Image.open(os.path.join(work, "x.bmp")) as im:
        if im.mode != "P":
            return failures + [f"{name}: Pillow reads the bitmap as mode {im.mode}, not a palette image"]
        pixels = bytes(im.getdata())
        palette = bytes(im.getpalette())
        picture = list(im.convert("RGB").getdata())
    with open(os.path.join(work, "x.raw"), "rb") as f:
        if f.read() != pixels:
            failures.append(f"{name}: the pixel file is not the bitmap's indices, top row first")
    with open(os.path.join(work, "x.pal"), "rb") as f:
        written = f.read()
    wrong = [k for k in sorted(set(pixels)) if written[3 * k:3 * k + 3] != palette[3 * k:3 * k + 3]]
    if len(written) != 768 or wrong:
        failures.append(f"{name}: the palette file ({len(written)} bytes) is not the bitmap's palette"
                        f" for indices {wrong[:8]}")
    if (colours in recipe.keeps and kind in recipe.keeps_kinds
            and picture != list(source.convert("RGB").getdata())):
        failures.append(f"{name}: the bitmap does not show the PNG's picture")
    if size == SIZES[-1] and kind == "rgb":
        # The one-line form gives the same two files, through a pipe.
        with open(os.path.join(work, "x.raw"), "rb") as f:
            by_file = (written, f.read())
        for f in ("x.pal", "x.raw"):
            os.remove(os.path.join(work, f))
        piped = run_piped(recipe, binary, work)
        if piped.returncode != 0:
            failures.append(f"{name}: `{recipe.piped}` ended with {piped.returncode}:"
                            f" {piped.stdout.decode('utf-8', 'replace')[-300:]}")
        else:
            with open(os.path.join(work, "x.pal"), "rb") as p, open(os.path.join(work, "x.raw"), "rb") as r:
                if (p.read(), r.read()) != by_file:
                    failures.append(f"{name}: `{recipe.piped}` does not give the files that x.bmp gives")
    return failures


def run_writer(binary, writer):
    try:
        from PIL import Image
    except ImportError:
        print("skipped: the bitmaps are read back with Pillow (Debian package python3-pil), which is not installed")
        return 77
    recipes = [r for r in RECIPES if r.writer == writer]
    if not recipes:
        print(f"no recipes for {writer}")
        return 1
    skipped, failures, cases = [], [], 0
    work = tempfile.mkdtemp()
    try:
        for recipe in recipes:
            why = [m for m in map(missing, recipe.needs) if m]
            if why:
                skipped.append(f"skipped: `{recipe.text.splitlines()[-1]}`: {'; '.join(why)}")
                continue
            for colours in (c for c in COLOURS if c in recipe.colours or c in recipe.refuses):
                for size in SIZES:
                    for kind in KINDS:
                        if kind == "indexed" and colours > 256:
                            continue
                        failures += check_case(Image, binary, recipe, colours, size, kind, work)
                        cases += 1
    finally:
        shutil.rmtree(work)
    for line in failures + skipped:
        print(line)
    print(f"{writer}: {len(recipes) - len(skipped)} of {len(recipes)} recipes run, {cases} bitmaps, "
          f"{len(failures)} failures")
    if failures:
        return 1
    return 77 if skipped else 0


def normalised(text):
    """A recipe's lines with continued lines joined and blanks evened out."""
    text = re.sub(r"\\\n\s*", " ", text)
    return "\n".join(" ".join(line.split()) for line in text.splitlines() if line.strip())


def recipes_in_blocks(blocks):
    """The recipes in code blocks: runs of lines between blank and comment lines."""
    found = []
    for block in blocks:
        current = []
        for line in block.splitlines() + [""]:
            if line.strip() and not line.lstrip().startswith("#"):
                current.append(line)
            elif current:
                found.append(normalised("\n".join(current)))
                current = []
    return found


def readme_recipes(path):
    text = open(path, encoding="utf-8").read()
    section = re.search(r"^## Making an 8-bit BMP\n(.*?)(?=^## )", text, re.M | re.S)
    if not section:
        return None
    return recipes_in_blocks(re.findall(r"^```(?:sh|python)\n(.*?)^```", section.group(1), re.M | re.S))


def manual_recipes(path):
    text = open(path, encoding="utf-8").read()
    section = re.search(r'^\.SS "?(?:Recipes|Recettes)"?\n(.*?)(?=^\.S[HS])', text, re.M | re.S)
    if not section:
        return None
    blocks = []
    for block in re.findall(r"^\.nf\n(.*?)^\.fi", section.group(1), re.M | re.S):
        lines = [line for line in block.splitlines() if not line.startswith(".")]
        block = "\n".join(lines)
        for escape, plain in (("\\-", "-"), ("\\(dq", '"'), ("\\(aq", "'"), ("\\&", ""), ("\\e", "\\")):
            block = block.replace(escape, plain)
        blocks.append(block + "\n")
    return recipes_in_blocks(blocks)


def check_documents(readme, *manuals):
    # The README also shows each recipe's one-line form through a pipe.
    in_manuals = [normalised(r.text) for r in RECIPES]
    in_readme = in_manuals + [normalised(r.piped) for r in RECIPES]
    failures = []
    documents = [("README", readme_recipes(readme))] + [(m, manual_recipes(m)) for m in manuals]
    for name, found in documents:
        if found is None:
            failures.append(f"{name}: no recipes section")
            continue
        wanted = in_readme if name == "README" else in_manuals
        for r in found:
            if r not in wanted:
                failures.append(f"{name}: a recipe that no test runs:\n{r}")
        for r in wanted:
            if r not in found:
                failures.append(f"{name}: a recipe run here is not in it:\n{r}")
    for f in failures:
        print(f)
    print(f"documents: {len(in_manuals)} recipes and their one-line forms, {len(failures)} differences")
    return 1 if failures else 0


if __name__ == "__main__":
    if sys.argv[1] == "--documents":
        sys.exit(check_documents(*sys.argv[2:]))
    sys.exit(run_writer(os.path.abspath(sys.argv[1]), sys.argv[2]))
