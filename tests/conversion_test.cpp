// Conversions end to end: the bytes of both files, the progress value left
// on screen and the exit status, for the main paths and the edge cases.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "harness.h"

namespace {

struct Result {
    Outcome run;
    std::string palette, pixels;
    bool paletteExists, pixelsExist;
};

Result convert(const std::string& bitmap, const std::string& existingPalette = "") {
    TempDir dir;
    writeFile(dir / "in.bmp", bitmap);
    if (!existingPalette.empty()) writeFile(dir / "out.pal", existingPalette);
    Result r{runDetached({dir / "in.bmp", dir / "out.pal", dir / "out.raw"}), readFile(dir / "out.pal"),
             readFile(dir / "out.raw"), fileExists(dir / "out.pal"), fileExists(dir / "out.raw")};
    return r;
}

std::string row(int index, int width) { return byteRun(width, 17 * index); }

std::string progressRow(const Outcome& o) {
    auto l = lines(o.output);
    return l.size() >= 10 ? l[9] : "";
}

TEST(Conversion, RowsComeOutTopFirstAndPaletteAsRedGreenBlue) {
    // Row A then row B in the file: the pixel file holds B then A.
    Result r = convert(makeBitmap(4, 2, 8, row(0, 4) + row(1, 4)));
    EXPECT_EQ(r.run.status, 0);
    EXPECT_EQ(r.pixels, row(1, 4) + row(0, 4));
    EXPECT_EQ(progressRow(r.run), "-> 51%");
    ASSERT_EQ(r.palette.size(), 768u);
    for (int k = 0; k < 256; ++k) {
        EXPECT_EQ(static_cast<uint8_t>(r.palette[3 * k]), (k + 2) & 0xFF);
        EXPECT_EQ(static_cast<uint8_t>(r.palette[3 * k + 1]), (k + 1) & 0xFF);
        EXPECT_EQ(static_cast<uint8_t>(r.palette[3 * k + 2]), k & 0xFF);
    }
}

TEST(Conversion, ProgressHoldsPastThirtyTwoBitProducts) {
    struct Case {
        int width, height, rows;
        const char* lastProgress;
    } cases[] = {
        {65535, 65535, 2, "-> 1%"},  // width x height is above 2^31
        {4096, 5300, 5300, "-> 100%"}, // bytes written x 100 is above 2^31
    };
    for (const auto& c : cases) {
        std::string pixels = byteRun(c.width * c.rows, 5);
        // Read by the fixed layout, which takes the rows the file holds.
        Result r = convert(withoutLayout(makeBitmap(c.width, c.height, 8, pixels)));
        EXPECT_EQ(r.run.status, 0) << c.width;
        EXPECT_EQ(progressRow(r.run), c.lastProgress) << c.width;
        EXPECT_TRUE(r.pixels == flippedRows(pixels, c.width)) << c.width;
    }
}

TEST(Conversion, ReservedBytesLeaveNoTraceAndValuesAreUnscaled) {
    std::string palette;
    for (int k = 0; k < 256; ++k) palette += std::string{'\x10', '\x20', '\x30', static_cast<char>(0xFF - k)};
    palette.replace(4, 4, std::string{'\xFF', '\x00', '\xC8', '\x7F'});
    Result r = convert(makeBitmap(4, 1, 8, row(0, 4), palette));
    ASSERT_EQ(r.palette.size(), 768u);
    EXPECT_EQ(r.palette.substr(0, 6), (std::string{'\x30', '\x20', '\x10', '\xC8', '\x00', '\xFF'}));
    EXPECT_EQ(r.palette.substr(765), (std::string{'\x30', '\x20', '\x10'}));
}

TEST(Conversion, LargeRegularBitmapAndStrayBytes) {
    std::string pixels;
    for (int y = 0; y < 200; ++y) pixels += row(y, 320);
    const std::string flipped = flippedRows(pixels, 320);

    Result plain = convert(makeBitmap(320, 200, 8, pixels));
    EXPECT_EQ(plain.run.status, 0);
    EXPECT_EQ(lines(plain.run.output), convertedRows(320, 200, 100));
    EXPECT_EQ(plain.pixels, flipped);

    // Two bytes more are ignored when the header declares the layout.
    Result stray = convert(makeBitmap(320, 200, 8, pixels + "zz"));
    EXPECT_EQ(stray.run.status, 0);
    EXPECT_EQ(lines(stray.run.output), convertedRows(320, 200, 100));
    EXPECT_EQ(stray.pixels, flipped);

    // By the fixed layout: 201 rows, each shifted by two, and 101 at the end.
    Result fixed = convert(withoutLayout(makeBitmap(320, 200, 8, pixels + "zz")));
    EXPECT_EQ(fixed.run.status, 0);
    EXPECT_EQ(progressRow(fixed.run), "-> 101%");
    ASSERT_EQ(fixed.pixels.size(), 201u * 320u);
    EXPECT_EQ(fixed.pixels.substr(0, 320), (pixels + "zz").substr(pixels.size() + 2 - 320));
}

TEST(Conversion, TopDownBitmapKeepsItsRowOrder) {
    std::string pixels = row(0, 8) + row(1, 8) + row(2, 8);
    Result r = convert(makeBitmap(8, -3, 8, pixels));
    EXPECT_EQ(r.run.status, 0);
    EXPECT_EQ(lines(r.run.output), convertedRows(8, 3, 67));
    EXPECT_EQ(r.pixels, pixels);

    // By the fixed layout: bottom row first, the height's low 16 bits shown
    // and the progress stuck at 1.
    Result fixed = convert(withoutLayout(makeBitmap(8, -3, 8, pixels)));
    EXPECT_EQ(fixed.run.status, 0);
    EXPECT_EQ(lines(fixed.run.output)[4], "Taille Y: 65533");
    EXPECT_EQ(progressRow(fixed.run), "-> 1%");
    EXPECT_EQ(fixed.pixels, row(2, 8) + row(1, 8) + row(0, 8));
}

TEST(Conversion, WrongDepthIsRefusedWithStatusOneAndNoFiles) {
    for (bool declared : {true, false}) {
        for (int depth : {1, 4, 16, 24, 32, 0x108}) {
            std::string bmp = makeBitmap(4, 2, depth, byteRun(8));
            Result r = convert(declared ? bmp : withoutLayout(bmp));
            // The fixed layout reads only the depth's low byte.
            bool converts = !declared && depth == 0x108;
            EXPECT_EQ(r.run.status, converts ? 0 : 1) << depth;
            EXPECT_EQ(lines(r.run.output)[5], "Couleurs: " + std::to_string(declared ? depth : depth & 0xFF) + "bits");
            EXPECT_EQ(r.paletteExists, converts);
            EXPECT_EQ(r.pixelsExist, converts);
        }
    }
}

TEST(Conversion, ShortFilesStopWithTheCompletedPartKept) {
    std::string full = makeBitmap(4, 2, 8, byteRun(8));
    // 28 bytes: no depth byte, no report line, no file.
    Result tiny = convert(full.substr(0, 28));
    EXPECT_EQ(tiny.run.status, 100);
    EXPECT_EQ(lines(tiny.run.output).size(), 4u);
    EXPECT_FALSE(tiny.paletteExists);

    // 29 bytes: the depth is there, the palette is not.
    Result depthOnly = convert(full.substr(0, 29));
    EXPECT_EQ(depthOnly.run.status, 100);
    EXPECT_TRUE(depthOnly.paletteExists);
    EXPECT_EQ(depthOnly.palette, "");
    EXPECT_EQ(lines(depthOnly.run.output).back(), "Runtime error 100 at 0003:0004.");

    // Ending inside entry 10: entries 0 to 9 are in the palette file.
    Result cut = convert(full.substr(0, 54 + 4 * 10 + 2));
    EXPECT_EQ(cut.run.status, 100);
    EXPECT_EQ(cut.palette.size(), 30u);
    EXPECT_FALSE(cut.pixelsExist);
    EXPECT_EQ(lines(cut.run.output).back(), "Runtime error 100 at 0003:0004.");
}

TEST(Conversion, ZeroAreaStopsWith200BeforeAnyProgress) {
    for (auto [w, h] : {std::pair{4, 0}, std::pair{0, 4}}) {
        Result r = convert(makeBitmap(w, h, 8, byteRun(16)));
        EXPECT_EQ(r.run.status, 200);
        EXPECT_EQ(r.palette.size(), 768u);
        EXPECT_TRUE(r.pixelsExist);
        EXPECT_EQ(r.pixels, "");
        EXPECT_EQ(lines(r.run.output).back(), "Runtime error 200 at 0004:0004.");
    }
}

TEST(Conversion, NoPixelData) {
    // By the header: the first row is not in the file.
    Result declared = convert(makeBitmap(16, 5, 8, ""));
    EXPECT_EQ(declared.run.status, 100);
    EXPECT_EQ(progressRow(declared.run), "-> 1%");
    EXPECT_EQ(lines(declared.run.output).back(), "Runtime error 100 at 0004:0005.");
    EXPECT_TRUE(declared.pixelsExist);
    EXPECT_EQ(declared.pixels, "");

    // By the fixed layout, one row is copied from the palette.
    std::string bmp = withoutLayout(makeBitmap(16, 5, 8, ""));
    Result r = convert(bmp);
    EXPECT_EQ(r.run.status, 0);
    EXPECT_EQ(progressRow(r.run), "-> 1%");
    EXPECT_EQ(r.pixels, bmp.substr(1078 - 16));
}

TEST(Conversion, RowBelowTheStartOfTheFileStopsWithEarlierRowsKept) {
    std::string pixels = byteRun(3000);
    Result r = convert(withoutLayout(makeBitmap(2500, 2, 8, pixels)));
    EXPECT_EQ(r.run.status, 100);
    EXPECT_EQ(r.pixels, pixels.substr(500));
}

TEST(Conversion, ExistingPaletteFileIsTruncated) {
    Result r = convert(makeBitmap(4, 1, 8, byteRun(4)), std::string(5000, 'p'));
    EXPECT_EQ(r.run.status, 0);
    EXPECT_EQ(r.palette.size(), 768u);
}

} // namespace
