// Bitmaps that declare their layout, each made by hand to show one field at
// work, converted and checked against Pillow's reading of the same file:
// the indices exactly, and the palette for every index used. Pillow runs at
// test time (the system's python3 with python3-pil). Where Pillow cannot be
// the judge (it refuses more than 256 colours and pixel offsets past the
// end, stops at an early end of bitmap, misreads the RLE8 delta, and
// cannot read a truncated file or an unpadded one), the expectation is
// built by hand or from Pillow's reading of a sound variant.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "harness.h"

namespace {

using Rows = std::vector<std::string>;

struct PillowReading {
    std::string indices; // top row first
    std::string palette; // red, green, blue for each entry Pillow holds
};

// What Pillow makes of the bitmap, or nothing when it cannot read it.
std::optional<PillowReading> pillowReads(const std::string& bitmap) {
    TempDir dir;
    writeFile(dir / "in.bmp", bitmap);
    writeFile(dir / "read.py",
              "import sys\n"
              "from PIL import Image\n"
              "im = Image.open(sys.argv[1])\n"
              "im.load()\n"
              "if im.mode == 'P':\n"
              "    pal = im.getpalette()\n"
              "elif im.mode == 'L':\n"
              "    pal = [v for i in range(256) for v in (i, i, i)]\n"
              "else:\n"
              "    sys.exit(3)\n"
              "open(sys.argv[2], 'wb').write(im.tobytes())\n"
              "open(sys.argv[3], 'wb').write(bytes(pal))\n");
    const std::string command = "/usr/bin/python3 " + dir / "read.py" + " " + dir / "in.bmp" + " " + dir / "idx" + " " +
                                dir / "pal" + " 2>/dev/null";
    if (std::system(command.c_str()) != 0) return std::nullopt;
    return PillowReading{readFile(dir / "idx"), readFile(dir / "pal")};
}

// Pillow (python3-pil) is one of the packages the tests install.
bool pillowIsThere() { return std::system("/usr/bin/python3 -c 'import PIL' 2>/dev/null") == 0; }

// Rows of palette indices below `entries`, as a writer stores them: the
// bottom row first unless top-down, each padded to 4 bytes with 0xEE.
std::string storedRows(int width, int height, int entries) {
    const int rows = std::abs(height), stride = (width + 3) / 4 * 4;
    std::string out;
    for (int s = 0; s < rows; ++s) {
        int r = height < 0 ? s : rows - 1 - s; // the image row, counted from the top
        for (int c = 0; c < width; ++c) out += static_cast<char>((r * 31 + c * 7 + 3) % entries);
        out += std::string(static_cast<size_t>(stride - width), '\xEE');
    }
    return out;
}

BitmapFields plain(int width, int height, int entries, uint32_t headerSize = 40) {
    BitmapFields f;
    f.headerSize = headerSize;
    f.width = width;
    f.height = height;
    f.coloursUsed = entries == 256 ? 0 : static_cast<uint32_t>(entries);
    f.palette = paletteEntries(entries, headerSize == 12 ? 3 : 4);
    f.pixels = storedRows(width, height, entries);
    return f;
}

std::string rle8(int width, int height, const std::string& stream, int entries = 16) {
    return buildBitmap({.width = width, .height = height, .compression = 1,
                        .coloursUsed = static_cast<uint32_t>(entries), .palette = paletteEntries(entries), .pixels = stream});
}

struct Converted {
    Outcome run;
    std::string palette, pixels;
    bool pixelsExist;
};

Converted convert(const std::string& bitmap) {
    TempDir dir;
    writeFile(dir / "in.bmp", bitmap);
    Converted c{runDetached({dir / "in.bmp", dir / "out.pal", dir / "out.raw"}), readFile(dir / "out.pal"),
                readFile(dir / "out.raw"), fileExists(dir / "out.raw")};
    return c;
}

std::string lastLine(const Outcome& o) {
    auto l = lines(o.output);
    return l.empty() ? "" : l.back();
}

// The palette file holds Pillow's colour for every index the image uses.
void expectPaletteOfUsedIndices(const std::string& palette, const PillowReading& pillow, const std::string& name) {
    ASSERT_EQ(palette.size(), 768u) << name;
    bool seen[256] = {};
    for (char index : pillow.indices) seen[static_cast<uint8_t>(index)] = true;
    for (int k = 0; k < 256; ++k) {
        if (!seen[k]) continue;
        ASSERT_GE(pillow.palette.size(), 3u * k + 3) << name;
        EXPECT_EQ(palette.substr(3 * k, 3), pillow.palette.substr(3 * k, 3)) << name << ": entry " << k;
    }
}

TEST(Layout, EachDeclaredFieldConvertsAsPillowReadsIt) {
    ASSERT_TRUE(pillowIsThere()) << "the system's python3 with Pillow (Debian package python3-pil) is needed";
    struct Case {
        std::string name;
        std::string bitmap;
        std::string readByPillow; // the same layout in a form Pillow reads, when it refuses the bitmap itself
    };
    std::vector<Case> cases;
    for (uint32_t size : {12, 40, 64, 108, 124})
        cases.push_back({"header of " + std::to_string(size) + " bytes", buildBitmap(plain(5, 3, 16, size)), ""});
    for (int used : {0, 1, 16, 252, 256}) {
        BitmapFields f = plain(6, 4, used == 0 ? 256 : used);
        f.coloursUsed = static_cast<uint32_t>(used);
        cases.push_back({"colours used " + std::to_string(used), buildBitmap(f), ""});
    }
    {
        // 300 entries stored, 256 of them used; Pillow refuses the count.
        BitmapFields f = plain(6, 4, 256);
        f.palette = paletteEntries(300);
        f.coloursUsed = 300;
        BitmapFields asPillowTakesIt = f;
        asPillowTakesIt.coloursUsed = 0;
        cases.push_back({"colours used 300", buildBitmap(f), buildBitmap(asPillowTakesIt)});
    }
    {
        BitmapFields f = plain(7, 3, 16);
        f.gap = std::string(10, '\x55');
        cases.push_back({"a gap before the pixel offset", buildBitmap(f), ""});
        for (int64_t offset : {int64_t{5000000}, int64_t{20}}) {
            BitmapFields out = plain(7, 3, 16);
            out.pixelOffset = offset;
            cases.push_back({"pixel offset " + std::to_string(offset) + ", out of range", buildBitmap(out),
                             buildBitmap(plain(7, 3, 16))});
        }
    }
    for (int width : {1, 2, 3, 4, 5, 6, 7, 8, 9, 127})
        cases.push_back({"width " + std::to_string(width), buildBitmap(plain(width, 5, 20)), ""});
    cases.push_back({"top-down", buildBitmap(plain(9, -4, 20)), ""});
    {
        BitmapFields f = plain(9, 4, 20);
        f.pixels += "xyz";
        cases.push_back({"trailing bytes", buildBitmap(f), ""});
    }
    cases.push_back({"RLE8 runs, line ends, end of bitmap",
                     rle8(6, 3, std::string{3, 1, 3, 2, 0, 0, 6, 5, 0, 0, 2, 4, 4, 7, 0, 0, 0, 1}), ""});
    cases.push_back({"RLE8 odd and even literal runs",
                     rle8(7, 2, std::string{0, 3, 9, 8, 7, 0, 0, 4, 1, 2, 3, 4, 0, 0, 0, 7, 5, 6, 7, 8, 9, 10, 11, 0, 0, 0, 0, 1}), ""});
    cases.push_back({"RLE8 run past the row's end", rle8(6, 2, std::string{9, 1, 0, 0, 2, 3, 20, 4, 0, 0, 0, 1}), ""});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pillow = pillowReads(c.readByPillow.empty() ? c.bitmap : c.readByPillow);
        ASSERT_TRUE(pillow.has_value()) << "Pillow cannot read it";
        Converted got = convert(c.bitmap);
        EXPECT_EQ(got.run.status, 0) << got.run.output;
        EXPECT_TRUE(got.pixels == pillow->indices) << got.pixels.size() << " bytes, Pillow " << pillow->indices.size();
        expectPaletteOfUsedIndices(got.palette, *pillow, c.name);
        auto l = lines(got.run.output);
        ASSERT_GE(l.size(), 10u);
        EXPECT_LE(std::stoi(l[9].substr(3)), 100) << l[9];
    }
}

TEST(Layout, WhereAStreamOrAFileFailsTheExpectationIsBuiltByHand) {
    struct Case {
        std::string name;
        std::string bitmap;
        std::string pixels;    // top row first
        std::string lastPercent;
    } cases[] = {
        // Right 2, up 1: row 1 gets index 3 at column 4 only.
        {"RLE8 delta", rle8(6, 3, std::string{2, 1, 0, 2, 2, 1, 1, 3, 0, 0, 6, 4, 0, 1}),
         std::string{4, 4, 4, 4, 4, 4, 0, 0, 0, 0, 3, 0, 1, 1, 0, 0, 0, 0}, "67"},
        // The end of bitmap leaves the rows above it 0.
        {"RLE8 end of bitmap early", rle8(6, 3, std::string{6, 1, 0, 0, 0, 1}),
         std::string(12, '\0') + std::string(6, '\1'), "67"},
        // An unpadded odd width that the fixed layout reads right keeps it:
        // rows of exactly 5 bytes from 1078, the last one first.
        {"unpadded odd width", makeBitmap(5, 3, 8, byteRun(15)), byteRun(5, 10) + byteRun(5, 5) + byteRun(5, 0), "67"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Converted got = convert(c.bitmap);
        EXPECT_EQ(got.run.status, 0) << got.run.output;
        EXPECT_EQ(got.pixels, c.pixels);
        EXPECT_EQ(got.palette.size(), 768u);
        auto l = lines(got.run.output);
        ASSERT_GE(l.size(), 10u);
        EXPECT_EQ(l[9], "-> " + c.lastPercent + "%");
    }
}

// A bitmap that ends too soon stops with the stop report and keeps what a
// byte-at-a-time copy would have written; the bytes kept are the start of
// Pillow's reading of the whole file.
TEST(Layout, TruncatedBitmapsStopWithWhatWasCompleted) {
    ASSERT_TRUE(pillowIsThere()) << "the system's python3 with Pillow (Debian package python3-pil) is needed";
    const std::string bottomUp = buildBitmap(plain(9, 4, 16)), topDown = buildBitmap(plain(9, -4, 16));
    struct Case {
        std::string name;
        std::string whole;
        size_t keep;             // bytes of the file kept
        size_t paletteBytes;     // in the palette file
        size_t pixelBytes;       // in the pixel file, from Pillow's indices
        const char* progress;    // the progress line above the report, or null
        const char* report;
    } cases[] = {
        {"inside the palette", bottomUp, 54 + 4 * 5 + 2, 15, 0, nullptr, "Runtime error 100 at 0003:0004."},
        // 12-byte rows: the top row, stored last, has 4 of its pixels.
        {"inside the top row", bottomUp, bottomUp.size() - 8, 768, 4, "-> 1%", "Runtime error 100 at 0004:0005."},
        {"inside the third row of a top-down bitmap", topDown, topDown.size() - 20, 768, 22, "-> 51%",
         "Runtime error 100 at 0004:0005."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pillow = pillowReads(c.whole);
        ASSERT_TRUE(pillow.has_value());
        Converted got = convert(c.whole.substr(0, c.keep));
        EXPECT_EQ(got.run.status, 100);
        EXPECT_EQ(lastLine(got.run), c.report);
        EXPECT_EQ(got.palette.size(), c.paletteBytes);
        if (c.paletteBytes < 768) {
            EXPECT_EQ(got.palette, pillow->palette.substr(0, c.paletteBytes));
        }
        if (c.progress != nullptr) {
            EXPECT_EQ(got.pixels, pillow->indices.substr(0, c.pixelBytes));
            auto l = lines(got.run.output);
            ASSERT_GE(l.size(), 11u);
            EXPECT_EQ(l[9], c.progress);
        }
    }

    // An RLE8 stream cut short, rows still to come: the report after the
    // first progress line, the palette complete, the pixel file empty.
    Converted cut = convert(rle8(6, 3, std::string{3, 1, 0, 0, 0, 3, 9, 8}));
    EXPECT_EQ(cut.run.status, 100);
    auto l = lines(cut.run.output);
    ASSERT_EQ(l.size(), 11u) << cut.run.output;
    EXPECT_EQ(l[9], "-> 1%");
    EXPECT_EQ(l[10], "Runtime error 100 at 0004:0005.");
    EXPECT_EQ(cut.palette.size(), 768u);
    EXPECT_TRUE(cut.pixelsExist);
    EXPECT_EQ(cut.pixels, "");
}

// On the terminal: the declared values, the height's magnitude for a
// top-down bitmap, and the refusal of another depth with its own values.
TEST(Layout, TerminalShowsTheDeclaredValues) {
    TempDir dir;
    writeFile(dir / "top.bmp", buildBitmap(plain(30, -64, 256)));
    TermSession s({dir / "top.bmp", dir / "a.pal", dir / "a.raw"});
    ASSERT_TRUE(s.waitFor([&] { return s.row(11) == "fin..." && s.cursorRow() == 12; })) << s.screen();
    EXPECT_EQ(screenRows(s, 11), convertedRows(30, 64, 99));
    s.type(" ");
    EXPECT_EQ(s.waitExit(), 0);

    struct Case {
        BitmapFields fields;
        Rows report;
    } cases[] = {
        {{.headerSize = 124, .width = 70000, .height = -5, .depth = 4}, {"Taille X: 70000", "Taille Y: 5", "Couleurs: 4bits"}},
        {{.headerSize = 12, .width = 320, .height = 200, .depth = 24}, {"Taille X: 320", "Taille Y: 200", "Couleurs: 24bits"}},
    };
    for (const auto& c : cases) {
        writeFile(dir / "deep.bmp", buildBitmap(c.fields));
        TermSession refused({dir / "deep.bmp", dir / "b.pal", dir / "b.raw"});
        EXPECT_EQ(refused.waitExit(), 1) << refused.screen();
        Rows want = {titleLine, "", ""};
        want.insert(want.end(), c.report.begin(), c.report.end());
        want.push_back("");
        want.push_back("L'image n'est pas en 256 couleurs.");
        EXPECT_EQ(screenRows(refused, 8), want) << refused.screen();
        EXPECT_FALSE(fileExists(dir / "b.pal"));
    }
}

} // namespace
