// The Windows program end to end, for what only Windows has: names that
// differ only in case, device names, accented names through wmain, a full
// disk, plain rows with LF line ends, and the console's accents.
#include <fcntl.h>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "harness.h"

namespace {

using Rows = std::vector<std::string>;

const char* const clashMessage = "Les fichiers BMP, PAL et RAW doivent être distincts.";

TEST(WindowsNames, SpellingsThatDifferOnlyInCaseAreOneFile) {
    TempDir dir;
    const std::string original = makeBitmap(8, 2, 8, byteRun(16));
    writeFile(dir / "a.bmp", original);
    writeFile(dir / "kept.raw", "kept");
    struct Case {
        std::string palette, pixels;
    } cases[] = {
        {dir / "A.BMP", dir / "o.raw"},   // the bitmap by another spelling
        {dir / "o.pal", dir / "a.Bmp"},
        {dir / "out.pal", dir / "OUT.PAL"}, // one file that does not exist yet
        {dir / "sub/../Out.Pal", "OUT.pal"},
        {dir / "KEPT.RAW", dir / "kept.raw"},
    };
    chdir(dir.path.c_str());
    for (const auto& c : cases) {
        Outcome o = runDetached({dir / "a.bmp", c.palette, c.pixels});
        EXPECT_EQ(o.status, 1) << c.palette << " " << c.pixels << o.output;
        EXPECT_EQ(lines(o.output), (Rows{titleLine, "", "", clashMessage})) << c.palette << " " << c.pixels;
        EXPECT_EQ(readFile(dir / "a.bmp"), original);
        EXPECT_EQ(readFile(dir / "kept.raw"), "kept");
        EXPECT_FALSE(fileExists(dir / "o.raw") || fileExists(dir / "o.pal") || fileExists(dir / "out.pal"));
    }
}

TEST(WindowsNames, DevicesMayBeNamedTwice) {
    TempDir dir;
    writeFile(dir / "a.bmp", makeBitmap(8, 2, 8, byteRun(16)));
    for (const auto& [palette, pixels] : {std::pair{"NUL", "NUL"}, std::pair{"nul", "NUL"}, std::pair{"NUL", "AUX"}}) {
        Outcome o = runDetached({dir / "a.bmp", palette, pixels});
        EXPECT_EQ(o.status, 0) << palette << " " << pixels << o.output;
        EXPECT_EQ(lastLine(o), "fin...");
    }
}

TEST(WindowsNames, AccentedAndNonLatinNamesReachTheFiles) {
    TempDir dir;
    mkdir((dir / "dossier été").c_str(), 0755);
    std::string pixels = byteRun(4 * 3, 40);
    writeFile(dir / "dossier été/image à convertir.bmp", makeBitmap(4, 3, 8, pixels));
    Outcome o = runDetached({dir / "dossier été/image à convertir.bmp", dir / "palette ÉTÉ.pal", dir / "像素 ü.raw"});
    EXPECT_EQ(o.status, 0) << o.output;
    EXPECT_EQ(readFile(dir / "palette ÉTÉ.pal").size(), 768u);
    EXPECT_EQ(readFile(dir / "像素 ü.raw"), flippedRows(pixels, 4));
    Outcome missing = runDetached({dir / "dossier été/absente é.bmp", dir / "p.pal", dir / "r.raw"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(lastLine(missing), "Fichier introuvable.");
}

TEST(WindowsPlain, RowsEndWithLineFeedsAndTheBitmapsFaultsHaveTheirNumbers) {
    TempDir dir;
    mkdir((dir / "folder").c_str(), 0755);
    writeFile(dir / "a.bmp", makeBitmap(8, 4, 8, byteRun(32)));
    Outcome done = runDetached({dir / "a.bmp", dir / "a.pal", dir / "a.raw"});
    EXPECT_EQ(done.status, 0);
    EXPECT_EQ(done.output.find('\r'), std::string::npos) << "plain rows end with LF alone";
    EXPECT_EQ(lines(done.output), convertedRows(8, 4, 76));
    // A path of more than 4096 characters through folders that exist.
    std::string deep = dir.path;
    while (deep.size() < 4200) {
        deep += "/abcdefgh";
        mkdir(deep.c_str(), 0755);
    }
    writeFile(deep + "/a.bmp", makeBitmap(8, 4, 8, byteRun(32)));
    // As on POSIX: CON with no console is a name nothing answers at, a name
    // too long is 3, and an empty name is no file.
    struct Case {
        std::string bitmap;
        int status;
    } cases[] = {{dir / "missing.bmp", 2}, {dir / "no/such/dir.bmp", 3}, {dir / "folder", 5},
                 {"CON", 2},           {deep + "/a.bmp", 3},    {dir / std::string(256, 'n'), 3},
                 {"", 2}};
    for (const auto& c : cases) {
        Outcome o = runDetached({c.bitmap, dir / "o.pal", dir / "o.raw"});
        EXPECT_EQ(o.status, c.status) << c.bitmap.substr(0, 80);
        EXPECT_EQ(lines(o.output), (Rows{titleLine, "", "", "Fichier introuvable."})) << c.bitmap.substr(0, 80);
        EXPECT_FALSE(fileExists(dir / "o.pal"));
    }
}

// `tavikone a.bmp a.pal a.raw > a.raw`: the output that standard output is
// sent to holds only its data; the plain rows go to standard error.
TEST(WindowsPlain, StandardOutputSentToAnOutputLeavesItItsData) {
    TempDir dir;
    std::string pixels = byteRun(8 * 4);
    writeFile(dir / "a.bmp", makeBitmap(8, 4, 8, pixels));
    const std::string raw = dir / "a.raw", errors = dir / "errors.txt";
    Outcome o = runDetached({dir / "a.bmp", dir / "a.pal", raw}, {.beforeExec = [&] {
                                dup2(open(raw.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
                                dup2(open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
                            }});
    EXPECT_EQ(o.status, 0);
    EXPECT_TRUE(readFile(raw) == flippedRows(pixels, 8)) << readFile(raw);
    EXPECT_EQ(lines(readFile(errors)), convertedRows(8, 4, 76));
}

// A disk of 256 KiB, as GetDiskFreeSpaceExW tells it: a pixel file of 1 MiB
// is refused before either output is created; one of 256 KiB fits until
// the palette file takes a page, and the copy stops with what fitted kept.
TEST(WindowsPlain, FullDiskStopsWith101AndKeepsWhatFitted) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    TempDir dir;
    mkdir((dir / "small").c_str(), 0755);
    if (mount("tmpfs", (dir / "small").c_str(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "tmpfs cannot be mounted here: " << strerror(errno);
    writeFile(dir / "big.bmp", makeBitmap(1024, 1024, 8, byteRun(1024 * 1024, 3)));
    Outcome refused = runDetached({dir / "big.bmp", dir / "small/a.pal", dir / "small/a.raw"});
    const bool created = fileExists(dir / "small/a.pal") || fileExists(dir / "small/a.raw");
    std::string pixels = byteRun(512 * 512, 3);
    writeFile(dir / "a.bmp", makeBitmap(512, 512, 8, pixels));
    Outcome o = runDetached({dir / "a.bmp", dir / "small/a.pal", dir / "small/a.raw"});
    std::string written = readFile(dir / "small/a.raw");
    umount((dir / "small").c_str());
    EXPECT_EQ(refused.status, 101) << refused.output;
    EXPECT_EQ(lastLine(refused), "Runtime error 101 at 0001:0002.");
    EXPECT_FALSE(created);
    EXPECT_EQ(o.status, 101) << o.output;
    EXPECT_EQ(lastLine(o), "Runtime error 101 at 0004:0006.");
    EXPECT_GT(written.size(), 0u);
    EXPECT_TRUE(written == flippedRows(pixels, 512).substr(0, written.size()));
}

TEST(WindowsConsole, AccentsShowOnTheConsole) {
    TempDir dir;
    writeFile(dir / "a.bmp", makeBitmap(8, 2, 8, byteRun(16)));
    TermSession s({dir / "a.bmp", dir / "A.BMP", dir / "o.raw"});
    EXPECT_EQ(s.waitExit(), 1) << s.screen();
    EXPECT_EQ(screenRows(s, 5), (Rows{titleLine, "", "", clashMessage, ""})) << s.screen();
    EXPECT_EQ(s.cursorRow(), 5);
}

// Only the cells that change reach the console: on a terminal, wine draws
// each change with a few bytes of its own around it, where a rewrite of
// the progress line on every row would cost megabytes.
TEST(WindowsConsole, ProgressCostsOneUpdatePerChangeOfItsText) {
    TempDir dir;
    writeFile(dir / "tall.bmp", makeBitmap(64, 65535, 8, byteRun(64 * 65535)));
    TermSession s({dir / "tall.bmp", dir / "a.pal", dir / "a.raw"}, {.keyboard = false});
    ASSERT_EQ(s.waitExit(), 0) << s.screen();
    EXPECT_EQ(s.row(10), "-> 100%");
    EXPECT_LT(s.bytesReceived(), 8000u);
}

// Writes `pixels` as the 4000 × 2000 bitmap a.bmp in `dir`, makes the FIFO
// "fifo" there and returns its read end, which nothing reads yet.
int bitmapAndFifo(const TempDir& dir, const std::string& pixels) {
    writeFile(dir / "a.bmp", makeBitmap(4000, 2000, 8, pixels));
    mkfifo((dir / "fifo").c_str(), 0600);
    return open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
}

// True once that conversion's write waits on the full FIFO: 1 % of the
// image is 80,000 bytes, written out at once when the progress value first
// changes, and the FIFO takes 65,536 of them.
bool fifoFullAtOnePercent(TermSession& s, int fifo) {
    int queued = 0;
    ioctl(fifo, FIONREAD, &queued);
    return s.row(10) == "-> 1%" && queued == 65536;
}

// The break while a write waits: wine opens a FIFO for reading and writing,
// so that a write to a full one waits for ever. The break comes as wine's
// console has it while the program reads no key: the terminal's interrupt
// signal, which wine makes CTRL_C_EVENT. It is sent directly, as the
// terminal's echo is on meanwhile and would show the typed "^C" where wine
// left its cursor.
TEST(WindowsConsole, BreakEndsAWriteThatWaitsAndKeepsWhatWasWritten) {
    TempDir dir;
    std::string pixels = byteRun(4000 * 2000, 9);
    int fifo = bitmapAndFifo(dir, pixels);
    TermSession s({dir / "a.bmp", dir / "a.pal", dir / "fifo"});
    ASSERT_TRUE(s.waitFor([&] { return fifoFullAtOnePercent(s, fifo); })) << s.screen();
    s.signal(SIGINT);
    EXPECT_EQ(s.waitExit(), 255) << s.screen();
    EXPECT_EQ(s.row(10), "^C 1%") << "over the start of the progress line" << s.screen();
    EXPECT_EQ(s.cursorRow(), 11);
    EXPECT_EQ(readFile(dir / "a.pal").size(), 768u);
    std::string sent(1 << 17, '\0');
    ssize_t got = read(fifo, sent.data(), sent.size());
    ASSERT_EQ(got, 65536) << "the write-out at the break waits on nobody";
    EXPECT_TRUE(sent.substr(0, 65536) == flippedRows(pixels, 4000).substr(0, 65536));
    close(fifo);
}

// The same break with a reader that starts reading after it, 4 KiB every
// 60 ms: the write-out goes on while the reader takes bytes, and all
// 80,000 bytes that had been copied reach it.
TEST(WindowsConsole, BreakWriteOutGoesOnWhileTheReaderTakesBytes) {
    TempDir dir;
    std::string pixels = byteRun(4000 * 2000, 9);
    int fifo = bitmapAndFifo(dir, pixels);
    TermSession s({dir / "a.bmp", dir / "a.pal", dir / "fifo"});
    ASSERT_TRUE(s.waitFor([&] { return fifoFullAtOnePercent(s, fifo); })) << s.screen();
    s.signal(SIGINT);
    std::string got;
    char chunk[4096];
    // Until the program has ended and the FIFO is empty.
    for (bool ended = false;;) {
        ssize_t n = read(fifo, chunk, sizeof chunk);
        if (n > 0)
            got.append(chunk, static_cast<size_t>(n));
        else if (ended)
            break;
        ended = ended || !s.running();
        s.waitFor([] { return false; }, std::chrono::milliseconds(60));
    }
    EXPECT_EQ(s.waitExit(), 255) << s.screen();
    EXPECT_EQ(got.size(), 80000u) << "every copied row reaches the reader";
    EXPECT_TRUE(got == flippedRows(pixels, 4000).substr(0, 80000));
    close(fifo);
}

// Standard output a pipe that is full, with a reader that reads nothing:
// the stop report waits on it, and the break ends the program within about
// a second all the same (4 s leave room for a loaded machine).
TEST(WindowsConsole, BreakEndsAReportThatWaitsOnAFullPipe) {
    TempDir dir;
    writeFile(dir / "short.bmp", "BM" + std::string(26, 'x'));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string filler(static_cast<size_t>(fcntl(fds[1], F_GETPIPE_SZ)), 'z');
    ASSERT_EQ(write(fds[1], filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
    TermSession s({dir / "short.bmp", dir / "a.pal", dir / "a.raw"}, {.beforeExec = [&] { dup2(fds[1], 1); }});
    close(fds[1]);
    ASSERT_TRUE(s.waitFor([&] { return s.blockedIn(SYS_write); })) << s.screen();
    s.signal(SIGINT);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(s.waitExit(std::chrono::seconds(10)), 255) << s.screen();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 4.0);
    close(fds[0]);
}

// A window of one row: each line end blanks the row, as POSIX's terminal
// scrolls it away, so that the last screen is the one POSIX shows: an empty
// row with the cursor at its start.
TEST(WindowsConsole, OneRowWindowShowsWhatPosixShows) {
    TempDir dir;
    writeFile(dir / "a.bmp", makeBitmap(8, 2, 8, byteRun(16)));
    TermSession s({dir / "a.bmp", dir / "a.pal", dir / "a.raw"}, {.columns = 80, .rows = 1, .keyboard = false});
    EXPECT_EQ(s.waitExit(), 0) << s.screen();
    EXPECT_EQ(s.row(1), "") << s.screen();
    EXPECT_EQ(s.cursorColumn(), 1);
}

// One folder through two drives: D: mapped onto a folder of Z: gives each
// file a second identity (each drive has its own volume serial). The bitmap
// named through one drive and an output through the other, or through a
// hard link, is still refused, as its bytes are the bitmap's.
TEST(WindowsNames, OneFileThroughTwoDrivesIsRefused) {
    TempDir dir;
    mkdir((dir / "drive").c_str(), 0755);
    const std::string original = makeBitmap(8, 2, 8, byteRun(16));
    writeFile(dir / "drive/a.bmp", original);
    ASSERT_EQ(link((dir / "drive/a.bmp").c_str(), (dir / "linked.bmp").c_str()), 0) << strerror(errno);
    const std::string drive = std::string(TAVIKONE_WINEPREFIX) + "/dosdevices/d:";
    unlink(drive.c_str());
    ASSERT_EQ(symlink((dir / "drive").c_str(), drive.c_str()), 0) << strerror(errno);
    struct Case {
        std::string bitmap, palette, pixels;
    } cases[] = {
        {"D:\\a.bmp", dir / "drive/a.bmp", dir / "o.raw"},
        {dir / "drive/a.bmp", dir / "o.pal", "D:\\a.bmp"},
        {"D:\\a.bmp", dir / "o.pal", dir / "linked.bmp"},
    };
    for (const auto& c : cases) {
        Outcome o = runDetached({c.bitmap, c.palette, c.pixels});
        EXPECT_EQ(o.status, 1) << c.bitmap << " " << c.palette << " " << c.pixels << o.output;
        EXPECT_EQ(lastLine(o), clashMessage);
        EXPECT_TRUE(readFile(dir / "drive/a.bmp") == original) << "the bitmap was written to";
        EXPECT_FALSE(fileExists(dir / "o.pal") || fileExists(dir / "o.raw"));
    }
    unlink(drive.c_str());
}

} // namespace
