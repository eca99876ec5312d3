// A bitmap larger than 2 GiB and 3 GiB: on a 32-bit system its size and
// positions need 64-bit file offsets, or the bitmap cannot even be opened.
#include <fcntl.h>
#include <gtest/gtest.h>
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

TEST(LargeFile, ThreeGibibyteBitmapConverts) {
    // 65532 x 49155 pixels: 1078 + 3,221,225,460 bytes, just over 3 GiB,
    // holes but for its header, its first pixel row and its last.
    constexpr int width = 65532, height = 49155;
    constexpr int64_t pixelBytes = int64_t{width} * height;
    TempDir dir;
    const std::string first = byteRun(width, 1), last = byteRun(width, 2);
    {
        std::string header = makeBitmap(width, height, 8, "");
        int fd = open((dir / "big.bmp").c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        bool written = pwrite(fd, header.data(), header.size(), 0) == static_cast<ssize_t>(header.size()) &&
                       pwrite(fd, first.data(), first.size(), 1078) == width &&
                       pwrite(fd, last.data(), last.size(), 1078 + pixelBytes - width) == width;
        close(fd);
        struct stat st {};
        if (!written || stat((dir / "big.bmp").c_str(), &st) != 0 || st.st_blocks * 512 > (int64_t{64} << 20))
            GTEST_SKIP() << "the file system of " << dir.path << " cannot hold a sparse 3 GiB file";
    }
    struct statvfs fs {};
    if (statvfs(dir.path.c_str(), &fs) != 0 || static_cast<int64_t>(fs.f_bavail) * fs.f_frsize < pixelBytes + (int64_t{512} << 20))
        GTEST_SKIP() << "the file system of " << dir.path << " has no room for the 3 GiB pixel file";

    Outcome o = runDetached({dir / "big.bmp", dir / "a.pal", dir / "a.raw"},
                            {.env = {"TERM=dumb"}});
    EXPECT_EQ(o.status, 0) << o.output;
    auto l = lines(o.output);
    ASSERT_GE(l.size(), 11u) << o.output;
    EXPECT_EQ(l[3], "Taille X: 65532");
    EXPECT_EQ(l[4], "Taille Y: 49155");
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

} // namespace
