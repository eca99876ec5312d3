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
// blank arrives cut there: it fails, and what follows its "&" is never run
// as a command ("echo.bmp" would print "bmp").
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
    ASSERT_TRUE(s.waitFor([&] { return s.row(7) == waiting; })) << s.screen();
    // The last run's screen, then the failures.
    EXPECT_EQ(screenRows(s, 7), (Rows{titleLine, "", "", "Fichier introuvable.",
                                      "Non converti (statut 1) : " + windowsName(dir / "bad file.bmp"),
                                      "Non converti (statut 2) : " + windowsName(dir / "a"), waiting}));
    EXPECT_TRUE(readFile(dir / "un é & deux.raw") == flippedRows(pixels, 8));
    EXPECT_EQ(readFile(dir / "un é & deux.pal").size(), 768u);
    EXPECT_TRUE(readFile(dir / "été/à.raw") == flippedRows(small, 4));
    EXPECT_FALSE(fileExists(dir / "bad file.pal") || fileExists(dir / "a&echo.pal"));
    EXPECT_TRUE(s.running()) << "no wait at the end";
    s.type("x");
    EXPECT_EQ(s.waitExit(), 0) << s.screen();
    // Only the failure line of bad file.bmp names a bitmap on the screen.
    int named = 0;
    for (int r = 1; r <= 25; ++r)
        for (size_t at = s.row(r).find("bmp"); at != std::string::npos; at = s.row(r).find("bmp", at + 1)) ++named;
    EXPECT_EQ(named, 1) << "the rest of a cut name ran" << s.screen();

    // Opened with nothing dropped on it: what to do, and the one wait.
    TermSession alone({}, {.program = TAVIKONE_DROP});
    ASSERT_TRUE(alone.waitFor([&] { return alone.row(2) == waiting; })) << alone.screen();
    EXPECT_EQ(alone.row(1), "Glissez une ou plusieurs images BMP sur ce fichier.");
    alone.type("x");
    EXPECT_EQ(alone.waitExit(), 0) << alone.screen();
}

} // namespace
