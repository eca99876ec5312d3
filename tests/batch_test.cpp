// The program with no terminal at all, as under cron or CI: plain rows on
// standard output, each once with its final content, and no waiting.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "harness.h"

namespace {

using Lines = std::vector<std::string>;

TEST(NoTerminal, EachPathPrintsItsRowsOnceAndNeverWaits) {
    TempDir dir;
    writeFile(dir / "a.bmp", makeBitmap(8, 4, 8, byteRun(32)));
    writeFile(dir / "deep.bmp", makeBitmap(8, 4, 24, byteRun(96)));
    writeFile(dir / "short.bmp", std::string(20, '\0'));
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
    TempDir dir;
    std::string pixels = byteRun(8 * 4);
    writeFile(dir / "a.bmp", makeBitmap(8, 4, 8, pixels));
    std::string flipped;
    for (int r = 3; r >= 0; --r) flipped += pixels.substr(static_cast<size_t>(r) * 8, 8);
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
    std::string palette;
    for (int k = 0; k < 256; ++k) palette += {static_cast<char>(k + 2), static_cast<char>(k + 1), static_cast<char>(k)};
    EXPECT_TRUE(readFile(sent) == palette) << readFile(sent).size() << " bytes";
    EXPECT_EQ(lines(readFile(errors)), convertedRows(8, 4, 76));

    Outcome stopped = runDetached({dir / "wide.bmp", dir / "b.pal", "/dev/stdout"}, {.beforeExec = errorsToFile});
    EXPECT_EQ(stopped.status, 100);
    EXPECT_TRUE(stopped.output == wide) << stopped.output.size() << " bytes";
    auto rows = convertedRows(2500, 2, 51);
    rows.back() = "Runtime error 100 at 0004:0005.";
    EXPECT_EQ(lines(readFile(errors)), rows);
}

} // namespace
