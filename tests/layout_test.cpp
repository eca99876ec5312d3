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

std::string rle8(int width, int height, const std::string& stream, int entries = 16) {
    return buildBitmap({.width = width, .height = height, .compression = 1,
                        .coloursUsed = static_cast<uint32_t>(entries), .palette = paletteEntries(entries), .pixels = stream});
}

struct Converted {
    Outcome run;
    std::string palette, pixels;
    bool pixelsExist;
};

Converted convert(const std::string& bitmap, const std::vector<std::string>& inject = {}) {
    TempDir dir;
    writeFile(dir / "in.bmp", bitmap);
    Converted c{runDetached({dir / "in.bmp", dir / "out.pal", dir / "out.raw"}, {.preload = inject}), readFile(dir / "out.pal"),
                readFile(dir / "out.raw"), fileExists(dir / "out.raw")};
    return c;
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
        cases.push_back({"header of " + std::to_string(size) + " bytes", buildBitmap(declaredFields(5, 3, 16, size)), ""});
    for (int used : {0, 1, 16, 252, 256}) {
        BitmapFields f = declaredFields(6, 4, used == 0 ? 256 : used);
        f.coloursUsed = static_cast<uint32_t>(used);
        cases.push_back({"colours used " + std::to_string(used), buildBitmap(f), ""});
    }
    {
        // 300 entries stored, 256 of them used; Pillow refuses the count.
        BitmapFields f = declaredFields(6, 4, 256);
        f.palette = paletteEntries(300);
        f.coloursUsed = 300;
        BitmapFields asPillowTakesIt = f;
        asPillowTakesIt.coloursUsed = 0;
        cases.push_back({"colours used 300", buildBitmap(f), buildBitmap(asPillowTakesIt)});
    }
    {
        BitmapFields f = declaredFields(7, 3, 16);
        f.gap = std::string(10, '\x55');
        cases.push_back({"a gap before the pixel offset", buildBitmap(f), ""});
        for (int64_t offset : {int64_t{5000000}, int64_t{20}}) {
            BitmapFields out = declaredFields(7, 3, 16);
            out.pixelOffset = offset;
            cases.push_back({"pixel offset " + std::to_string(offset) + ", out of range", buildBitmap(out),
                             buildBitmap(declaredFields(7, 3, 16))});
        }
    }
    // Rows a multiple of 4 bytes, the pixels at 1078 to the end of the file,
    // a width or height past the 16 bits that the fixed layout reads.
    for (auto [width, height] : {std::pair{4, 70000}, {65536, 2}, {8, 65536}, {131072, 1}, {65540, 1}})
        cases.push_back({std::to_string(width) + " x " + std::to_string(height), buildBitmap(declaredFields(width, height, 256)), ""});
    for (int width : {1, 2, 3, 4, 5, 6, 7, 8, 9, 127})
        cases.push_back({"width " + std::to_string(width), buildBitmap(declaredFields(width, 5, 20)), ""});
    cases.push_back({"top-down", buildBitmap(declaredFields(9, -4, 20)), ""});
    {
        BitmapFields f = declaredFields(9, 4, 20);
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
        // The last progress line, at most 100 %; a case that lacks it lets
        // the others run.
        auto l = lines(got.run.output);
        const std::string progress = l.size() > 9 ? l[9] : "";
        EXPECT_TRUE(progress.starts_with("-> ") && std::atoi(progress.c_str() + 3) <= 100) << progress;
    }
}

// The palette file that `count` stored entries of `entryBytes` bytes give:
// red, green, blue for each, then zeros up to 256 colours.
std::string paletteFile(const std::string& stored, int count, int entryBytes = 4) {
    std::string out;
    for (int k = 0; k < count; ++k) {
        const size_t at = static_cast<size_t>(k * entryBytes);
        out += {stored[at + 2], stored[at + 1], stored[at]};
    }
    return out + std::string(static_cast<size_t>(3 * (256 - count)), '\0');
}

// A 40-byte header with 256 entries and the pixels given, right after the
// entries, with the pixel offset field set to `offset`.
std::string withOffset(int width, int height, const std::string& pixels, int64_t offset) {
    return buildBitmap({.width = width, .height = height, .palette = paletteEntries(256), .pixels = pixels, .pixelOffset = offset});
}

TEST(Layout, WhereAStreamOrAFileFailsTheExpectationIsBuiltByHand) {
    const std::string full = paletteFile(paletteEntries(256), 256);
    const std::string ok = "fin...", cutRows = "Runtime error 100 at 0004:0005.";
    // An offset field that says 54 or 1079 is taken: the rows are read from
    // there, the palette's bytes or one byte too far.
    const std::string at54 = withOffset(4, 2, byteRun(8, 1), 54), at1079 = withOffset(4, 2, byteRun(8, 1), 1079);
    // 256 entries of 3 bytes from 26 whatever the offset field says when it
    // leaves no room for an entry or too much: at 26 the pixels are taken
    // from there, out of range right after the entries.
    const std::string core26 = buildBitmap({.headerSize = 12, .width = 4, .height = 2, .palette = paletteEntries(256, 3),
                                            .pixels = byteRun(8, 1), .pixelOffset = 26});
    // A 124-byte header in a file of 130 bytes: 19 entries from 54 are in it.
    const std::string cut124 =
        buildBitmap({.headerSize = 124, .width = 70000, .height = 5, .palette = paletteEntries(256), .pixels = byteRun(20)})
            .substr(0, 130);
    struct Case {
        std::string name;
        std::string bitmap;
        int status;
        std::string pixels;   // top row first
        std::string palette;  // the palette file
        std::string progress; // the progress line, or "" when none comes
        std::string last;     // the last line
        std::string shownWidth = "";
        std::vector<std::string> inject = {};
    } cases[] = {
        // Right 2, up 1: row 1 gets index 3 at column 4 only.
        {"RLE8 delta", rle8(6, 3, std::string{2, 1, 0, 2, 2, 1, 1, 3, 0, 0, 6, 4, 0, 1}), 0,
         std::string{4, 4, 4, 4, 4, 4, 0, 0, 0, 0, 3, 0, 1, 1, 0, 0, 0, 0}, paletteFile(paletteEntries(16), 16), "-> 67%", ok},
        // The end of bitmap leaves the rows above it 0.
        {"RLE8 end of bitmap early", rle8(6, 3, std::string{6, 1, 0, 0, 0, 1}), 0,
         std::string(12, '\0') + std::string(6, '\1'), paletteFile(paletteEntries(16), 16), "-> 67%", ok},
        // An unpadded odd width that the fixed layout reads right keeps it:
        // rows of exactly 5 bytes from 1078, the last one first.
        {"unpadded odd width", makeBitmap(5, 3, 8, byteRun(15)), 0, byteRun(5, 10) + byteRun(5, 5) + byteRun(5, 0),
         paletteFile(makeBitmap(5, 3, 8, "").substr(54), 256), "-> 67%", ok},
        // So does one whose offset field the header reading falls back from,
        // inside the headers or past the end: it too puts the pixels at 1078.
        {"unpadded, pixel offset 0", withOffset(3, 2, byteRun(6), 0), 0, byteRun(3, 3) + byteRun(3), full, "-> 51%", ok},
        {"unpadded, pixel offset 10", withOffset(3, 2, byteRun(6), 10), 0, byteRun(3, 3) + byteRun(3), full, "-> 51%", ok},
        {"unpadded, pixel offset 53", withOffset(3, 2, byteRun(6), 53), 0, byteRun(3, 3) + byteRun(3), full, "-> 51%", ok},
        {"unpadded, pixel offset past the end", withOffset(3, 2, byteRun(6), 1085), 0, byteRun(3, 3) + byteRun(3), full,
         "-> 51%", ok},
        {"pixel offset 54", at54, 0, at54.substr(58, 4) + at54.substr(54, 4), full, "-> 51%", ok},
        {"pixel offset 1079", at1079, 100, at1079.substr(1083, 3), full, "-> 1%", cutRows},
        // An offset at the file's end is in the file: the first row finds the end.
        {"pixel offset at the file's end", withOffset(4, 2, byteRun(8, 1), 1086), 100, "", full, "-> 1%", cutRows},
        {"16 colours used, the rest of 256 entries stored",
         buildBitmap({.width = 4, .height = 2, .coloursUsed = 16, .palette = paletteEntries(256), .pixels = byteRun(8, 1)}), 0,
         byteRun(4, 5) + byteRun(4, 1), paletteFile(paletteEntries(16), 16), "-> 51%", ok},
        {"12-byte header, pixel offset 26", core26, 0, core26.substr(30, 4) + core26.substr(26, 4),
         paletteFile(paletteEntries(256, 3), 256, 3), "-> 51%", ok},
        {"12-byte header, pixel offset out of range",
         buildBitmap({.headerSize = 12, .width = 4, .height = 2, .palette = paletteEntries(256, 3), .pixels = byteRun(8, 1),
                      .pixelOffset = 5000000}),
         0, byteRun(4, 5) + byteRun(4, 1), paletteFile(paletteEntries(256, 3), 256, 3), "-> 51%", ok},
        // A header that the file does not hold declares nothing: the fixed
        // layout's 16-bit width, and its entries from 54 up to the cut.
        {"124-byte header cut inside it", cut124, 100, "", paletteFile(cut124.substr(54), 19).substr(0, 3 * 19), "",
         "Runtime error 100 at 0003:0004.", "Taille X: 4464"},
        // A bitmap that no read reaches stops while its headers are read.
        {"every read fails", makeBitmap(4, 2, 8, byteRun(8)), 161, "", "", "", "Runtime error 161 at 0002:0004.", "",
         {"INJECT_PREAD_FAIL_ABOVE=0"}},
    };
    LeftOut leftOut(std::size(cases));
    for (const auto& c : cases) {
        if (!c.inject.empty() && *wineProgram != '\0') {
            leftOut.add(c.name, "the fault injector is preloaded into a Linux program, and the Windows program under wine has none");
            continue;
        }
        SCOPED_TRACE(c.name);
        Converted got = convert(c.bitmap, c.inject);
        EXPECT_EQ(got.run.status, c.status) << got.run.output;
        EXPECT_EQ(got.pixels, c.pixels);
        EXPECT_TRUE(got.palette == c.palette) << got.palette.size() << " bytes";
        auto l = lines(got.run.output);
        EXPECT_EQ(l.size() > 9 && c.progress != "" ? l[9] : "", c.progress);
        EXPECT_EQ(lastLine(got.run), c.last);
        if (c.shownWidth != "") {
            ASSERT_GE(l.size(), 4u);
            EXPECT_EQ(l[3], c.shownWidth);
        }
    }
}

// A bitmap that ends too soon stops with the stop report and keeps what a
// byte-at-a-time copy would have written; the bytes kept are the start of
// Pillow's reading of the whole file.
TEST(Layout, TruncatedBitmapsStopWithWhatWasCompleted) {
    ASSERT_TRUE(pillowIsThere()) << "the system's python3 with Pillow (Debian package python3-pil) is needed";
    const std::string bottomUp = buildBitmap(declaredFields(9, 4, 16)), topDown = buildBitmap(declaredFields(9, -4, 16));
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
    writeFile(dir / "top.bmp", buildBitmap(declaredFields(30, -64, 256)));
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
