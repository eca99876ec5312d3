// The real program against a plain model of the byte-at-a-time conversion:
// every pixel read at its own position and written on its own, the
// progress value computed from the pixel file's size before every row.
// Both files' bytes, the exit status and the last progress value must match
// on a few hundred generated bitmaps, including broken ones.
#include <gtest/gtest.h>
#include <random>
#include <sys/statvfs.h>

#include "harness.h"

namespace {

struct Expected {
    int status = 0;
    bool paletteExists = false, pixelsExist = false;
    std::string palette, pixels;
    int64_t lastPercent = -1; // -1: no progress line
    std::string stoppedAt;    // the stop report's location, for a status of 100 and above
};

// The fixed layout: 256 entries of 4 bytes at 54, then rows of `width`
// bytes counted back from the end of the file down to 1078, the last one
// reaching below it when the rest is not a whole number of rows.
void fixedLayout(const std::string& bmp, Expected& e) {
    const int64_t size = static_cast<int64_t>(bmp.size());
    auto at = [&](int64_t p) { return static_cast<uint8_t>(bmp[static_cast<size_t>(p)]); };
    if (size < 29) {
        e.status = 100;
        e.stoppedAt = size < 20 ? "0002:0001" : size < 24 ? "0002:0002" : "0002:0003";
        return;
    }
    const int64_t width = at(18) | at(19) << 8;
    const int64_t height = at(22) | at(23) << 8;
    if (at(28) != 8) {
        e.status = 1;
        return;
    }
    e.paletteExists = true;
    for (int64_t k = 0; k < 256; ++k) {
        int64_t entry = 54 + 4 * k;
        if (entry + 3 >= size) {
            e.status = 100;
            e.stoppedAt = "0003:0004";
            return;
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
            return;
        }
        e.lastPercent = static_cast<int64_t>(e.pixels.size()) * 100 / (width * height) + 1;
        for (int64_t p = rowEnd - width; p <= rowEnd - 1; ++p) {
            if (p < 0) {
                e.status = 100;
                e.stoppedAt = "0004:0005";
                return;
            }
            e.pixels += static_cast<char>(at(p));
        }
        rowEnd -= width;
    } while (rowEnd > pixelStart);
}

// The whole image decoded from an RLE8 stream, bottom row first, into
// memory; false when the stream ends before its end of bitmap with rows
// still to come.
bool decodeRle8(const std::string& bmp, int64_t from, int64_t width, int64_t height, std::string& image) {
    image.assign(static_cast<size_t>(width * height), '\0');
    int64_t x = 0, y = 0, p = from;
    const int64_t size = static_cast<int64_t>(bmp.size());
    auto at = [&](int64_t q) { return static_cast<uint8_t>(bmp[static_cast<size_t>(q)]); };
    auto set = [&](int64_t value) {
        if (x < width && y < height) image[static_cast<size_t>(y * width + x)] = static_cast<char>(value);
        ++x;
    };
    while (y < height) {
        if (p + 2 > size) return false;
        int count = at(p), value = at(p + 1);
        p += 2;
        if (count > 0) {
            for (int i = 0; i < count; ++i) set(value);
        } else if (value == 0) {
            x = 0;
            ++y;
        } else if (value == 1) {
            return true;
        } else if (value == 2) {
            if (p + 2 > size) return false;
            x += at(p);
            y += at(p + 1);
            p += 2;
        } else {
            if (p + value + (value & 1) > size) return false;
            for (int i = 0; i < value; ++i) set(at(p + i));
            p += value + (value & 1);
        }
    }
    return true;
}

// Byte at a time, as the program's steps are specified: a file without
// "BM" is refused, then the header decides between the fixed layout and the
// one it declares.
Expected model(const std::string& bmp) {
    Expected e;
    const int64_t size = static_cast<int64_t>(bmp.size());
    auto at = [&](int64_t p) -> uint32_t { return p < size ? static_cast<uint8_t>(bmp[static_cast<size_t>(p)]) : 0; };
    auto u16 = [&](int64_t p) { return at(p) | at(p + 1) << 8; };
    auto u32 = [&](int64_t p) { return u16(p) | u16(p + 2) << 16; };
    const uint32_t headerSize = u32(14);
    const bool knownSize = headerSize == 12 || headerSize == 40 || headerSize == 52 || headerSize == 56 ||
                           headerSize == 64 || headerSize == 108 || headerSize == 124;
    // A file that does not start with "BM" is no bitmap: refused, nothing written.
    if (size < 2 || bmp.compare(0, 2, "BM") != 0) {
        e.status = 1;
        return e;
    }
    if (!knownSize || size < 14 + int64_t{headerSize}) {
        fixedLayout(bmp, e);
        return e;
    }
    const bool core = headerSize == 12;
    const int64_t width = core ? int64_t{u16(18)} : int64_t{static_cast<int32_t>(u32(18))};
    const int64_t storedHeight = core ? int64_t{u16(20)} : int64_t{static_cast<int32_t>(u32(22))};
    const uint32_t planes = core ? u16(22) : u16(26), depth = core ? u16(24) : u16(28);
    const uint32_t compression = core ? 0 : u32(30), coloursUsed = core ? 0 : u32(46);
    const int64_t offset = u32(10);
    if (planes != 1 || width <= 0 || storedHeight == 0 || storedHeight == INT32_MIN) {
        fixedLayout(bmp, e);
        return e;
    }
    if (depth != 8) {
        e.status = 1;
        return e;
    }
    if (compression > 1 || (compression == 1 && storedHeight < 0)) {
        fixedLayout(bmp, e);
        return e;
    }
    int64_t entries = coloursUsed >= 1 && coloursUsed <= 256 ? coloursUsed : 256;
    if (core) entries = (offset - 26) / 3 >= 1 && (offset - 26) / 3 <= 255 ? (offset - 26) / 3 : 256;
    const int64_t height = storedHeight < 0 ? -storedHeight : storedHeight;
    const int64_t entryBytes = core ? 3 : 4;
    // The declared offset when it lies past the headers and in the file,
    // else right after the palette entries.
    const int64_t pixelStart =
        offset >= 14 + headerSize && offset <= size ? offset : 14 + headerSize + entries * entryBytes;
    if (headerSize == 40 && compression == 0 && storedHeight > 0 && entries == 256 && width <= 65535 &&
        height <= 65535 && pixelStart == 1078 && size - 1078 == width * height) {
        fixedLayout(bmp, e);
        return e;
    }

    e.paletteExists = true;
    int64_t p = 14 + headerSize;
    for (int64_t k = 0; k < entries; ++k, p += entryBytes) {
        if (p + entryBytes > size) {
            e.status = 100;
            e.stoppedAt = "0003:0004";
            return e;
        }
        e.palette += {static_cast<char>(at(p + 2)), static_cast<char>(at(p + 1)), static_cast<char>(at(p))};
    }
    e.palette.resize(768, '\0');
    e.pixelsExist = true;
    std::string image;
    if (compression == 1 && !decodeRle8(bmp, pixelStart, width, height, image)) {
        e.lastPercent = 1;
        e.status = 100;
        e.stoppedAt = "0004:0005";
        return e;
    }
    const int64_t stride = (width + 3) / 4 * 4;
    for (int64_t r = 0; r < height; ++r) {
        e.lastPercent = static_cast<int64_t>(e.pixels.size()) * 100 / (width * height) + 1;
        const int64_t stored = storedHeight < 0 ? r : height - 1 - r;
        for (int64_t x = 0; x < width; ++x) {
            if (compression == 1) {
                e.pixels += image[static_cast<size_t>(stored * width + x)];
                continue;
            }
            const int64_t q = pixelStart + stored * stride + x;
            if (q >= size) {
                e.status = 100;
                e.stoppedAt = "0004:0005";
                return e;
            }
            e.pixels += static_cast<char>(at(q));
        }
    }
    return e;
}

// A random stream of RLE8 codes for a `width` wide image: runs, literals of
// odd and even length, line ends, deltas, now and then a run past the
// row's end, ending with end of bitmap, a last line end, or neither.
std::string randomRle8(std::mt19937& rng, int width, int height) {
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    std::string s;
    auto put = [&](int b) { s += static_cast<char>(b); };
    for (int y = 0; y < height;) {
        switch (pick(0, 9)) {
        case 0: put(0); put(0); ++y; break;
        case 1: { int dy = pick(0, 2); put(0); put(2); put(pick(0, 5)); put(dy); y += dy; break; }
        case 2: case 3: {
            int n = pick(3, 40);
            put(0); put(n);
            for (int i = 0; i < n; ++i) put(pick(0, 255));
            if (n & 1) put(pick(0, 255));
            break;
        }
        default: put(pick(1, pick(0, 5) == 0 ? 255 : std::max(1, width / 2))); put(pick(0, 255)); break;
        }
        if (s.size() > 20000) break;
    }
    switch (pick(0, 2)) {
    case 0: put(0); put(1); break;
    case 1: put(0); put(0); break;
    default: break;
    }
    return s;
}

// Bitmaps of every kind the header can declare, and some it does not: the
// classic layout with its fields changed one at a time and together.
std::string randomBitmap(std::mt19937& rng) {
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    int width = pick(0, 9) == 0 ? pick(0, 65535) : pick(0, 9) == 0 ? 0 : pick(1, 300);
    int height = pick(0, 9) == 0 ? -pick(1, 300) : pick(0, 9) == 0 ? 0 : pick(1, 300);
    int depth = pick(0, 5) == 0 ? pick(0, 32) : 8;
    if (pick(0, 2) == 0) {
        // The classic layout, with its pixel bytes exact, padded, short or long.
        int64_t exact = int64_t{std::max(0, width)} * std::abs(height);
        int64_t padded = int64_t{(std::max(0, width) + 3) / 4 * 4} * std::abs(height);
        int64_t pixelBytes = pick(0, 1) ? exact : padded;
        if (pixelBytes > 60000 || pick(0, 3) == 0) pixelBytes = pick(0, 60000);
        std::string pixels(static_cast<size_t>(pixelBytes), '\0');
        for (auto& c : pixels) c = static_cast<char>(pick(0, 255));
        std::string palette(1024, '\0');
        for (auto& c : palette) c = static_cast<char>(pick(0, 255));
        std::string bmp = makeBitmap(width, height, depth, pixels, palette);
        if (pick(0, 4) == 0) bmp = withoutLayout(bmp);
        switch (pick(0, 5)) {
        case 0: bmp.resize(static_cast<size_t>(pick(0, 1100))); break;       // cut in the headers or the palette
        case 1: bmp += std::string(static_cast<size_t>(pick(1, 7)), 's'); break; // stray bytes
        case 2: { // an offset field inside the headers or past the end
            uint32_t offset = pick(0, 1) ? pick(0, 53) : static_cast<uint32_t>(bmp.size()) + pick(0, 2);
            for (int i = 0; i < 4; ++i) bmp[static_cast<size_t>(10 + i)] = static_cast<char>(offset >> (8 * i));
            break;
        }
        default: break;
        }
        return bmp;
    }
    // Any declared layout, now and then with a field out of bounds.
    static const uint32_t sizes[] = {12, 40, 52, 56, 64, 108, 124, 41, 0};
    BitmapFields f;
    f.headerSize = sizes[pick(0, 8)];
    if (f.headerSize < 12) f.headerSize = 40, f.signature = "BA";
    f.width = f.headerSize == 12 ? std::abs(width) : width;
    f.height = f.headerSize == 12 ? std::abs(height) : height;
    f.depth = depth;
    f.planes = pick(0, 15) == 0 ? 2 : 1;
    f.compression = pick(0, 2) == 0 ? 1 : pick(0, 9) == 0 ? 3 : 0;
    static const uint32_t used[] = {0, 1, 2, 16, 200, 252, 255, 256, 300, 70000};
    f.coloursUsed = used[pick(0, 9)];
    int entries = f.coloursUsed >= 1 && f.coloursUsed <= 256 ? static_cast<int>(f.coloursUsed) : 256;
    if (f.headerSize == 12) entries = pick(1, 256);
    f.palette = paletteEntries(entries, f.headerSize == 12 ? 3 : 4);
    if (pick(0, 3) == 0) f.gap = std::string(static_cast<size_t>(pick(1, 9)), 'g');
    int64_t w = std::max<int64_t>(1, std::min<int64_t>(std::abs(f.width), 400)), h = std::max<int64_t>(1, std::min<int64_t>(std::abs(f.height), 300));
    if (f.compression == 1) {
        f.pixels = randomRle8(rng, static_cast<int>(w), static_cast<int>(h));
    } else {
        int64_t bytes = (w + 3) / 4 * 4 * h;
        if (pick(0, 3) == 0) bytes = pick(0, static_cast<int>(bytes) + 20);
        f.pixels.resize(static_cast<size_t>(bytes));
        for (auto& c : f.pixels) c = static_cast<char>(pick(0, 255));
    }
    switch (pick(0, 7)) {
    case 0: f.pixelOffset = pick(0, 2000); break;           // anywhere, also out of range
    case 1: f.pixelOffset = 14 + f.headerSize; break;       // at the palette
    default: break;
    }
    std::string bmp = buildBitmap(f);
    if (pick(0, 6) == 0) bmp.resize(static_cast<size_t>(pick(0, static_cast<int>(bmp.size()))));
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
    // Cut before and after the signature, at each field of the header and at the palette's edges: every
    // stop location of the probe and palette.
    const std::string whole = makeBitmap(4, 2, 8, byteRun(8));
    for (size_t length : {0, 1, 2, 19, 20, 23, 24, 28, 29, 57, 58, 1077, 1078})
        bitmaps.push_back(whole.substr(0, length));
    compareWithModel(bitmaps);
}

// Bitmaps of 1 to 9 MiB, so that the 1 MiB read window and write buffer
// refill many times and their edges fall inside rows, and RLE8 bitmaps
// with many bands, rows of many bands' worth and rows longer than the
// decoder's buffer.
TEST(Differential, LargeBitmapsCrossTheReadWindowAndWriteBuffer) {
    std::mt19937 rng(5);
    auto bytes = [&](size_t n) {
        std::string s(n, '\0');
        for (auto& c : s) c = static_cast<char>(rng());
        return s;
    };
    auto bitmap = [&](int width, int height, size_t pixelBytes) {
        return makeBitmap(width, height, 8, bytes(pixelBytes), bytes(1024));
    };
    auto padded = [&](int64_t width, int64_t height, int64_t cut = 0) {
        int64_t rows = height < 0 ? -height : height;
        BitmapFields f{.width = width, .height = height, .palette = bytes(1024)};
        f.pixels = bytes(static_cast<size_t>((width + 3) / 4 * 4 * rows - cut));
        return buildBitmap(f);
    };
    // Rows of runs and literals, each ended by a line end, then end of bitmap.
    auto rle8 = [&](int64_t width, int64_t height) {
        std::string s;
        for (int64_t y = 0; y < height; ++y) {
            for (int64_t x = 0; x < width;) {
                int n = static_cast<int>(std::min<int64_t>(width - x, 3 + rng() % 200));
                if (rng() % 2) {
                    s += {'\0', static_cast<char>(n)};
                    s += bytes(static_cast<size_t>(n + (n & 1)));
                } else {
                    s += {static_cast<char>(n), static_cast<char>(rng())};
                }
                x += n;
            }
            s += std::string(2, '\0');
        }
        s += {'\0', '\1'};
        return buildBitmap({.width = width, .height = height, .compression = 1, .palette = bytes(1024), .pixels = s});
    };
    // Rows of `rowLength` pixels of runs of one (now and then of two), as
    // writers store noise, or of runs, literals and deltas (`moves`). A
    // delta up a row now and then ends a row instead of a line end: about
    // every other row of runs, one in 25 of the others.
    auto rle8Codes = [&](int64_t width, int64_t height, int64_t rowLength, bool moves) {
        std::string s;
        for (int64_t x = 0, y = 0; y < height;) {
            const uint32_t kind = rng() % 16;
            if (x >= rowLength) {
                s += std::string(2, '\0');
                x = 0, ++y;
            } else if (!moves && rng() % rowLength == 0) {
                const int dx = static_cast<int>(rng() % 256);
                s += {'\0', '\2', static_cast<char>(dx), '\1'};
                x += dx, ++y;
            } else if (!moves) {
                const int n = kind == 0 ? 2 : 1;
                s += {static_cast<char>(n), static_cast<char>(rng())};
                x += n;
            } else if (kind < 2) {
                const int dx = static_cast<int>(rng() % 256), dy = kind == 0 && rng() % (rowLength / 32 + 1) == 0 ? 1 : 0;
                s += {'\0', '\2', static_cast<char>(dx), static_cast<char>(dy)};
                x += dx, y += dy;
            } else {
                const int n = static_cast<int>(1 + rng() % 255);
                if (kind < 8 && n >= 3) {
                    s += {'\0', static_cast<char>(n)};
                    s += bytes(static_cast<size_t>(n + (n & 1)));
                } else {
                    s += {static_cast<char>(n), static_cast<char>(rng())};
                }
                x += n;
            }
        }
        s += {'\0', '\1'};
        return buildBitmap({.width = width, .height = height, .compression = 1, .palette = bytes(1024), .pixels = s});
    };
    compareWithModel({
        bitmap(1021, 1500, 1021 * 1500),                      // an odd width unpadded, 1.5 MiB, read as before
        withoutLayout(bitmap(4093, 700, 4093 * 700 + 3)),     // stray bytes: every row shifted, the last into the palette
        bitmap(65535, 40, 65535 * 40),                        // the widest rows, progress stuck at 1
        withoutLayout(bitmap(65535, 41, 65535 * 40 + 1000)),  // the last row reaches back into the palette and headers
        bitmap(3, 1 << 20, 3 << 20),                          // a height past 16 bits: by the header, cut short
        withoutLayout(bitmap(3, 65535, 3 << 20)),             // tiny rows, many passes per window
        withoutLayout(bitmap(2048, 2600, 2048 * 2600 - 77)),  // 5 MiB, not a whole number of rows
        padded(1021, 1500),                                   // padded rows, 1.5 MiB
        padded(4093, -700),                                   // top-down
        padded(3, 1 << 21),                                   // tiny padded rows, 8 MiB
        padded(1100000, 2),                                   // rows longer than the read window
        padded(1100000, -3, 600000),                          // and the last one not all in the file
        padded(5, -300000, 7),                                // top-down, cut inside the last row
        rle8(3, 10000),                                       // bands of three rows
        rle8(1001, 2000),                                     // 2 MB of rows
        rle8(65535, 20),                                      // a few rows fill the decoder's buffer
        rle8(600000, 3),                                      // rows longer than it
        rle8Codes(1001, 700, 1001, false),                    // runs of one, four at a time
        rle8Codes(998, 300, 1003, false),                     // and past the row's end
        rle8Codes(1600003, 2, 1600003, false),                // across the edges of a wide row's pieces
        rle8Codes(600000, 6, 600000, false),                  // wide rows that start where a delta left the last
        rle8Codes(700, 3000, 900, true),                      // deltas, up a row now and then
        rle8Codes(1600003, 3, 1700000, true),                 // and in rows of four pieces
        rle8Codes(1600003, 3, 600000, true),                  // whose last pieces no code reaches
    });
}

// More than 8,192 rows, each wider than half the decoder's buffer: bands
// of three rows, of which the buffer holds one. Stored row y begins with a
// run of three pixels and a literal of three, the rest of it 0; every
// fifth row is left out by a delta up two rows, after which the next row's
// pixels begin at column 13. Under the sanitizers a decoder that keeps a
// row more than the buffer holds stops there.
TEST(Differential, TallRle8RowsWiderThanHalfTheDecodersBuffer) {
    constexpr int64_t width = 262148, height = 8193;
    auto rowStart = [](int64_t y) {
        return std::string{static_cast<char>(y % 251 + 1), static_cast<char>(y % 251 + 1), static_cast<char>(y % 251 + 1),
                           static_cast<char>(y), static_cast<char>(y >> 8), static_cast<char>(255 - y % 256)};
    };
    auto startColumn = [](int64_t y) { return y % 5 == 4 ? -1 : y % 5 == 0 && y > 0 ? 13 : 0; };
    std::string stream;
    for (int64_t y = 0; y < height; ++y) {
        if (startColumn(y) < 0) continue;
        const std::string start = rowStart(y);
        stream += {'\3', start[0], '\0', '\3'};
        stream += start.substr(3) + std::string(1, '\0');
        stream += y % 5 == 3 ? std::string{'\0', '\2', '\7', '\2'} : std::string(2, '\0');
    }
    stream += {'\0', '\1'};
    TempDir dir;
    writeFile(dir / "tall.bmp", buildBitmap({.width = width, .height = height, .compression = 1,
                                             .palette = paletteEntries(256), .pixels = stream}));
    struct statvfs fs {};
    if (statvfs(dir.path.c_str(), &fs) != 0 ||
        static_cast<int64_t>(fs.f_bavail) * fs.f_frsize < width * height + (int64_t{512} << 20))
        GTEST_SKIP() << "the file system of " << dir.path << " has no room for the 2 GiB pixel file";
    Outcome o = runDetached({dir / "tall.bmp", dir / "a.pal", dir / "a.raw"});
    ASSERT_EQ(o.status, 0) << o.output;
    auto out = lines(o.output);
    ASSERT_GE(out.size(), 10u);
    EXPECT_EQ(out[9], "-> 100%");
    // The pixel file, a row at a time, top row first.
    std::FILE* raw = std::fopen((dir / "a.raw").c_str(), "rb");
    ASSERT_NE(raw, nullptr);
    std::string row(width, '\0'), want(width, '\0');
    int64_t wrong = 0;
    for (int64_t r = 0; r < height; ++r) {
        const int64_t y = height - 1 - r;
        want.assign(width, '\0');
        if (startColumn(y) >= 0) want.replace(static_cast<size_t>(startColumn(y)), 6, rowStart(y));
        if (std::fread(row.data(), 1, row.size(), raw) != row.size() || row != want) ++wrong;
    }
    EXPECT_EQ(std::fgetc(raw), EOF);
    std::fclose(raw);
    EXPECT_EQ(wrong, 0) << "rows differ";
}

} // namespace
