// tavikone-view end to end: its BMP converts back through tavikone to the
// same two files, its PNG and BMP are what Pillow reads as the same
// indices and palette, each bad input is refused with one line and leaves
// every file as it was, and the drawing on a terminal, read through
// libvterm, shows the picture's colours and puts the colours back.
#include <gtest/gtest.h>
#include <vterm.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <algorithm>
#include <iostream>
#include <unistd.h>

#include "harness.h"

namespace {

// Runs the viewer as a separate process and judges it by its exit status, its two output streams
// and the files it leaves. Checks on files go through view(), which adds the captured standard
// error to the Outcome, and snapshot() compares a folder before and after a run. Checks on
// drawings go through TermSession, whose received bytes are then played again on a Replay to read
// the colours of single cells. The inputs are built in temporary folders, and expectations that
// depend on the platform or the build hang on wineProgram and viewHasPng.
const std::string viewBinary = TAVIKONE_VIEW_BINARY;
constexpr bool viewHasPng = TAVIKONE_VIEW_PNG;

struct ViewRun {
    Outcome run;        // status and standard output
    std::string errors; // standard error
};

ViewRun view(const std::vector<std::string>& args, std::function<void()> beforeExec = {},
             std::vector<std::string> preload = {}, std::vector<std::string> env = {}) {
    TempDir capture;
    const std::string errors = capture / "stderr";
    RunOptions options;
    options.program = viewBinary;
    options.preload = std::move(preload);
    options.env = std::move(env);
    options.beforeExec = [errors, beforeExec] {
        dup2(open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
        if (beforeExec) beforeExec();
    };
    ViewRun r{runDetached(args, options), readFile(errors)};
    // Windows ends its lines with CR LF; they are compared as lines.
    for (std::string* text : {&r.run.output, &r.errors}) std::erase(*text, '\r');
    return r;
}

struct Converted {
    int status;
    std::string palette, pixels;
};

// The last two parameters are the paths that tavikone is to write; the fields palette and pixels
// of the result hold the bytes found there afterwards. The status must be checked first, as files
// from an earlier run may still lie at those paths.
Converted tavikone(const std::string& bitmap, const std::string& palette, const std::string& pixels) {
    Outcome o = runDetached({bitmap, palette, pixels});
    return {o.status, readFile(palette), readFile(pixels)};
}

// A round trip needs no expected bytes: the bitmap becomes a palette and a pixel file, the viewer
// makes a bitmap of those two, and converting that one must give the same two files again.
TEST(View, BitmapsConvertBackThroughTavikoneToTheSameFiles) {
    struct Case {
        std::string name;
        std::string bitmap;
        int width;
    };
    std::vector<Case> cases;
    // BMP rows are filled up to a multiple of 4 bytes, and these widths cover each remainder: 8
    // needs no fill byte, 7 one, 6 two and 5 three.
    for (int width : {1, 2, 3, 4, 5, 6, 7, 8, 9, 127, 320})
        cases.push_back({"width " + std::to_string(width), buildBitmap(declaredFields(width, 5)), width});
    // Past 16 bits, where the viewer's BMP is read by its header.
    cases.push_back({"width 65540", buildBitmap(declaredFields(65540, 3)), 65540});
    // The height passes 65,535 too, while a width of 8 keeps the picture at 560,000 pixels.
    cases.push_back({"height 70000", buildBitmap(declaredFields(8, 70000)), 8});
    for (uint32_t size : {12, 124})
        cases.push_back({"header of " + std::to_string(size) + " bytes", buildBitmap(declaredFields(5, 3, 16, size)), 5});
    // The viewer accepts a palette of exactly 768 bytes, so this row also needs the first
    // conversion to write a full palette for a bitmap that declares 16 colours.
    cases.push_back({"16 colours used", buildBitmap(declaredFields(6, 4, 16)), 6});
    // In a BMP a negative height means that the top row is stored first. The sign is lost in the
    // pixel file, so the viewer's bitmap must give the same rows without it.
    cases.push_back({"top-down", buildBitmap(declaredFields(9, -4, 20)), 9});
    // The pairs are a count and an index: 3 x 1 and 3 x 2 fill the bottom row, 6 x 5 the middle
    // one, 2 x 4 and 4 x 7 the top one. 0, 0 ends a row and 0, 1 ends the bitmap.
    cases.push_back({"RLE8", buildBitmap({.width = 6, .height = 3, .compression = 1, .coloursUsed = 16,
                                          .palette = paletteEntries(16),
                                          .pixels = std::string{3, 1, 3, 2, 0, 0, 6, 5, 0, 0, 2, 4, 4, 7, 0, 0, 0, 1}}),
                     6});
    // 5 x 3 pixels are given as exactly 15 bytes, with no fill bytes at the row ends.
    cases.push_back({"unpadded odd width, by the fixed layout", makeBitmap(5, 3, 8, byteRun(15)), 5});
    cases.push_back({"no layout declared", withoutLayout(makeBitmap(320, 200, 8, byteRun(64000, 9))), 320});

    TempDir dir;
    // Accented names: on Windows they reach the viewer through wmain.
    const std::string back = dir / "vue é.bmp";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir / "in.bmp", c.bitmap);
        Converted first = tavikone(dir / "in.bmp", dir / "palette à.pal", dir / "pixels ç.raw");
        // Stops the whole test, because the folder is shared by the cases: after a failed
        // conversion the files of the case before would be compared instead.
        ASSERT_EQ(first.status, 0);
        // The pixel file holds no dimensions, so the width must be handed over; the height follows
        // from the file's size.
        ViewRun v = view({dir / "palette à.pal", dir / "pixels ç.raw", std::to_string(c.width), back});
        EXPECT_EQ(v.run.status, 0) << v.errors;
        EXPECT_EQ(v.errors, "");
        Converted second = tavikone(back, dir / "b.pal", dir / "b.raw");
        EXPECT_EQ(second.status, 0);
        // Compared inside EXPECT_TRUE so that a difference does not print whole binary files; the
        // sizes are enough for the message below.
        EXPECT_TRUE(second.palette == first.palette);
        EXPECT_TRUE(second.pixels == first.pixels) << second.pixels.size() << " bytes, first " << first.pixels.size();
    }
}

// Reads a little-endian number, as BMP headers store them, from its highest byte down: 36 04 00 00
// in hexadecimal gives 1078. The cast to uint8_t keeps a byte above 127 from spreading its sign
// over the upper bits. The four bytes from `at` must lie within s.
uint32_t field32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
    return v;
}
// The same for the byte order of PNG, highest byte first: 00 00 03 00 in hexadecimal gives 768.
uint32_t bigEndian32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
    return v;
}

// What Pillow reads from a picture file: its mode and size, the indices
// top row first and the whole palette.
std::string pillowReads(const std::string& picture, const std::string& indices, const std::string& palette) {
    TempDir dir;
    writeFile(dir / "read.py",
              "import sys\n"
              "from PIL import Image\n"
              "im = Image.open(sys.argv[1])\n"
              "im.load()\n"
              "print(im.format, im.mode, im.size[0], im.size[1])\n"
              "open(sys.argv[2], 'wb').write(im.tobytes())\n"
              "open(sys.argv[3], 'wb').write(bytes(im.getpalette() or []))\n");
    // The / binds tighter than the +, so the paths are joined before the command is put together.
    // Just the picture's path is quoted, so the other paths must hold no blanks. Both output
    // streams land in "said", which lets a Python traceback reach the test's message.
    const std::string command = "/usr/bin/python3 " + dir / "read.py" + " '" + picture + "' " + indices + " " + palette +
                                " >" + dir / "said" + " 2>&1";
    // The text returned on failure cannot equal an expected line such as "PNG P 16 16", so the
    // caller needs no separate status.
    if (std::system(command.c_str()) != 0) return "Pillow cannot read it: " + readFile(dir / "said");
    std::string said = readFile(dir / "said");
    if (!said.empty() && said.back() == '\n') said.pop_back();
    return said;
}

TEST(View, PillowReadsTheIndicesAndThePaletteExactly) {
    ASSERT_EQ(std::system("/usr/bin/python3 -c 'import PIL' 2>/dev/null"), 0)
        << "the system's python3 with Pillow (Debian package python3-pil) is needed";
    TempDir dir;
    std::string palette;
    for (int k = 0; k < 256; ++k) palette += {static_cast<char>(k), static_cast<char>(3 * k + 1), static_cast<char>(255 - k)};
    writeFile(dir / "a.pal", palette);
    // Every index used; the odd width pads the BMP's rows.
    // Several blocks of rows, the last one short; and rows longer than a
    // block, which are read and compressed in pieces.
    for (auto [width, height] : {std::pair{16, 16}, std::pair{7, 37}, std::pair{1000, 2100}, std::pair{(1 << 20) + 3, 2}}) {
        const std::string pixels = byteRun(width * height, 5);
        writeFile(dir / "a.raw", pixels);
        for (const std::string format : {"PNG", "BMP"}) {
            SCOPED_TRACE(format + " " + std::to_string(width) + " x " + std::to_string(height));
            const std::string out = dir / (format == "PNG" ? "out.png" : "out.bmp");
            ViewRun v = view({dir / "a.pal", dir / "a.raw", std::to_string(width), out});
            if (format == "PNG" && !viewHasPng) {
                EXPECT_EQ(v.run.status, 1);
                EXPECT_EQ(v.errors,
                          "tavikone-view: this tavikone-view was built without libpng and cannot write a PNG; write a .bmp\n");
                EXPECT_FALSE(fileExists(out));
                continue;
            }
            ASSERT_EQ(v.run.status, 0) << v.errors;
            EXPECT_EQ(pillowReads(out, dir / "idx", dir / "pal"),
                      format + " P " + std::to_string(width) + " " + std::to_string(height));
            EXPECT_TRUE(readFile(dir / "idx") == pixels);
            EXPECT_TRUE(readFile(dir / "pal") == palette) << readFile(dir / "pal").size() << " palette bytes";
            const std::string file = readFile(out);
            if (format == "PNG") {
                // IHDR: bit depth 8, colour type 3; then a PLTE of 256 entries.
                ASSERT_GE(file.size(), 41u);
                EXPECT_EQ(file[24], 8);
                EXPECT_EQ(file[25], 3);
                EXPECT_EQ(file.substr(37, 4), "PLTE");
                EXPECT_EQ(bigEndian32(file, 33), 768u);
            } else {
                EXPECT_EQ(field32(file, 10), 1078u);
                EXPECT_EQ(field32(file, 14), 40u);
                EXPECT_EQ(field32(file, 22), static_cast<uint32_t>(height)); // bottom-up
                EXPECT_EQ(file.size(), 1078u + static_cast<size_t>((width + 3) / 4 * 4 * height));
            }
        }
    }
}

TEST(View, EachBadInputIsOneLineAndLeavesEveryFileAsItWas) {
    struct Case {
        std::string name;
        std::vector<std::string> args; // names in the test's folder
        std::string message;           // after "tavikone-view: "
        std::function<void()> beforeExec = {};
        const char* notOnWindows = nullptr; // why the row cannot run there
    };
    const std::string p = "a.pal", r = "a.raw";
    const Case cases[] = {
        {"no palette file", {"none.pal", r, "4", "out.png"}, "cannot read none.pal: No such file or directory"},
        {"no pixel file", {p, "none.raw", "4", "out.png"}, "cannot read none.raw: No such file or directory"},
        {"a palette of 767 bytes", {"short.pal", r, "4", "out.png"},
         "short.pal holds 767 bytes, not 768: it is not a palette file (256 x red, green, blue)"},
        {"a palette of 769 bytes", {"long.pal", r, "4", "out.png"},
         "long.pal holds 769 bytes, not 768: it is not a palette file (256 x red, green, blue)"},
        // Refused after 769 bytes, not read for ever.
        {"a palette without an end", {"/dev/zero", r, "4", "out.png"},
         "/dev/zero holds more than 768 bytes, not 768: it is not a palette file (256 x red, green, blue)", {},
         "under wine the name reaches the program, and its message, as Z:\\dev\\zero"},
        {"a width of 0", {p, r, "0", "out.png"}, "width '0' is not a whole number above 0"},
        {"a width that is no number", {p, r, "four", "out.png"}, "width 'four' is not a whole number above 0"},
        {"a negative width", {p, r, "-4", "out.bmp"}, "width '-4' is not a whole number above 0"},
        {"a width with more after it", {p, r, "4px", "out.bmp"}, "width '4px' is not a whole number above 0"},
        {"an empty width", {p, r, "", "out.bmp"}, "width '' is not a whole number above 0"},
        {"a width past 2^31", {p, r, "2147483648", "out.bmp"},
         "width 2147483648 is too large: a picture is at most 2147483647 pixels wide"},
        {"a size the width does not divide", {p, r, "5", "out.png"},
         "a.raw holds 12 bytes, which is not a whole number of rows 5 pixels wide"},
        {"an empty pixel file", {p, "empty.raw", "4", "out.png"}, "empty.raw is empty: there is no picture"},
        {"another suffix", {p, r, "4", "out.gif"}, "out.gif: unknown picture type: the name must end in .png or .bmp"},
        {"no suffix", {p, r, "4", "out"}, "out: unknown picture type: the name must end in .png or .bmp"},
        {"the output is the palette, by name", {"p.bmp", r, "4", "p.bmp"}, "p.bmp is the input p.bmp: give another output name"},
        {"the output is the pixel file, by another spelling", {p, "r.bmp", "4", "sub/../r.bmp"},
         "sub/../r.bmp is the input r.bmp: give another output name"},
        {"the output is a hard link to the pixel file", {p, "r.bmp", "4", "hard.bmp"},
         "hard.bmp is the input r.bmp: give another output name"},
        {"the output is a symbolic link to the palette", {"p.bmp", r, "4", "link.bmp"},
         "link.bmp is the input p.bmp: give another output name"},
        {"the output's folder is missing", {p, r, "4", "none/out.bmp"}, "cannot write none/out.bmp: No such file or directory"},
        {"the output is a folder", {p, r, "4", "sub"}, "sub: unknown picture type: the name must end in .png or .bmp"},
        {"the output is a folder named as a picture", {p, r, "4", "folder.bmp"}, "cannot write folder.bmp: Is a directory",
         {}, "Windows refuses to replace a folder as it refuses a file it may not write"},
        // The medium takes 1 KiB of the 1078 bytes and more that the BMP needs.
        {"the output cannot be written whole", {p, r, "4", "out.bmp"}, "cannot write out.bmp: File too large",
         [] {
             struct rlimit limit {1024, 1024};
             setrlimit(RLIMIT_FSIZE, &limit);
         },
         "Windows has no file size limit"},
    };
    LeftOut leftOut(std::size(cases));
    for (const auto& c : cases) {
        if (*wineProgram != '\0' && c.notOnWindows != nullptr) {
            leftOut.add(c.name, c.notOnWindows);
            continue;
        }
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string palette(768, '\x40');
        writeFile(dir / p, palette);
        writeFile(dir / "p.bmp", palette);
        writeFile(dir / "short.pal", std::string(767, 'p'));
        writeFile(dir / "long.pal", std::string(769, 'p'));
        writeFile(dir / r, byteRun(12));
        writeFile(dir / "r.bmp", byteRun(12));
        writeFile(dir / "empty.raw", "");
        writeFile(dir / "out.png", "an earlier picture");
        writeFile(dir / "out.bmp", "an earlier picture");
        std::filesystem::create_directory(dir / "sub");
        std::filesystem::create_directory(dir / "folder.bmp");
        std::filesystem::create_hard_link(dir / "r.bmp", dir / "hard.bmp");
        std::filesystem::create_symlink("p.bmp", dir / "link.bmp");
        const auto before = snapshot(dir.path);

        // Run from the folder, so that the message shows the names as given.
        std::vector<std::string> args = c.args;
        const std::string folder = dir.path;
        ViewRun v = view(args, [folder, &c] {
            if (chdir(folder.c_str()) != 0) _exit(126);
            if (c.beforeExec) c.beforeExec();
        });
        EXPECT_EQ(v.run.status, 1);
        EXPECT_EQ(v.run.output, "");
        EXPECT_EQ(v.errors, "tavikone-view: " + c.message + "\n");
        EXPECT_TRUE(snapshot(dir.path) == before) << "the folder's files changed";
    }
}

// Interrupted as it writes the picture: the temporary goes, the earlier
// picture stays, and the program ends by the signal.
TEST(View, AnInterruptionWhileWritingLeavesEveryFileAsItWas) {
    if (*wineProgram != '\0')
        GTEST_SKIP() << "the fault injector is preloaded into a Linux program,"
                     << " and the Windows program under wine has none";
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        TempDir dir;
        writeFile(dir / "a.pal", std::string(768, '\x40'));
        // 64 rows of 64 bytes make a bitmap of 1078 + 4096 = 5174 bytes.
        writeFile(dir / "a.raw", byteRun(64 * 64));
        writeFile(dir / "out.bmp", "an earlier picture");
        const auto before = snapshot(dir.path);
        ViewRun v = view({dir / "a.pal", dir / "a.raw", "64", dir / "out.bmp"}, {},
                         {"INJECT_SIGNAL_AT_WRITE=4096:1:" + std::to_string(sig)});
        // 128 plus the signal's number stands for an end by that signal: 129 for SIGHUP, 130 for
        // SIGINT, 143 for SIGTERM.
        EXPECT_EQ(v.run.status, 128 + sig);
        EXPECT_TRUE(snapshot(dir.path) == before) << "the folder's files changed";
    }
}

TEST(View, UsageHelpAndNoTerminal) {
    const std::string usage = "usage: tavikone-view PALfile RAWfile WIDTH [OUT.png | OUT.bmp]\n";
    ViewRun help = view({"--help"});
    EXPECT_EQ(help.run.status, 0);
    // Only the start is compared, so the help may go on after the usage line.
    EXPECT_EQ(help.run.output.substr(0, usage.size()), usage);
    EXPECT_EQ(help.errors, "");
    ViewRun version = view({"--version"});
    EXPECT_EQ(version.run.status, 0);
    EXPECT_EQ(version.run.output, "tavikone-view " TAVIKONE_VERSION "\n");
    // The viewer takes three or four arguments; none, two and five lie outside on both sides.
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"a.pal", "a.raw"}, {"a", "b", "4", "c.png", "d"}}) {
        ViewRun v = view(args);
        EXPECT_EQ(v.run.status, 1) << args.size();
        EXPECT_EQ(v.run.output, "");
        EXPECT_EQ(v.errors, usage);
    }
    // Standard output not a terminal and no OUT: nothing to draw on.
    ViewRun none = view({"a.pal", "a.raw", "4"});
    EXPECT_EQ(none.run.status, 1);
    EXPECT_EQ(none.run.output, "");
    // Here the usage line follows the message, unlike the refusals of bad input, which are one
    // line.
    EXPECT_EQ(none.errors, "tavikone-view: standard output is not a terminal: name an OUT.png or OUT.bmp to write\n" + usage);
}

// Standard input made the read end of a pipe into which a child of the
// program's own writes `bytes` and ends: a pixel file that cannot be
// positioned. Runs in the child before exec.
void pipeIntoStandardInput(const std::string& bytes) {
    int ends[2];
    if (pipe(ends) != 0) _exit(126);
    if (fork() == 0) {
        close(ends[0]);
        for (size_t at = 0; at < bytes.size();) {
            const ssize_t n = write(ends[1], bytes.data() + at, bytes.size() - at);
            if (n <= 0) _exit(1);
            at += static_cast<size_t>(n);
        }
        _exit(0);
    }
    close(ends[1]);
    dup2(ends[0], 0);
    close(ends[0]);
}

// Writes `bytes` into the FIFO `name` from a child of the program's own,
// once a reader opens it. Runs in the child before exec.
void feedFifo(const std::string& name, const std::string& bytes) {
    if (fork() == 0) {
        const int fd = open(name.c_str(), O_WRONLY);
        for (size_t at = 0; fd >= 0 && at < bytes.size();) {
            const ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
            if (n <= 0) _exit(1);
            at += static_cast<size_t>(n);
        }
        _exit(0);
    }
}

// A pipe's or a FIFO's pixels are copied aside, to an unnamed temporary
// file in TMPDIR, and make the same pictures as the file does; nothing is
// left in TMPDIR.
TEST(View, APixelFileThatCannotBePositionedMakesTheSamePictures) {
    TempDir dir, spool;
    writeFile(dir / "a.pal", byteRun(768, 3));
    const std::string pixels = byteRun(1000 * 2100, 1);
    writeFile(dir / "a.raw", pixels);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    const bool onWine = *wineProgram != '\0';
    for (const std::string out : {"out.png", "out.bmp"}) {
        if (out == "out.png" && !viewHasPng) continue;
        ViewRun fromFile = view({dir / "a.pal", dir / "a.raw", "1000", dir / ("file-" + out)});
        ASSERT_EQ(fromFile.run.status, 0) << fromFile.errors;
        for (const std::string through : {"pipe", "fifo"}) {
            // wine reads a Linux pipe on standard input as a file.
            if (through == "pipe" && onWine) continue;
            SCOPED_TRACE(out + " through a " + through);
            const std::string name = through == "pipe" ? "/dev/stdin" : dir / "fifo";
            ViewRun v = view(
                {dir / "a.pal", name, "1000", dir / (through + "-" + out)},
                [&] {
                    if (through == "pipe")
                        pipeIntoStandardInput(pixels);
                    else
                        feedFifo(dir / "fifo", pixels);
                },
                {}, {"TMPDIR=" + spool.path});
            ASSERT_EQ(v.run.status, 0) << v.errors;
            EXPECT_TRUE(readFile(dir / (through + "-" + out)) == readFile(dir / ("file-" + out)));
            // Windows takes its temporary folder from TMP and TEMP.
            if (!onWine) {
                EXPECT_TRUE(snapshot(spool.path).empty()) << "the copy of the pixels was left behind";
            }
        }
    }
}

// A pixel file that fails to read once the output is begun: one line, the
// temporary removed, the earlier picture kept.
TEST(View, APixelFileThatFailsMidwayLeavesEveryFileAsItWas) {
    if (*wineProgram != '\0')
        GTEST_SKIP() << "the fault injector is preloaded into a Linux program,"
                     << " and the Windows program under wine has none";
    for (const std::string out : {"out.png", "out.bmp"}) {
        if (out == "out.png" && !viewHasPng) continue;
        SCOPED_TRACE(out);
        TempDir dir;
        writeFile(dir / "a.pal", std::string(768, '\x40'));
        writeFile(dir / "a.raw", byteRun(64 * 64));
        writeFile(dir / out, "an earlier picture");
        const auto before = snapshot(dir.path);
        ViewRun v = view({dir / "a.pal", dir / "a.raw", "64", dir / out}, {}, {"INJECT_PREAD_FAIL_ABOVE=100"});
        EXPECT_EQ(v.run.status, 1);
        EXPECT_EQ(v.errors, "tavikone-view: cannot read " + dir / "a.raw" + ": Input/output error\n");
        EXPECT_TRUE(snapshot(dir.path) == before) << "the folder's files changed";
    }
}

// The peak resident set size of a run, in KiB, as GNU time measures it
// (of qemu as well, under qemu: compared with a small picture's, that
// still shows what the program holds).
long peakKiB(const std::vector<std::string>& args, const std::string& said, std::function<void()> beforeExec = {},
             std::vector<std::string> env = {}) {
    RunOptions options;
    options.env = std::move(env);
    options.program = viewBinary;
    options.wrapper = {"/usr/bin/time", "-f", "%M", "-o", said};
    options.beforeExec = std::move(beforeExec);
    const Outcome o = runDetached(args, options);
    EXPECT_EQ(o.status, 0) << o.output;
    const std::string text = readFile(said);
    return text.empty() ? -1 : std::atol(text.substr(text.find_last_of('\n', text.size() - 2) + 1).c_str());
}

// Nothing the viewer holds grows with the picture: 64 MiB of pixels to a
// PNG, to a BMP, through a pipe, and drawn, and one row of 2^31 - 1
// pixels drawn, each take at most 12 MiB more than a 16 x 16 picture. The
// pixel files are sparse, so that the test stays quick.
TEST(View, LargePicturesAreMadeInBoundedMemory) {
    if (*wineProgram != '\0') GTEST_SKIP() << "wine's own memory would be measured, not the program's";
    ASSERT_EQ(access("/usr/bin/time", X_OK), 0) << "GNU time (Debian package time) is needed";
    TempDir dir;
    writeFile(dir / "a.pal", byteRun(768));
    writeFile(dir / "small.raw", byteRun(256));
    writeFile(dir / "big.raw", "");
    writeFile(dir / "wide.raw", "");
    ASSERT_EQ(truncate((dir / "big.raw").c_str(), 16384 * 4096), 0);
    ASSERT_EQ(truncate((dir / "wide.raw").c_str(), INT32_MAX), 0);
    const std::string picture = viewHasPng ? "png" : "bmp";
    const long small = peakKiB({dir / "a.pal", dir / "small.raw", "16", dir / ("small." + picture)}, dir / "said");
    ASSERT_GT(small, 0);
    constexpr long allowed = 12 * 1024;
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::function<void()> beforeExec = {};
        std::vector<std::string> env = {};
    };
    std::vector<Case> cases = {
        {"16384 x 4096 to a BMP", {dir / "a.pal", dir / "big.raw", "16384", dir / "big.bmp"}},
        {"16384 x 4096 from a pipe", {dir / "a.pal", "/dev/stdin", "16384", dir / ("pipe." + picture)},
         [] { pipeIntoStandardInput(std::string(16384 * 4096, '\0')); }, {"TMPDIR=" + dir.path}},
    };
    if (viewHasPng) cases.push_back({"16384 x 4096 to a PNG", {dir / "a.pal", dir / "big.raw", "16384", dir / "big.png"}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_LE(peakKiB(c.args, dir / "said", c.beforeExec, c.env), small + allowed) << "KiB; a 16 x 16 picture: " << small;
    }
    // Under qemu, GNU time on the terminal would run under qemu itself: the
    // drawings there are only run, which a program that reads the whole
    // file cannot do on a 32-bit target.
    const bool measured = *qemuProgram == '\0';
    if (!measured) std::cout << "the drawings are run but not measured here: GNU time on the terminal would run under qemu\n";
    for (auto [raw, width] : {std::pair{"big.raw", "16384"}, std::pair{"wide.raw", "2147483647"}}) {
        SCOPED_TRACE(std::string("drawn: ") + raw);
        const std::vector<std::string> args{dir / "a.pal", dir / raw, width};
        std::vector<std::string> timed{"-f", "%M", "-o", dir / "said", viewBinary};
        timed.insert(timed.end(), args.begin(), args.end());
        TermSession s(measured ? timed : args, {.program = measured ? "/usr/bin/time" : viewBinary});
        ASSERT_EQ(s.waitExit(), 0) << s.screen();
        EXPECT_EQ(s.row(1).substr(0, 3), "\xe2\x96\x80") << s.screen();
        if (measured) {
            EXPECT_LE(std::atol(readFile(dir / "said").c_str()), small + allowed) << "KiB; a 16 x 16 picture: " << small;
        }
    }
}

// A pixel file past what a BMP holds is refused from its size, before any
// of it is read: at once, in bounded memory, on 32-bit targets too.
TEST(View, APixelFilePastWhatABmpHoldsIsRefusedAtOnce) {
    TempDir dir;
    writeFile(dir / "a.pal", byteRun(768));
    writeFile(dir / "huge.raw", "");
    ASSERT_EQ(truncate((dir / "huge.raw").c_str(), (int64_t{4} << 30) + 4096), 0);
    // Run directly, the program gets 1 GiB of address space, which a
    // program that read the file would not fit in (AddressSanitizer,
    // wine and qemu reserve more than that of their own).
    bool sanitized = false;
#ifdef __SANITIZE_ADDRESS__
    sanitized = true;
#endif
    const bool limited = !sanitized && *wineProgram == '\0' && *qemuProgram == '\0';
    // Run from the folder, so that the message shows the names as given.
    const std::string folder = dir.path;
    ViewRun v = view({"a.pal", "huge.raw", "4096", "out.bmp"}, [limited, folder] {
        struct rlimit limit {rlim_t{1} << 30, rlim_t{1} << 30};
        if (limited) setrlimit(RLIMIT_AS, &limit);
        if (chdir(folder.c_str()) != 0) _exit(126);
    });
    EXPECT_EQ(v.run.status, 1);
    EXPECT_EQ(v.errors, "tavikone-view: cannot make out.bmp: the picture is too large for a BMP (over 4 GiB)\n");
    EXPECT_FALSE(fileExists(dir / "out.bmp"));
}

// Under every limit on its memory the program either makes the whole
// picture or refuses in one line with status 1, leaving the earlier one:
// an allocation that fails never aborts it.
TEST(View, UnderAnyMemoryLimitItMakesThePictureOrRefusesInOneLine) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer reserves its shadow memory at start, past any limit that would leave the program short";
#endif
    if (*wineProgram != '\0' || *qemuProgram != '\0')
        GTEST_SKIP() << "the limit would be wine's or qemu's, not the program's";
    TempDir dir;
    writeFile(dir / "a.pal", byteRun(768));
    writeFile(dir / "a.raw", byteRun(1 << 20, 7));
    auto limited = [&](rlim_t bytes, const std::vector<std::string>& args) {
        return view(args, [bytes] {
            struct rlimit limit {bytes, bytes};
            setrlimit(RLIMIT_AS, &limit);
        });
    };
    // The least address space in which the program starts, to 64 KiB.
    rlim_t low = 1 << 20, high = 512 << 20;
    ASSERT_EQ(limited(high, {"--version"}).run.status, 0);
    while (high - low > 65536) {
        const rlim_t middle = (low + high) / 2;
        (limited(middle, {"--version"}).run.status == 0 ? high : low) = middle;
    }
    int refused = 0, made = 0;
    for (const std::string out : {"out.png", "out.bmp"}) {
        if (out == "out.png" && !viewHasPng) continue;
        for (rlim_t limit = high; limit < high + (6 << 20); limit += 256 << 10) {
            SCOPED_TRACE(out + " in " + std::to_string(limit >> 10) + " KiB");
            writeFile(dir / out, "an earlier picture");
            ViewRun v = limited(limit, {dir / "a.pal", dir / "a.raw", "1024", dir / out});
            ASSERT_TRUE(v.run.status == 0 || v.run.status == 1) << v.run.status << " " << v.errors;
            if (v.run.status == 1) {
                ++refused;
                EXPECT_EQ(std::count(v.errors.begin(), v.errors.end(), '\n'), 1) << v.errors;
                EXPECT_EQ(v.errors.rfind("tavikone-view: ", 0), 0u) << v.errors;
                EXPECT_EQ(readFile(dir / out), "an earlier picture");
            } else {
                ++made;
                EXPECT_GT(readFile(dir / out).size(), 1000u);
            }
            for (const auto& [name, bytes] : snapshot(dir.path))
                EXPECT_TRUE(name == "/a.pal" || name == "/a.raw" || name.starts_with("/out.")) << name << " was left behind";
        }
    }
    // Both ends of the range were reached: the limits were tight enough to refuse, and loose enough to make.
    EXPECT_GT(refused, 0);
    EXPECT_GT(made, 0);
}

// ---------------------------------------------------------------------------
// The drawing on a terminal

// The bytes a terminal received, played on a libvterm screen of its size.
class Replay {
public:
    // The columns come first here but the rows first in vterm_new(). UTF-8 must be on before the
    // bytes are played, or the three bytes of a half block would be taken as separate characters,
    // and the reset must come before them too, as it clears the screen.
    Replay(const std::string& bytes, int columns, int rows) : vt(vterm_new(rows, columns)) {
        vterm_set_utf8(vt, 1);
        screen = vterm_obtain_screen(vt);
        vterm_screen_reset(screen, 1);
        vterm_input_write(vt, bytes.data(), bytes.size());
    }
    // Frees the screen as well, which belongs to the VTerm. Copying is ruled out below because two
    // copies would free the same one.
    ~Replay() { vterm_free(vt); }
    Replay(const Replay&) = delete;
    Replay& operator=(const Replay&) = delete;
    VTermScreenCell cell(int row, int column) const { // 1-based
        VTermScreenCell c;
        vterm_screen_get_cell(screen, VTermPos{row - 1, column - 1}, &c);
        return c;
    }
    // Counted from 0, as libvterm does, unlike cell(), which counts from 1.
    VTermPos cursor() const {
        VTermPos pos;
        vterm_state_get_cursorpos(vterm_obtain_state(vt), &pos);
        return pos;
    }

private:
    VTerm* vt;
    VTermScreen* screen;
};

// A colour as a test reads it: "rgb R G B", "index N" or "default".
std::string colourOf(const VTermColor& c, bool foreground) {
    // The default is tested first because libvterm marks it by a flag beside the colour's type: a
    // default colour also carries a value and would otherwise be reported as rgb or index.
    if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) return "default";
    if (VTERM_COLOR_IS_INDEXED(&c)) return "index " + std::to_string(c.indexed.idx);
    return "rgb " + std::to_string(c.rgb.red) + " " + std::to_string(c.rgb.green) + " " + std::to_string(c.rgb.blue);
}

struct Colour {
    int red, green, blue;
    // The cube starts at 16 with the levels 0, 95, 135, 175, 215 and 255: for 95, 135, 175 the
    // steps are 1, 2, 3, and 16 + 36 + 2 x 6 + 3 = 67. The greys start at 232 with 8 and rise by
    // 10, so 128 is 232 + 12 = 244. Tests in direct colour leave this at 0.
    int xterm; // the nearest entry of the xterm 256-colour palette, from its cube and grey ramp
};

// Colours of the picture and their nearest xterm entries.
const Colour knownColours[] = {
    {0, 0, 0, 16},        {255, 0, 0, 196},   {95, 135, 175, 67}, {128, 128, 128, 244}, {255, 255, 255, 231},
    {98, 98, 98, 241},    {0, 255, 0, 46},    {200, 40, 90, 161}, {10, 10, 250, 21},
};

// Gives the same wording as colourOf(), so the two compare as text.
std::string expected(const Colour& c, bool direct) {
    return direct ? "rgb " + std::to_string(c.red) + " " + std::to_string(c.green) + " " + std::to_string(c.blue)
                  : "index " + std::to_string(c.xterm);
}

// Entries beyond count stay black, which keeps the file at the 768 bytes the viewer demands. The
// count must not pass 256: further entries would lengthen the string.
std::string paletteOf(const Colour* colours, int count) {
    std::string palette(768, '\0');
    for (int k = 0; k < count; ++k)
        palette.replace(3 * static_cast<size_t>(k), 3,
                        {static_cast<char>(colours[k].red), static_cast<char>(colours[k].green),
                         static_cast<char>(colours[k].blue)});
    return palette;
}

// U+2580 in UTF-8. Its upper half takes the cell's foreground colour and its lower half shows the
// background, so one cell carries two pixels, one above the other.
const char upperHalfBlock[] = "\xe2\x96\x80";

// What the colours are once the program has ended: text written after it
// has the terminal's own.
void expectColoursPutBack(const TermSession& s, int columns, int rows) {
    // The Z takes whatever colours the program left set, so it shows a missing reset that the
    // drawn cells could not.
    Replay after(s.output() + "Z", columns, rows);
    const VTermPos at = after.cursor();
    // The cursor stands just after the Z and counts from 0, so its column is the Z's own column
    // counted from 1, while the row needs the 1 added. After a Z at the start of the third row the
    // cursor is at 2, 1 and the cell is 3, 1. The check for 'Z' below guards this step.
    VTermScreenCell z = after.cell(at.row + 1, at.col);
    ASSERT_EQ(z.chars[0], static_cast<uint32_t>('Z'));
    EXPECT_EQ(colourOf(z.fg, true), "default");
    EXPECT_EQ(colourOf(z.bg, false), "default");
}

// Drawings on a terminal, which the emulator reads back.
class ViewTerminal : public ::testing::Test {
protected:
    void SetUp() override {
        if (*wineProgram != '\0')
            GTEST_SKIP() << "wine takes the console mode for escapes, but counts their characters"
                         << " as columns and breaks the drawing's lines";
    }
};

TEST_F(ViewTerminal, HalfBlocksShowUpperAndLowerPixelsInBothColourModes) {
    // 3 x 3: the third row's pixels share their cells with the terminal's background.
    TempDir dir;
    writeFile(dir / "a.pal", paletteOf(knownColours, 9));
    writeFile(dir / "a.raw", byteRun(9));
    for (const char* colourTerm : {"truecolor", "24bit", "", "256"}) {
        SCOPED_TRACE(std::string("COLORTERM=") + colourTerm);
        // Two values of COLORTERM ask for direct colour; with the other two, the empty one
        // included, the viewer must fall back to the nearest palette entries.
        const bool direct = std::string(colourTerm) == "truecolor" || std::string(colourTerm) == "24bit";
        TermSession s({dir / "a.pal", dir / "a.raw", "3"}, {.env = {std::string("COLORTERM=") + colourTerm}, .program = viewBinary});
        ASSERT_EQ(s.waitExit(), 0) << s.screen();
        EXPECT_EQ(s.row(1), std::string(upperHalfBlock) + upperHalfBlock + upperHalfBlock);
        EXPECT_EQ(s.row(2), std::string(upperHalfBlock) + upperHalfBlock + upperHalfBlock);
        EXPECT_EQ(s.row(3), "");
        EXPECT_EQ(s.cursorRow(), 3);
        EXPECT_EQ(s.cursorColumn(), 1);
        // TermSession supplies the text of the rows and the cursor; the colours are read from this
        // second screen, which must have the same size or lines would wrap elsewhere.
        Replay screen(s.output(), 80, 25);
        for (int x = 0; x < 3; ++x) {
            SCOPED_TRACE("column " + std::to_string(x + 1));
            EXPECT_EQ(colourOf(screen.cell(1, x + 1).fg, true), expected(knownColours[x], direct));
            EXPECT_EQ(colourOf(screen.cell(1, x + 1).bg, false), expected(knownColours[3 + x], direct));
            EXPECT_EQ(colourOf(screen.cell(2, x + 1).fg, true), expected(knownColours[6 + x], direct));
            // An odd height leaves no pixel below the last row, so no background colour may be set
            // there.
            EXPECT_EQ(colourOf(screen.cell(2, x + 1).bg, false), "default");
        }
        expectColoursPutBack(s, 80, 25);
    }
}

TEST_F(ViewTerminal, WiderPicturesAreScaledDownToTheTerminalKeepingTheirShape) {
    // 40 x 8 on 10 columns: 10 x 2 pixels, one line. Columns in blocks of
    // 4, the upper half of the picture indices 0 to 9, the lower 10 to 19.
    TempDir dir;
    std::vector<Colour> colours;
    // The values stay within a byte: at k = 19 they are 228, 27 and 95.
    for (int k = 0; k < 20; ++k) colours.push_back({k * 12, 255 - k * 12, k * 5, 0});
    writeFile(dir / "a.pal", paletteOf(colours.data(), 20));
    std::string pixels;
    // Each target pixel covers a block of 4 x 4 equal indices, so the result does not depend on
    // how the viewer picks or blends within a block. The last pixel, x = 39 and y = 7, has 9 + 10
    // = 19.
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 40; ++x) pixels += static_cast<char>(x / 4 + (y < 4 ? 0 : 10));
    writeFile(dir / "a.raw", pixels);
    TermSession s({dir / "a.pal", dir / "a.raw", "40"},
                  {.columns = 10, .rows = 6, .env = {"COLORTERM=truecolor"}, .program = viewBinary});
    ASSERT_EQ(s.waitExit(), 0) << s.screen();
    std::string row;
    for (int x = 0; x < 10; ++x) row += upperHalfBlock;
    EXPECT_EQ(s.row(1), row);
    EXPECT_EQ(s.row(2), "");
    EXPECT_EQ(s.cursorRow(), 2);
    Replay screen(s.output(), 10, 6);
    for (int x = 0; x < 10; ++x) {
        SCOPED_TRACE("column " + std::to_string(x + 1));
        EXPECT_EQ(colourOf(screen.cell(1, x + 1).fg, true), expected(colours[x], true));
        EXPECT_EQ(colourOf(screen.cell(1, x + 1).bg, false), expected(colours[10 + x], true));
    }
}

TEST_F(ViewTerminal, AnInterruptionPutsTheColoursBackAndEndsByItsSignal) {
    // Far more than the terminal takes at once: the drawing is still under
    // way, held by the full terminal, when the signal comes.
    TempDir dir;
    std::vector<Colour> colours;
    for (int k = 0; k < 256; ++k) colours.push_back({k, 255 - k, k * 7 % 256, 0});
    writeFile(dir / "a.pal", paletteOf(colours.data(), 256));
    // 20,000 rows make 10,000 lines of 80 cells, and the width fits the terminal, so nothing is
    // scaled down.
    writeFile(dir / "a.raw", byteRun(80 * 20000, 1));
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        TermSession s({dir / "a.pal", dir / "a.raw", "80"}, {.env = {"COLORTERM=truecolor"}, .program = viewBinary});
        // The signal waits for the first output, so it meets the drawing and not the program's
        // start.
        ASSERT_TRUE(s.waitFor([&] { return s.bytesReceived() > 0; }));
        s.signal(sig);
        EXPECT_EQ(s.waitExit(), 128 + sig);
        // A full drawing has 800,000 cells of three bytes for the half block alone, 2.4 million
        // without any colours, so staying below a million proves that it was cut short.
        EXPECT_LT(s.bytesReceived(), 1000000u) << "the drawing ran to its end";
        expectColoursPutBack(s, 80, 25);
    }
}

} // namespace
