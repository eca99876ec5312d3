// Every way the program can end or be held up from outside: the break key
// and signals while a step blocks, job control, resizes, file-size limits,
// broken pipes, fatal signals and closed standard descriptors. Each ends
// with the status it should, the terminal as it was, and the files holding
// every byte the program had copied.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "harness.h"

namespace {

using Rows = std::vector<std::string>;

std::string regularBitmap(int width, int height) { return makeBitmap(width, height, 8, byteRun(width * height)); }

// The conversion's screen and where the program waits, on a tall terminal.
Rows finalScreen(int width, int height, int64_t lastPercent) {
    Rows rows = convertedRows(width, height, lastPercent);
    rows.push_back("");
    return rows;
}

void noCoreDumps() {
    struct rlimit none {0, 0};
    setrlimit(RLIMIT_CORE, &none);
}

// A step that blocks, set up in `dir`: the arguments, the call the program
// sleeps in, and the row its cursor stands on meanwhile.
struct Blocking {
    const char* what;
    std::vector<std::string> args;
    long call;
    int cursorRow;
};

class BlockedStep : public ::testing::Test {
protected:
    void SetUp() override {
        writeFile(dir / "a.bmp", regularBitmap(320, 1000));
        mkfifo((dir / "fifo").c_str(), 0600);
    }
    std::vector<Blocking> cases() {
        return {
            {"a FIFO with no writer as the bitmap", {dir / "fifo", dir / "a.pal", dir / "a.raw"}, SYS_openat, 4},
            {"a FIFO with no reader as the palette file", {dir / "a.bmp", dir / "fifo", dir / "a.raw"}, SYS_openat, 8},
            {"a pipe nobody reads as the pixel file", {dir / "a.bmp", dir / "a.pal", dir / "fifo"}, SYS_write, 10},
        };
    }
    // Starts the program and waits until it sleeps in the blocking step.
    std::unique_ptr<TermSession> startBlocked(const Blocking& c, int& reader) {
        reader = c.call == SYS_write ? open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK) : -1;
        auto s = std::make_unique<TermSession>(c.args);
        EXPECT_TRUE(s->waitFor([&] { return s->blockedIn(c.call); }))
            << c.what << s->screen();
        return s;
    }
    TempDir dir;
};

TEST_F(BlockedStep, BreakKeyEndsTheProgramWhereverItBlocks) {
    for (const auto& c : cases()) {
        int reader;
        auto s = startBlocked(c, reader);
        s->type("\x03");
        EXPECT_EQ(s->waitExit(), 255) << c.what << s->screen();
        // Over the start of the progress line, where the cursor stands during the row copy.
        EXPECT_EQ(s->row(c.cursorRow).substr(0, 3), c.cursorRow == 10 ? "^C " : "^C") << c.what << s->screen();
        EXPECT_EQ(s->cursorRow(), c.cursorRow + 1) << c.what;
        EXPECT_TRUE(s->settingsRestored()) << c.what;
        EXPECT_EQ(readFile(dir / "a.bmp"), regularBitmap(320, 1000));
        if (reader >= 0) close(reader);
    }
}

TEST_F(BlockedStep, InterruptsFromElsewhereEndItQuietly) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        for (const auto& c : cases()) {
            int reader;
            auto s = startBlocked(c, reader);
            s->signal(sig);
            EXPECT_EQ(s->waitExit(), 255) << c.what << " " << sig;
            EXPECT_NE(s->row(c.cursorRow).substr(0, 2), "^C") << c.what << " " << sig << s->screen();
            EXPECT_EQ(s->row(c.cursorRow + 1), "") << c.what << " " << sig << s->screen();
            EXPECT_TRUE(s->settingsRestored()) << c.what;
            if (reader >= 0) close(reader);
        }
    }
}

TEST(Endings, ControlKeysOtherThanTheBreakAreOrdinaryKeys) {
    TempDir dir;
    writeFile(dir / "a.bmp", regularBitmap(4, 2));
    for (const char* key : {"\x1a", "\x1c", "\x13", "\x11"}) { // Ctrl-Z, Ctrl-\, Ctrl-S, Ctrl-Q
        TermSession s({dir / "a.bmp", dir / "a.pal", dir / "a.raw"}, {.asJob = true});
        ASSERT_TRUE(s.waitFor([&] { return s.row(11) == "fin..." && s.blockedIn(SYS_ppoll); })) << s.screen();
        s.type(key);
        EXPECT_EQ(s.waitExit(), 0) << int(key[0]) << s.screen();
        EXPECT_TRUE(s.settingsRestored());
    }
}

TEST(Endings, FlowControlKeyDoesNotFreezeTheConversion) {
    LongBitmap bitmap;
    TermSession s(bitmap.args());
    ASSERT_TRUE(s.waitFor([&] { return conversionUnderWay(s, bitmap); })) << s.screen();
    s.signal(SIGSTOP);
    ASSERT_TRUE(s.waitStopped());
    s.type("\x13"); // Ctrl-S: a key typed ahead, which ends the final wait
    s.resume();
    EXPECT_EQ(s.waitExit(std::chrono::seconds(60)), 0) << s.screen();
    EXPECT_EQ(s.row(11), "fin...");
    EXPECT_TRUE(s.settingsRestored());
    EXPECT_TRUE(readFile(bitmap.dir / "a.raw") == bitmap.flipped);
}

TEST(Endings, BreakThrowsAwayEveryKeyTypedAhead) {
    LongBitmap bitmap;
    TermSession s(bitmap.args());
    ASSERT_TRUE(s.waitFor([&] { return conversionUnderWay(s, bitmap); })) << s.screen();
    s.signal(SIGSTOP);
    ASSERT_TRUE(s.waitStopped());
    s.type(std::string(300, 'k') + "\x03");
    ASSERT_TRUE(s.waitFor([&] { return s.unreadInput() == 300; })) << s.unreadInput();
    s.resume();
    EXPECT_EQ(s.waitExit(), 255) << s.screen();
    EXPECT_EQ(s.row(11), "^C") << s.screen();
    EXPECT_EQ(s.unreadInput(), 0);
    EXPECT_TRUE(s.settingsRestored());
}

// Signals from elsewhere during the conversion: the pixel file keeps every
// row that was copied. The bitmap is 65535 wide with its progress stuck at
// 1 %, so nothing is written out along the way but a full 1 MiB buffer of
// 16 rows; the signal comes with the second block read of the bitmap, and
// the row copied from it must reach the file too: 17 rows.
TEST(Endings, InterruptsDuringTheConversionKeepEveryCopiedRow) {
    TempDir dir;
    constexpr int width = 65535, rows = 40;
    std::string pixels = byteRun(width * rows, 3);
    writeFile(dir / "wide.bmp", makeBitmap(width, -1, 8, pixels));
    std::string expected;
    for (int r = rows - 1; r >= rows - 17; --r) expected += pixels.substr(static_cast<size_t>(r) * width, width);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        TermSession s({dir / "wide.bmp", dir / "a.pal", dir / "a.raw"},
                      {.env = injectorEnvironment({"INJECT_SIGNAL_AT_PREAD=4096:2:" + std::to_string(sig)})});
        EXPECT_EQ(s.waitExit(), 255) << sig << s.screen();
        EXPECT_EQ(s.row(11), "") << s.screen();
        EXPECT_TRUE(s.settingsRestored());
        EXPECT_TRUE(readFile(dir / "a.raw") == expected)
            << sig << ": " << readFile(dir / "a.raw").size() << " bytes, not " << expected.size();
    }
}

TEST(Endings, IgnoredHangupKeepsTheConversionGoingWhenTheTerminalCloses) {
    LongBitmap bitmap;
    TermSession s(bitmap.args(), {.beforeExec = [] { signal(SIGHUP, SIG_IGN); }});
    ASSERT_TRUE(s.waitFor([&] { return conversionUnderWay(s, bitmap); })) << s.screen();
    s.hangUp();
    EXPECT_EQ(s.waitExit(std::chrono::seconds(60)), 0);
    EXPECT_TRUE(readFile(bitmap.dir / "a.raw") == bitmap.flipped);
}

TEST(Endings, FatalSignalsPutTheTerminalBackAndEndByTheSignal) {
    TempDir dir;
    writeFile(dir / "a.bmp", regularBitmap(4, 2));
    for (int sig : {SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGPOLL, SIGSEGV, SIGBUS, SIGFPE,
                    SIGILL, SIGABRT}) {
        TermSession s({dir / "a.bmp", dir / "a.pal", dir / "a.raw"}, {.beforeExec = noCoreDumps});
        ASSERT_TRUE(s.waitFor([&] { return s.row(11) == "fin..." && s.blockedIn(SYS_ppoll); })) << s.screen();
        s.signal(sig);
        EXPECT_EQ(s.waitExit(), 128 + sig) << strsignal(sig);
        EXPECT_TRUE(s.settingsRestored()) << strsignal(sig);
    }
}

// Job control under a stand-in shell: the terminal is put back while the
// program is stopped, and after `fg` the key wait works as before.
TEST(Endings, StoppedAndContinuedTheKeyWaitWorksAsBefore) {
    TempDir dir;
    writeFile(dir / "a.bmp", regularBitmap(4, 2));
    for (int sig : {SIGTSTP, SIGTTIN, SIGTTOU, SIGSTOP}) {
        TermSession s({dir / "a.bmp", dir / "a.pal", dir / "a.raw"}, {.asJob = true});
        ASSERT_TRUE(s.waitFor([&] { return s.row(11) == "fin..." && s.blockedIn(SYS_ppoll); })) << s.screen();
        struct termios keyModes = s.modes();
        s.signal(sig);
        ASSERT_TRUE(s.waitStopped()) << strsignal(sig);
        if (sig == SIGSTOP) {
            // Nothing can put the terminal back on SIGSTOP; a shell puts back its own modes.
            ASSERT_FALSE(s.settingsRestored());
            s.restoreSettings();
        } else {
            EXPECT_TRUE(s.settingsRestored()) << strsignal(sig);
        }
        s.resume();
        ASSERT_TRUE(s.waitFor([&] { return s.modes().c_lflag == keyModes.c_lflag; })) << strsignal(sig);
        s.type("x");
        EXPECT_EQ(s.waitExit(), 0) << strsignal(sig) << s.screen();
        EXPECT_EQ(screenRows(s, 12), finalScreen(4, 2, 51)) << "no echo, nothing stray" << s.screen();
        EXPECT_TRUE(s.settingsRestored());
    }
}

TEST(Endings, ResizedTerminalShowsTheScreenAsAShorterOneWould) {
    // At 50 x 8 the twelve rows of a tall screen lose their first four.
    const Rows shorter = {"Taille Y: 60000", "Couleurs: 8bits", "", "Transformation de la palette: BVR > RVB...",
                          "Transformation d'image: flip...", "-> 55925%", "fin...", ""};
    {
        LongBitmap bitmap;
        TermSession s(bitmap.args(), {.keyboard = false});
        ASSERT_TRUE(s.waitFor([&] { return conversionUnderWay(s, bitmap); })) << s.screen();
        s.signal(SIGSTOP);
        ASSERT_TRUE(s.waitStopped());
        s.resize(50, 8);
        s.resume();
        EXPECT_EQ(s.waitExit(std::chrono::seconds(60)), 0);
        EXPECT_EQ(screenRows(s, 8), shorter) << "during the conversion" << s.screen();
        EXPECT_EQ(s.cursorRow(), 8);
    }
    {
        TempDir dir;
        writeFile(dir / "a.bmp", regularBitmap(4, 2));
        TermSession s({dir / "a.bmp", dir / "a.pal", dir / "a.raw"});
        ASSERT_TRUE(s.waitFor([&] { return s.row(11) == "fin..." && s.blockedIn(SYS_ppoll); })) << s.screen();
        s.resize(50, 8);
        Rows expected = {"Taille Y: 2", "Couleurs: 8bits", "", "Transformation de la palette: BVR > RVB...",
                         "Transformation d'image: flip...", "-> 51%", "fin...", ""};
        EXPECT_TRUE(s.waitFor([&] { return screenRows(s, 8) == expected; })) << "at the key wait" << s.screen();
        s.type("\x03");
        EXPECT_EQ(s.waitExit(), 255);
        EXPECT_EQ(s.row(7), "^C") << "the bottom row scrolled up" << s.screen();
        EXPECT_TRUE(s.settingsRestored());
    }
}

TEST(Endings, FileSizeLimitIsAFailedWriteWithItsReport) {
    TempDir dir;
    std::string pixels = byteRun(256 * 1024, 9);
    writeFile(dir / "a.bmp", makeBitmap(256, 1024, 8, pixels));
    // Past the last write-out but one, so that only a partial write meets the limit.
    constexpr rlim_t limit = 256 * 1024 - 100;
    TermSession s({dir / "a.bmp", dir / "a.pal", dir / "a.raw"}, {.beforeExec = [] {
                      struct rlimit fsize {limit, limit};
                      setrlimit(RLIMIT_FSIZE, &fsize);
                  }});
    EXPECT_EQ(s.waitExit(), 101) << s.screen();
    EXPECT_EQ(s.row(10), "Runtime error 101 at 0004:0006.") << s.screen();
    EXPECT_TRUE(s.settingsRestored());
    std::string flipped;
    for (int r = 1023; r >= 0; --r) flipped += pixels.substr(static_cast<size_t>(r) * 256, 256);
    EXPECT_TRUE(readFile(dir / "a.raw") == flipped.substr(0, limit)) << readFile(dir / "a.raw").size();
}

TEST(Endings, BrokenPipesLoseOnlyWhatWentIntoThem) {
    TempDir dir;
    writeFile(dir / "a.bmp", regularBitmap(320, 1000));
    writeFile(dir / "short.bmp", std::string(28, 'x'));
    auto closedPipeAsOutput = [] {
        int fds[2];
        if (pipe(fds) == 0) {
            close(fds[0]);
            dup2(fds[1], 1);
        }
    };
    // Standard output gone: the rows are lost, the status is not.
    Outcome done = runDetached({dir / "a.bmp", dir / "a.pal", dir / "a.raw"}, {.beforeExec = closedPipeAsOutput});
    EXPECT_EQ(done.status, 0);
    EXPECT_EQ(readFile(dir / "a.raw").size(), 320u * 1000u);
    Outcome failed = runDetached({dir / "short.bmp", dir / "b.pal", dir / "b.raw"}, {.beforeExec = closedPipeAsOutput});
    EXPECT_EQ(failed.status, 100);

    // A pixel file whose reader goes away after one byte.
    mkfifo((dir / "fifo").c_str(), 0600);
    std::thread reader([&] {
        int fd = open((dir / "fifo").c_str(), O_RDONLY);
        char c;
        if (read(fd, &c, 1) != 1) ADD_FAILURE() << "nothing came down the pipe";
        close(fd);
    });
    Outcome broken = runDetached({dir / "a.bmp", dir / "c.pal", dir / "fifo"});
    reader.join();
    EXPECT_EQ(broken.status, 109);
    auto out = lines(broken.output);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), "Runtime error 109 at 0004:0006.");
}

TEST(Endings, ClosedStandardDescriptorsNeverBecomeTheFiles) {
    TempDir dir;
    std::string pixels = byteRun(8 * 4);
    writeFile(dir / "a.bmp", makeBitmap(8, 4, 8, pixels));
    std::string flipped;
    for (int r = 3; r >= 0; --r) flipped += pixels.substr(static_cast<size_t>(r) * 8, 8);

    Outcome o = runDetached({dir / "a.bmp", dir / "a.pal", dir / "a.raw"},
                            {.in = Input::closed, .beforeExec = [] { close(1); }});
    EXPECT_EQ(o.status, 0);
    EXPECT_TRUE(readFile(dir / "a.raw") == flipped) << readFile(dir / "a.raw");
    EXPECT_EQ(readFile(dir / "a.pal").size(), 768u);

    // On a terminal, a closed standard input is no keyboard: no wait, modes untouched.
    TermSession s({dir / "a.bmp", dir / "b.pal", dir / "b.raw"}, {.beforeExec = [] { close(0); }});
    EXPECT_EQ(s.waitExit(), 0) << s.screen();
    EXPECT_EQ(s.row(11), "fin...");
    EXPECT_TRUE(s.settingsRestored());
}

TEST(Endings, ScreenGoesToTheTerminalAndOnlyTheReportToStandardOutput) {
    TempDir dir;
    writeFile(dir / "a.bmp", regularBitmap(4, 2));
    writeFile(dir / "short.bmp", std::string(28, 'x'));
    struct Case {
        std::string bitmap;
        int status;
        std::string stdoutText;
    } cases[] = {{dir / "a.bmp", 0, ""}, {dir / "short.bmp", 100, "Runtime error 100 at 0002:0003.\n"}};
    for (const auto& c : cases) {
        std::string log = dir / "stdout.txt";
        TermSession s({c.bitmap, dir / "a.pal", dir / "a.raw"}, {.keyboard = false, .beforeExec = [&] {
                          int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                          dup2(fd, 1);
                      }});
        EXPECT_EQ(s.waitExit(), c.status) << s.screen();
        EXPECT_EQ(readFile(log), c.stdoutText);
        EXPECT_EQ(s.row(1), titleLine);
    }
}

TEST(Endings, TerminalThatIsNotTheControllingOneIsNeitherWaitedOnNorChanged) {
    TempDir dir;
    writeFile(dir / "a.bmp", regularBitmap(4, 2));
    int otherMaster, otherSlave;
    ASSERT_EQ(openpty(&otherMaster, &otherSlave, nullptr, nullptr, nullptr), 0);
    struct termios before {};
    tcgetattr(otherSlave, &before);
    TermSession s({dir / "a.bmp", dir / "a.pal", dir / "a.raw"}, {.beforeExec = [&] { dup2(otherSlave, 0); }});
    EXPECT_EQ(s.waitExit(), 0) << s.screen();
    EXPECT_EQ(s.row(11), "fin...");
    EXPECT_TRUE(s.settingsRestored());
    struct termios after {};
    tcgetattr(otherSlave, &after);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    close(otherMaster);
    close(otherSlave);
}

} // namespace
