// Faults from outside: full disks, missing directories, permissions and
// calls that fail. Nothing crashes or hangs, and the output files keep what
// was written. Interruptions are in endings_test.cpp.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"

namespace {

TEST(Faults, OutputFailuresStopWithTheirNumberAndKeepWhatWasWritten) {
    TempDir dir;
    const std::string bmp = dir / "a.bmp";
    writeFile(bmp, makeBitmap(8, 4, 8, byteRun(32)));
    writeFile(dir / "cut.bmp", makeBitmap(8, 4, 8, "").substr(0, 54 + 4 * 10));
    struct Case {
        std::string palette, pixels, report;
        size_t paletteBytes;
        std::string bitmap = "";
        std::string progress = ""; // the progress line the report follows
    } cases[] = {
        // Written out at the first change of the progress value, so it fails under the first.
        {dir / "a.pal", "/dev/full", "Runtime error 101 at 0004:0006.", 768, "", "-> 1%"},
        // A short read stops the program; writing out the buffer then fails too, and that is reported.
        {"/dev/full", dir / "a.raw", "Runtime error 101 at 0000:0001.", 0, dir / "cut.bmp"},
        {"/dev/full", dir / "a.raw", "Runtime error 101 at 0003:0005.", 0},
        {dir / "missing/a.pal", dir / "a.raw", "Runtime error 003 at 0003:0001.", 0},
        {dir / "a.pal", dir / "missing/a.raw", "Runtime error 003 at 0004:0001.", 768},
        {dir / "a.pal", dir.path, "Runtime error 005 at 0004:0001.", 768},
    };
    for (const auto& c : cases) {
        std::remove((dir / "a.pal").c_str());
        Outcome o = runDetached({c.bitmap.empty() ? bmp : c.bitmap, c.palette, c.pixels});
        EXPECT_EQ(o.status, std::stoi(c.report.substr(14, 3))) << c.report;
        EXPECT_EQ(lastLine(o), c.report);
        EXPECT_EQ(readFile(dir / "a.pal").size(), c.paletteBytes) << c.report;
        auto l = lines(o.output);
        if (!c.progress.empty()) {
            EXPECT_EQ(l.size() >= 2 ? l[l.size() - 2] : "", c.progress) << c.report;
        }
    }
}

// An RLE8 bitmap of 62 bytes that declares 2^31 - 1 x 2^31 - 1 pixels, all
// 0 after its end of bitmap: written out, they would fill any disk.
std::string endlessBitmap() {
    return buildBitmap({.width = INT32_MAX, .height = INT32_MAX, .compression = 1, .coloursUsed = 1,
                        .palette = paletteEntries(1), .pixels = std::string{'\0', '\1'}});
}

// A pixel file that cannot fit, by the bytes every row will give, stops the
// program before either output is touched: the endless bitmap (under a
// limit of 64 MiB, so that a program that wrote it would stop there), and
// bitmaps one byte over the file size limit, by the header (width x height)
// and by the fixed layout (38 rows of 300 bytes, the last one reaching into
// the palette). At the limit they convert; a device is never checked.
TEST(Faults, PixelFileThatCannotFitIsRefusedBeforeAnythingIsWritten) {
    TempDir dir;
    writeFile(dir / "huge.bmp", endlessBitmap());
    writeFile(dir / "header.bmp", makeBitmap(320, 40, 8, byteRun(320 * 40)));
    writeFile(dir / "fixed.bmp", withoutLayout(makeBitmap(300, 37, 8, byteRun(300 * 37 + 5, 11))));
    struct Case {
        std::string bitmap, pixels;
        rlim_t limit; // the file size limit
        int status;
        std::string lastLine;
    } cases[] = {
        {"huge.bmp", "a.raw", 64 << 20, 101, "Runtime error 101 at 0001:0002."},
        {"header.bmp", "a.raw", 320 * 40 - 1, 101, "Runtime error 101 at 0001:0002."},
        {"header.bmp", "a.raw", 320 * 40, 0, "fin..."},
        {"fixed.bmp", "a.raw", 300 * 38 - 1, 101, "Runtime error 101 at 0001:0002."},
        {"fixed.bmp", "a.raw", 300 * 38, 0, "fin..."},
        {"header.bmp", "/dev/null", 1000, 0, "fin..."},
    };
    LeftOut leftOut(std::size(cases));
    for (const auto& c : cases) {
        const std::string what = c.bitmap + " under " + std::to_string(c.limit);
        if (*wineProgram != '\0') {
            leftOut.add(what, "Windows has no file size limit of a process's own");
            continue;
        }
        SCOPED_TRACE(what);
        std::remove((dir / "a.pal").c_str());
        writeFile(dir / "a.raw", "kept");
        const std::string pixels = c.pixels[0] == '/' ? c.pixels : dir / c.pixels;
        Outcome o = runDetached({dir / c.bitmap, dir / "a.pal", pixels}, {.beforeExec = [&] {
                                    struct rlimit fsize {c.limit, c.limit};
                                    setrlimit(RLIMIT_FSIZE, &fsize);
                                }});
        EXPECT_EQ(o.status, c.status) << o.output;
        EXPECT_EQ(lastLine(o), c.lastLine);
        if (c.status != 0) {
            auto l = lines(o.output);
            EXPECT_EQ(l.size(), 8u) << o.output;
            EXPECT_FALSE(fileExists(dir / "a.pal"));
            EXPECT_EQ(readFile(dir / "a.raw"), "kept");
        }
    }
}

// On a file system of 1 MiB: a pixel file of more (the endless bitmap's, one
// row more than fits) is refused before either output is touched; one that
// fits only once the file of that name is truncated converts; one that fits
// until the palette file takes a page of it fails as it is written, with
// the rows written kept.
TEST(Faults, FullFileSystemIsFoundBeforeOrAsThePixelFileIsWritten) {
    SmallFileSystem small(1 << 20);
    if (small.path.empty()) GTEST_SKIP() << small.why;
    TempDir dir;
    const std::string over = byteRun(1024 * 1025), exact = byteRun(1024 * 1024, 3), within = byteRun(512 * 1200, 5);
    writeFile(dir / "over.bmp", makeBitmap(1024, 1025, 8, over));
    writeFile(dir / "exact.bmp", makeBitmap(1024, 1024, 8, exact));
    writeFile(dir / "within.bmp", makeBitmap(512, 1200, 8, within));

    writeFile(dir / "huge.bmp", endlessBitmap());
    for (const char* bitmap : {"over.bmp", "huge.bmp"}) {
        Outcome refused = runDetached({dir / bitmap, small / "a.pal", small / "a.raw"});
        EXPECT_EQ(refused.status, 101) << bitmap << refused.output;
        EXPECT_EQ(lastLine(refused), "Runtime error 101 at 0001:0002.");
        EXPECT_FALSE(fileExists(small / "a.pal"));
        EXPECT_FALSE(fileExists(small / "a.raw"));
        std::remove((small / "a.pal").c_str());
        std::remove((small / "a.raw").c_str());
    }

    writeFile(small / "old.raw", std::string(900 << 10, 'o'));
    Outcome replaced = runDetached({dir / "within.bmp", dir / "a.pal", small / "old.raw"});
    EXPECT_EQ(replaced.status, 0) << replaced.output;
    EXPECT_TRUE(readFile(small / "old.raw") == flippedRows(within, 512));
    std::remove((small / "old.raw").c_str());

    Outcome filled = runDetached({dir / "exact.bmp", small / "a.pal", small / "a.raw"});
    EXPECT_EQ(filled.status, 101) << filled.output;
    EXPECT_EQ(lastLine(filled), "Runtime error 101 at 0004:0006.");
    EXPECT_EQ(readFile(small / "a.pal"), defaultPalette());
    const std::string written = readFile(small / "a.raw");
    EXPECT_GE(written.size(), (1u << 20) - 8192);
    EXPECT_TRUE(flippedRows(exact, 1024).compare(0, written.size(), written) == 0) << "the rows written differ";
}

TEST(Faults, InjectedFailuresOfCallsNoRealFileMakesFail) {
    if (*wineProgram != '\0')
        GTEST_SKIP() << "the fault injector is preloaded into a Linux program,"
                     << " and the Windows program under wine has none";
    TempDir dir;
    // Block reads fail, single bytes do not: the copy is still exact, by the
    // header (an odd width, rows padded to 304 bytes, stray bytes ignored)
    // and by the fixed layout (stray bytes copied as pixels).
    std::string padded = byteRun(304 * 37 + 5, 11);
    const std::string byHeader = makeBitmap(301, 37, 8, padded);
    std::string fromHeader;
    for (int r = 36; r >= 0; --r) fromHeader += padded.substr(static_cast<size_t>(r) * 304, 301);
    const std::string fixed = withoutLayout(makeBitmap(300, 37, 8, byteRun(300 * 37 + 5, 11)));
    std::string fromFixed;
    for (int64_t end = static_cast<int64_t>(fixed.size()); end > 1078; end -= 300)
        fromFixed += fixed.substr(static_cast<size_t>(end - 300), 300);
    for (auto [bitmap, expected] : {std::pair{byHeader, fromHeader}, std::pair{fixed, fromFixed}}) {
        writeFile(dir / "a.bmp", bitmap);
        Outcome bytewise = runDetached({dir / "a.bmp", dir / "a.pal", dir / "a.raw"},
                                       {.preload = {"INJECT_PREAD_FAIL_ABOVE=4"}});
        EXPECT_EQ(bytewise.status, 0) << bytewise.output;
        EXPECT_TRUE(readFile(dir / "a.raw") == expected) << readFile(dir / "a.raw").size() << " bytes";
    }

    // Closing the pixel file fails: a late write error.
    Outcome closing = runDetached({dir / "a.bmp", dir / "b.pal", dir / "b.raw"},
                                  {.preload = {"INJECT_CLOSE_FAIL=" + dir / "b.raw"}});
    EXPECT_EQ(closing.status, 160);
    EXPECT_EQ(lastLine(closing), "Runtime error 160 at 0001:000B.");
}

// A medium that takes part of each write: the palette and the rows of
// every kind (narrow ones copied into the write buffer, wide ones gathered)
// all reach their files in full.
TEST(Faults, WritesThatTheMediumTakesInPartLoseNothing) {
    if (*wineProgram != '\0')
        GTEST_SKIP() << "the fault injector is preloaded into a Linux program,"
                     << " and the Windows program under wine has none";
    TempDir dir;
    const std::string palette = defaultPalette();
    for (int width : {4, 64, 300}) {
        SCOPED_TRACE(width);
        // Ten rows to a progress value, written out together.
        std::string pixels = byteRun(width * 1000, 1);
        writeFile(dir / "a.bmp", makeBitmap(width, 1000, 8, pixels));
        const std::string flipped = flippedRows(pixels, width);
        Outcome o = runDetached({dir / "a.bmp", dir / "a.pal", dir / "a.raw"}, {.preload = {"INJECT_SHORT_WRITES=10"}});
        EXPECT_EQ(o.status, 0) << o.output;
        EXPECT_TRUE(readFile(dir / "a.pal") == palette) << readFile(dir / "a.pal").size() << " bytes";
        EXPECT_TRUE(readFile(dir / "a.raw") == flipped) << readFile(dir / "a.raw").size() << " bytes";
    }
}

TEST(Faults, PermissionsAreAnsweredWithFive) {
    if (*wineProgram != '\0')
        GTEST_SKIP() << "rights are not enforced for root under wine";
    TempDir dir;
    chmod(dir.path.c_str(), 0755);
    const std::string bmp = dir / "a.bmp";
    writeFile(bmp, makeBitmap(8, 4, 8, byteRun(32)));
    chmod(bmp.c_str(), 0644);
    mkdir((dir / "locked").c_str(), 0555);
    const std::string user = unprivilegedUser();

    Outcome locked = runDetached({bmp, dir / "locked/a.pal", dir / "a.raw"}, {.runAs = user});
    EXPECT_EQ(locked.status, 5);
    EXPECT_EQ(lastLine(locked), "Runtime error 005 at 0003:0001.");

    writeFile(dir / "secret.bmp", readFile(bmp));
    chmod((dir / "secret.bmp").c_str(), 0);
    Outcome secret = runDetached({dir / "secret.bmp", dir / "locked/a.pal", dir / "locked/a.raw"},
                                 {.runAs = user});
    EXPECT_EQ(secret.status, 5);
    EXPECT_EQ(lastLine(secret), "Fichier introuvable.");
}

} // namespace
