// The Windows platform layer in-process, under wine: the error table, the
// byte files over CreateFileW, names compared as Windows compares them, the
// clash check, and plain rows with LF line ends.
#include <windows.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <io.h>
#include <sstream>

#include "clash.h"
#include "console.h"
#include "files.h"
#include "system_files.h"

namespace {

namespace fs = std::filesystem;

// A folder of its own under the temporary folder; names in UTF-8.
struct TempDir {
    // The process id keeps two test runs apart, and the counter shared by all instances keeps
    // folders apart within one run: process 1234 makes tavikone-1234-0, then tavikone-1234-1.
    TempDir() {
        path = fs::temp_directory_path() / ("tavikone-" + std::to_string(GetCurrentProcessId()) + "-" +
                                           std::to_string(counter++));
        fs::create_directories(path);
    }
    ~TempDir() {
        // With the error code, a removal that fails (a file still open, say) is passed over. The
        // throwing form could end the whole run, as an exception may not leave a destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    // The name is taken as UTF-8 explicitly, because a path built from a plain narrow string on
    // Windows goes through the active code page and could spoil names such as "six été".
    std::string operator/(const std::string& name) const { return utf8(path / fs::u8path(name)); }
    static std::string utf8(const fs::path& p) {
        std::u8string s = p.u8string();
        return std::string(s.begin(), s.end());
    }
    fs::path file(const std::string& name) const { return path / fs::u8path(name); }
    static inline int counter = 0;
    fs::path path;
};

void writeFile(const fs::path& path, const std::string& data) {
    // Binary mode keeps the bytes as given; text mode would turn each LF into CR LF and upset the
    // sizes that the tests count on.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream data;
    data << in.rdbuf();
    return data.str();
}

TEST(WindowsErrorNumbers, SystemCodesMapToTheirNumbers) {
    struct Case {
        FileOp op;
        long code;
        int number;
    } cases[] = {
        {FileOp::open, ERROR_FILE_NOT_FOUND, 2},      {FileOp::open, ERROR_PATH_NOT_FOUND, 3},
        {FileOp::open, ERROR_TOO_MANY_OPEN_FILES, 4}, {FileOp::open, ERROR_ACCESS_DENIED, 5},
        {FileOp::open, ERROR_SHARING_VIOLATION, 5},   {FileOp::read, ERROR_LOCK_VIOLATION, 5},
        {FileOp::write, ERROR_DISK_FULL, 101},        {FileOp::write, ERROR_HANDLE_DISK_FULL, 101},
        {FileOp::write, ERROR_BROKEN_PIPE, 109},      {FileOp::write, ERROR_NO_DATA, 109},
        {FileOp::write, ERROR_PIPE_NOT_CONNECTED, 109}, {FileOp::read, ERROR_HANDLE_EOF, 100},
        {FileOp::write, ERROR_WRITE_PROTECT, 150},    {FileOp::read, ERROR_NOT_READY, 152},
        {FileOp::read, ERROR_CRC, 154},               {FileOp::write, ERROR_WRITE_FAULT, 160},
        {FileOp::read, ERROR_READ_FAULT, 161},        {FileOp::read, ERROR_GEN_FAILURE, 162},
        {FileOp::open, ERROR_INVALID_NAME, 162},      {FileOp::read, ERROR_INVALID_PARAMETER, 162},
    };
    for (const auto& c : cases) EXPECT_EQ(errorNumberFor(c.op, c.code), c.number) << c.code;
}

TEST(WindowsByteFiles, OpensReadsAndWritesWithTheirNumbers) {
    TempDir dir;
    ByteFile f;
    // The number is shared state, so one left by an earlier test must not be taken for the result
    // of the first open.
    ioError = 0;
    openExisting(f, (dir / "none").c_str());
    EXPECT_EQ(takeError(), 2);
    openExisting(f, (dir / "no\\such").c_str());
    EXPECT_EQ(takeError(), 3);
    openExisting(f, TempDir::utf8(dir.path).c_str());
    EXPECT_EQ(takeError(), 5);
    createFile(f, (dir / "no/such").c_str());
    EXPECT_EQ(takeError(), 3);

    writeFile(dir.file("six été"), "abcdef");
    openExisting(f, (dir / "six été").c_str());
    ASSERT_EQ(takeError(), 0);
    EXPECT_EQ(fileSize(f), 6);
    char buf[8];
    // Two of the six bytes lie beyond offset 4, so asking for three falls short.
    seekTo(f, 4);
    readBytes(f, buf, 3);
    EXPECT_EQ(takeError(), 100) << "a read past the end is a short read";
    // The file stays usable after the short read: three bytes from offset 2 are "cde".
    seekTo(f, 2);
    readBytes(f, buf, 3);
    EXPECT_EQ(takeError(), 0);
    EXPECT_EQ(std::string(buf, 3), "cde");
    closeFile(f);
    EXPECT_EQ(takeError(), 0);

    // An existing file is emptied; writes go out in order across the buffer.
    writeFile(dir.file("out ü"), std::string(5000, 'p'));
    createFile(f, (dir / "out ü").c_str());
    ASSERT_EQ(takeError(), 0);
    std::string big(3 << 20, 'x');
    // As 7 is odd, the pattern runs through all 256 byte values before it repeats, so most lost,
    // doubled or swapped pieces show up in the comparison.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    writeBytes(f, "ab", 2);
    writeBytes(f, big.data(), static_cast<int64_t>(big.size()));
    closeFile(f);
    EXPECT_EQ(takeError(), 0);
    EXPECT_TRUE(readFile(dir.file("out ü")) == "ab" + big);

    // Under wine, Z: is the Unix root: /dev/full is a full disk.
    createFile(f, "Z:\\dev\\full");
    ASSERT_EQ(takeError(), 0);
    writeBytes(f, "abc", 3);
    // Three bytes can wait in the buffer, so the full disk is looked for only after the flush.
    flushFile(f);
    EXPECT_EQ(takeError(), 101);
    closeFile(f);
    // Whatever number the close leaves is dropped here, so that it does not reach a later test.
    takeError();
}

TEST(WindowsNames, CaseAndDevicesAsWindowsComparesThem) {
    EXPECT_TRUE(sameName("out.pal", "OUT.PAL"));
    EXPECT_TRUE(sameName("été.raw", "ÉTÉ.RAW"));
    EXPECT_FALSE(sameName("out.pal", "out.raw"));

    TempDir dir;
    writeFile(dir.file("a.bmp"), std::string(2000, 'b'));
    ByteFile bitmap;
    openExisting(bitmap, (dir / "a.bmp").c_str());
    ASSERT_EQ(takeError(), 0);
    struct Case {
        std::string palette, pixels;
        bool clash;
    } cases[] = {
        {dir / "A.BMP", dir / "o.raw", true},
        {dir / "o.pal", dir / "a.Bmp", true},
        {dir / "out.pal", dir / "OUT.PAL", true},
        {dir / "out.pal", dir / "x\\..\\Out.Pal", true},
        {dir / "out.pal", dir / "out.raw", false},
        {"NUL", "NUL", false},
        {"nul", dir / "NUL", false},
    };
    for (const auto& c : cases) EXPECT_EQ(namesClash(bitmap, c.palette.c_str(), c.pixels.c_str()), c.clash) << c.palette << " " << c.pixels;
    closeFile(bitmap);
    // The cases above name out.pal several times, yet the check must decide without creating it.
    EXPECT_FALSE(fs::exists(dir.file("out.pal")));

    // The guard at the create: the bitmap by another spelling is not truncated.
    openExisting(bitmap, (dir / "a.bmp").c_str());
    ByteFile output;
    createFile(output, (dir / "A.bmp").c_str(), {&bitmap});
    EXPECT_EQ(takeError(), sameFileError);
    // A create that went through would have cut the file to 0 bytes.
    EXPECT_EQ(fs::file_size(dir.file("a.bmp")), 2000u);
    closeFile(bitmap);
}

TEST(WindowsPlainConsole, RowsComeOutOnceWithLineFeeds) {
    int fds[2];
    ASSERT_EQ(_pipe(fds, 4096, _O_BINARY), 0);
    consoleAttach(fds[1], -1, false, 10, 3);
    clearScreen();
    for (const char* text : {"a", "b", "c", "d"}) {
        writeText(text);
        endLine();
    }
    writeText("été");
    // On three rows, a and b have scrolled off by now, c and d stand on rows 1 and 2, and été on
    // row 3. "new" therefore replaces d before that row is sent, which is why d is absent from the
    // expected text.
    moveCursor(1, 2);
    writeText("new");
    endLine();
    // The rows still on the screen come out here, so this must precede the read.
    consoleFinish();
    char buf[256] = {};
    // One byte is held back so that the zero fill always ends the string. The write end is still
    // open, so a read of the empty pipe would wait instead of reporting its end.
    ASSERT_GT(_read(fds[0], buf, sizeof buf - 1), 0);
    EXPECT_EQ(std::string(buf), "a\nb\nc\nnew\nété\n");
    _close(fds[0]);
    _close(fds[1]);
}

} // namespace
