// The program on a pseudo-terminal, read through libvterm: what each path
// shows, where the cursor waits, the exit status, and the terminal's modes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "harness.h"

namespace {

using Rows = std::vector<std::string>;

// The four argument lists all fall short of three usable names: none, one, two, and three of which
// the last is empty. The empty one has to count as missing, so a check of the argument count alone
// would fail here.
TEST(Terminal, UsageWaitsForAKeyThenEndsWithOne) {
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"a.bmp"}, {"a.bmp", "a.pal"}, {"a", "b", ""}}) {
        TermSession s(args);
        // Output arrives in pieces, so the text of row 3 can be on the screen before its line
        // break. Waiting for the cursor to reach row 4 as well keeps the checks below from seeing
        // a half-finished screen.
        ASSERT_TRUE(s.waitFor([&] { return s.row(3) == "tavikone BMPfile.bmp PALfile.raw RAWfile.raw" && s.cursorRow() == 4; }))
            << s.screen();
        EXPECT_EQ(screenRows(s, 4), (Rows{titleLine, "", "tavikone BMPfile.bmp PALfile.raw RAWfile.raw", ""}));
        EXPECT_EQ(s.cursorRow(), 4);
        EXPECT_EQ(s.cursorColumn(), 1);
        // Checked before the key is sent: the status is 1 with or without a wait, so a program
        // that ended on its own would otherwise pass.
        EXPECT_TRUE(s.running()) << "ended without waiting for a key";
        s.type("x");
        EXPECT_EQ(s.waitExit(), 1);
        EXPECT_TRUE(s.settingsRestored());
    }
}

// --help and --version on a terminal, with the keyboard there: the lines and
// status 0 at once, with no key wait, nothing cleared and the terminal's
// modes untouched. On POSIX the lines are all the terminal gets.
TEST(Terminal, HelpAndVersionAnswerAtOnceAndLeaveTheTerminalAlone) {
    for (const auto& [argument, lines] : {std::pair<std::string, Rows>{"--help", helpLines}, {"--version", {versionLine}}}) {
        TermSession s({argument});
        EXPECT_EQ(s.waitExit(), 0) << argument << s.screen();
        Rows shown = lines;
        // The empty row stands for the one the cursor is left on. With --version the single line
        // makes two rows to compare, and the cursor is expected on row 2.
        shown.push_back("");
        const int rows = static_cast<int>(shown.size());
        EXPECT_EQ(screenRows(s, rows), shown) << s.screen();
        EXPECT_EQ(s.cursorRow(), rows);
        EXPECT_EQ(s.cursorColumn(), 1);
        EXPECT_TRUE(s.settingsRestored());
        if (*wineProgram == '\0') {
            std::string sent;
            // The raw bytes are compared as well as the screen, because an escape sequence that
            // draws nothing would leave the rows looking right.
            for (const auto& line : lines) sent += line + "\r\n";
            EXPECT_EQ(s.output(), sent);
        }
    }
}

TEST(Terminal, ConversionShowsEveryStageAndWaitsBelowFin) {
    TempDir dir;
    writeFile(dir / "a.bmp", regularBitmap(320, 200));
    // The fourth and fifth arguments are there to be passed over: the conversion has to go on as
    // if only three had been given.
    TermSession s({dir / "a.bmp", dir / "a.pal", dir / "a.raw", "ignored", "too"});
    ASSERT_TRUE(s.waitFor([&] { return s.row(11) == "fin..." && s.cursorRow() == 12; })) << s.screen();
    // The expected rows stop at "fin...", so an empty twelfth is added for the row where the
    // cursor waits.
    EXPECT_EQ(screenRows(s, 12), [] {
        auto rows = convertedRows(320, 200, 100);
        rows.push_back("");
        return rows;
    }());
    EXPECT_EQ(s.cursorRow(), 12);
    EXPECT_EQ(s.cursorColumn(), 1);
    EXPECT_TRUE(s.running());
    s.type(" ");
    EXPECT_EQ(s.waitExit(), 0);
    EXPECT_TRUE(s.settingsRestored());
    // One byte for each pixel and nothing else: 320 x 200 = 64000 bytes, with no header.
    EXPECT_EQ(readFile(dir / "a.raw").size(), 320u * 200u);
}

TEST(Terminal, ProgressLineIsRewrittenInPlaceBeforeEachRow) {
    if (*wineProgram != '\0')
        GTEST_SKIP() << "the terminal shows wine's own drawing of its console, which passes over rows,"
                     << " not the program's rewrites";
    TempDir dir;
    writeFile(dir / "a.bmp", regularBitmap(4, 2));
    TermSession s({dir / "a.bmp", dir / "a.pal", dir / "a.raw"}, {.keyboard = false, .watchRow = 10});
    EXPECT_EQ(s.waitExit(), 0) << s.screen();
    // The expected texts fit row * 100 / height + 1, counting rows from 0: with two rows, 0 + 1 =
    // 1% and 50 + 1 = 51%. The percentage is shown before its row is handled, so so small a
    // picture ends at 51% and never shows 100%.
    EXPECT_EQ(s.watchedRow(), (Rows{"-> 1%", "-> 51%"}));
    EXPECT_EQ(s.row(10), "-> 51%");
    EXPECT_EQ(s.row(11), "fin...");
}

TEST(Terminal, BitmapThatCannotBeOpenedEndsAtOnceWithTheOpensError) {
    if (*wineProgram != '\0')
        GTEST_SKIP() << "a Unix socket as the bitmap is POSIX's alone";
    TempDir dir;
    mkdir((dir / "folder").c_str(), 0755);
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", (dir / "socket").c_str());
    // Binding creates the socket's entry in the folder, which is all the last case needs; nothing
    // listens or connects.
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << strerror(errno);
    struct Case {
        std::string bitmap;
        // The message is the same in each case, so the exit status alone tells the failures apart:
        // 2 for a missing file, 3 for a missing folder on the way, 5 for a folder in the file's
        // place. The socket shares 2 with the missing file.
        int status;
    } cases[] = {
        {dir / "missing.bmp", 2},
        {dir / "no/such/dir.bmp", 3},
        {dir / "folder", 5},
        {dir / "socket", 2},
    };
    for (const auto& c : cases) {
        TermSession s({c.bitmap, dir / "o.pal", dir / "o.raw"});
        EXPECT_EQ(s.waitExit(), c.status) << c.bitmap << s.screen();
        EXPECT_EQ(screenRows(s, 5), (Rows{titleLine, "", "", "Fichier introuvable.", ""})) << c.bitmap;
        EXPECT_TRUE(s.settingsRestored());
        // The bitmap has to be opened before either output is created, or a failed run would leave
        // empty files behind.
        EXPECT_FALSE(fileExists(dir / "o.pal"));
        EXPECT_FALSE(fileExists(dir / "o.raw"));
    }
    close(listener);
}

// A file that does not start with "BM" is refused on the row after the
// blank lines, before any field of it is shown, and no output is created
// or truncated: a PNG renamed, an empty file, one byte, a palette file given
// first by mistake (the arguments of an earlier run in the wrong order), and
// a file that the fixed layout would have converted were it not for its
// first two bytes.
TEST(Terminal, FileThatIsNotABitmapIsRefusedBeforeAnythingIsWritten) {
    TempDir dir;
    const std::string bitmap = regularBitmap(320, 200);
    writeFile(dir / "dark.bmp", bitmap);
    {
        // This run makes the genuine palette and pixel files that the last case passes in the
        // wrong order. The block closes the session before the other runs start.
        TermSession first({dir / "dark.bmp", dir / "dark.pal", dir / "dark.raw"}, {.keyboard = false});
        ASSERT_EQ(first.waitExit(), 0) << first.screen();
    }
    const std::string pixels = readFile(dir / "dark.raw");
    ASSERT_EQ(pixels.size(), 64000u);
    std::string unsigned_ = bitmap;
    // Everything after the first two bytes is still the bitmap converted above, so a refusal can
    // come only from the check of those two.
    unsigned_.replace(0, 2, "MB");
    // Eight bytes of signature and 2000 of filler make 2008, so the file is not refused merely for
    // being short.
    writeFile(dir / "png.bmp", "\x89PNG\r\n\x1a\n" + std::string(2000, '\x08'));
    writeFile(dir / "empty.bmp", "");
    writeFile(dir / "one.bmp", "B");
    writeFile(dir / "unsigned.bmp", unsigned_);
    // Named as the RAW output of the one-byte case. An output that is absent beforehand shows only
    // creation; one with contents also shows truncation.
    writeFile(dir / "old.raw", "kept");
    const std::vector<std::vector<std::string>> cases = {
        {dir / "png.bmp", dir / "o.pal", dir / "o.raw"},
        {dir / "empty.bmp", dir / "o.pal", dir / "o.raw"},
        {dir / "one.bmp", dir / "o.pal", dir / "old.raw"},
        {dir / "unsigned.bmp", dir / "o.pal", dir / "o.raw"},
        {dir / "dark.pal", dir / "dark.raw", dir / "dark.bmp"},
    };
    for (const auto& args : cases) {
        TermSession s(args);
        EXPECT_EQ(s.waitExit(), 1) << args[0] << s.screen();
        EXPECT_EQ(screenRows(s, 5), (Rows{titleLine, "", "", "Ce fichier n'est pas une image BMP.", ""})) << args[0];
        EXPECT_EQ(s.cursorRow(), 5);
        EXPECT_TRUE(s.settingsRestored());
        EXPECT_FALSE(fileExists(dir / "o.pal"));
        EXPECT_FALSE(fileExists(dir / "o.raw"));
        EXPECT_EQ(readFile(dir / "old.raw"), "kept");
        // Compared inside EXPECT_TRUE so that a failure prints the size and not 64000 bytes of
        // pixels. In the last case this file is the PAL output and dark.bmp the RAW output, so a
        // late refusal would destroy both.
        EXPECT_TRUE(readFile(dir / "dark.raw") == pixels) << readFile(dir / "dark.raw").size() << " bytes";
        EXPECT_TRUE(readFile(dir / "dark.bmp") == bitmap);
    }
}

TEST(Terminal, ReadOnlyBitmapConverts) {
    if (*wineProgram != '\0')
        GTEST_SKIP() << "rights are not enforced for root under wine";
    // Run as another user where the tests run as root, who may write anything.
    TempDir dir;
    // The program may run as another user than the one who made the folder, and needs the right to
    // create its outputs there.
    chmod(dir.path.c_str(), 0777);
    writeFile(dir / "a.bmp", regularBitmap(4, 2));
    // With no write permission for anyone, a program that opened its input for reading and writing
    // would fail here.
    chmod((dir / "a.bmp").c_str(), 0444);
    TermSession s({dir / "a.bmp", dir / "a.pal", dir / "a.raw"}, {.keyboard = false, .runAs = unprivilegedUser()});
    EXPECT_EQ(s.waitExit(), 0) << s.screen();
    EXPECT_EQ(s.row(11), "fin...");
    // The flip shows in the order: the run starting at 4, the second row stored in the bitmap,
    // comes out first, and the run starting at 0 follows.
    EXPECT_EQ(readFile(dir / "a.raw"), byteRun(4, 4) + byteRun(4, 0));
}

// Each case gives one file two of the three roles under names that may differ: the same path, a
// relative one, a symbolic or hard link, or a link to a file that does not exist yet. Comparing
// the names as text would miss most of them, and comparing existing files would miss those still
// to be created.
TEST(Terminal, OutputsThatWouldDestroyTheBitmapAreRefused) {
    if (*wineProgram != '\0')
        GTEST_SKIP() << "symbolic links that dangle are POSIX's alone";
    TempDir dir;
    const std::string bmp = dir / "a.bmp";
    const std::string original = regularBitmap(8, 2);
    writeFile(bmp, original);
    symlink(bmp.c_str(), (dir / "link.bmp").c_str());
    link(bmp.c_str(), (dir / "hard.bmp").c_str());
    writeFile(dir / "old.raw", "kept");
    symlink("o.raw", (dir / "dangling.pal").c_str());
    mkdir((dir / "sub").c_str(), 0755);
    // A relative link is resolved from the folder that holds it, so this one leads to
    // sub/target.raw. Resolved from the working directory it would seem to lead to target.raw
    // beside the bitmap, and the clash would go unseen.
    symlink("target.raw", (dir / "sub/dangling.pal").c_str());
    // l9 -> l8 -> ... -> l1 -> chain.raw, which does not exist.
    symlink("chain.raw", (dir / "l1").c_str());
    // Links l2 to l9 each point to the one before, so l9 reaches chain.raw after nine steps. The
    // braces build a two-character string; with parentheses the first value would be taken as a
    // repeat count.
    for (char i = '2'; i <= '9'; ++i) symlink(std::string{'l', char(i - 1)}.c_str(), (dir / std::string{'l', i}).c_str());
    // Names such as "./a.bmp", "o.raw" and "chain.raw" in the cases are relative, and mean the
    // files above only from this folder.
    chdir(dir.path.c_str());
    const std::vector<std::vector<std::string>> cases = {
        {bmp, bmp, dir / "o.raw"},
        {bmp, dir / "o.pal", bmp},
        {bmp, "./a.bmp", dir / "o.raw"},
        {bmp, dir / "link.bmp", dir / "o.raw"},
        {bmp, dir / "o.pal", dir / "hard.bmp"},
        {dir / "link.bmp", dir / "o.pal", dir / "a.bmp"},
        {bmp, dir / "o.raw", dir / "o.raw"},
        {bmp, "o.raw", dir / "./o.raw"},
        {bmp, dir / "old.raw", dir / "old.raw"},
        {bmp, dir / "dangling.pal", "o.raw"},
        {bmp, dir / "o.pal", dir / "link.bmp"},
        {bmp, "sub/dangling.pal", dir / "sub/target.raw"},
        {bmp, dir / "l9", "chain.raw"},
        {bmp, "chain.raw", dir / "l9"},
    };
    for (const auto& args : cases) {
        TermSession s(args);
        EXPECT_EQ(s.waitExit(), 1) << args[1] << " " << args[2] << s.screen();
        EXPECT_EQ(screenRows(s, 5), (Rows{titleLine, "", "", "Les fichiers BMP, PAL et RAW doivent être distincts.", ""}));
        EXPECT_TRUE(s.settingsRestored());
        EXPECT_EQ(readFile(bmp), original);
        EXPECT_FALSE(fileExists(dir / "o.pal"));
        EXPECT_FALSE(fileExists(dir / "o.raw"));
        // Opening a dangling link for writing creates its target, so a refusal that came too late
        // would show here and not under the link's own name.
        EXPECT_FALSE(fileExists(dir / "sub/target.raw"));
        EXPECT_FALSE(fileExists(dir / "chain.raw"));
        EXPECT_EQ(readFile(dir / "old.raw"), "kept");
    }
}

// The exception to the rule that outputs must be distinct: a device has no contents for the second
// output to overwrite, while an ordinary file named twice, such as old.raw above, is refused.
TEST(Terminal, DevicesMayBeNamedTwice) {
    TempDir dir;
    writeFile(dir / "a.bmp", regularBitmap(8, 2));
    TermSession s({dir / "a.bmp", "/dev/null", "/dev/null"}, {.keyboard = false});
    EXPECT_EQ(s.waitExit(), 0) << s.screen();
    EXPECT_EQ(s.row(11), "fin...");
}

TEST(Terminal, StopReportLandsAtTheCursor) {
    TempDir dir;
    // 28 bytes that begin with "BM": the file passes the signature check, then runs out before the
    // 54 bytes of the usual BMP headers.
    writeFile(dir / "short.bmp", "BM" + std::string(26, 'x'));
    TermSession s({dir / "short.bmp", dir / "o.pal", dir / "o.raw"});
    // No key is sent although the keyboard is there: a stop ends the program without the wait that
    // follows a usage message or a finished conversion.
    EXPECT_EQ(s.waitExit(), 100);
    EXPECT_EQ(screenRows(s, 5), (Rows{titleLine, "", "", "Runtime error 100 at 0002:0003.", ""})) << s.screen();
    EXPECT_TRUE(s.settingsRestored());
    EXPECT_FALSE(fileExists(dir / "o.pal"));
}

TEST(Terminal, StopDuringTheFlipWritesOverTheProgressLine) {
    TempDir dir;
    // The second row of 2500 bytes reaches below the start of the file.
    writeFile(dir / "wide.bmp", makeBitmap(2500, 2, 8, byteRun(3000)));
    TermSession s({dir / "wide.bmp", dir / "o.pal", dir / "o.raw"});
    EXPECT_EQ(s.waitExit(), 100);
    EXPECT_EQ(s.row(9), "Transformation d'image: flip...");
    // The whole row is compared, so nothing of the progress text may remain beside the report.
    EXPECT_EQ(s.row(10), "Runtime error 100 at 0004:0005.") << s.screen();
    EXPECT_EQ(s.cursorRow(), 11);
    EXPECT_TRUE(s.settingsRestored());
}

TEST(Terminal, BreakKeyAtAKeyWaitEndsWith255) {
    TempDir dir;
    writeFile(dir / "a.bmp", regularBitmap(4, 2));
    struct Case {
        std::vector<std::string> args;
        int waitRow;
    } cases[] = {{{}, 4}, {{dir / "a.bmp", dir / "a.pal", dir / "a.raw"}, 12}};
    for (const auto& c : cases) {
        TermSession s(c.args);
        // Echo off: the program (or, under wine, its console) has the terminal in key mode.
        ASSERT_TRUE(s.waitFor([&] {
            // Ctrl-C sent before the program has switched modes would be turned into SIGINT by the
            // terminal itself, and the test would no longer be about a key that is read.
            return s.cursorRow() == c.waitRow && s.row(c.waitRow - 1) != "" && (s.modes().c_lflag & ECHO) == 0;
        })) << s.screen();
        s.type("\x03");
        EXPECT_EQ(s.waitExit(), 255) << s.screen();
        // Echo is off at this point, so the "^C" is not the terminal's own echo of the key.
        EXPECT_EQ(s.row(c.waitRow), "^C");
        EXPECT_EQ(s.cursorRow(), c.waitRow + 1);
        EXPECT_TRUE(s.settingsRestored());
    }
}

TEST(Terminal, KeyTypedAheadEndsTheFinalWaitAtOnce) {
    TempDir dir;
    writeFile(dir / "a.bmp", regularBitmap(4, 2));
    // The key is sent ahead and none follows. A switch of modes that discarded pending input, as
    // tcsetattr does with TCSAFLUSH, would lose it and leave the program waiting.
    TermSession s({dir / "a.bmp", dir / "a.pal", dir / "a.raw"}, {.typeFirst = "k"});
    EXPECT_EQ(s.waitExit(), 0) << s.screen();
    EXPECT_EQ(s.row(11), "fin...");
    EXPECT_TRUE(s.settingsRestored());
}

TEST(Terminal, WithoutKeyboardNothingWaitsAndModesAreUntouched) {
    TempDir dir;
    writeFile(dir / "a.bmp", regularBitmap(4, 2));
    // The two lists reach the two places that would wait for a key: the usage message, ending with
    // 1, and the end of a conversion, ending with 0.
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {dir / "a.bmp", dir / "a.pal", dir / "a.raw"}}) {
        TermSession s(args, {.keyboard = false});
        EXPECT_EQ(s.waitExit(), args.empty() ? 1 : 0) << s.screen();
        EXPECT_TRUE(s.settingsRestored());
    }
}

TEST(Terminal, SmallTerminalWrapsAndScrollsAndRewritesProgressInPlace) {
    TempDir dir;
    writeFile(dir / "a.bmp", regularBitmap(64, 50));
    // At 20 columns the 31 characters of the flip line take two rows, 20 and 11, so the progress
    // line's row cannot be a fixed number. The 50 picture rows end at 49 * 100 / 50 + 1 = 99%, and
    // a rewrite that moved down a row would leave several percentages in view.
    TermSession s({dir / "a.bmp", dir / "a.pal", dir / "a.raw"}, {.columns = 20, .rows = 10});
    ASSERT_TRUE(s.waitForRow(9, "fin...")) << s.screen();
    // Rows 1 to 15 of a tall screen, less the 6 that scrolled off the top.
    EXPECT_EQ(screenRows(s, 10), (Rows{"Couleurs: 8bits", "", "Transformation de la", " palette: BVR > RVB.", "..",
                                       "Transformation d'ima", "ge: flip...", "-> 99%", "fin...", ""}))
        << s.screen();
    EXPECT_EQ(s.cursorRow(), 10);
    s.type("q");
    EXPECT_EQ(s.waitExit(), 0);
    EXPECT_TRUE(s.settingsRestored());
}

TEST(Terminal, ProgressCostsOneUpdatePerChangeOfItsText) {
    if (*wineProgram != '\0')
        GTEST_SKIP() << "the bytes on the terminal are wine's own drawing of its console;"
                     << " WindowsConsole.ProgressCostsOneUpdatePerChangeOfItsText is its counterpart";
    TempDir dir;
    // About 655 picture rows share each percentage. The last one gives 65534 * 100 / 65535 + 1 =
    // 100, with a product of 6553400, far beyond 16 bits.
    writeFile(dir / "tall.bmp", regularBitmap(64, 65535));
    TermSession s({dir / "tall.bmp", dir / "a.pal", dir / "a.raw"}, {.keyboard = false});
    ASSERT_EQ(s.waitExit(), 0) << s.screen();
    EXPECT_EQ(s.row(10), "-> 100%");
    // 100 progress values, each a few cells and two cursor moves, plus the
    // fixed lines: a rewrite per row would cost over a megabyte.
    EXPECT_LT(s.bytesReceived(), 4000u);
}

TEST(Terminal, InterruptsFromOtherProcessesEndWith255AndRestoreTheTerminal) {
    if (*wineProgram != '\0')
        GTEST_SKIP() << "a Windows program gets no signals from other processes";
    TempDir dir;
    writeFile(dir / "a.bmp", regularBitmap(4, 2));
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        TermSession s({dir / "a.bmp", dir / "a.pal", dir / "a.raw"});
        // At "fin..." the conversion is over and the signal meets the program at its final key
        // wait, where no key is ever sent.
        ASSERT_TRUE(s.waitForRow(11, "fin...")) << s.screen();
        s.signal(sig);
        // The program has to catch the signal and exit by itself: ended by the default action, it
        // could not put the terminal's modes back. The status is that of Ctrl-C, but no "^C" is
        // written.
        EXPECT_EQ(s.waitExit(), 255) << sig;
        EXPECT_EQ(s.row(12), "") << "wrote something on signal " << sig;
        EXPECT_TRUE(s.settingsRestored());
    }
}

} // namespace
