// Conversions end to end: the bytes of both files, the progress value left
// on screen and the exit status, for the main paths and the edge cases; a
// bitmap through a pipe, and its copy gone after every ending.
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"

namespace {

struct Result {
    Outcome run;
    std::string palette, pixels;
    bool paletteExists, pixelsExist;
};

Result convert(const std::string& bitmap, const std::string& existingPalette = "") {
    TempDir dir;
    writeFile(dir / "in.bmp", bitmap);
    if (!existingPalette.empty()) writeFile(dir / "out.pal", existingPalette);
    Result r{runDetached({dir / "in.bmp", dir / "out.pal", dir / "out.raw"}), readFile(dir / "out.pal"),
             readFile(dir / "out.raw"), fileExists(dir / "out.pal"), fileExists(dir / "out.raw")};
    return r;
}

std::string row(int index, int width) { return byteRun(width, 17 * index); }

std::string progressRow(const Outcome& o) {
    auto l = lines(o.output);
    return l.size() >= 10 ? l[9] : "";
}

TEST(Conversion, RowsComeOutTopFirstAndPaletteAsRedGreenBlue) {
    // Row A then row B in the file: the pixel file holds B then A.
    Result r = convert(makeBitmap(4, 2, 8, row(0, 4) + row(1, 4)));
    EXPECT_EQ(r.run.status, 0);
    EXPECT_EQ(r.pixels, row(1, 4) + row(0, 4));
    EXPECT_EQ(progressRow(r.run), "-> 51%");
    ASSERT_EQ(r.palette.size(), 768u);
    for (int k = 0; k < 256; ++k) {
        EXPECT_EQ(static_cast<uint8_t>(r.palette[3 * k]), (k + 2) & 0xFF);
        EXPECT_EQ(static_cast<uint8_t>(r.palette[3 * k + 1]), (k + 1) & 0xFF);
        EXPECT_EQ(static_cast<uint8_t>(r.palette[3 * k + 2]), k & 0xFF);
    }
}

TEST(Conversion, ProgressHoldsPastThirtyTwoBitProducts) {
    struct Case {
        int width, height, rows;
        const char* lastProgress;
    } cases[] = {
        {65535, 65535, 2, "-> 1%"},  // width x height is above 2^31
        {4096, 5300, 5300, "-> 100%"}, // bytes written x 100 is above 2^31
    };
    for (const auto& c : cases) {
        std::string pixels = byteRun(c.width * c.rows, 5);
        // Read by the fixed layout, which takes the rows the file holds.
        Result r = convert(withoutLayout(makeBitmap(c.width, c.height, 8, pixels)));
        EXPECT_EQ(r.run.status, 0) << c.width;
        EXPECT_EQ(progressRow(r.run), c.lastProgress) << c.width;
        EXPECT_TRUE(r.pixels == flippedRows(pixels, c.width)) << c.width;
    }
}

TEST(Conversion, ReservedBytesLeaveNoTraceAndValuesAreUnscaled) {
    std::string palette;
    for (int k = 0; k < 256; ++k) palette += std::string{'\x10', '\x20', '\x30', static_cast<char>(0xFF - k)};
    palette.replace(4, 4, std::string{'\xFF', '\x00', '\xC8', '\x7F'});
    Result r = convert(makeBitmap(4, 1, 8, row(0, 4), palette));
    ASSERT_EQ(r.palette.size(), 768u);
    EXPECT_EQ(r.palette.substr(0, 6), (std::string{'\x30', '\x20', '\x10', '\xC8', '\x00', '\xFF'}));
    EXPECT_EQ(r.palette.substr(765), (std::string{'\x30', '\x20', '\x10'}));
}

TEST(Conversion, LargeRegularBitmapAndStrayBytes) {
    std::string pixels;
    for (int y = 0; y < 200; ++y) pixels += row(y, 320);
    const std::string flipped = flippedRows(pixels, 320);

    Result plain = convert(makeBitmap(320, 200, 8, pixels));
    EXPECT_EQ(plain.run.status, 0);
    EXPECT_EQ(lines(plain.run.output), convertedRows(320, 200, 100));
    EXPECT_EQ(plain.pixels, flipped);

    // Two bytes more are ignored when the header declares the layout.
    Result stray = convert(makeBitmap(320, 200, 8, pixels + "zz"));
    EXPECT_EQ(stray.run.status, 0);
    EXPECT_EQ(lines(stray.run.output), convertedRows(320, 200, 100));
    EXPECT_EQ(stray.pixels, flipped);

    // By the fixed layout: 201 rows, each shifted by two, and 101 at the end.
    Result fixed = convert(withoutLayout(makeBitmap(320, 200, 8, pixels + "zz")));
    EXPECT_EQ(fixed.run.status, 0);
    EXPECT_EQ(progressRow(fixed.run), "-> 101%");
    ASSERT_EQ(fixed.pixels.size(), 201u * 320u);
    EXPECT_EQ(fixed.pixels.substr(0, 320), (pixels + "zz").substr(pixels.size() + 2 - 320));
}

TEST(Conversion, TopDownBitmapKeepsItsRowOrder) {
    std::string pixels = row(0, 8) + row(1, 8) + row(2, 8);
    Result r = convert(makeBitmap(8, -3, 8, pixels));
    EXPECT_EQ(r.run.status, 0);
    EXPECT_EQ(lines(r.run.output), convertedRows(8, 3, 67));
    EXPECT_EQ(r.pixels, pixels);

    // By the fixed layout: bottom row first, the height's low 16 bits shown
    // and the progress stuck at 1.
    Result fixed = convert(withoutLayout(makeBitmap(8, -3, 8, pixels)));
    EXPECT_EQ(fixed.run.status, 0);
    EXPECT_EQ(lines(fixed.run.output)[4], "Taille Y: 65533");
    EXPECT_EQ(progressRow(fixed.run), "-> 1%");
    EXPECT_EQ(fixed.pixels, row(2, 8) + row(1, 8) + row(0, 8));
}

TEST(Conversion, WrongDepthIsRefusedWithStatusOneAndNoFiles) {
    for (bool declared : {true, false}) {
        for (int depth : {1, 4, 16, 24, 32, 0x108}) {
            std::string bmp = makeBitmap(4, 2, depth, byteRun(8));
            Result r = convert(declared ? bmp : withoutLayout(bmp));
            // The fixed layout reads only the depth's low byte.
            bool converts = !declared && depth == 0x108;
            EXPECT_EQ(r.run.status, converts ? 0 : 1) << depth;
            EXPECT_EQ(lines(r.run.output)[5], "Couleurs: " + std::to_string(declared ? depth : depth & 0xFF) + "bits");
            EXPECT_EQ(r.paletteExists, converts);
            EXPECT_EQ(r.pixelsExist, converts);
        }
    }
}

TEST(Conversion, ShortFilesStopWithTheCompletedPartKept) {
    std::string full = makeBitmap(4, 2, 8, byteRun(8));
    // 28 bytes: no depth byte, no report line, no file.
    Result tiny = convert(full.substr(0, 28));
    EXPECT_EQ(tiny.run.status, 100);
    EXPECT_EQ(lines(tiny.run.output).size(), 4u);
    EXPECT_FALSE(tiny.paletteExists);

    // 29 bytes: the depth is there, the palette is not.
    Result depthOnly = convert(full.substr(0, 29));
    EXPECT_EQ(depthOnly.run.status, 100);
    EXPECT_TRUE(depthOnly.paletteExists);
    EXPECT_EQ(depthOnly.palette, "");
    EXPECT_EQ(lines(depthOnly.run.output).back(), "Runtime error 100 at 0003:0004.");

    // Ending inside entry 10: entries 0 to 9 are in the palette file.
    Result cut = convert(full.substr(0, 54 + 4 * 10 + 2));
    EXPECT_EQ(cut.run.status, 100);
    EXPECT_EQ(cut.palette.size(), 30u);
    EXPECT_FALSE(cut.pixelsExist);
    EXPECT_EQ(lines(cut.run.output).back(), "Runtime error 100 at 0003:0004.");
}

TEST(Conversion, ZeroAreaStopsWith200BeforeAnyProgress) {
    for (auto [w, h] : {std::pair{4, 0}, std::pair{0, 4}}) {
        Result r = convert(makeBitmap(w, h, 8, byteRun(16)));
        EXPECT_EQ(r.run.status, 200);
        EXPECT_EQ(r.palette.size(), 768u);
        EXPECT_TRUE(r.pixelsExist);
        EXPECT_EQ(r.pixels, "");
        EXPECT_EQ(lines(r.run.output).back(), "Runtime error 200 at 0004:0004.");
    }
}

TEST(Conversion, NoPixelData) {
    // By the header: the first row is not in the file.
    Result declared = convert(makeBitmap(16, 5, 8, ""));
    EXPECT_EQ(declared.run.status, 100);
    EXPECT_EQ(progressRow(declared.run), "-> 1%");
    EXPECT_EQ(lines(declared.run.output).back(), "Runtime error 100 at 0004:0005.");
    EXPECT_TRUE(declared.pixelsExist);
    EXPECT_EQ(declared.pixels, "");

    // By the fixed layout, one row is copied from the palette.
    std::string bmp = withoutLayout(makeBitmap(16, 5, 8, ""));
    Result r = convert(bmp);
    EXPECT_EQ(r.run.status, 0);
    EXPECT_EQ(progressRow(r.run), "-> 1%");
    EXPECT_EQ(r.pixels, bmp.substr(1078 - 16));
}

TEST(Conversion, RowBelowTheStartOfTheFileStopsWithEarlierRowsKept) {
    std::string pixels = byteRun(3000);
    Result r = convert(withoutLayout(makeBitmap(2500, 2, 8, pixels)));
    EXPECT_EQ(r.run.status, 100);
    EXPECT_EQ(r.pixels, pixels.substr(500));
}

TEST(Conversion, ExistingPaletteFileIsTruncated) {
    Result r = convert(makeBitmap(4, 1, 8, byteRun(4)), std::string(5000, 'p'));
    EXPECT_EQ(r.run.status, 0);
    EXPECT_EQ(r.palette.size(), 768u);
}

// A pipe whose read end is the program's standard input. The bitmap goes
// in whole, from a process of its own, or in part, the test keeping the
// pipe open so that the program waits in its copy.
struct InputPipe {
    InputPipe() {
        if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    }
    ~InputPipe() {
        close(ends[0]);
        closeWriter();
        if (feeder > 0) {
            kill(feeder, SIGKILL);
            waitpid(feeder, nullptr, 0);
        }
    }
    // For beforeExec.
    std::function<void()> asStandardInput() const {
        int end = ends[0];
        return [end] { dup2(end, 0); };
    }
    // All of `data`, then the pipe's end, from a process that ends when the
    // program stops reading.
    void feed(const std::string& data) {
        feeder = fork();
        if (feeder == 0) {
            close(ends[0]);
            for (size_t at = 0; at < data.size();) {
                ssize_t n = write(ends[1], data.data() + at, data.size() - at);
                if (n <= 0) _exit(1);
                at += static_cast<size_t>(n);
            }
            _exit(0);
        }
        closeWriter();
    }
    // The first `count` bytes of `data`, no more than the pipe holds, and the pipe left open.
    void feedPart(const std::string& data, size_t count) {
        ASSERT_EQ(write(ends[1], data.data(), count), static_cast<ssize_t>(count));
    }
    void closeWriter() {
        if (ends[1] >= 0) close(ends[1]);
        ends[1] = -1;
    }
    int ends[2] = {-1, -1};
    pid_t feeder = -1;
};

// What is left in a folder.
std::vector<std::string> entriesOf(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
    return names;
}

// The program holds a file open in `dir` that has no name there.
bool holdsUnnamedFileIn(int pid, const std::string& dir) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::string target = std::filesystem::read_symlink(e.path(), ec).string();
        if (target.rfind(dir + "/", 0) == 0 && target.find(" (deleted)") != std::string::npos) return true;
    }
    return false;
}

// An RLE8 bitmap of 13 x 9: runs and literals, a delta, rows cut short.
std::string rle8Bitmap() {
    std::string stream;
    for (int y = 0; y < 9; ++y) {
        stream += {static_cast<char>(3 + y % 4), static_cast<char>(y * 11)};
        if (y % 3 == 0) stream += {'\0', '\3', static_cast<char>(y), '\7', '\5', '\0'};
        if (y == 4) stream += {'\0', '\2', '\2', '\0'};
        stream += std::string(2, '\0');
    }
    stream += {'\0', '\1'};
    return buildBitmap({.width = 13, .height = 9, .compression = 1, .palette = paletteEntries(256), .pixels = stream});
}

// `cat in.bmp | tavikone /dev/stdin p.pal r.raw` shows the screen and
// writes the files of `tavikone in.bmp p.pal r.raw` run with no keyboard,
// for a plain bitmap of 600 KiB (more than a pipe holds), a padded one and
// an RLE8 one, and leaves nothing in TMPDIR.
TEST(Pipe, BitmapThroughAPipeConvertsAsFromAFile) {
    if (*wineProgram != '\0') GTEST_SKIP() << "a bitmap through a pipe is not copied on Windows";
    TempDir dir, tmp;
    const std::pair<const char*, std::string> bitmaps[] = {
        {"plain", regularBitmap(1024, 600)},
        {"padded", buildBitmap(declaredFields(13, 7))},
        {"RLE8", rle8Bitmap()},
    };
    for (const auto& [name, bitmap] : bitmaps) {
        SCOPED_TRACE(name);
        writeFile(dir / "in.bmp", bitmap);
        TermSession fromFile({dir / "in.bmp", dir / "f.pal", dir / "f.raw"}, {.keyboard = false});
        const int fileStatus = fromFile.waitExit();
        EXPECT_EQ(fileStatus, 0) << fromFile.screen();

        InputPipe input;
        TermSession piped({"/dev/stdin", dir / "p.pal", dir / "p.raw"},
                          {.beforeExec = input.asStandardInput(), .env = {"TMPDIR=" + tmp.path}});
        input.feed(bitmap);
        EXPECT_EQ(piped.waitExit(), fileStatus) << piped.screen();
        EXPECT_EQ(screenRows(piped, 12), screenRows(fromFile, 12));
        EXPECT_EQ(piped.cursorRow(), fromFile.cursorRow());
        EXPECT_TRUE(piped.settingsRestored());
        EXPECT_TRUE(readFile(dir / "p.pal") == readFile(dir / "f.pal"));
        EXPECT_TRUE(readFile(dir / "p.raw") == readFile(dir / "f.raw")) << readFile(dir / "p.raw").size() << " bytes";
        EXPECT_EQ(entriesOf(tmp.path), std::vector<std::string>{});
    }
}

// An output named after the pipe the bitmap comes through would write into
// the bitmap's source: refused as for any name of the bitmap.
TEST(Pipe, OutputThatIsTheBitmapsPipeIsRefused) {
    if (*wineProgram != '\0') GTEST_SKIP() << "a bitmap through a pipe is not copied on Windows";
    TempDir dir;
    for (const auto& outputs : {std::pair<std::string, std::string>{"/dev/stdin", dir / "o.raw"},
                                {dir / "o.pal", "/dev/stdin"}, {dir / "o.pal", "/proc/self/fd/0"}}) {
        InputPipe input;
        input.feed(regularBitmap(4, 2));
        Outcome o = runDetached({"/dev/stdin", outputs.first, outputs.second}, {.beforeExec = input.asStandardInput()});
        EXPECT_EQ(o.status, 1) << o.output;
        EXPECT_EQ(lastLine(o), "Les fichiers BMP, PAL et RAW doivent être distincts.");
        EXPECT_FALSE(fileExists(dir / "o.pal"));
        EXPECT_FALSE(fileExists(dir / "o.raw"));
    }
}

// The copy, in TMPDIR, has no name there at any moment, so that no ending
// leaves it behind: a copy that fills its file system (the stop report),
// and the interrupts and kills that come while the copy waits on the pipe
// and while the rows are copied from it.
TEST(Pipe, CopyOfTheBitmapIsGoneAfterEveryEnding) {
    if (*wineProgram != '\0') GTEST_SKIP() << "a bitmap through a pipe is not copied on Windows";
    TempDir dir;
    LeftOut leftOut(3); // the full disk, the interrupts during the copy, those during the conversion
    {
        SmallFileSystem small(64 << 10);
        if (small.path.empty()) {
            leftOut.add("a copy that fills its file system", small.why);
        } else {
            InputPipe input;
            input.feed(regularBitmap(640, 400));
            Outcome o = runDetached({"/dev/stdin", dir / "a.pal", dir / "a.raw"},
                                    {.env = {"TMPDIR=" + small.path}, .beforeExec = input.asStandardInput()});
            EXPECT_EQ(o.status, 101) << o.output;
            EXPECT_EQ(lastLine(o), "Runtime error 101 at 0001:0001.");
            EXPECT_FALSE(fileExists(dir / "a.pal"));
            EXPECT_EQ(entriesOf(small.path), std::vector<std::string>{});
        }
    }
    const std::string bitmap = regularBitmap(320, 200);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGKILL}) {
        SCOPED_TRACE(sig);
        TempDir tmp;
        InputPipe input;
        input.feedPart(bitmap, 1000);
        TermSession s({"/dev/stdin", dir / "a.pal", dir / "a.raw"},
                      {.beforeExec = input.asStandardInput(), .env = {"TMPDIR=" + tmp.path}});
        ASSERT_TRUE(s.waitFor([&] { return s.blockedIn(SYS_read) && holdsUnnamedFileIn(s.programId(), tmp.path); }))
            << "the program is not copying into " << tmp.path << s.screen();
        s.signal(sig);
        EXPECT_EQ(s.waitExit(), sig == SIGQUIT || sig == SIGKILL ? 128 + sig : 255) << s.screen();
        EXPECT_EQ(entriesOf(tmp.path), std::vector<std::string>{});
        EXPECT_FALSE(fileExists(dir / "a.pal"));
    }
    if (*injectorLibrary == '\0') {
        leftOut.add("interrupts during the conversion", "the fault injector that holds the conversion is not built here");
        return;
    }
    for (int sig : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(sig);
        TempDir tmp;
        LongBitmap bitmap;
        InputPipe input;
        std::vector<std::string> env = bitmap.held();
        env.push_back("TMPDIR=" + tmp.path);
        TermSession s({"/dev/stdin", bitmap.dir / "a.pal", bitmap.dir / "a.raw"},
                      {.beforeExec = input.asStandardInput(), .env = env});
        input.feed(readFile(bitmap.dir / "long.bmp"));
        ASSERT_TRUE(s.waitFor([&] { return conversionUnderWay(s, bitmap); })) << s.screen();
        EXPECT_TRUE(holdsUnnamedFileIn(s.programId(), tmp.path));
        s.signal(sig);
        EXPECT_EQ(s.waitExit(), sig == SIGKILL ? 128 + sig : 255) << s.screen();
        EXPECT_EQ(entriesOf(tmp.path), std::vector<std::string>{});
    }
}

} // namespace
