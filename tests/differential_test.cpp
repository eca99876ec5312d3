// The real program against a plain model of the byte-at-a-time conversion:
// every pixel read at its own position and written on its own, the
// progress value computed from the pixel file's size before every row.
// Both files' bytes, the exit status and the last progress value must match
// on a few hundred generated bitmaps, including broken ones.
#include <gtest/gtest.h>
#include <random>

#include "harness.h"

namespace {

struct Expected {
    int status = 0;
    bool paletteExists = false, pixelsExist = false;
    std::string palette, pixels;
    int64_t lastPercent = -1; // -1: no progress line
    std::string stoppedAt;    // the stop report's location, for a status of 100 and above
};

Expected model(const std::string& bmp) {
    Expected e;
    const int64_t size = static_cast<int64_t>(bmp.size());
    auto at = [&](int64_t p) { return static_cast<uint8_t>(bmp[static_cast<size_t>(p)]); };
    if (size < 29) {
        e.status = 100;
        e.stoppedAt = size < 20 ? "0002:0001" : size < 24 ? "0002:0002" : "0002:0003";
        return e;
    }
    const int64_t width = at(18) | at(19) << 8;
    const int64_t height = at(22) | at(23) << 8;
    if (at(28) != 8) {
        e.status = 1;
        return e;
    }
    e.paletteExists = true;
    for (int64_t k = 0; k < 256; ++k) {
        int64_t entry = 54 + 4 * k;
        if (entry + 3 >= size) {
            e.status = 100;
            e.stoppedAt = "0003:0004";
            return e;
        }
        e.palette += {static_cast<char>(at(entry + 2)), static_cast<char>(at(entry + 1)), static_cast<char>(at(entry))};
    }
    e.pixelsExist = true;
    const int64_t pixelStart = 1078;
    int64_t rowEnd = size;
    do {
        if (width * height == 0) {
            e.status = 200;
            e.stoppedAt = "0004:0004";
            return e;
        }
        e.lastPercent = static_cast<int64_t>(e.pixels.size()) * 100 / (width * height) + 1;
        for (int64_t p = rowEnd - width; p <= rowEnd - 1; ++p) {
            if (p < 0) {
                e.status = 100;
                e.stoppedAt = "0004:0005";
                return e;
            }
            e.pixels += static_cast<char>(at(p));
        }
        rowEnd -= width;
    } while (rowEnd > pixelStart);
    return e;
}

std::string randomBitmap(std::mt19937& rng) {
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    int width = pick(0, 9) == 0 ? pick(0, 65535) : pick(0, 9) == 0 ? 0 : pick(1, 300);
    int height = pick(0, 9) == 0 ? -pick(1, 300) : pick(0, 9) == 0 ? 0 : pick(1, 300);
    int depth = pick(0, 5) == 0 ? pick(0, 32) : 8;
    int pixelBytes = std::max(0, width) * std::abs(height);
    if (pixelBytes > 60000 || pick(0, 3) == 0) pixelBytes = pick(0, 60000);
    std::string pixels(static_cast<size_t>(pixelBytes), '\0');
    for (auto& c : pixels) c = static_cast<char>(pick(0, 255));
    std::string palette(1024, '\0');
    for (auto& c : palette) c = static_cast<char>(pick(0, 255));
    std::string bmp = makeBitmap(width, height, depth, pixels, palette);
    switch (pick(0, 5)) {
    case 0: bmp.resize(static_cast<size_t>(pick(0, 1100))); break;       // cut in the headers or the palette
    case 1: bmp += std::string(static_cast<size_t>(pick(1, 7)), 's'); break; // stray bytes
    default: break;
    }
    return bmp;
}

// Runs the program on each bitmap and compares everything with the model.
void compareWithModel(const std::vector<std::string>& bitmaps) {
    TempDir dir;
    const std::string bmp = dir / "in.bmp", pal = dir / "out.pal", raw = dir / "out.raw";
    for (size_t i = 0; i < bitmaps.size(); ++i) {
        const std::string& bitmap = bitmaps[i];
        std::remove(pal.c_str());
        std::remove(raw.c_str());
        writeFile(bmp, bitmap);
        Expected want = model(bitmap);
        Outcome got = runDetached({bmp, pal, raw});
        SCOPED_TRACE("case " + std::to_string(i) + ", " + std::to_string(bitmap.size()) + " bytes");
        ASSERT_FALSE(got.timedOut);
        EXPECT_EQ(got.status, want.status);
        EXPECT_EQ(fileExists(pal), want.paletteExists);
        EXPECT_EQ(fileExists(raw), want.pixelsExist);
        EXPECT_TRUE(readFile(pal) == want.palette) << "palette differs";
        EXPECT_TRUE(readFile(raw) == want.pixels) << "pixel file differs";
        auto out = lines(got.output);
        if (want.lastPercent >= 0) {
            ASSERT_GE(out.size(), 10u);
            EXPECT_EQ(out[9], "-> " + std::to_string(want.lastPercent) + "%");
        }
        if (want.status >= 100) {
            char report[48];
            snprintf(report, sizeof report, "Runtime error %03d at %s.", want.status, want.stoppedAt.c_str());
            ASSERT_FALSE(out.empty());
            EXPECT_EQ(out.back(), report);
        }
    }
}

TEST(Differential, ProgramMatchesTheByteAtATimeModel) {
    std::mt19937 rng(20261222);
    std::vector<std::string> bitmaps;
    for (int i = 0; i < 300; ++i) bitmaps.push_back(randomBitmap(rng));
    // Cut at each field of the header and at the palette's edges: every stop location of the probe and palette.
    const std::string whole = makeBitmap(4, 2, 8, byteRun(8));
    for (size_t length : {0, 19, 20, 23, 24, 28, 29, 57, 58, 1077, 1078})
        bitmaps.push_back(whole.substr(0, length));
    compareWithModel(bitmaps);
}

// Bitmaps of 1 to 5 MiB, so that the 1 MiB read window and write buffer
// refill many times and their edges fall inside rows.
TEST(Differential, LargeBitmapsCrossTheReadWindowAndWriteBuffer) {
    std::mt19937 rng(5);
    auto bitmap = [&](int width, int height, size_t pixelBytes) {
        std::string pixels(pixelBytes, '\0');
        for (auto& c : pixels) c = static_cast<char>(rng());
        std::string palette(1024, '\0');
        for (auto& c : palette) c = static_cast<char>(rng());
        return makeBitmap(width, height, 8, pixels, palette);
    };
    compareWithModel({
        bitmap(1021, 1500, 1021 * 1500),          // an odd width, 1.5 MiB
        bitmap(4093, 700, 4093 * 700 + 3),        // stray bytes: every row shifted, the last into the palette
        bitmap(65535, 40, 65535 * 40),            // the widest rows, progress stuck at 1
        bitmap(65535, 41, 65535 * 40 + 1000),     // the last row reaches back into the palette and headers
        bitmap(3, 1 << 20, 3 << 20),              // tiny rows, many passes per window
        bitmap(2048, 2600, 2048 * 2600 - 77),     // 5 MiB, not a whole number of rows
    });
}

} // namespace
