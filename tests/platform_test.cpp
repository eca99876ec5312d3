// The platform layer in-process: the console's cursor model checked against
// a real terminal emulator, numbers, the error mapping and the stop report.
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <random>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vterm.h>

#include "console.h"
#include "ending.h"
#include "files.h"
#include "harness.h"
#include "pending.h"
#include "report.h"
#include "screen.h"

// The file layer's gather writes, watched: how many calls and the most
// pieces in one; each call takes at most `writevLimit` bytes when that is
// set, and once `writevFailAt` bytes are taken the next call fails with EIO.
namespace {
long writevCalls = 0, writevMostPieces = 0, writevLimit = 0, writevFailAt = -1, writevTaken = 0;
}

extern "C" ssize_t writev(int fd, const struct iovec* pieces, int count) {
    ++writevCalls;
    writevMostPieces = std::max<long>(writevMostPieces, count);
    if (writevFailAt >= 0 && writevTaken >= writevFailAt) {
        errno = EIO;
        return -1;
    }
    std::vector<iovec> cut(pieces, pieces + count);
    long room = writevLimit > 0 ? writevLimit : LONG_MAX;
    if (writevFailAt >= 0) room = std::min(room, writevFailAt - writevTaken);
    for (auto& piece : cut) {
        piece.iov_len = std::min<size_t>(piece.iov_len, static_cast<size_t>(room));
        room -= static_cast<long>(piece.iov_len);
    }
    auto done = static_cast<ssize_t>(syscall(SYS_writev, fd, cut.data(), count));
    if (done > 0) writevTaken += done;
    return done;
}

namespace {

// Runs console operations with escapes into a pipe and feeds what comes
// out to libvterm, so the model and a real terminal can be compared.
class ConsoleOnEmulator : public ::testing::Test {
protected:
    void start(int cols, int rows) {
        ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
        consoleAttach(fds[1], -1, true, cols, rows);
        vt = vterm_new(rows, cols);
        vterm_set_utf8(vt, 1);
        vterm_screen_reset(vterm_obtain_screen(vt), 1);
        columns = cols;
        clearScreen();
    }
    void TearDown() override {
        consoleFinish();
        if (vt != nullptr) vterm_free(vt);
        close(fds[0]);
        close(fds[1]);
    }
    // Sends what the console holds and gives it to the emulator.
    void drain() {
        readKey(); // with no keyboard: sends everything and returns at once
        char buf[65536];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) {
            bytes += static_cast<size_t>(n);
            vterm_input_write(vt, buf, static_cast<size_t>(n));
        }
    }
    std::string row(int r) { return screenRow(vt, r, columns); }
    std::pair<int, int> emulatorCursor() {
        VTermPos pos;
        vterm_state_get_cursorpos(vterm_obtain_state(vt), &pos);
        return {pos.row + 1, pos.col + 1};
    }
    int fds[2] = {-1, -1};
    VTerm* vt = nullptr;
    int columns = 0;
    size_t bytes = 0;
};

TEST_F(ConsoleOnEmulator, TextWrapsPastTheLastColumn) {
    start(10, 5);
    writeText("abcdefghijKL");
    EXPECT_EQ(cursorRow(), 2);
    EXPECT_EQ(cursorColumn(), 3);
    drain();
    EXPECT_EQ(row(1), "abcdefghij");
    EXPECT_EQ(row(2), "KL");
    EXPECT_EQ(emulatorCursor(), (std::pair{2, 3}));
}

TEST_F(ConsoleOnEmulator, ExactlyFullRowThenEndLineMovesOneRow) {
    start(10, 5);
    writeText("0123456789");
    EXPECT_EQ(cursorRow(), 1);
    endLine();
    EXPECT_EQ(cursorRow(), 2);
    writeText("x");
    drain();
    EXPECT_EQ(row(1), "0123456789");
    EXPECT_EQ(row(2), "x");
}

TEST_F(ConsoleOnEmulator, EndLineOnTheBottomRowScrollsAndMoveBackFindsTheLine) {
    start(12, 3);
    writeText("one");
    endLine();
    writeText("two");
    endLine();
    writeText("three");
    endLine(); // bottom row: the screen scrolls
    EXPECT_EQ(cursorRow(), 3);
    moveCursor(1, cursorRow() - 1);
    EXPECT_EQ(cursorRow(), 2);
    writeText("THREE");
    drain();
    EXPECT_EQ(row(1), "two");
    EXPECT_EQ(row(2), "THREE");
    EXPECT_EQ(row(3), "");
    EXPECT_EQ(emulatorCursor(), (std::pair{2, 6}));
}

TEST_F(ConsoleOnEmulator, WrapOnTheBottomRowScrolls) {
    start(4, 2);
    writeText("abcdefghij");
    drain();
    EXPECT_EQ(row(1), "efgh");
    EXPECT_EQ(row(2), "ij");
    EXPECT_EQ(cursorRow(), 2);
    EXPECT_EQ(cursorColumn(), 3);
}

TEST_F(ConsoleOnEmulator, MovesOffTheScreenAreIgnored) {
    start(10, 5);
    moveCursor(3, 2);
    for (auto [c, r] : {std::pair{0, 1}, {1, 0}, {11, 1}, {1, 6}, {-1, -1}}) {
        moveCursor(c, r);
        EXPECT_EQ(cursorRow(), 2);
        EXPECT_EQ(cursorColumn(), 3);
    }
    moveCursor(10, 5);
    EXPECT_EQ(cursorRow(), 5);
    EXPECT_EQ(cursorColumn(), 10);
}

TEST_F(ConsoleOnEmulator, AccentedLettersTakeOneColumn) {
    start(20, 3);
    writeText("être distincts.");
    EXPECT_EQ(cursorColumn(), 16);
    drain();
    EXPECT_EQ(row(1), "être distincts.");
}

TEST_F(ConsoleOnEmulator, RewritingTheSameTextSendsNothing) {
    start(20, 5);
    for (int pass = 0; pass < 3; ++pass) {
        writeText("-> 7%");
        endLine();
        moveCursor(1, cursorRow() - 1);
    }
    drain();
    size_t first = bytes;
    for (int pass = 0; pass < 1000; ++pass) {
        writeText("-> 7%");
        endLine();
        moveCursor(1, cursorRow() - 1);
    }
    drain();
    EXPECT_EQ(bytes, first);
    writeText("-> 8%");
    endLine();
    drain();
    EXPECT_EQ(row(1), "-> 8%");
    EXPECT_LT(bytes - first, 20u);
}

// A character rewritten at the last column, the same as before, changes no
// cell and sends nothing, but leaves a wrap pending: the next character goes
// on the next row. A rewrite from there is not one that changes nothing;
// here, on one column, its text goes on the next row.
TEST_F(ConsoleOnEmulator, AWrapLeftPendingIsNotARoundThatChangedNothing) {
    start(1, 4);
    rewriteLine("x");
    drain();
    const size_t settled = bytes;
    rewriteLine("x");
    writeText("x");
    drain();
    ASSERT_EQ(bytes, settled);
    ASSERT_EQ(cursorRow(), 1);
    rewriteLine("x");
    EXPECT_EQ(cursorRow(), 2);
    drain();
    EXPECT_EQ(row(1), "x");
    EXPECT_EQ(row(2), "x");
    EXPECT_EQ(emulatorCursor(), (std::pair{2, 1}));
}

// What the console's operations must show, written from their contract:
// deferred wrap at the last column, scrolling at the bottom, moves off the
// screen ignored. One character, accented or not, is one column.
struct ScreenModel {
    ScreenModel(int columns, int rows) : columns(columns), rows(rows) { clear(); }
    void clear() {
        cells.assign(static_cast<size_t>(rows), std::vector<std::string>(static_cast<size_t>(columns), " "));
        row = column = 1;
        wrap = false;
    }
    void newline() {
        column = 1;
        wrap = false;
        if (row < rows) {
            ++row;
        } else {
            cells.erase(cells.begin());
            cells.emplace_back(static_cast<size_t>(columns), " ");
        }
    }
    void put(const std::string& ch) {
        if (wrap) newline();
        cells[static_cast<size_t>(row - 1)][static_cast<size_t>(column - 1)] = ch;
        if (column == columns)
            wrap = true;
        else
            ++column;
    }
    void move(int c, int r) {
        if (c < 1 || c > columns || r < 1 || r > rows) return;
        column = c;
        row = r;
        wrap = false;
    }
    std::string text(int r) const {
        std::string t;
        for (const auto& cell : cells[static_cast<size_t>(r - 1)]) t += cell;
        while (!t.empty() && t.back() == ' ') t.pop_back();
        return t;
    }
    int cursorColumn() const { return wrap ? columns : column; }
    int columns, rows;
    std::vector<std::vector<std::string>> cells;
    int row = 1, column = 1;
    bool wrap = false;
};

TEST(ConsoleAtRandom, EmulatorShowsWhatTheOperationsMeant) {
    const std::vector<std::string> letters = {"a", "b", "z", " ", "-", "%", "é", "è", "ç", "ê", "à"};
    for (unsigned seed = 1; seed <= 300; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
        const int cols = pick(0, 4) == 0 ? 1 : pick(1, 30), rows = pick(0, 4) == 0 ? 1 : pick(1, 10);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        consoleAttach(fds[1], -1, true, cols, rows);
        VTerm* vt = vterm_new(rows, cols);
        vterm_set_utf8(vt, 1);
        vterm_screen_reset(vterm_obtain_screen(vt), 1);
        ScreenModel model(cols, rows);
        clearScreen();
        for (int op = 0; op < 40; ++op) {
            switch (pick(0, 9)) {
            case 0: case 1: case 2: { // text, sometimes exactly up to the last column
                int length = pick(0, 3) == 0 ? cols - model.cursorColumn() + 1 : pick(1, 2 * cols);
                std::string text;
                for (int i = 0; i < length; ++i) {
                    const std::string& ch = letters[static_cast<size_t>(pick(0, static_cast<int>(letters.size()) - 1))];
                    text += ch;
                    model.put(ch);
                }
                writeText(text.c_str());
                break;
            }
            case 3: case 4:
                endLine();
                model.newline();
                break;
            case 5: case 6: { // on the screen, or just off it
                int c = pick(0, cols + 1), r = pick(0, rows + 1);
                moveCursor(c, r);
                model.move(c, r);
                break;
            }
            case 7:
                endLine(); // the progress line's step: back to the start of the line just ended
                model.newline();
                moveCursor(1, cursorRow() - 1);
                model.move(1, model.row - 1);
                break;
            case 8:
                if (pick(0, 3) == 0) {
                    clearScreen();
                    model.clear();
                }
                break;
            default: {
                int n = pick(-50, 50);
                writeNumber(n);
                for (char ch : std::to_string(n)) model.put(std::string(1, ch));
                break;
            }
            }
            ASSERT_EQ(cursorRow(), model.row) << "after operation " << op;
            ASSERT_EQ(cursorColumn(), model.cursorColumn()) << "after operation " << op;
        }
        consoleFinish();
        close(fds[1]);
        char buf[65536];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) vterm_input_write(vt, buf, static_cast<size_t>(n));
        close(fds[0]);
        for (int r = 1; r <= rows; ++r) EXPECT_EQ(screenRow(vt, r, cols), model.text(r)) << "row " << r;
        VTermPos pos;
        vterm_state_get_cursorpos(vterm_obtain_state(vt), &pos);
        EXPECT_EQ(pos.row + 1, model.row);
        EXPECT_EQ(pos.col + 1, model.cursorColumn());
        vterm_free(vt);
        if (HasFailure()) break;
    }
}

// What a script of console operations sends and where it leaves the
// cursor after each, on a screen of `cols` by `rows` with escapes or plain.
struct ScriptRun {
    std::string bytes;
    std::vector<int> cursors;
};

// Mostly progress rounds (a text of "-> ", a number and "%", or now and
// then one with an accented letter, then a line end and back to the line's
// start), their value changing now and then, among other operations, and
// now and then a resize arriving for the safe point. With `rewrite` each
// round is one rewriteLine(), as the image flip makes it; without, its
// steps one by one. The same seed gives the same script as long as the
// cursors agree.
ScriptRun runScript(unsigned seed, bool rewrite) {
    std::mt19937 rng(seed);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const bool escapes = pick(0, 4) != 0;
    const int cols = pick(1, 12), rows = pick(1, 6);
    int fds[2];
    if (pipe2(fds, O_NONBLOCK) != 0) return {};
    consoleAttach(fds[1], -1, escapes, cols, rows);
    ScriptRun run;
    auto drain = [&] {
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) run.bytes.append(buf, static_cast<size_t>(n));
    };
    auto note = [&] {
        run.cursors.push_back(cursorRow());
        run.cursors.push_back(cursorColumn());
    };
    clearScreen();
    int percent = pick(1, 120);
    for (int op = 0; op < 300; ++op) {
        if (pick(0, 40) == 0) raiseForSafePoint(resized); // acted on at the next line end
        switch (pick(0, 19)) {
        case 0: writeText(pick(0, 1) ? "é-x" : "ab"); break;
        case 1: endLine(); break;
        case 2: moveCursor(pick(0, cols + 1), pick(0, rows + 1)); break;
        case 3: if (pick(0, 5) == 0) clearScreen(); break;
        case 4: percent += pick(0, 1) ? 1 : 37; break;
        case 5: screenNewLine(); break;
        default: { // a progress round, or its first steps only
            bool partial = pick(0, 30) == 0;
            std::string text = (pick(0, 5) == 0 ? "à " : "-> ") + std::to_string(percent) + "%";
            if (partial) {
                writeText("-> ");
            } else if (rewrite) {
                rewriteLine(text.c_str());
            } else {
                writeText(text.c_str());
                endLine();
                moveCursor(1, cursorRow() - 1);
            }
            break;
        }
        }
        note();
        drain();
    }
    screenRedraw(0, 0); // every cell of the model, on a terminal
    consoleFinish();    // in plain mode, every row of it
    drain();
    resized = 0;
    close(fds[0]);
    close(fds[1]);
    return run;
}

TEST(ConsoleRounds, ARewriteSendsAndLeavesWhatItsStepsDo) {
    for (unsigned seed = 1; seed <= 400; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        ScriptRun fast = runScript(seed, true), full = runScript(seed, false);
        ASSERT_EQ(fast.cursors, full.cursors);
        ASSERT_EQ(fast.bytes, full.bytes);
    }
}

// Rewrites and their steps, on the same console, send the same bytes and
// leave the cursor in the same place, when the text was rewritten on its
// row once already and something else came to the screen since.
TEST(ConsoleRounds, ARewriteAfterOtherOperationsDoesWhatItsStepsDo) {
    struct Case {
        const char* name;
        const char* first; // rewritten once on row 2
        void (*between)(); // then this, then the cursor back at row 2's start
        const char* text;  // rewritten there, or written in steps
        int cols, rows;
        bool escapes;
    };
    auto nothing = [] {};
    const Case cases[] = {
        {"nothing", "-> 7%", nothing, "-> 7%", 20, 4, true},
        {"nothing, without a terminal", "-> 7%", nothing, "-> 7%", 20, 4, false},
        {"another text", "-> 7%", nothing, "-> 8%", 20, 4, true},
        {"a shorter text", "-> 10%", nothing, "-> 10", 20, 4, true},
        {"the row written over", "-> 7%", [] { moveCursor(1, 2); writeText("-> 8%"); }, "-> 7%", 20, 4, true},
        {"the row written over, without a terminal", "-> 7%", [] { moveCursor(1, 2); writeText("-> 8%"); },
         "-> 7%", 20, 4, false},
        {"one cell written over", "-> 7%", [] { moveCursor(4, 2); writeChar('9'); }, "-> 7%", 20, 4, true},
        {"the screen cleared", "-> 7%", clearScreen, "-> 7%", 20, 4, true},
        {"the screen cleared, without a terminal", "-> 7%", clearScreen, "-> 7%", 20, 4, false},
        {"the rows scrolled up", "-> 7%", [] { moveCursor(1, 4); endLine(); }, "-> 7%", 20, 4, true},
        {"the rows scrolled up, without a terminal", "-> 7%", [] { moveCursor(1, 4); endLine(); }, "-> 7%", 20,
         4, false},
        {"a narrower screen", "-> 17%", [] { screenRedraw(3, 4); }, "-> 17%", 20, 4, true},
        {"a lower screen", "-> 17%", [] { moveCursor(1, 4); screenRedraw(20, 3); }, "-> 17%", 20, 4, true},
        {"a redraw", "-> 7%", [] { screenRedraw(0, 0); }, "-> 7%", 20, 4, true},
        {"up to the last column", "abcde", nothing, "abcde", 5, 4, true},
        {"past the last column", "abcdef", nothing, "abcdef", 5, 4, true},
        {"on the bottom row", "-> 7%", [] { moveCursor(1, 2); endLine(); }, "-> 7%", 20, 2, true},
        {"longer than a rewrite is kept", "0123456789012345678901234567890123456789", nothing,
         "0123456789012345678901234567890123456789", 50, 4, true},
        {"an accented letter", "à 7%", nothing, "à 7%", 20, 4, true},
        {"the accented letter's bytes in cells of their own", "à",
         [] { moveCursor(1, 2); writeText("\xC3"); writeText("\xA0"); }, "à", 20, 4, true},
        {"the empty text", "", nothing, "", 20, 4, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string sent[2];
        int cursor[2][2];
        for (int rewrite = 0; rewrite < 2; ++rewrite) {
            int fds[2];
            ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
            consoleAttach(fds[1], -1, c.escapes, c.cols, c.rows);
            auto round = [&](const char* text) {
                if (rewrite == 1) {
                    rewriteLine(text);
                } else {
                    writeText(text);
                    endLine();
                    moveCursor(1, cursorRow() - 1);
                }
            };
            writeText("top");
            endLine();
            round(c.first);
            c.between();
            moveCursor(1, 2);
            round(c.text);
            cursor[rewrite][0] = cursorRow();
            cursor[rewrite][1] = cursorColumn();
            writeText("next");
            screenRedraw(0, 0); // every cell of the model, on a terminal
            consoleFinish();    // in plain mode, every row of it
            char buf[4096];
            ssize_t n;
            while ((n = read(fds[0], buf, sizeof buf)) > 0) sent[rewrite].append(buf, static_cast<size_t>(n));
            close(fds[0]);
            close(fds[1]);
        }
        EXPECT_EQ(sent[1], sent[0]);
        EXPECT_EQ(cursor[1][0], cursor[0][0]);
        EXPECT_EQ(cursor[1][1], cursor[0][1]);
    }
}

// The image flip rewrites its progress line from one buffer whose text
// changes in place. Texts of every length a rewrite keeps, each changed in
// one byte, cut there or made a byte longer, are written again as their
// steps write them; texts that did not change are not.
TEST(ConsoleRounds, ARewriteOfOneBufferChangedInPlaceDoesWhatItsStepsDo) {
    auto sent = [](bool rewrite, char* buffer, void (*change)(char*, int), int at) {
        int fds[2];
        if (pipe2(fds, O_NONBLOCK) != 0) return std::string("no pipe");
        consoleAttach(fds[1], -1, true, 40, 3);
        auto round = [&] {
            if (rewrite) {
                rewriteLine(buffer);
            } else {
                writeText(buffer);
                endLine();
                moveCursor(1, cursorRow() - 1);
            }
        };
        moveCursor(1, 3); // the bottom row, where a line end scrolls
        round();
        round();
        change(buffer, at);
        round();
        round();
        consoleFinish();
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        close(fds[0]);
        close(fds[1]);
        return out;
    };
    struct Change {
        const char* name;
        void (*change)(char*, int);
    } changes[] = {
        {"one byte changed", [](char* b, int at) { b[at] = b[at] == '\0' ? 'z' : '0'; }},
        {"cut", [](char* b, int at) { b[at] = '\0'; }},
        {"a byte longer", [](char* b, int) { b[strlen(b) + 1] = '\0', b[strlen(b)] = 'z'; }},
        {"unchanged", [](char*, int) {}},
    };
    for (int length = 0; length < 31; ++length) {
        for (const auto& c : changes) {
            for (int at = 0; at < std::max(length, 1); ++at) {
                SCOPED_TRACE(std::string(c.name) + ", length " + std::to_string(length) + ", at " + std::to_string(at));
                std::string bytes[2];
                for (int rewrite = 0; rewrite < 2; ++rewrite) {
                    char buffer[40] = {};
                    for (int i = 0; i < length; ++i) buffer[i] = static_cast<char>('a' + i % 26);
                    bytes[rewrite] = sent(rewrite == 1, buffer, c.change, at);
                }
                ASSERT_EQ(bytes[1], bytes[0]);
            }
        }
    }
}

// A console attached anew knows none of the old one's rows: the same
// rewrite on the same row is written there again.
TEST(ConsoleRounds, ARewriteOnAConsoleAttachedAnewIsWrittenThere) {
    int first[2], second[2];
    ASSERT_EQ(pipe2(first, O_NONBLOCK), 0);
    ASSERT_EQ(pipe2(second, O_NONBLOCK), 0);
    consoleAttach(first[1], -1, false, 20, 4);
    rewriteLine("-> 7%");
    consoleAttach(second[1], -1, false, 20, 4);
    rewriteLine("-> 7%");
    consoleFinish();
    char buf[64] = {};
    EXPECT_GT(read(second[0], buf, sizeof buf - 1), 0);
    EXPECT_STREQ(buf, "-> 7%\n");
    for (int fd : {first[0], first[1], second[0], second[1]}) close(fd);
}

// The progress line on a screen where it is not the bottom row: after the
// first rounds nothing more is sent, also on the emulator, and a resize
// is still acted on at the end of the next line.
TEST_F(ConsoleOnEmulator, RoundsTakenAgainStillReachTheSafePoint) {
    start(20, 5);
    auto round = [] { rewriteLine("-> 42%"); };
    for (int pass = 0; pass < 3; ++pass) round();
    drain();
    size_t settled = bytes;
    for (int pass = 0; pass < 100; ++pass) round();
    drain();
    EXPECT_EQ(bytes, settled);
    raiseForSafePoint(resized);
    round();
    EXPECT_EQ(resized, 0);
    drain();
    EXPECT_GT(bytes, settled); // the screen repainted from the model
    EXPECT_EQ(row(1), "-> 42%");
    EXPECT_EQ(emulatorCursor(), (std::pair{1, 1}));
}

TEST(WriteNumber, DecimalWithoutPadding) {
    struct Case {
        int64_t n;
        const char* text;
    } cases[] = {{320, "320"}, {-5, "-5"}, {0, "0"}, {2147483647, "2147483647"},
                 {-2147483648LL, "-2147483648"}, {INT64_MIN, "-9223372036854775808"}};
    for (const auto& c : cases) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        consoleAttach(fds[1], -1, false, 80, 25);
        writeNumber(c.n);
        consoleFinish();
        char buf[64] = {};
        ASSERT_GT(read(fds[0], buf, sizeof buf - 1), 0);
        EXPECT_EQ(std::string(buf), std::string(c.text) + "\n");
        close(fds[0]);
        close(fds[1]);
    }
}

TEST(PlainConsole, RowsComeOutOnceWithTheirFinalContent) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    consoleAttach(fds[1], -1, false, 10, 3);
    clearScreen();
    for (const char* text : {"a", "b", "c", "d"}) {
        writeText(text);
        endLine();
    }
    writeText("old");
    moveCursor(1, 2);
    writeText("new");
    endLine();
    consoleFinish();
    char buf[256] = {};
    ASSERT_GT(read(fds[0], buf, sizeof buf - 1), 0);
    // a and b scrolled off; c, then "new" over "d", the cursor row "old".
    EXPECT_EQ(std::string(buf), "a\nb\nc\nnew\nold\n");
    close(fds[0]);
    close(fds[1]);
}

TEST(ErrorNumbers, PlatformFailuresMapToTheirNumbers) {
    struct Case {
        FileOp op;
        int err, number;
    } cases[] = {
        {FileOp::open, ENOENT, 2},     {FileOp::open, ENOTDIR, 3},   {FileOp::open, ENAMETOOLONG, 3},
        {FileOp::open, EMFILE, 4},     {FileOp::open, ENFILE, 4},    {FileOp::open, EACCES, 5},
        {FileOp::open, EROFS, 5},      {FileOp::open, EISDIR, 5},    {FileOp::write, ENOSPC, 101},
        {FileOp::write, EDQUOT, 101},  {FileOp::write, EFBIG, 101},  {FileOp::write, EPIPE, 109},
        {FileOp::read, EIO, 161},      {FileOp::write, EIO, 160},
        {FileOp::read, EINVAL, 162},   {FileOp::open, ENXIO, 2},     {FileOp::open, EINVAL, 162},
    };
    for (const auto& c : cases) EXPECT_EQ(errorNumberFor(c.op, c.err), c.number) << c.err;
}

TEST(ByteFiles, FailuresSetTheNumberAndTakeErrorClearsIt) {
    TempDir dir;
    ByteFile f;
    ioError = 0;
    readBytes(f, nullptr, 1);
    EXPECT_EQ(takeError(), 103);
    EXPECT_EQ(takeError(), 0);
    openExisting(f, (dir / "none").c_str());
    EXPECT_EQ(takeError(), 2);
    openExisting(f, dir.path.c_str());
    EXPECT_EQ(takeError(), 5);
    createFile(f, (dir / "no/such").c_str());
    EXPECT_EQ(takeError(), 3);

    writeFile(dir / "six", "abcdef");
    openExisting(f, (dir / "six").c_str());
    ASSERT_EQ(takeError(), 0);
    EXPECT_EQ(fileSize(f), 6);
    char buf[8];
    seekTo(f, -1);
    readBytes(f, buf, 1);
    EXPECT_EQ(takeError(), 100);
    seekTo(f, 4);
    readBytes(f, buf, 3);
    EXPECT_EQ(takeError(), 100);
    seekTo(f, 2);
    readBytes(f, buf, 3);
    EXPECT_EQ(takeError(), 0);
    EXPECT_EQ(std::string(buf, 3), "cde");
    EXPECT_EQ(filePosition(f), 5);
    closeFile(f);
    EXPECT_EQ(takeError(), 0);
    closeFile(f);
    EXPECT_EQ(takeError(), 103);
}

TEST(ByteFiles, BufferedWritesCountInTheSizeAndReachTheFile) {
    TempDir dir;
    ByteFile f;
    createFile(f, (dir / "out").c_str());
    ASSERT_EQ(takeError(), 0);
    std::string big = byteRun(3 << 20);
    writeBytes(f, "xy", 2);
    writeBytes(f, big.data(), static_cast<int64_t>(big.size()));
    writeBytes(f, "z", 1);
    EXPECT_EQ(fileSize(f), static_cast<int64_t>(big.size()) + 3);
    closeFile(f);
    EXPECT_EQ(takeError(), 0);
    EXPECT_EQ(readFile(dir / "out"), "xy" + big + "z");
}

// Rows handed over as a flip hands them (each just below the one before,
// with now and then one from elsewhere and a few plain bytes) reach the
// file in that order, through partial writes too, and count in its size.
TEST(ByteFiles, RowsReachTheFileInTheOrderTheyWereWritten) {
    struct Case {
        int length, rows;
        long limit; // bytes per gather write, 0 for no limit
    } cases[] = {{200, 3000, 0}, {200, 3000, 777}, {64, 500, 0}, {65535, 20, 100000}, {128, 1100, 128 * 1024 + 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " x " + std::to_string(c.rows) + ", limit " + std::to_string(c.limit));
        TempDir dir;
        std::string block = byteRun(c.length * c.rows, c.length);
        const std::string stray = byteRun(c.length, 7);
        ByteFile f;
        createFile(f, (dir / "out").c_str());
        ASSERT_EQ(takeError(), 0);
        writevCalls = writevMostPieces = writevTaken = 0;
        writevLimit = c.limit;
        std::string expected = "<";
        writeBytes(f, "<", 1);
        for (int k = c.rows - 1; k >= 0; --k) {
            const char* row = block.data() + static_cast<size_t>(k) * static_cast<size_t>(c.length);
            writeRow(f, row, c.length);
            expected.append(row, static_cast<size_t>(c.length));
            if (k == c.rows / 2) {
                writeRow(f, stray.data(), c.length);
                expected += stray;
            }
            if (k == c.rows / 3) {
                writeBytes(f, "|", 1);
                expected += "|";
            }
        }
        EXPECT_EQ(fileSize(f), static_cast<int64_t>(expected.size()));
        closeFile(f);
        writevLimit = 0;
        EXPECT_EQ(takeError(), 0);
        std::string got = readFile(dir / "out");
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected);
        EXPECT_LE(writevMostPieces, 1024);
        EXPECT_EQ(writevCalls > 0, c.length >= 128) << "short rows are copied, longer ones gathered";
    }
}

// A gather write that the system cuts short and then fails: the bytes it
// took are in the file, in order, and the step fails with the write's number.
TEST(ByteFiles, AFailingGatherKeepsWhatTheSystemTookAndReportsIt) {
    TempDir dir;
    const std::string block = byteRun(300 * 50, 3);
    ByteFile f;
    createFile(f, (dir / "out").c_str());
    ASSERT_EQ(takeError(), 0);
    writevTaken = 0;
    writevLimit = 1000;
    writevFailAt = 4321;
    std::string expected;
    for (int k = 49; k >= 0; --k) {
        writeRow(f, block.data() + 300 * k, 300);
        expected += block.substr(static_cast<size_t>(300 * k), 300);
    }
    flushFile(f);
    EXPECT_EQ(takeError(), 160);
    writevLimit = 0;
    writevFailAt = -1;
    closeFile(f);
    takeError();
    EXPECT_TRUE(readFile(dir / "out") == expected.substr(0, 4321));
}

TEST(ByteFiles, FullDeviceFailsWith101) {
    ByteFile f;
    createFile(f, "/dev/full");
    ASSERT_EQ(takeError(), 0);
    writeBytes(f, "abc", 3);
    flushFile(f);
    EXPECT_EQ(takeError(), 101);
    closeFile(f);
    takeError();
}

TEST(StopReport, ThreeDigitsAndTwoHexGroups) {
    struct Case {
        int n;
        uint32_t where;
        const char* text;
    } cases[] = {{5, 0x0003'0001, "Runtime error 005 at 0003:0001.\n"},
                 {200, 0x0004'0004, "Runtime error 200 at 0004:0004.\n"},
                 {101, 0xABCD'EF01, "Runtime error 101 at ABCD:EF01.\n"}};
    for (const auto& c : cases) {
        char out[48];
        int len = formatStopReport(out, c.n, c.where);
        EXPECT_EQ(std::string(out, static_cast<size_t>(len)), c.text);
    }
}

} // namespace
