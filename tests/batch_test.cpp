// The program with no terminal at all, as under cron or CI: plain rows on
// standard output, each once with its final content, and no waiting.
#include <gtest/gtest.h>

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
        {{}, 0, {titleLine, "", "tavikone BMPfile.bmp PALfile.raw RAWfile.raw"}},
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
    // Width 2500 on 3000 pixel bytes: the second row reaches below the start.
    writeFile(dir / "wide.bmp", makeBitmap(2500, 2, 8, byteRun(3000)));
    Outcome o = runDetached({dir / "wide.bmp", dir / "a.pal", dir / "a.raw"});
    EXPECT_EQ(o.status, 100);
    auto rows = convertedRows(2500, 2, 51);
    rows.back() = "Runtime error 100 at 0004:0005.";
    EXPECT_EQ(lines(o.output), rows);
}

TEST(NoTerminal, DumbTerminalGetsPlainRowsAndNoWait) {
    TempDir dir;
    writeFile(dir / "a.bmp", makeBitmap(4, 2, 8, byteRun(8)));
    TermSession s({dir / "a.bmp", dir / "a.pal", dir / "a.raw"}, {.keyboard = false, .term = "dumb"});
    EXPECT_EQ(s.waitExit(), 0);
    EXPECT_EQ(s.row(11), "fin...");
}

} // namespace
