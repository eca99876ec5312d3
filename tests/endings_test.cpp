// Every way the program can end or be held up from outside: the break key
// and signals while a step blocks, job control, resizes, file-size limits,
// broken pipes, fatal signals and closed standard descriptors. Each ends
// with the status it should, the terminal as it was, and the files holding
// every byte the program had copied.
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "harness.h"

namespace {

using Rows = std::vector<std::string>;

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
        writeFile(dir / "wide.bmp", regularBitmap(8192, 300));
        mkfifo((dir / "fifo").c_str(), 0600);
    }
    std::vector<Blocking> cases() {
        return {
            {"a FIFO with no writer as the bitmap", {dir / "fifo", dir / "a.pal", dir / "a.raw"}, SYS_openat, 4},
            {"a FIFO with no reader as the palette file", {dir / "a.bmp", dir / "fifo", dir / "a.raw"}, SYS_openat, 8},
            {"a pipe nobody reads as the pixel file", {dir / "a.bmp", dir / "a.pal", dir / "fifo"}, SYS_write, 10},
            // Written out 24 KiB at a time, more than PIPE_BUF: the third
            // write-out takes the FIFO's last 16 KiB, then waits, and a
            // signal cuts it short with part of it written.
            {"a pipe nobody reads, taking part of a write", {dir / "wide.bmp", dir / "a.pal", dir / "fifo"}, SYS_write, 10},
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
    TermSession s(bitmap.args(), {.env = bitmap.held()});
    ASSERT_TRUE(s.waitFor([&] { return conversionUnderWay(s, bitmap); })) << s.screen();
    s.signal(SIGSTOP);
    ASSERT_TRUE(s.waitStopped());
    s.type("\x13"); // Ctrl-S: a key typed ahead, which ends the final wait
    s.resume();
    EXPECT_EQ(s.waitExit(), 0) << s.screen();
    EXPECT_EQ(s.row(11), "fin...");
    EXPECT_TRUE(s.settingsRestored());
    EXPECT_TRUE(readFile(bitmap.dir / "a.raw") == bitmap.flipped);
}

TEST(Endings, BreakThrowsAwayEveryKeyTypedAhead) {
    LongBitmap bitmap;
    TermSession s(bitmap.args(), {.env = bitmap.held()});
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

// Interrupts during the conversion, from every source, alone and followed
// by a second one while the first one's ending writes out the copied rows:
// the pixel file keeps every row that was copied. The bitmap, read by the
// fixed layout, is 65535 wide with its progress stuck at 1 %, so nothing is written out along the way
// but a full 1 MiB buffer of 16 rows; the conversion is held at the second
// block read and the signal comes there, so the row copied from that block
// must reach the file too: 17 rows, the last 65519 bytes of them written
// out at the ending, which is when the second signal comes. The rows go out
// by gather writes; the injector sends the second signal just before the
// second one and leaves a mark that it did.
TEST(Endings, InterruptsDuringTheConversionKeepEveryCopiedRow) {
    TempDir dir;
    constexpr int width = 65535, rows = 40;
    std::string pixels = byteRun(width * rows, 3);
    writeFile(dir / "wide.bmp", withoutLayout(makeBitmap(width, -1, 8, pixels)));
    const std::string expected = flippedRows(pixels, width).substr(0, 17 * static_cast<size_t>(width));
    enum Source { breakKey, kill, windowClosed };
    struct Case {
        const char* what;
        Source source;
        int sig;        // for kill
        int second = 0; // the signal that comes during the write-out at the ending
    } cases[] = {
        {"the break key", breakKey, SIGINT},
        {"SIGINT from elsewhere", kill, SIGINT},
        {"SIGTERM", kill, SIGTERM},
        {"SIGHUP", kill, SIGHUP},
        {"the terminal closed", windowClosed, SIGHUP},
        {"kill -HUP twice", kill, SIGHUP, SIGHUP},
        {"kill -TERM, then kill -INT", kill, SIGTERM, SIGINT},
        {"the break key twice", breakKey, SIGINT, SIGINT},
        {"the window closed: the shell's SIGHUP, then the kernel's", windowClosed, SIGHUP, SIGHUP},
    };
    for (const auto& c : cases) {
        std::remove((dir / "a.raw").c_str());
        std::remove((dir / "second-sent").c_str());
        Hold hold;
        std::vector<std::string> settings = {hold.atPread(4096, 2)};
        if (c.second != 0)
            settings.push_back("INJECT_SIGNAL_AT_WRITE=60000:2:" + std::to_string(c.second) + ":" + dir / "second-sent");
        TermSession s({dir / "wide.bmp", dir / "a.pal", dir / "a.raw"}, {.env = injectorEnvironment(settings)});
        ASSERT_TRUE(s.waitFor([&] { return hold.reached(); })) << c.what << s.screen();
        if (c.source == breakKey) s.type("\x03");
        if (c.source == kill) s.signal(c.sig);
        if (c.source == windowClosed) s.hangUp();
        EXPECT_EQ(s.waitExit(), 255) << c.what << s.screen();
        EXPECT_EQ(fileExists(dir / "second-sent"), c.second != 0) << c.what << ": the second signal was not delivered, or the program did not outlive it";
        if (c.source != windowClosed) {
            EXPECT_EQ(s.row(11), c.source == breakKey ? "^C" : "") << c.what << s.screen();
            EXPECT_TRUE(s.settingsRestored()) << c.what;
        }
        EXPECT_TRUE(readFile(dir / "a.raw") == expected)
            << c.what << ": " << readFile(dir / "a.raw").size() << " bytes, not " << expected.size();
    }
}

// Fills the pipe whose write end is `fd` until `room` bytes are left in it.
void fillPipe(int fd, size_t room) {
    int capacity = fcntl(fd, F_GETPIPE_SZ);
    std::string filler(static_cast<size_t>(capacity) - room, 'z');
    ASSERT_EQ(write(fd, filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
}

// An ending waits on a reader that stalls for about a second, never for
// ever; 4 s leaves room for a loaded machine.
constexpr double aboutASecond = 4.0;

// Seconds from now until the session's program ends (-1 past `limit`).
double secondsToExit(TermSession& s, int& status, std::chrono::seconds limit = std::chrono::seconds(10)) {
    auto start = std::chrono::steady_clock::now();
    status = s.waitExit(limit);
    return status < 0 ? -1 : std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The session's program, interrupted just now, ends with 255 within about
// a second; `what` names the case.
void expectInterruptedEndPromptly(TermSession& s, const std::string& what = "") {
    int status;
    double took = secondsToExit(s, status);
    EXPECT_EQ(status, 255) << what;
    EXPECT_GE(took, 0) << what;
    EXPECT_LT(took, aboutASecond) << what;
}

// What a reader of the FIFO whose read end is `fd` gets when it takes
// `each` bytes `times` times, `paceMs` apart, then the rest up to the end as
// fast as it comes; with `times` below 0, at that pace up to the end.
// Closes `fd`.
std::string takePaced(int fd, size_t each, int paceMs, int times = -1) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::string got;
    char chunk[4096];
    for (int i = 0; times < 0 || i < times; ++i) {
        poll(nullptr, 0, paceMs);
        ssize_t n = each == 0 ? 0 : read(fd, chunk, std::min(each, sizeof chunk));
        if (n > 0) got.append(chunk, static_cast<size_t>(n));
        if (n < 0 || (n == 0 && each > 0)) break;
    }
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) got.append(chunk, static_cast<size_t>(n));
    close(fd);
    return got;
}

// The program waits in an ending's write for its reader to take bytes.
bool inEndingWait(TermSession& s) {
#ifdef SYS_poll
    if (s.blockedIn(SYS_poll)) return true;
#endif
    return s.blockedIn(SYS_ppoll);
}

// Every ending, whatever reads what the program writes: a reader that
// stalls holds an ending up for about a second at most, and one that keeps
// reading, however slowly, gets everything the program copied. A hangup is
// an ending with 255 at every moment, an output the program had not reached
// is never touched, and a user's own terminal settings hold. Each case is a
// test of its own, over a folder with a bitmap that stops early and one
// that converts.
class EachEnding : public ::testing::Test {
protected:
    EachEnding() {
        writeFile(dir / "short.bmp", "BM" + std::string(26, 'x'));
        writeFile(dir / "a.bmp", regularBitmap(4, 2));
    }
    TempDir dir;
};

// A signal's name for a test's name: SIGTERM.
std::string signalName(int sig) { return std::string("SIG") + sigabbrev_np(sig); }

// Standard output a pipe that is full, with a reader that reads
// nothing: the plain rows, or, with room for them, the stop report,
// wait on it; the first interrupt ends the program.
struct Full {
    const char* what; // the case's name
    const char* bitmap;
    bool roomForTheRows;
    int sig;
};

// Shown in the test's name under ctest: the case and its signal.
void PrintTo(const Full& full, std::ostream* os) { *os << full.what << " " << signalName(full.sig); }

class FullPipe : public EachEnding, public ::testing::WithParamInterface<Full> {};

TEST_P(FullPipe, FirstInterruptEndsTheWait) {
    const Full full = GetParam();
    const int sig = full.sig;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Rows 1 to 3: the title and two blank rows.
    fillPipe(fds[1], full.roomForTheRows ? strlen(titleLine) + 3 : 0);
    TermSession s({dir / full.bitmap, dir / "p.pal", dir / "r.raw"},
                  {.keyboard = false, .term = "dumb", .beforeExec = [&] {
                       dup2(fds[1], 1);
                   }});
    EXPECT_TRUE(s.waitFor([&] { return s.blockedIn(SYS_write); })) << strsignal(sig);
    s.signal(sig);
    expectInterruptedEndPromptly(s, strsignal(sig));
    // The pipe is shared with whoever gave it: left blocking, as it was.
    EXPECT_EQ(fcntl(fds[1], F_GETFL) & O_NONBLOCK, 0) << strsignal(sig);
    close(fds[1]);
    close(fds[0]);
}

INSTANTIATE_TEST_SUITE_P(EachEnding, FullPipe,
                         ::testing::Values(Full{"ThePlainRowsOfAStop", "short.bmp", false, SIGTERM},
                                           Full{"ThePlainRowsOfAStop", "short.bmp", false, SIGINT},
                                           Full{"ThePlainRowsOfAStop", "short.bmp", false, SIGHUP},
                                           Full{"TheStopReport", "short.bmp", true, SIGTERM},
                                           Full{"TheStopReport", "short.bmp", true, SIGINT},
                                           Full{"TheStopReport", "short.bmp", true, SIGHUP},
                                           Full{"ThePlainRowsOfAConversion", "a.bmp", false, SIGTERM}),
                         [](const ::testing::TestParamInfo<Full>& info) {
                             return std::string(info.param.what) + "_" + signalName(info.param.sig);
                         });

// The screen does not drain: under TERM=dumb the plain rows go to a
// terminal whose output is stopped, as Ctrl-S stops it (flow control is
// the terminal's own there), while the conversion runs, held at the read
// of its fourth block of 600 rows (the palette's read comes first); then
// one interrupt from elsewhere (Ctrl-C would start the output again).
class OutputStoppedAsByCtrlS : public EachEnding, public ::testing::WithParamInterface<int> {};

TEST_P(OutputStoppedAsByCtrlS, ThenOneInterrupt) {
    const int sig = GetParam();
    LongBitmap bitmap;
    TermSession s(bitmap.args(), {.keyboard = false,
                                  .term = "dumb",
                                  .env = injectorEnvironment({bitmap.hold.atPread(512, 5)})});
    ASSERT_TRUE(s.waitFor([&] { return bitmap.hold.reached(); })) << strsignal(sig);
    int tty = open(("/proc/" + std::to_string(s.programId()) + "/fd/1").c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(tty, 0);
    tcflow(tty, TCOOFF); // what Ctrl-S does, at once
    s.signal(sig);
    expectInterruptedEndPromptly(s, strsignal(sig));
    // The rows of the three blocks before, and the one copied
    // from the held block before the safe point.
    std::string raw = readFile(bitmap.dir / "a.raw");
    EXPECT_TRUE(raw == bitmap.flipped.substr(0, 3 * 600 + 1))
        << strsignal(sig) << ": " << raw.size() << " bytes, not 1801";
    tcflow(tty, TCOON);
    close(tty);
}

INSTANTIATE_TEST_SUITE_P(EachEnding, OutputStoppedAsByCtrlS, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& info) { return signalName(info.param); });

// The same on a terminal: its output stopped from elsewhere (tcflow, as
// a terminal whose reader stalls), then Ctrl-C, whose "^C" waits on it.
TEST_F(EachEnding, TerminalOutputStoppedFromElsewhereThenCtrlC) {
    LongBitmap bitmap;
    TermSession s(bitmap.args(), {.env = bitmap.held()});
    ASSERT_TRUE(s.waitFor([&] { return conversionUnderWay(s, bitmap); })) << s.screen();
    int tty = open(("/proc/" + std::to_string(s.programId()) + "/fd/0").c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(tty, 0);
    tcflow(tty, TCOOFF);
    s.type("\x03");
    expectInterruptedEndPromptly(s);
    EXPECT_TRUE(s.settingsRestored());
    tcflow(tty, TCOON);
    close(tty);
}

// The pixel file a FIFO whose reader has stopped reading: the program
// waits in the write-out of the first 30 rows of 8 KiB (one progress
// value), with 64 KiB of them taken. Then SIGTERM, and the reader takes
// 4 KiB every 60 ms, far slower than the program writes: the rest of the
// write-out takes it more than 2 s, and it still gets all 30 rows. A
// reader that never reads holds the ending up for about a second, and
// what the FIFO took is the start of the rows.
class EachEndingSlowReader : public EachEnding {
protected:
    static constexpr int width = 8192, height = 3000, copied = 30;
    EachEndingSlowReader() {
        writeFile(dir / "slow.bmp", makeBitmap(width, height, 8, pixels));
        mkfifo((dir / "fifo").c_str(), 0600);
    }
    // SIGTERM while the program waits on the full FIFO, then the reader of `fd`
    // as takePaced(); what it gets is every copied row.
    void expectEveryRowAfterSigterm(int fd, size_t each, int paceMs, int times) {
        TermSession s({dir / "slow.bmp", dir / "a.pal", dir / "fifo"}, {.keyboard = false});
        ASSERT_TRUE(s.waitFor([&] { return s.blockedIn(SYS_write); })) << s.screen();
        s.signal(SIGTERM);
        std::string got = takePaced(fd, each, paceMs, times);
        int status;
        secondsToExit(s, status);
        EXPECT_EQ(status, 255) << s.screen();
        EXPECT_EQ(got.size(), flipped.size()) << "every copied row reaches the reader";
        EXPECT_TRUE(got == flipped);
    }
    const std::string pixels = byteRun(width * height, 5);
    const std::string flipped = flippedRows(pixels, width).substr(0, copied * static_cast<size_t>(width));
};

TEST_F(EachEndingSlowReader, SteadyThenSigterm) {
    expectEveryRowAfterSigterm(open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK), 4096, 60, -1);
}

TEST_F(EachEndingSlowReader, NeverReadsThenSigterm) {
    int fd = open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
    TermSession s({dir / "slow.bmp", dir / "a.pal", dir / "fifo"}, {.keyboard = false});
    ASSERT_TRUE(s.waitFor([&] { return s.blockedIn(SYS_write); })) << s.screen();
    s.signal(SIGTERM);
    expectInterruptedEndPromptly(s);
    std::string got(1 << 17, '\0');
    ssize_t n = read(fd, got.data(), got.size());
    EXPECT_EQ(n, fcntl(fd, F_GETPIPE_SZ)) << "the FIFO holds what it took, all it could";
    EXPECT_TRUE(got.substr(0, static_cast<size_t>(std::max<ssize_t>(n, 0))) ==
                flipped.substr(0, static_cast<size_t>(std::max<ssize_t>(n, 0))));
    close(fd);
}

// The terminal closed at the usage wait and at the final key wait. The
// kernel's SIGHUP is held back (blocked, as it may still be on its way
// when the program sees the hangup), and then not.
class WindowClosed : public EachEnding, public ::testing::WithParamInterface<std::tuple<bool, bool>> {};

TEST_P(WindowClosed, AtAKeyWait) {
    // Plain variables, as a lambda takes them (clang 14 captures no structured binding).
    const bool conversion = std::get<0>(GetParam()), sighupLate = std::get<1>(GetParam());
    std::vector<std::string> args;
    if (conversion) args = {dir / "a.bmp", dir / "a.pal", dir / "a.raw"};
    const int waitRow = conversion ? 12 : 4;
    TermSession s(args, {.beforeExec = [sighupLate] {
                      sigset_t hangup;
                      sigemptyset(&hangup);
                      sigaddset(&hangup, SIGHUP);
                      if (sighupLate) sigprocmask(SIG_BLOCK, &hangup, nullptr);
                  }});
    ASSERT_TRUE(s.waitFor([&] {
        return s.cursorRow() == waitRow && s.row(waitRow - 1) != "" && s.blockedIn(SYS_ppoll);
    })) << s.screen();
    s.hangUp();
    EXPECT_EQ(s.waitExit(), 255) << "conversion " << conversion << ", SIGHUP late " << sighupLate;
}

INSTANTIATE_TEST_SUITE_P(EachEnding, WindowClosed, ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<bool, bool>>& info) {
                             return std::string(std::get<0>(info.param) ? "FinalKeyWait" : "UsageWait") +
                                    (std::get<1>(info.param) ? "_SighupLate" : "_SighupAtOnce");
                         });

// SIGTERM while the palette is written (the injector sends it just
// before the palette's write), with an old pixel file present: the
// program ends before it creates the pixel file, which keeps its bytes.
TEST_F(EachEnding, SigtermWhileThePaletteIsWritten) {
    writeFile(dir / "old.raw", "twenty bytes of old.");
    std::remove((dir / "b.pal").c_str());
    Outcome o = runDetached({dir / "a.bmp", dir / "b.pal", dir / "old.raw"},
                            {.preload = {"INJECT_SIGNAL_AT_WRITE=768:1:15"}});
    EXPECT_EQ(o.status, 255) << o.output;
    EXPECT_TRUE(readFile(dir / "b.pal") == defaultPalette()) << readFile(dir / "b.pal").size() << " bytes";
    EXPECT_EQ(readFile(dir / "old.raw"), "twenty bytes of old.");
}

// SIGTERM while an output's bytes are compared with the bitmap's, which
// is larger than the comparison's blocks: the check is broken off
// between two blocks. The pixel file's name made, while its open is
// held, a link to a file of the bitmap's size that differs in its last
// byte, and the injector sends the signal after the comparison's first
// block read: that file, which the run had not reached, keeps its
// bytes, and nothing is shown after the palette's row. On a terminal,
// during the early check of a copy of the bitmap, which would end in a
// refusal: nothing more is drawn.
class EachEndingComparedBitmap : public EachEnding {
protected:
    EachEndingComparedBitmap() {
        compared += std::string(300000 - compared.size(), 'c');
        writeFile(dir / "compared.bmp", compared);
    }
    std::string compared = makeBitmap(8, 2, 8, byteRun(16));
};

TEST_F(EachEndingComparedBitmap, SigtermWhileThePixelFileIsCompared) {
    std::string other = compared;
    other.back() = 'd';
    writeFile(dir / "other.raw", other);
    std::remove((dir / "c.raw").c_str());
    Hold hold;
    Outcome o;
    std::thread run([&] {
        o = runDetached({dir / "compared.bmp", dir / "c.pal", dir / "c.raw"},
                        {.preload = {hold.atOpen(dir / "c.raw"), "INJECT_SIGNAL_AT_PREAD=4096:1:15"}});
    });
    bool held = waitUntil([&] { return hold.reached(); });
    if (held) symlink((dir / "other.raw").c_str(), (dir / "c.raw").c_str());
    hold.release();
    run.join();
    ASSERT_TRUE(held);
    EXPECT_EQ(o.status, 255) << o.output;
    EXPECT_TRUE(readFile(dir / "other.raw") == other) << readFile(dir / "other.raw").size() << " bytes";
    Rows shown = lines(o.output);
    EXPECT_EQ(shown.size(), 8u) << o.output;
    EXPECT_EQ(shown.back(), "Transformation de la palette: BVR > RVB...");
}

TEST_F(EachEndingComparedBitmap, SigtermOnATerminalWhileACopyIsCompared) {
    writeFile(dir / "same.raw", compared);
    Hold hold;
    TermSession s({dir / "compared.bmp", dir / "s.pal", dir / "same.raw"},
                  {.env = injectorEnvironment({hold.atPread(4096, 2)})});
    ASSERT_TRUE(s.waitFor([&] { return hold.reached(); })) << s.screen();
    s.signal(SIGTERM);
    expectInterruptedEndPromptly(s);
    EXPECT_EQ(s.row(4), "") << s.screen();
    EXPECT_TRUE(s.settingsRestored());
    EXPECT_FALSE(fileExists(dir / "s.pal"));
    EXPECT_TRUE(readFile(dir / "same.raw") == compared);
}

// As with the steady slow reader, with a reader that takes 1 byte, or 512
// bytes, every 0.3 s for 2.1 s, less than the page a pipe makes room by,
// so that no write of the program goes through meanwhile; then the rest at
// once. The pace leaves a loaded machine most of the stall limit to spare.
class SlowReaderTakingLittleAtATime : public EachEndingSlowReader, public ::testing::WithParamInterface<size_t> {};

TEST_P(SlowReaderTakingLittleAtATime, ThenSigterm) {
    const size_t each = GetParam();
    SCOPED_TRACE(std::to_string(each) + " bytes at a time");
    expectEveryRowAfterSigterm(open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK), each, 300, 7);
}

INSTANTIATE_TEST_SUITE_P(EachEnding, SlowReaderTakingLittleAtATime, ::testing::Values(size_t{1}, size_t{512}),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return std::to_string(info.param) + (info.param == 1 ? "ByteEach" : "BytesEach");
                         });

// The same with the terminal itself as the pixel file: it is full, and
// its reader takes 512 bytes every 0.6 s for 2.4 s, then the rest. A
// Linux pseudo-terminal counts nothing of what its reader has left (the
// bytes wait on the master's side), so there only the room it makes
// shows the reader at work: it frees the buffers it holds one by one,
// and the rows, whose line end bytes it sends on as CR LF, come to it
// in pieces of 256 bytes at most.
TEST_F(EachEndingSlowReader, TheTerminalAsThePixelFileThenSigterm) {
    TermSession s({dir / "slow.bmp", dir / "a.pal", "/dev/tty"}, {.keyboard = false});
    // Waited for without reading the terminal, which must fill.
    for (int i = 0; i < 500 && !s.blockedIn(SYS_write); ++i) poll(nullptr, 0, 20);
    ASSERT_TRUE(s.blockedIn(SYS_write));
    s.signal(SIGTERM);
    for (int i = 0; i < 4; ++i) {
        poll(nullptr, 0, 600);
        s.take(512);
    }
    int status;
    secondsToExit(s, status);
    EXPECT_EQ(status, 255);
    std::string shown; // as the terminal sends it on: each line end after a carriage return
    for (char c : flipped) shown.append(c == '\n' ? "\r\n" : std::string(1, c));
    EXPECT_NE(s.output().find(shown), std::string::npos)
        << "every copied row reaches the reader: " << s.output().size() << " bytes in all, "
        << shown.size() << " of rows";
}

// The ending waits on the full FIFO; the program is stopped for 2 s, more
// than a reader may stall, and continued; the reader comes back 0.3 s
// later and takes everything. A stop is no stall of the reader: it gets
// every copied row.
TEST_F(EachEndingSlowReader, SigtermThenTheProgramStoppedFor2SecondsBeforeTheDrain) {
    int fd = open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
    TermSession s({dir / "slow.bmp", dir / "a.pal", dir / "fifo"}, {.keyboard = false});
    ASSERT_TRUE(s.waitFor([&] { return s.blockedIn(SYS_write); })) << s.screen();
    s.signal(SIGTERM);
    ASSERT_TRUE(s.waitFor([&] { return inEndingWait(s); })) << s.screen();
    s.signal(SIGSTOP);
    ASSERT_TRUE(s.waitStopped());
    poll(nullptr, 0, 2000);
    s.resume();
    std::string got = takePaced(fd, 0, 300, 1);
    int status;
    secondsToExit(s, status);
    EXPECT_EQ(status, 255);
    EXPECT_EQ(got.size(), flipped.size()) << "every copied row reaches the reader";
    EXPECT_TRUE(got == flipped);
}

// SIGTERM just before the first write-out of held rows, a gather write
// of the 16 rows of 65535 bytes that fill the first 1 MiB block, which
// the disk takes only 100000 bytes of at a time: the program ends there,
// before it reads the next block, and the pixel file holds those 16 rows,
// each once.
TEST_F(EachEnding, SigtermAtAGatherWriteThatTheDiskTakesPartOf) {
    constexpr int wide = 65535, tall = 40, copiedRows = 16;
    std::string rows = byteRun(wide * tall, 3);
    writeFile(dir / "wide.bmp", withoutLayout(makeBitmap(wide, -1, 8, rows)));
    const std::string expected = flippedRows(rows, wide).substr(0, copiedRows * static_cast<size_t>(wide));
    auto start = std::chrono::steady_clock::now();
    Outcome o = runDetached({dir / "wide.bmp", dir / "w.pal", dir / "w.raw"},
                            {.preload = {"INJECT_SHORT_WRITES=100000", "INJECT_SIGNAL_AT_WRITE=60000:1:15"}});
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(o.status, 255) << o.output;
    EXPECT_LT(took, aboutASecond);
    std::string raw = readFile(dir / "w.raw");
    EXPECT_TRUE(raw == expected) << raw.size() << " bytes, not " << expected.size();
}

// Signals turned off by the user (stty -isig): Ctrl-C is an ordinary key
// at the key wait, and the setting stays as the user made it.
TEST_F(EachEnding, SttyMinusIsigThenCtrlCAtTheKeyWait) {
    TermSession s({dir / "a.bmp", dir / "a.pal", dir / "a.raw"}, {.beforeExec = [] {
                      struct termios modes {};
                      tcgetattr(0, &modes);
                      modes.c_lflag &= ~static_cast<tcflag_t>(ISIG);
                      tcsetattr(0, TCSANOW, &modes);
                  }});
    ASSERT_TRUE(s.waitFor([&] {
        return s.row(11) == "fin..." && s.blockedIn(SYS_ppoll) && (s.modes().c_lflag & ECHO) == 0;
    })) << s.screen();
    EXPECT_EQ(s.modes().c_lflag & ISIG, 0u) << "signals turned on";
    s.type("\x03");
    EXPECT_EQ(s.waitExit(), 0) << s.screen();
    EXPECT_EQ(s.row(12), "") << s.screen();
    EXPECT_EQ(s.modes().c_lflag & (ISIG | ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO));
}

TEST(Endings, IgnoredHangupKeepsTheConversionGoingWhenTheTerminalCloses) {
    LongBitmap bitmap;
    TermSession s(bitmap.args(), {.beforeExec = [] { signal(SIGHUP, SIG_IGN); }, .env = bitmap.held()});
    ASSERT_TRUE(s.waitFor([&] { return conversionUnderWay(s, bitmap); })) << s.screen();
    s.hangUp();
    bitmap.hold.release();
    EXPECT_EQ(s.waitExit(), 0);
    EXPECT_TRUE(readFile(bitmap.dir / "a.raw") == bitmap.flipped);
}

// What the kernel does with a signal by default.
enum class ByDefault { ends, stops, goesOn };

const char* describe(ByDefault d) {
    return d == ByDefault::ends ? "ends the process" : d == ByDefault::stops ? "stops the process" : "is ignored";
}

// The signals a program may catch: those whose action can be set. SIGKILL,
// SIGSTOP and the signals the C library keeps for itself are not.
std::vector<int> catchableSignals() {
    std::vector<int> catchable;
    for (int sig = 1; sig <= SIGRTMAX; ++sig) {
        struct sigaction now {};
        if (sigaction(sig, nullptr, &now) == 0 && sigaction(sig, &now, nullptr) == 0) catchable.push_back(sig);
    }
    return catchable;
}

// A field of /proc/PID/status, "" when there is none.
std::string statusField(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(name + ":", 0) == 0) {
            std::string value = line.substr(name.size() + 1);
            return value.erase(0, value.find_first_not_of(" \t"));
        }
    return "";
}

// A signal mask of /proc/PID/status holds `sig`.
bool maskHolds(const std::string& mask, int sig) {
    return !mask.empty() && (std::stoull(mask, nullptr, 16) >> (sig - 1) & 1) != 0;
}

// The process sleeps with no signal pending: whatever was sent to it has
// been acted on, and it is still there.
bool asleepWithNothingPending(pid_t pid) {
    std::string state = statusField(pid, "State"), own = statusField(pid, "SigPnd"),
                shared = statusField(pid, "ShdPnd");
    return state.rfind('S', 0) == 0 && !own.empty() && !shared.empty() &&
           own.find_first_not_of('0') == std::string::npos && shared.find_first_not_of('0') == std::string::npos;
}

// What `sig` does by default, seen on sleep(1) run with every signal's
// default action and none blocked, in a process group of its own as a
// job's (a stop signal stops no orphaned group). It is this machine's own
// program, run directly even where the tests run under qemu, whose own
// handling of signals would stand between. Once the signal is acted on,
// the child is killed: a child that the signal had already doomed ends by
// it all the same, one that ignored it by SIGKILL.
ByDefault defaultActionOf(int sig) {
    pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);
        noCoreDumps();
        struct sigaction byDefault {};
        byDefault.sa_handler = SIG_DFL;
        for (int s = 1; s <= SIGRTMAX; ++s) sigaction(s, &byDefault, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execl("/bin/sleep", "sleep", "1000", static_cast<char*>(nullptr));
        _exit(127);
    }
    bool started = waitUntil([&] {
        std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
        std::string name;
        return comm >> name && name == "sleep" && asleepWithNothingPending(child);
    });
    EXPECT_TRUE(started) << "sleep did not start";
    EXPECT_FALSE(maskHolds(statusField(child, "SigBlk"), sig) || maskHolds(statusField(child, "SigIgn"), sig))
        << strsignal(sig) << " is blocked or ignored in the child that shows its default";
    kill(child, sig);
    int raw = 0;
    bool changed = false;
    if (started)
        waitUntil([&] {
            changed = waitpid(child, &raw, WNOHANG | WUNTRACED) == child;
            return changed || asleepWithNothingPending(child);
        });
    bool stopped = changed && WIFSTOPPED(raw);
    if (!changed || stopped) {
        kill(child, SIGKILL);
        waitpid(child, &raw, 0);
    }
    if (stopped) return ByDefault::stops;
    return WIFSIGNALED(raw) && WTERMSIG(raw) == sig ? ByDefault::ends : ByDefault::goesOn;
}

// The status the program ends with when a signal whose default ends the
// process comes at the key wait: the interrupts end it with 255, and the
// signals of a failed write (a pipe with no reader, the file size limit)
// are left to the write, which fails with its report, so that a key ends
// the wait as usual. Any other such signal ends it by itself.
int statusOnAFatalSignal(int sig) {
    if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP) return 255;
    if (sig == SIGPIPE || sig == SIGXFSZ) return 0;
    return 128 + sig;
}

// The kernel's defaults as seen on the child, for signals of each kind:
// the ones that end it include those that come from a fault of its own,
// the power failure and the real-time ones.
TEST(Endings, DefaultActionsAreSeenOnAChild) {
    // qemu-user sends no signal above SIGRTMAX - 2 (see below).
    const int highest = *qemuProgram != '\0' ? SIGRTMAX - 2 : SIGRTMAX;
    for (int sig : {SIGTERM, SIGSYS, SIGTRAP, SIGPWR, SIGSTKFLT, SIGSEGV, SIGRTMIN, highest})
        EXPECT_EQ(describe(defaultActionOf(sig)), describe(ByDefault::ends)) << strsignal(sig);
    for (int sig : {SIGTSTP, SIGTTIN, SIGTTOU})
        EXPECT_EQ(describe(defaultActionOf(sig)), describe(ByDefault::stops)) << strsignal(sig);
    for (int sig : {SIGCHLD, SIGURG, SIGCONT, SIGWINCH})
        EXPECT_EQ(describe(defaultActionOf(sig)), describe(ByDefault::goesOn)) << strsignal(sig);
    std::vector<int> catchable = catchableSignals();
    for (int sig : {SIGKILL, SIGSTOP})
        EXPECT_EQ(std::find(catchable.begin(), catchable.end(), sig), catchable.end()) << strsignal(sig);
}

// Every signal a program may catch, sent at the key wait, does what its
// default action says: where it ends the process, the program ends by it
// with the terminal put back (but for the interrupts and the signals of a
// failed write); where it stops the process, the job stops with the
// terminal put back and after `fg` the key wait goes on; where it is
// ignored, a key ends the wait as usual.
class EachSignal : public ::testing::TestWithParam<int> {};

TEST_P(EachSignal, DoesWhatItsDefaultActionSays) {
    const int sig = GetParam();
    if (*qemuProgram != '\0' && sig >= SIGRTMAX - 1)
        GTEST_SKIP() << "qemu-user cannot send the program's signals " << SIGRTMAX - 1 << " and " << SIGRTMAX
                     << ": it keeps the host's highest real-time signals for itself";
    const ByDefault byDefault = defaultActionOf(sig);
    TempDir dir;
    writeFile(dir / "a.bmp", regularBitmap(4, 2));
    // Only a job can stop: the kernel discards stop signals for an orphaned group.
    TermSession s({dir / "a.bmp", dir / "a.pal", dir / "a.raw"},
                  {.beforeExec = noCoreDumps, .asJob = byDefault == ByDefault::stops});
    ASSERT_TRUE(s.waitFor([&] { return s.row(11) == "fin..." && s.blockedIn(SYS_ppoll); })) << s.screen();
    struct termios keyModes = s.modes();
    s.signal(sig);
    SCOPED_TRACE(std::string(strsignal(sig)) + ", which by default " + describe(byDefault));
    if (byDefault == ByDefault::stops) {
        ASSERT_TRUE(s.waitStopped());
        EXPECT_TRUE(s.settingsRestored());
        s.resume();
        ASSERT_TRUE(s.waitFor([&] { return s.modes().c_lflag == keyModes.c_lflag; }));
        s.type("x");
        EXPECT_EQ(s.waitExit(), 0) << s.screen();
    } else {
        s.type("x"); // the signal is there before the key: a handler would have run first
        EXPECT_EQ(s.waitExit(), byDefault == ByDefault::ends ? statusOnAFatalSignal(sig) : 0) << s.screen();
    }
    EXPECT_TRUE(s.settingsRestored());
}

// A signal's name for a test's name: SIGTERM, SIGRTMIN_1, SIGRTMAX.
std::string signalTestName(const ::testing::TestParamInfo<int>& info) {
    const int sig = info.param;
    if (sig == SIGRTMAX) return "SIGRTMAX";
    if (sig >= SIGRTMIN) return sig == SIGRTMIN ? "SIGRTMIN" : "SIGRTMIN_" + std::to_string(sig - SIGRTMIN);
    return signalName(sig);
}

INSTANTIATE_TEST_SUITE_P(Endings, EachSignal, ::testing::ValuesIn(catchableSignals()), signalTestName);

// A signal ignored when the program started (`trap '' USR1`, nohup) stays
// ignored, whatever the program would otherwise do on it.
TEST(Endings, SignalsIgnoredAtTheStartStayIgnored) {
    TempDir dir;
    writeFile(dir / "a.bmp", regularBitmap(4, 2));
    for (int sig : {SIGUSR1, SIGALRM, SIGRTMIN, SIGTERM, SIGTSTP}) {
        TermSession s({dir / "a.bmp", dir / "a.pal", dir / "a.raw"}, {.beforeExec = [sig] { signal(sig, SIG_IGN); }});
        ASSERT_TRUE(s.waitFor([&] { return s.row(11) == "fin..." && s.blockedIn(SYS_ppoll); })) << s.screen();
        s.signal(sig);
        s.type("x"); // the signal is there before the key: a handler would have run first
        EXPECT_EQ(s.waitExit(), 0) << strsignal(sig) << s.screen();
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
        s.eraseScreen(); // the shell's output over the screen
        s.resume();
        ASSERT_TRUE(s.waitFor([&] { return s.modes().c_lflag == keyModes.c_lflag; })) << strsignal(sig);
        EXPECT_TRUE(s.waitFor([&] { return screenRows(s, 12) == finalScreen(4, 2, 51); }))
            << strsignal(sig) << ": the screen is drawn again" << s.screen();
        EXPECT_TRUE(s.waitFor([&] { return s.cursorRow() == 12 && s.cursorColumn() == 1; }))
            << strsignal(sig) << ": the cursor is put back below fin..." << s.screen();
        s.type("x");
        EXPECT_EQ(s.waitExit(), 0) << strsignal(sig) << s.screen();
        EXPECT_EQ(screenRows(s, 12), finalScreen(4, 2, 51)) << "no echo, nothing stray" << s.screen();
        EXPECT_TRUE(s.settingsRestored());
    }
}

TEST(Endings, ResizedTerminalShowsTheScreenAsAShorterOneWould) {
    {
        LongBitmap bitmap;
        // At 50 x 8 the twelve rows of a tall screen lose their first four.
        const int64_t percent = lastPercent(1, LongBitmap::height, static_cast<int64_t>(bitmap.pixels.size()));
        // Built by append: GCC 12 for 32-bit ARM warns falsely of an
        // overlapping copy (-Wrestrict) in "text" + std::string&&.
        const Rows shorter = {std::string("Taille Y: ").append(std::to_string(LongBitmap::height)), "Couleurs: 8bits", "",
                              "Transformation de la palette: BVR > RVB...", "Transformation d'image: flip...",
                              std::string("-> ").append(std::to_string(percent)).append("%"), "fin...", ""};
        TermSession s(bitmap.args(), {.keyboard = false, .env = bitmap.held()});
        ASSERT_TRUE(s.waitFor([&] { return conversionUnderWay(s, bitmap); })) << s.screen();
        s.signal(SIGSTOP);
        ASSERT_TRUE(s.waitStopped());
        s.resize(50, 8);
        s.resume();
        EXPECT_EQ(s.waitExit(), 0);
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

// A pixel file past the limit is refused before it is written (see
// Faults); the palette file, 768 bytes, meets a limit below it as it is
// written, and SIGXFSZ, ignored, makes that write fail.
TEST(Endings, FileSizeLimitIsAFailedWriteWithItsReport) {
    TempDir dir;
    writeFile(dir / "a.bmp", regularBitmap(4, 2));
    constexpr rlim_t limit = 700;
    TermSession s({dir / "a.bmp", dir / "a.pal", dir / "a.raw"}, {.beforeExec = [] {
                      struct rlimit fsize {limit, limit};
                      setrlimit(RLIMIT_FSIZE, &fsize);
                  }});
    EXPECT_EQ(s.waitExit(), 101) << s.screen();
    EXPECT_EQ(s.row(9), "Runtime error 101 at 0003:0005.") << s.screen();
    EXPECT_TRUE(s.settingsRestored());
    EXPECT_TRUE(readFile(dir / "a.pal") == defaultPalette().substr(0, limit)) << readFile(dir / "a.pal").size();
    EXPECT_FALSE(fileExists(dir / "a.raw"));
}

TEST(Endings, BrokenPipesLoseOnlyWhatWentIntoThem) {
    TempDir dir;
    writeFile(dir / "a.bmp", regularBitmap(320, 1000));
    writeFile(dir / "short.bmp", "BM" + std::string(26, 'x'));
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
    EXPECT_TRUE(readFile(dir / "a.raw") == flippedRows(byteRun(320 * 1000), 320)) << readFile(dir / "a.raw").size() << " bytes";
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
    const std::string flipped = flippedRows(pixels, 8);

    Outcome o = runDetached({dir / "a.bmp", dir / "a.pal", dir / "a.raw"},
                            {.in = Input::closed, .beforeExec = [] { close(1); }});
    EXPECT_EQ(o.status, 0);
    EXPECT_TRUE(readFile(dir / "a.raw") == flipped) << readFile(dir / "a.raw");
    EXPECT_EQ(readFile(dir / "a.pal").size(), 768u);

    // With standard error closed too, its name is /dev/null, not the bitmap.
    Outcome allClosed = runDetached({dir / "a.bmp", "/dev/stderr", dir / "c.raw"},
                                    {.in = Input::closed, .beforeExec = [] { close(1), close(2); }});
    EXPECT_EQ(allClosed.status, 0);
    EXPECT_TRUE(readFile(dir / "c.raw") == flipped);
    EXPECT_EQ(readFile(dir / "a.bmp"), makeBitmap(8, 4, 8, pixels));

    // On a terminal, a closed standard input is no keyboard: no wait, modes untouched.
    TermSession s({dir / "a.bmp", dir / "b.pal", dir / "b.raw"}, {.beforeExec = [] { close(0); }});
    EXPECT_EQ(s.waitExit(), 0) << s.screen();
    EXPECT_EQ(s.row(11), "fin...");
    EXPECT_TRUE(s.settingsRestored());
}

TEST(Endings, ScreenGoesToTheTerminalAndOnlyTheReportToStandardOutput) {
    TempDir dir;
    writeFile(dir / "a.bmp", regularBitmap(4, 2));
    writeFile(dir / "short.bmp", "BM" + std::string(26, 'x'));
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

// Stopped during the conversion and sent on with `bg`: nothing reaches the
// terminal and its modes stay the shell's; the conversion finishes, and at
// the key wait the job stops as a background reader does. After `fg` the
// key modes are set again, the screen is drawn again and a key ends it.
TEST(JobControl, SentOnInTheBackgroundItFinishesQuietlyAndStopsAtTheKeyWait) {
    LongBitmap bitmap;
    TermSession s(bitmap.args(), {.env = bitmap.held(), .asJob = true});
    ASSERT_TRUE(s.waitFor([&] { return conversionUnderWay(s, bitmap); })) << s.screen();
    struct termios keyModes = s.modes();
    s.signal(SIGTSTP);
    ASSERT_TRUE(s.waitStopped());
    EXPECT_TRUE(s.settingsRestored());
    size_t shown = s.bytesReceived();
    s.eraseScreen();
    s.resumeInBackground();
    ASSERT_TRUE(s.waitStopped()) << "no stop at the key wait" << s.screen();
    EXPECT_TRUE(readFile(bitmap.dir / "a.raw") == bitmap.flipped);
    EXPECT_EQ(s.bytesReceived(), shown) << "drawn from the background" << s.screen();
    EXPECT_TRUE(s.settingsRestored());
    s.resume();
    const int64_t percent = lastPercent(1, LongBitmap::height, static_cast<int64_t>(bitmap.pixels.size()));
    EXPECT_TRUE(s.waitFor([&] { return screenRows(s, 12) == finalScreen(1, LongBitmap::height, percent); }))
        << s.screen();
    ASSERT_TRUE(s.waitFor([&] { return s.modes().c_lflag == keyModes.c_lflag; }));
    s.type("z");
    EXPECT_EQ(s.waitExit(), 0) << s.screen();
    EXPECT_EQ(s.row(13), "") << "the key was echoed" << s.screen();
    EXPECT_TRUE(s.settingsRestored());
}

// Endings that come while the program is stopped or in the background draw
// nothing, leave the shell's modes alone and never stop the program. Kill
// from a shell continues a stopped job after the signal, as bash's does.
TEST(JobControl, EndingsInTheBackgroundDrawNothingAndNeverStop) {
    TempDir dir;
    writeFile(dir / "a.bmp", regularBitmap(320, 1000));
    mkfifo((dir / "fifo").c_str(), 0600);
    struct Case {
        const char* what;
        int stop;   // how the job was stopped
        bool bg;    // sent on with `bg` before the ending
        int ending; // the signal that ends it
    } cases[] = {
        {"stopped, then kill -TERM", SIGTSTP, false, SIGTERM},
        {"stopped, then kill -HUP", SIGTSTP, false, SIGHUP},
        {"stopped, bg, then kill -TERM", SIGTSTP, true, SIGTERM},
        // SIGSTOP leaves the key modes set: putting them back from the background would stop the program.
        {"SIGSTOP, bg, then kill -TERM", SIGSTOP, true, SIGTERM},
        {"SIGSTOP, bg, then kill -QUIT", SIGSTOP, true, SIGQUIT},
    };
    for (const auto& c : cases) {
        // The pixel file is a FIFO nobody empties: the program waits in a write.
        int reader = open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
        TermSession s({dir / "a.bmp", dir / "a.pal", dir / "fifo"}, {.beforeExec = noCoreDumps, .asJob = true});
        ASSERT_TRUE(s.waitFor([&] { return s.blockedIn(SYS_write) && s.row(10).substr(0, 3) == "-> "; }))
            << c.what << s.screen();
        s.signal(c.stop);
        ASSERT_TRUE(s.waitStopped()) << c.what;
        s.restoreSettings(); // the shell takes the terminal back with its own modes
        // Modes a shell might read its command line in, unlike the program's own and those it started with.
        struct termios shell = s.modes();
        shell.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHOCTL);
        s.setModes(shell);
        size_t shown = s.bytesReceived();
        if (c.bg) {
            s.resumeInBackground();
            ASSERT_TRUE(s.waitFor([&] { return s.blockedIn(SYS_write); })) << c.what;
            s.signal(c.ending);
        } else {
            s.signal(c.ending);
            kill(s.programId(), SIGCONT);
        }
        EXPECT_TRUE(s.waitFor([&] { return s.programEnded(); })) << c.what << ": still running or stopped";
        EXPECT_EQ(s.bytesReceived(), shown) << c.what << s.screen();
        EXPECT_EQ(s.modes().c_lflag, shell.c_lflag) << c.what << ": the shell's modes were changed";
        if (!c.bg) s.resume(); // the stand-in shell is stopped: it must see the job end
        EXPECT_EQ(s.waitExit(), c.ending == SIGQUIT ? 128 + SIGQUIT : 255) << c.what;
        close(reader);
    }
}

// A member of the foreground process group that is not its leader, as the
// second command of a pipeline is: the terminal is the program's all the
// same, it draws, sets its key modes and waits for the key.
TEST(JobControl, AsAPipelineMemberItHasTheTerminal) {
    TempDir dir;
    writeFile(dir / "a.bmp", regularBitmap(4, 2));
    TermSession s({dir / "a.bmp", dir / "a.pal", dir / "a.raw"}, {.beforeExec = [] {
                      // The session's leader stays behind as the group's leader
                      // and ends as the program does; the program runs in the child.
                      pid_t program = fork();
                      if (program == 0) return;
                      int raw = 0;
                      while (waitpid(program, &raw, 0) < 0 && errno == EINTR) {
                      }
                      _exit(WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw));
                  }});
    ASSERT_TRUE(s.waitFor([&] { return screenRows(s, 12) == finalScreen(4, 2, 51); })) << s.screen();
    EXPECT_TRUE(s.waitFor([&] { return (s.modes().c_lflag & ECHO) == 0; })) << "no key modes";
    s.type("x");
    EXPECT_EQ(s.waitExit(), 0) << s.screen();
    EXPECT_EQ(s.row(12), "") << "the key was echoed" << s.screen();
    EXPECT_TRUE(s.settingsRestored());
}

// Started with `&`: the keyboard is not the program's, its modes are not
// touched, nothing is drawn and nothing waits.
TEST(JobControl, StartedInTheBackgroundItLeavesTheTerminalAlone) {
    TempDir dir;
    writeFile(dir / "a.bmp", regularBitmap(4, 2));
    TermSession s({dir / "a.bmp", dir / "a.pal", dir / "a.raw"}, {.asJob = true, .background = true});
    EXPECT_EQ(s.waitExit(), 0) << s.screen();
    EXPECT_EQ(s.bytesReceived(), 0u) << s.screen();
    EXPECT_TRUE(s.settingsRestored());
    EXPECT_EQ(readFile(dir / "a.raw"), byteRun(4, 4) + byteRun(4, 0));
}

// A stop, a continue or a resize while a step blocks reaches the safe
// point: after `fg` the key modes are set again and the screen is drawn
// again, also at a new size, and the step goes on waiting.
TEST_F(BlockedStep, StopsAndResizesAreActedOnWhereverItBlocks) {
    for (int stop : {SIGTSTP, SIGSTOP}) {
        for (const auto& c : cases()) {
            int reader = c.call == SYS_write ? open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK) : -1;
            TermSession s(c.args, {.asJob = true});
            ASSERT_TRUE(s.waitFor([&] { return s.blockedIn(c.call) && s.row(1) == titleLine; })) << c.what << s.screen();
            struct termios keyModes = s.modes();
            std::string title = s.row(1);
            s.signal(stop);
            ASSERT_TRUE(s.waitStopped()) << c.what;
            if (stop == SIGSTOP) s.restoreSettings(); // as a shell does; nothing in the program runs on SIGSTOP
            EXPECT_TRUE(s.settingsRestored()) << c.what;
            s.eraseScreen();
            s.resume();
            EXPECT_TRUE(s.waitFor([&] { return s.modes().c_lflag == keyModes.c_lflag; })) << c.what << ": key modes";
            EXPECT_TRUE(s.waitFor([&] { return s.row(1) == title && s.blockedIn(c.call); })) << c.what << s.screen();
            EXPECT_EQ(s.cursorRow(), c.cursorRow) << c.what << ": the cursor is put back" << s.screen();
            EXPECT_EQ(s.cursorColumn(), 1) << c.what;
            s.eraseScreen();
            s.resize(60, 20);
            EXPECT_TRUE(s.waitFor([&] { return s.row(1) == title && s.blockedIn(c.call); }))
                << c.what << ": after a resize" << s.screen();
            s.type("\x03");
            EXPECT_EQ(s.waitExit(), 255) << c.what;
            EXPECT_TRUE(s.settingsRestored()) << c.what;
            if (reader >= 0) close(reader);
        }
    }
}

// Without the keyboard (standard input is not the terminal) the break key
// still ends the program, which writes no "^C" of its own: the terminal,
// echoing nothing here, shows none.
TEST_F(BlockedStep, BreakKeyWithoutTheKeyboardWritesNothing) {
    const Blocking c = cases()[0];
    TermSession s(c.args, {.keyboard = false, .beforeExec = [] {
                               struct termios quiet {};
                               tcgetattr(1, &quiet);
                               quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOCTL);
                               tcsetattr(1, TCSANOW, &quiet);
                           }});
    ASSERT_TRUE(s.waitFor([&] { return s.blockedIn(c.call) && s.row(1) == titleLine; })) << s.screen();
    s.type("\x03");
    EXPECT_EQ(s.waitExit(), 255);
    EXPECT_EQ(s.screen().find("^C"), std::string::npos) << s.screen();
}

} // namespace
