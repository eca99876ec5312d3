// What a Windows user runs around the program, under wine: TERM=dumb inside
// a console window, the batch loop of the examples and the drop target
// beside the program, each the very file that users get.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <csignal>
#include <fstream>

#include "harness.h"

namespace {

using Rows = std::vector<std::string>;

std::string windowsName(std::string path) {
    for (char& c : path)
        if (c == '/') c = '\\';
    return "Z:" + path;
}

// The log's lines; cmd's echo ends its own with CRLF, the program's rows end with LF.
Rows logLines(const std::string& path) {
    std::string text = readFile(path);
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return lines(text);
}

// The process of the session that runs tavikone.exe: wine shows the Windows
// program's path as the command line of its Unix process.
int tavikoneProcess(TermSession& s) {
    pid_t session = getsid(s.programId());
    DIR* proc = opendir("/proc");
    int found = -1;
    while (dirent* e = readdir(proc)) {
        int pid = atoi(e->d_name);
        if (pid <= 0 || getsid(pid) != session) continue;
        std::ifstream in("/proc/" + std::string(e->d_name) + "/cmdline");
        std::string command((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (command.find("tavikone.exe") != std::string::npos) found = pid;
    }
    closedir(proc);
    return found;
}

// `tavikone.exe a.bmp a.pal a.raw <nul >log.txt` in a console window: the
// screen goes to the console and the log stays empty, unless TERM is dumb,
// which sends the plain rows to the log and waits for no key, also with the
// console's keyboard on standard input.
TEST(WindowsKit, DumbTerminalGivesThePlainRowsInAConsoleWindow) {
    TempDir dir;
    writeFile(dir / "a.bmp", makeBitmap(8, 4, 8, byteRun(32)));
    const std::string log = dir / "log.txt";
    auto toLog = [&] { dup2(open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1); };
    struct Case {
        const char* term;
        bool keyboard;
        Rows onLog, onScreen;
    } cases[] = {
        {"dumb", false, convertedRows(8, 4, 76), Rows(11, "")},
        {"dumb", true, convertedRows(8, 4, 76), Rows(11, "")},
        {"xterm", false, {}, convertedRows(8, 4, 76)},
    };
    for (const auto& c : cases) {
        TermSession s({dir / "a.bmp", dir / "a.pal", dir / "a.raw"},
                      {.keyboard = c.keyboard, .term = c.term, .beforeExec = toLog});
        EXPECT_EQ(s.waitExit(), 0) << c.term << s.screen();
        EXPECT_EQ(logLines(log), c.onLog) << c.term << " keyboard " << c.keyboard;
        EXPECT_EQ(screenRows(s, 11), c.onScreen) << c.term << " keyboard " << c.keyboard;
        EXPECT_TRUE(s.settingsRestored());
    }
    // Not redirected, the plain rows go to the console and keep their
    // accents, whatever its code page (437 under wine).
    TermSession s({dir / "a.bmp", dir / "A.BMP", dir / "o.raw"}, {.term = "dumb"});
    EXPECT_EQ(s.waitExit(), 1) << s.screen();
    EXPECT_EQ(screenRows(s, 4),
              (Rows{titleLine, "", "", "Les fichiers BMP, PAL et RAW doivent être distincts."})) << s.screen();
}

// The loop of examples/convert-all.bat in a console window, keyboard and
// all: every bitmap in the order cmd lists them (by name, as NTFS and wine
// do), no key wait, a log with each run's rows and a line naming each
// failure with its status, and a stop on the break: w-long.bmp's pixel file
// is a FIFO that nobody reads, so that its run waits, and the break is sent
// to that run alone, which then ends with 255. z.bmp comes after it and is
// never converted.
TEST(WindowsKit, BatchLoopLogsEachFailureByNameAndStopsOnTheBreak) {
    TempDir dir;
    const std::string pixels = byteRun(32);
    writeFile(dir / "a.bmp", makeBitmap(8, 4, 8, pixels));
    writeFile(dir / "b & c é.bmp", makeBitmap(8, 4, 24, byteRun(96)));
    writeFile(dir / "p!q%r^.bmp", makeBitmap(8, 4, 8, pixels));
    writeFile(dir / "short.bmp", "BM" + std::string(18, '\0'));
    writeFile(dir / "w-long.bmp", makeBitmap(4000, 2000, 8, byteRun(4000 * 2000, 9)));
    writeFile(dir / "z.bmp", makeBitmap(8, 4, 8, pixels));
    mkfifo((dir / "w-long.raw").c_str(), 0600);
    int fifo = open((dir / "w-long.raw").c_str(), O_RDONLY | O_NONBLOCK);
    std::string programFolder = TAVIKONE_BINARY;
    programFolder.erase(programFolder.rfind('/'));

    TermSession s({}, {.columns = 120,
                       .beforeExec = [&] { chdir(dir.path.c_str()); },
                       .env = {"WINEPATH=" + windowsName(programFolder)},
                       .program = TAVIKONE_LOOP});
    // 1 % of the long image is 80,000 bytes, written out when the progress
    // value first changes; the FIFO takes 65,536 of them.
    ASSERT_TRUE(s.waitFor([&] {
        int queued = 0;
        ioctl(fifo, FIONREAD, &queued);
        return queued == 65536;
    })) << s.screen();
    int run = tavikoneProcess(s);
    ASSERT_GT(run, 0);
    kill(run, SIGINT);
    EXPECT_EQ(s.waitExit(), 255) << s.screen();
    close(fifo);

    Rows expected = convertedRows(8, 4, 76);
    for (const Rows& more : {
             Rows{titleLine, "", "", "Taille X: 8", "Taille Y: 4", "Couleurs: 24bits", "",
                  "L'image n'est pas en 256 couleurs.", "failed (1): b & c é.bmp"},
             convertedRows(8, 4, 76),
             Rows{titleLine, "", "", "Runtime error 100 at 0002:0002.", "failed (100): short.bmp"},
             Rows{titleLine, "", "", "Taille X: 4000", "Taille Y: 2000", "Couleurs: 8bits", "",
                  "Transformation de la palette: BVR > RVB...", "Transformation d'image: flip...", "-> 1%"}})
        expected.insert(expected.end(), more.begin(), more.end());
    EXPECT_EQ(logLines(dir / "convert.log"), expected);
    EXPECT_TRUE(readFile(dir / "a.raw") == flippedRows(pixels, 8));
    EXPECT_TRUE(readFile(dir / "p!q%r^.raw") == flippedRows(pixels, 8));
    EXPECT_FALSE(fileExists(dir / "z.pal")) << "the loop went on after the break";
}

// Bitmaps dropped on tavikone-drop.bat reach it as arguments, quoted by
// Windows only when they hold blanks (as wine quotes its own arguments
// here). Each converts beside itself, and the window waits once, at the
// end, below a line for each bitmap that failed. A name with "&" and no
// blank arrives cut there: it is no .bmp name and is not converted, and
// what follows its "&" is never run as a command ("echo.bmp" would print
// "bmp").
TEST(WindowsKit, DropTargetConvertsEachBitmapBesideItAndWaitsOnceAtTheEnd) {
    TempDir dir;
    mkdir((dir / "été").c_str(), 0755);
    const std::string pixels = byteRun(32), small = byteRun(12, 50);
    writeFile(dir / "un é & deux.bmp", makeBitmap(8, 4, 8, pixels));
    writeFile(dir / "bad file.bmp", makeBitmap(8, 4, 24, byteRun(96)));
    writeFile(dir / "été/à.bmp", makeBitmap(4, 3, 8, small));
    writeFile(dir / "a&echo.bmp", makeBitmap(8, 4, 8, pixels));
    TermSession s({dir / "un é & deux.bmp", dir / "bad file.bmp", dir / "été/à.bmp", dir / "a&echo.bmp"},
                  {.columns = 120, .program = TAVIKONE_DROP});
    const std::string waiting = "Press any key to continue...";
    ASSERT_TRUE(s.waitFor([&] { return s.row(14) == waiting; })) << s.screen();
    // The last run's screen, then the failures.
    Rows expected = convertedRows(4, 3, 67);
    for (const std::string& row : {"Non converti (statut 1) : " + windowsName(dir / "bad file.bmp"),
                                   "Non converti (pas un fichier .bmp) : " + windowsName(dir / "a"), waiting})
        expected.push_back(row);
    EXPECT_EQ(screenRows(s, 14), expected) << s.screen();
    EXPECT_TRUE(readFile(dir / "un é & deux.raw") == flippedRows(pixels, 8));
    EXPECT_EQ(readFile(dir / "un é & deux.pal").size(), 768u);
    EXPECT_TRUE(readFile(dir / "été/à.raw") == flippedRows(small, 4));
    EXPECT_FALSE(fileExists(dir / "bad file.pal") || fileExists(dir / "a&echo.pal"));
    EXPECT_TRUE(s.running()) << "no wait at the end";
    s.type("x");
    EXPECT_EQ(s.waitExit(), 0) << s.screen();
    // Only the failure line of bad file.bmp and the line of the cut name
    // ("pas un fichier .bmp") say "bmp" on the screen.
    int named = 0;
    for (int r = 1; r <= 25; ++r)
        for (size_t at = s.row(r).find("bmp"); at != std::string::npos; at = s.row(r).find("bmp", at + 1)) ++named;
    EXPECT_EQ(named, 2) << "the rest of a cut name ran" << s.screen();

    // Opened with nothing dropped on it: what to do, and the one wait.
    TermSession alone({}, {.program = TAVIKONE_DROP});
    ASSERT_TRUE(alone.waitFor([&] { return alone.row(2) == waiting; })) << alone.screen();
    EXPECT_EQ(alone.row(1), "Glissez une ou plusieurs images BMP sur ce fichier.");
    alone.type("x");
    EXPECT_EQ(alone.waitExit(), 0) << alone.screen();
}

// cmd's *.bmp also matches z.bmp~ and z.bmpx through their short 8.3
// names, and %~n of either is z: the loop and the drop target take only a
// name whose extension is .bmp, in any case, so that z.pal and z.raw hold
// z.bmp's picture. Wine finds names regardless of case, so Z.BMP (whose
// outputs are Z.pal and Z.raw, z.pal and z.raw to wine) sits in a folder of
// its own.
TEST(WindowsKit, BatchFilesConvertOnlyNamesWhoseExtensionIsBmp) {
    const std::string mine = byteRun(32), other = byteRun(32, 100), upper = byteRun(32, 200);
    auto fill = [&](TempDir& dir) {
        mkdir((dir / "lower").c_str(), 0755);
        mkdir((dir / "upper").c_str(), 0755);
        writeFile(dir / "lower/z.bmp", makeBitmap(8, 4, 8, mine));
        writeFile(dir / "lower/z.bmp~", makeBitmap(8, 4, 8, other));
        writeFile(dir / "lower/z.bmpx", makeBitmap(8, 4, 8, other));
        writeFile(dir / "lower/y.bmpx", makeBitmap(8, 4, 8, other));
        writeFile(dir / "upper/Z.BMP", makeBitmap(8, 4, 8, upper));
        writeFile(dir / "upper/x.bmp~", makeBitmap(8, 4, 8, other));
    };
    auto converted = [&](TempDir& dir) {
        EXPECT_TRUE(readFile(dir / "lower/z.raw") == flippedRows(mine, 8)) << "z.raw is not z.bmp's";
        EXPECT_TRUE(readFile(dir / "upper/Z.raw") == flippedRows(upper, 8)) << "Z.raw is not Z.BMP's";
        EXPECT_EQ(readFile(dir / "upper/Z.pal").size(), 768u);
        EXPECT_FALSE(fileExists(dir / "lower/y.pal") || fileExists(dir / "lower/y.raw") ||
                     fileExists(dir / "upper/x.pal") || fileExists(dir / "upper/x.raw"));
    };
    std::string programFolder = TAVIKONE_BINARY;
    programFolder.erase(programFolder.rfind('/'));

    TempDir loop;
    fill(loop);
    for (const char* folder : {"lower", "upper"}) {
        TermSession s({}, {.columns = 120,
                           .beforeExec = [&] { chdir((loop / folder).c_str()); },
                           .env = {"WINEPATH=" + windowsName(programFolder)},
                           .program = TAVIKONE_LOOP});
        EXPECT_EQ(s.waitExit(), 0) << folder << s.screen();
        // One run, the .bmp's, and no line of failure.
        EXPECT_EQ(logLines(loop / (std::string(folder) + "/convert.log")), convertedRows(8, 4, 76)) << folder;
    }
    converted(loop);

    TempDir drop;
    fill(drop);
    TermSession s({drop / "lower/z.bmp", drop / "lower/z.bmp~", drop / "lower/z.bmpx", drop / "upper/Z.BMP"},
                  {.columns = 120, .program = TAVIKONE_DROP});
    const std::string waiting = "Press any key to continue...";
    ASSERT_TRUE(s.waitFor([&] { return s.row(14) == waiting; })) << s.screen();
    Rows expected = convertedRows(8, 4, 76);
    for (const char* name : {"lower/z.bmp~", "lower/z.bmpx"})
        expected.push_back("Non converti (pas un fichier .bmp) : " + windowsName(drop / name));
    expected.push_back(waiting);
    EXPECT_EQ(screenRows(s, 14), expected) << s.screen();
    s.type("x");
    EXPECT_EQ(s.waitExit(), 0) << s.screen();
    converted(drop);
}

} // namespace
