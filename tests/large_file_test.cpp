// Bitmaps larger than 2, 3 and 4 GiB: on a 32-bit system their sizes and
// positions need 64-bit file offsets, or the bitmap cannot even be opened.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "harness.h"

namespace {

// Bytes [at, at + n) of the file.
std::string bytesAt(const std::string& path, int64_t at, size_t n) {
    std::string data(n, '\0');
    int fd = open(path.c_str(), O_RDONLY);
    ssize_t got = fd < 0 ? -1 : pread(fd, data.data(), n, at);
    if (fd >= 0) close(fd);
    return got == static_cast<ssize_t>(n) ? data : "";
}

// A bitmap of width x height, holes but for its header, its first pixel
// row and its last, and `after` bytes past its pixels (which the program
// does not read), converted: its rows reversed, the holes copied as zeros.
void convertsSparse(int width, int height, int64_t after) {
    const int64_t pixelBytes = int64_t{width} * height;
    const int64_t rowBytes = (width + 3) / 4 * 4, bitmapBytes = 1078 + rowBytes * height + after;
    TempDir dir;
    const std::string first = byteRun(width, 1), last = byteRun(width, 2);
    {
        std::string header = makeBitmap(width, height, 8, "");
        int fd = open((dir / "big.bmp").c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        bool written = pwrite(fd, header.data(), header.size(), 0) == static_cast<ssize_t>(header.size()) &&
                       pwrite(fd, first.data(), first.size(), 1078) == width &&
                       pwrite(fd, last.data(), last.size(), 1078 + rowBytes * (height - 1)) == width &&
                       ftruncate(fd, bitmapBytes) == 0;
        close(fd);
        struct stat st {};
        if (!written || stat((dir / "big.bmp").c_str(), &st) != 0 || st.st_blocks * 512 > (int64_t{64} << 20))
            GTEST_SKIP() << "the file system of " << dir.path << " cannot hold a sparse " << (bitmapBytes >> 30) << " GiB file";
    }
    struct statvfs fs {};
    if (statvfs(dir.path.c_str(), &fs) != 0 || static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize) < pixelBytes + (int64_t{512} << 20))
        GTEST_SKIP() << "the file system of " << dir.path << " has no room for the " << (pixelBytes >> 30) << " GiB pixel file";

    Outcome o = runDetached({dir / "big.bmp", dir / "a.pal", dir / "a.raw"},
                            {.env = {"TERM=dumb"}});
    EXPECT_EQ(o.status, 0) << o.output;
    auto l = lines(o.output);
    ASSERT_GE(l.size(), 11u) << o.output;
    EXPECT_EQ(l[3], "Taille X: " + std::to_string(width));
    EXPECT_EQ(l[4], "Taille Y: " + std::to_string(height));
    EXPECT_EQ(l[9], "-> 100%");
    struct stat out {};
    ASSERT_EQ(stat((dir / "a.raw").c_str(), &out), 0);
    EXPECT_EQ(out.st_size, pixelBytes);
    // The bitmap's last row is the pixel file's first, its first the last.
    EXPECT_TRUE(bytesAt(dir / "a.raw", 0, width) == last);
    EXPECT_TRUE(bytesAt(dir / "a.raw", pixelBytes - width, width) == first);
    // Past 2 GiB, the holes copied as zeros.
    EXPECT_TRUE(bytesAt(dir / "a.raw", int64_t{2} << 30, 16) == std::string(16, '\0'));
}

TEST(LargeFile, ThreeGibibyteBitmapConverts) {
    // 65532 x 49155 pixels: 1078 + 3,221,225,460 bytes, just over 3 GiB.
    convertsSparse(65532, 49155, 0);
}

TEST(LargeFile, BitmapOverFourGibibytesConverts) {
    // The largest bitmap, 65535 x 65535 pixels in rows of 65536 bytes, and a
    // MiB after them: the file's size is past what 32 bits hold, and the
    // pixel file's 4 GiB less 128 KiB just under it.
    convertsSparse(65535, 65535, int64_t{1} << 20);
}

// One RLE8 row of 2^31 - 1 pixels whose stream is a million runs (2 MB),
// the pixel file /dev/null. The row goes out in 4,096 pieces of the
// decoder's buffer; each piece's decode goes on from where the last one
// stopped, so the run costs the stream and the output once (hundredths of
// a second), not the stream once per piece (15 s and more).
TEST(LargeFile, WideRle8RowTakesTimeInProportionToItsStream) {
    std::string stream;
    uint32_t noise = 1;
    for (int i = 0; i < 1000000; ++i) {
        noise = noise * 1103515245 + 12345;
        stream += {static_cast<char>(noise >> 30 == 0 ? 255 : 1), static_cast<char>(noise >> 16)};
    }
    stream += {'\0', '\0', '\0', '\1'};
    TempDir dir;
    writeFile(dir / "wide.bmp", buildBitmap({.width = 2147483647, .height = 1, .compression = 1,
                                             .palette = paletteEntries(256), .pixels = stream}));
    struct rusage before {}, after {};
    getrusage(RUSAGE_CHILDREN, &before);
    Outcome o = runDetached({dir / "wide.bmp", dir / "a.pal", "/dev/null"});
    getrusage(RUSAGE_CHILDREN, &after);
    EXPECT_EQ(o.status, 0) << o.output;
    auto l = lines(o.output);
    ASSERT_GE(l.size(), 10u) << o.output;
    EXPECT_EQ(l[3], "Taille X: 2147483647");
    EXPECT_EQ(l[9], "-> 1%");
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    const double used = seconds(after.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_utime) - seconds(before.ru_stime);
    EXPECT_LT(used, 3.0) << "processor seconds";
}

} // namespace
