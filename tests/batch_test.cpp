// The program with no terminal at all, as under cron or CI: plain rows on
// standard output, each once with its final content, and no waiting.
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <unistd.h>

#include "harness.h"

namespace {

using Lines = std::vector<std::string>;

TEST(NoTerminal, EachPathPrintsItsRowsOnceAndNeverWaits) {
    TempDir dir;
    writeFile(dir / "a.bmp", makeBitmap(8, 4, 8, byteRun(32)));
    writeFile(dir / "deep.bmp", makeBitmap(8, 4, 24, byteRun(96)));
    writeFile(dir / "short.bmp", "BM" + std::string(18, '\0'));
    writeFile(dir / "png.bmp", "\x89PNG\r\n\x1a\n" + std::string(100, '\0'));
    const std::string pal = dir / "a.pal", raw = dir / "a.raw";
    struct Case {
        std::vector<std::string> args;
        int status;
        Lines rows;
    } cases[] = {
        {{}, 1, {titleLine, "", "tavikone BMPfile.bmp PALfile.raw RAWfile.raw"}},
        {{dir / "missing.bmp", pal, raw}, 2, {titleLine, "", "", "Fichier introuvable."}},
        {{dir / "a.bmp", pal, raw}, 0, convertedRows(8, 4, 76)},
        {{dir / "deep.bmp", pal, raw},
         1,
         {titleLine, "", "", "Taille X: 8", "Taille Y: 4", "Couleurs: 24bits", "", "L'image n'est pas en 256 couleurs."}},
        {{dir / "short.bmp", pal, raw}, 100, {titleLine, "", "", "Runtime error 100 at 0002:0002."}},
        {{dir / "png.bmp", pal, raw}, 1, {titleLine, "", "", "Ce fichier n'est pas une image BMP."}},
        {{dir / "a.bmp", dir / "a.bmp", raw},
         1,
         {titleLine, "", "", "Les fichiers BMP, PAL et RAW doivent être distincts."}},
    };
    for (const auto& c : cases) {
        for (Input in : {Input::devNull, Input::closed}) {
            for (const char* term : {"TERM=xterm", "TERM=dumb", "TERM="}) {
                Outcome o = runDetached(c.args, {.in = in, .env = {term}});
                ASSERT_FALSE(o.timedOut);
                EXPECT_EQ(o.status, c.status) << o.output;
                EXPECT_EQ(lines(o.output), c.rows) << term;
                EXPECT_EQ(o.output.find('\x1b'), std::string::npos);
            }
        }
    }
}

// --help and --version as the only argument: the help's lines or the
// version line on standard output (with Windows' CRLF under wine, the C
// library's text mode) and status 0, and 1 when standard output fails. With
// two arguments it is the usage as before; with three, a file name like any
// other.
TEST(NoTerminal, HelpAndVersionAloneAnswerOnStandardOutput) {
    TempDir dir;
    writeFile(dir / "--help", makeBitmap(8, 4, 8, byteRun(32)));
    const std::string end = *wineProgram != '\0' ? "\r\n" : "\n";
    const std::string usage = helpLines.front();
    std::string help;
    for (const auto& line : helpLines) help += line + end;
    auto inDir = [&] { chdir(dir.path.c_str()); };
    auto full = [&] { chdir(dir.path.c_str()); dup2(open("/dev/full", O_WRONLY), 1); };
    struct Case {
        std::vector<std::string> args;
        std::function<void()> streams;
        int status;
        std::string output;
    } cases[] = {
        {{"--help"}, inDir, 0, help},
        {{"--version"}, inDir, 0, versionLine + end},
        {{"--help"}, full, 1, ""},
        {{"--version"}, full, 1, ""},
        {{"--help", "a.pal"}, inDir, 1, titleLine + std::string("\n\n") + usage + "\n"},
        {{"--version", "a.pal", "a.raw"}, inDir, 2, titleLine + std::string("\n\n\nFichier introuvable.\n")},
    };
    for (const auto& c : cases) {
        for (const char* term : {"TERM=xterm", "TERM=dumb"}) {
            Outcome o = runDetached(c.args, {.env = {term}, .beforeExec = c.streams});
            ASSERT_FALSE(o.timedOut);
            EXPECT_EQ(o.status, c.status) << c.args[0] << " " << c.args.size() << " " << term;
            EXPECT_EQ(o.output, c.output) << c.args[0] << " " << c.args.size() << " " << term;
        }
    }
    Outcome converted = runDetached({"--help", "a.pal", "a.raw"}, {.beforeExec = inDir});
    EXPECT_EQ(converted.status, 0);
    EXPECT_EQ(lines(converted.output), convertedRows(8, 4, 76));
    EXPECT_EQ(readFile(dir / "a.pal").size(), 768u);
}

TEST(NoTerminal, StopReportFollowsTheProgressLineAsItLastStood) {
    TempDir dir;
    // Two rows of 2500 stored top-down on 3500 pixel bytes: the second row
    // is not all in the file.
    writeFile(dir / "wide.bmp", makeBitmap(2500, -2, 8, byteRun(3500)));
    Outcome o = runDetached({dir / "wide.bmp", dir / "a.pal", dir / "a.raw"});
    EXPECT_EQ(o.status, 100);
    auto rows = convertedRows(2500, 2, 51);
    rows.back() = "Runtime error 100 at 0004:0005.";
    EXPECT_EQ(lines(o.output), rows);
}

// On a real terminal, with the keyboard there, TERM unset or "dumb" still
// means plain rows: no escape sequence, no key wait, modes untouched.
TEST(NoTerminal, DumbOrUnknownTerminalGetsPlainRowsAndNoWait) {
    if (*wineProgram != '\0')
        GTEST_SKIP() << "Windows sets no TERM and uses its console unless TERM is dumb,"
                     << " which WindowsKit.DumbTerminalGivesThePlainRowsInAConsoleWindow tries in a console window";
    TempDir dir;
    writeFile(dir / "a.bmp", makeBitmap(4, 2, 8, byteRun(8)));
    for (const char* term : {"dumb", ""}) {
        TermSession s({dir / "a.bmp", dir / "a.pal", dir / "a.raw"}, {.term = term});
        EXPECT_EQ(s.waitExit(), 0) << "TERM=" << term << s.screen();
        EXPECT_EQ(screenRows(s, 11), convertedRows(4, 2, 51)) << "TERM=" << term << s.screen();
        EXPECT_EQ(s.output().find('\x1b'), std::string::npos) << "TERM=" << term;
        EXPECT_TRUE(s.settingsRestored());
    }
}

// An output that is standard output itself (a pipe, or the file it was sent
// to) holds only its data: the plain rows and the stop report go to
// standard error instead.
TEST(NoTerminal, StandardOutputAsAnOutputGetsOnlyItsData) {
    if (*wineProgram != '\0')
        GTEST_SKIP() << "Windows has no /dev/stdout;"
                     << " WindowsPlain.StandardOutputSentToAnOutputLeavesItItsData is its counterpart";
    TempDir dir;
    std::string pixels = byteRun(8 * 4);
    writeFile(dir / "a.bmp", makeBitmap(8, 4, 8, pixels));
    const std::string flipped = flippedRows(pixels, 8);
    // Two rows of 2500 stored top-down on 3500 pixel bytes: the first row is
    // written, then the 1000 bytes of the second that the file holds.
    std::string wide = byteRun(3500);
    writeFile(dir / "wide.bmp", makeBitmap(2500, -2, 8, wide));
    const std::string errors = dir / "errors.txt", sent = dir / "sent.raw";
    auto errorsToFile = [&] {
        int fd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
    };
    auto outputToFile = [&] {
        errorsToFile();
        int fd = open(sent.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
    };

    Outcome piped = runDetached({dir / "a.bmp", dir / "a.pal", "/dev/stdout"}, {.beforeExec = errorsToFile});
    EXPECT_EQ(piped.status, 0);
    EXPECT_TRUE(piped.output == flipped) << piped.output;
    EXPECT_EQ(lines(readFile(errors)), convertedRows(8, 4, 76));

    Outcome redirected = runDetached({dir / "a.bmp", "/dev/stdout", dir / "a.raw"}, {.beforeExec = outputToFile});
    EXPECT_EQ(redirected.status, 0);
    EXPECT_TRUE(readFile(sent) == defaultPalette()) << readFile(sent).size() << " bytes";
    EXPECT_EQ(lines(readFile(errors)), convertedRows(8, 4, 76));

    Outcome stopped = runDetached({dir / "wide.bmp", dir / "b.pal", "/dev/stdout"}, {.beforeExec = errorsToFile});
    EXPECT_EQ(stopped.status, 100);
    EXPECT_TRUE(stopped.output == wide) << stopped.output.size() << " bytes";
    auto rows = convertedRows(2500, 2, 51);
    rows.back() = "Runtime error 100 at 0004:0005.";
    EXPECT_EQ(lines(readFile(errors)), rows);
}

// Standard output and standard error get no text when they are the bitmap
// or a named output, from the start of the run: the text goes to the other
// one, or, when both are files of the run, nowhere, and the status still
// tells. The same file, or the same pipe, counts; a file merely on the same
// device does not.
TEST(NoTerminal, StandardStreamsThatAreFilesOfTheRunGetNoText) {
    TempDir dir;
    std::string pixels = byteRun(8 * 4);
    const std::string bitmap = makeBitmap(8, 4, 8, pixels);
    const std::string flipped = flippedRows(pixels, 8);
    writeFile(dir / "deep.bmp", makeBitmap(8, 4, 24, byteRun(96)));
    writeFile(dir / "short.bmp", bitmap.substr(0, 300));
    const std::string bmp = dir / "a.bmp", pal = dir / "a.pal", raw = dir / "a.raw", out = dir / "out.txt",
                      err = dir / "err.txt";
    auto to = [](const std::string& path, int fd, int flags = O_TRUNC) {
        return [=] { dup2(open(path.c_str(), O_WRONLY | O_CREAT | flags, 0600), fd); };
    };
    auto both = [](std::function<void()> a, std::function<void()> b) {
        return [=] { a(); b(); };
    };
    const Lines done = convertedRows(8, 4, 76);
    const Lines missing = {titleLine, "", "", "Fichier introuvable."};
    const Lines notEight = {titleLine, "", "", "Taille X: 8", "Taille Y: 4", "Couleurs: 24bits", "",
                            "L'image n'est pas en 256 couleurs."};
    const Lines shortPalette = {titleLine, "", "", "Taille X: 8", "Taille Y: 4", "Couleurs: 8bits", "",
                                "Transformation de la palette: BVR > RVB...", "Runtime error 100 at 0003:0004."};
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::function<void()> streams;
        int status;
        Lines onOutput, onError; // in out.txt (or the pipe) and err.txt
        std::string pixelFile;   // what a.raw, or out.txt for /dev/stdout, holds
    } cases[] = {
        {"pixels to /dev/stdout, both streams that file", {bmp, pal, "/dev/stdout"},
         [=] { to(out, 1)(); dup2(1, 2); }, 0, {}, {}, flipped},
        {"standard output appended to the bitmap", {bmp, pal, raw}, both(to(bmp, 1, O_APPEND), to(err, 2)), 0, {},
         done, flipped},
        {"pixels to /dev/stdout, a bitmap not of 8 bits", {dir / "deep.bmp", pal, "/dev/stdout"},
         both(to(out, 1), to(err, 2)), 1, {}, notEight, ""},
        {"pixels to /dev/stdout, a short palette", {dir / "short.bmp", pal, "/dev/stdout"},
         both(to(out, 1), to(err, 2)), 100, {}, shortPalette, ""},
        {"pixels to /dev/stdout, a missing bitmap", {dir / "missing.bmp", pal, "/dev/stdout"},
         both(to(out, 1), to(err, 2)), 2, {}, missing, ""},
        {"pixels to /dev/stdout, standard error the same pipe", {bmp, pal, "/dev/stdout"}, [] { dup2(1, 2); }, 0,
         {}, {}, flipped},
        {"standard error the palette file, standard output a pipe", {bmp, pal, raw}, to(pal, 2), 0, done, {},
         flipped},
        {"standard output another file in the outputs' folder", {bmp, pal, raw}, both(to(out, 1), to(err, 2)), 0,
         done, {}, flipped},
        // Every pipe is on the same device: only the pipe itself counts.
        {"pixels to another pipe, standard output a pipe", {bmp, pal, "/dev/fd/5"},
         [] {
             int fds[2];
             if (pipe(fds) == 0) dup2(fds[1], 5); // its read end stays open, so that the pixels fit in it
         },
         0, done, {}, ""},
        // Refused before any output is made: standard error, named as the
        // palette file, gets nothing all the same.
        {"standard error the palette file, standard output the pixel file, a missing bitmap", {dir / "missing.bmp", err, raw},
         both(to(raw, 1), to(err, 2)), 2, {}, {}, ""},
        {"standard error the palette file, standard output the pixel file, a bitmap not of 8 bits", {dir / "deep.bmp", err, raw},
         both(to(raw, 1), to(err, 2)), 1, {}, {}, ""},
    };
    LeftOut leftOut(std::size(cases));
    for (const auto& c : cases) {
        if (*wineProgram != '\0' && c.args[2].rfind("/dev/", 0) == 0) {
            leftOut.add(c.what, "Windows has no /dev/stdout nor /dev/fd");
            continue;
        }
        for (const auto& f : {pal, raw, out, err}) std::remove(f.c_str());
        writeFile(bmp, bitmap);
        Outcome o = runDetached(c.args, {.env = {"TERM=dumb"}, .beforeExec = c.streams});
        ASSERT_FALSE(o.timedOut) << c.what;
        EXPECT_EQ(o.status, c.status) << c.what << o.output;
        bool pixelsToStdout = c.args[2] == "/dev/stdout";
        bool outputIsFile = fileExists(out);
        std::string output = outputIsFile ? readFile(out) : o.output;
        std::string text = output;
        if (pixelsToStdout) {
            EXPECT_TRUE(output == c.pixelFile) << c.what << ": " << output;
            text = "";
        } else {
            EXPECT_TRUE(readFile(raw) == c.pixelFile) << c.what;
        }
        EXPECT_EQ(lines(text), c.onOutput) << c.what;
        EXPECT_EQ(lines(readFile(err)), c.onError) << c.what;
        EXPECT_TRUE(readFile(bmp) == bitmap) << c.what;
        if (c.status == 0) {
            EXPECT_EQ(readFile(pal).size(), 768u) << c.what;
        }
    }
}

} // namespace
