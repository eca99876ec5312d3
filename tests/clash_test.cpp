// Names that lead to one file in ways a comparison of path strings cannot
// see: bind mounts, block devices, and a link made after the early check.
// Each is refused with status 1, the bitmap unchanged and nothing truncated;
// outputs that are two files (an old file that holds the bytes the run
// writes, two empty files) convert. The content check reads a bounded
// amount and an interrupt ends it. The cases that need root, mounts or
// loop devices say so when skipped (the swap test then leaves its loop
// device case out).
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <memory>
#include <thread>
#include <unistd.h>

#include "harness.h"
#include "mounts.h"

namespace {

const char* const clashMessage = "Les fichiers BMP, PAL et RAW doivent être distincts.";

TEST(Clash, OneDirectoryThroughABindMountIsOneDirectory) {
    if (geteuid() != 0) GTEST_SKIP() << "bind mounts need root";
    TempDir dir;
    mkdir((dir / "d1").c_str(), 0755);
    mkdir((dir / "d2").c_str(), 0755);
    if (mount((dir / "d1").c_str(), (dir / "d2").c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "mount --bind is not allowed here: " << strerror(errno);
    writeFile(dir / "a.bmp", makeBitmap(8, 2, 8, byteRun(16)));
    Outcome o = runDetached({dir / "a.bmp", dir / "d1/out", dir / "d2/out"});
    umount((dir / "d2").c_str());
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(lastLine(o), clashMessage);
    EXPECT_FALSE(fileExists(dir / "d1/out"));
}

TEST(Clash, BlockDevicesAreComparedByDeviceNumberAndConvert) {
    TempDir dir;
    // 1078 + 8 x 368 = 4022 bytes, padded to 4096 as a block device must be.
    std::string bitmap = makeBitmap(8, 377, 8, byteRun(8 * 377 - 2 + 20));
    bitmap.resize(4096, 'z');
    writeFile(dir / "image", bitmap);
    LoopDevice loop(dir / "image", LoopDevice::asDevice);
    if (loop.path.empty()) GTEST_SKIP() << loop.why;

    // The same bytes in a regular file and on the device give the same files.
    Outcome fromFile = runDetached({dir / "image", dir / "f.pal", dir / "f.raw"});
    Outcome fromDevice = runDetached({loop.path, dir / "d.pal", dir / "d.raw"});
    EXPECT_EQ(fromFile.status, 0);
    EXPECT_EQ(fromDevice.status, 0) << fromDevice.output;
    EXPECT_EQ(lines(fromDevice.output), lines(fromFile.output));
    EXPECT_TRUE(readFile(dir / "d.raw") == readFile(dir / "f.raw"));
    EXPECT_TRUE(readFile(dir / "d.pal") == readFile(dir / "f.pal"));

    // A second node for the same device is the same file.
    struct stat st {};
    ASSERT_EQ(stat(loop.path.c_str(), &st), 0);
    ASSERT_EQ(mknod((dir / "alias").c_str(), S_IFBLK | 0600, st.st_rdev), 0) << strerror(errno);
    // Named as both outputs, with another bitmap, it is refused before the
    // palette is written: no byte comparison sees a device.
    writeFile(dir / "other.bmp", makeBitmap(8, 2, 8, byteRun(16)));
    for (const auto& args : std::vector<std::vector<std::string>>{{loop.path, loop.path, dir / "o.raw"},
                                                                 {loop.path, dir / "alias", dir / "o.raw"},
                                                                 {loop.path, dir / "o.pal", dir / "alias"},
                                                                 {dir / "other.bmp", loop.path, dir / "alias"}}) {
        Outcome o = runDetached(args);
        EXPECT_EQ(o.status, 1) << args[1] << " " << args[2];
        EXPECT_EQ(lines(o.output), (std::vector<std::string>{titleLine, "", "", clashMessage})) << args[1] << " " << args[2];
    }
    EXPECT_TRUE(readFile(dir / "image") == bitmap) << "the device was written to";
    EXPECT_FALSE(fileExists(dir / "o.raw"));
}

TEST(Clash, NamesDifferingInCaseOnACaseInsensitiveFileSystem) {
    TempDir dir;
    std::string out;
    if (geteuid() != 0) GTEST_SKIP() << "mounting a vfat image needs root";
    if (!shell("command -v mkfs.vfat")) GTEST_SKIP() << "mkfs.vfat (dosfstools) is not installed";
    if (!shell("truncate -s 2M " + dir / "fat.img" + " && mkfs.vfat " + dir / "fat.img", &out))
        GTEST_SKIP() << "mkfs.vfat failed: " << out;
    mkdir((dir / "fat").c_str(), 0755);
    if (!shell("mount -o loop " + dir / "fat.img" + " " + dir / "fat", &out))
        GTEST_SKIP() << "a vfat file system cannot be mounted here: " << out;
    writeFile(dir / "fat/a.bmp", makeBitmap(8, 2, 8, byteRun(16)));
    Outcome o = runDetached({dir / "fat/a.bmp", dir / "fat/OUT.PAL", dir / "fat/out.pal"});
    std::string palette = readFile(dir / "fat/OUT.PAL");
    shell("umount " + dir / "fat");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(lastLine(o), clashMessage);
    EXPECT_EQ(palette.size(), 768u) << "the palette file was truncated";
}

// A link made between the early check and the creation of the pixel file:
// the injector holds the program's open of that name, the test makes the
// name a link to the palette file, the bitmap or a loop device over the
// bitmap meanwhile, then lets the open go.
TEST(Clash, LinkMadeAfterTheCheckIsCaughtWhenTheFileIsCreated) {
    TempDir dir;
    const std::string original = makeBitmap(8, 2, 8, byteRun(16)) + std::string(4096 - 1094, 'z');
    writeFile(dir / "a.bmp", original);
    LoopDevice loop(dir / "a.bmp");
    // Byte-for-byte copies of the bitmap and of the palette file as written
    // stand for one file reached by a name that identity does not see.
    const std::string palette = defaultPalette();
    writeFile(dir / "bitmap.copy", original);
    writeFile(dir / "palette.copy", palette);
    std::vector<std::string> targets = {dir / "a.pal", dir / "a.bmp", dir / "bitmap.copy", dir / "palette.copy"};
    if (!loop.path.empty()) targets.push_back(loop.path);
    for (const auto& target : targets) {
        std::remove((dir / "a.pal").c_str());
        std::remove((dir / "a.raw").c_str());
        Hold hold;
        Outcome o;
        std::thread run([&] {
            o = runDetached({dir / "a.bmp", dir / "a.pal", dir / "a.raw"}, {.preload = {hold.atOpen(dir / "a.raw")}});
        });
        bool held = waitUntil([&] { return hold.reached(); });
        if (held) symlink(target.c_str(), (dir / "a.raw").c_str());
        hold.release();
        run.join();
        ASSERT_TRUE(held) << target << ": the pixel file's open was never reached; the run ended with " << o.status
                          << (o.timedOut ? " at its deadline" : "") << "\n" << o.output;
        EXPECT_EQ(o.status, 1) << target << o.output;
        EXPECT_EQ(lastLine(o), clashMessage) << target;
        EXPECT_EQ(lines(o.output).size(), 9u) << "the refusal comes right after the palette line";
        EXPECT_EQ(readFile(dir / "a.pal").size(), 768u) << target;
        EXPECT_TRUE(readFile(dir / "a.bmp") == original) << target;
        EXPECT_TRUE(readFile(dir / "bitmap.copy") == original) << target;
        EXPECT_TRUE(readFile(dir / "palette.copy") == palette) << target;
    }
}

// The pixel file's name made, while the run is held at its open, a link to
// the file that standard output was sent to: that file gets only the
// pixels, and the plain rows go to standard error.
TEST(Clash, PixelFileThatTurnsOutToBeStandardOutputTakesOnlyItsData) {
    TempDir dir;
    std::string pixels = byteRun(8 * 4);
    writeFile(dir / "a.bmp", makeBitmap(8, 4, 8, pixels));
    const std::string flipped = flippedRows(pixels, 8);
    const std::string out = dir / "out.txt", err = dir / "err.txt", raw = dir / "a.raw";
    Hold hold;
    Outcome o;
    std::thread run([&] {
        o = runDetached({dir / "a.bmp", dir / "a.pal", raw}, {.env = {"TERM=dumb"}, .beforeExec = [&] {
                                                                   dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
                                                                   dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
                                                               },
                                                               .preload = {hold.atOpen(raw)}});
    });
    bool held = waitUntil([&] { return hold.reached(); });
    if (held) symlink(out.c_str(), raw.c_str());
    hold.release();
    run.join();
    ASSERT_TRUE(held) << "the pixel file's open was never reached";
    EXPECT_EQ(o.status, 0);
    EXPECT_TRUE(readFile(out) == flipped) << readFile(out);
    EXPECT_EQ(lines(readFile(err)), convertedRows(8, 4, 76));
}

// A loop device is the file behind it: named as an output it would write
// over the bitmap, and as the bitmap it is read from the file to be created.
TEST(Clash, LoopDeviceIsTheFileBehindIt) {
    TempDir dir;
    const std::string original = makeBitmap(8, 2, 8, byteRun(16)) + std::string(4096 - 1094, 'z');
    writeFile(dir / "a.bmp", original);
    LoopDevice loop(dir / "a.bmp");
    if (loop.path.empty()) GTEST_SKIP() << loop.why;
    for (const auto& args : std::vector<std::vector<std::string>>{{dir / "a.bmp", loop.path, dir / "o.raw"},
                                                                 {dir / "a.bmp", dir / "o.pal", loop.path},
                                                                 {loop.path, dir / "o.pal", dir / "a.bmp"},
                                                                 {loop.path, dir / "a.bmp", dir / "o.raw"}}) {
        Outcome o = runDetached(args);
        EXPECT_EQ(o.status, 1) << args[0] << " " << args[1] << " " << args[2];
        EXPECT_EQ(lastLine(o), clashMessage);
        EXPECT_TRUE(readFile(dir / "a.bmp") == original) << args[0] << " " << args[1] << " " << args[2];
        EXPECT_FALSE(fileExists(dir / "o.pal"));
        EXPECT_FALSE(fileExists(dir / "o.raw"));
    }
}

// Dangling links are followed as far as the system follows them when it
// creates a file: a chain of 40 leads to its end, and is one name with it;
// a chain of 41 fails to be created, as the system fails it (a link loop, 3).
TEST(Clash, DanglingLinksAreFollowedAsFarAsTheSystemDoes) {
    TempDir dir;
    writeFile(dir / "a.bmp", makeBitmap(8, 2, 8, byteRun(16)));
    auto chain = [&](const std::string& name, int links) {
        std::string target = name + ".end";
        for (int i = 1; i <= links; ++i) {
            std::string link = name + std::to_string(i);
            symlink(target.c_str(), (dir / link).c_str());
            target = link;
        }
        return dir / target;
    };
    std::string forty = chain("p", 40), fortyOne = chain("q", 41);

    Outcome same = runDetached({dir / "a.bmp", forty, dir / "p.end"});
    EXPECT_EQ(same.status, 1);
    EXPECT_EQ(lastLine(same), clashMessage);
    EXPECT_FALSE(fileExists(dir / "p.end"));

    Outcome created = runDetached({dir / "a.bmp", forty, dir / "o.raw"});
    EXPECT_EQ(created.status, 0) << created.output;
    EXPECT_EQ(readFile(dir / "p.end").size(), 768u);

    for (const std::string& pixels : {dir / "q.end", dir / "o2.raw"}) {
        Outcome tooLong = runDetached({dir / "a.bmp", fortyOne, pixels});
        EXPECT_EQ(tooLong.status, 3) << pixels << tooLong.output;
        EXPECT_EQ(lastLine(tooLong), "Runtime error 003 at 0003:0001.");
        EXPECT_FALSE(fileExists(dir / "q.end"));
    }
}

// Two names for one file that identity does not see: a loop device on a
// loop device, overlayfs, FUSE. Each name pair is refused before anything is
// written, and the bitmap stays as it was. The loop device rows use an
// image whose size is no multiple of 512, so that a device is shorter than
// its file and only identity can see them; the others are found by their
// bytes. A byte-for-byte copy of the bitmap is refused the same way: that
// loses nothing, and it shows the comparison where no mount can be made;
// so are two outputs that are copies of each other. The files are larger
// than the comparison's blocks, with bytes that differ from block to block.
// Each is refused before the bitmap's size is shown.
TEST(Clash, NamesThatIdentityDoesNotSeeAreRefused) {
    TempDir dir;
    const std::string original = makeBitmap(8, 2, 8, byteRun(16)) + noise(200100 - 1094);
    for (const char* folder : {"lower", "upper", "work", "merged", "src", "fuse"}) mkdir((dir / folder).c_str(), 0755);
    writeFile(dir / "a.bmp", original);
    writeFile(dir / "lower/a.bmp", original);
    writeFile(dir / "src/a.bmp", original);
    writeFile(dir / "copy.bmp", original);
    writeFile(dir / "copy2.bmp", original);
    writeFile(dir / "small.bmp", makeBitmap(8, 2, 8, byteRun(16)));
    LoopChain two(dir / "a.bmp", 2);
    Mount overlay("mount -t overlay overlay -o lowerdir=" + dir / "lower" + ",upperdir=" + dir / "upper" +
                      ",workdir=" + dir / "work" + " " + dir / "merged",
                  dir / "merged");
    Mount fuse(shell("command -v bindfs") ? "bindfs " + dir / "src" + " " + dir / "fuse" : "false", dir / "fuse");
    if (fuse.why == "cannot mount: ") fuse.why = "bindfs is not installed";
    struct Case {
        const char* what;
        std::string why; // empty when the case can run here
        std::function<std::vector<std::string>()> args;
        std::string bitmap; // that must stay as it was
    } cases[] = {
        {"a byte-for-byte copy", "", [&] { return std::vector<std::string>{dir / "a.bmp", dir / "copy.bmp", dir / "o.raw"}; }, dir / "copy.bmp"},
        {"a byte-for-byte copy as the pixel file", "", [&] { return std::vector<std::string>{dir / "a.bmp", dir / "o.pal", dir / "copy.bmp"}; }, dir / "copy.bmp"},
        {"outputs that are copies of each other", "", [&] { return std::vector<std::string>{dir / "small.bmp", dir / "copy.bmp", dir / "copy2.bmp"}; }, dir / "copy.bmp"},
        {"a loop device on a loop device as an output", two.why, [&] { return std::vector<std::string>{dir / "a.bmp", dir / "o.pal", two.top()}; }, dir / "a.bmp"},
        {"a loop device on a loop device as the bitmap", two.why, [&] { return std::vector<std::string>{two.top(), dir / "a.bmp", dir / "o.raw"}; }, dir / "a.bmp"},
        {"overlayfs, the lower file", overlay.why, [&] { return std::vector<std::string>{dir / "merged/a.bmp", dir / "o.pal", dir / "lower/a.bmp"}; }, dir / "lower/a.bmp"},
        {"overlayfs, the upper file after a copy-up", overlay.why, [&] {
             shell("touch " + dir / "merged/a.bmp");
             return std::vector<std::string>{dir / "merged/a.bmp", dir / "upper/a.bmp", dir / "o.raw"};
         }, dir / "upper/a.bmp"},
        {"FUSE (bindfs)", fuse.why, [&] { return std::vector<std::string>{dir / "fuse/a.bmp", dir / "src/a.bmp", dir / "o.raw"}; }, dir / "src/a.bmp"},
    };
    LeftOut leftOut(std::size(cases));
    for (const auto& c : cases) {
        if (!c.why.empty()) {
            leftOut.add(c.what, c.why);
            continue;
        }
        std::remove((dir / "o.pal").c_str());
        std::remove((dir / "o.raw").c_str());
        std::vector<std::string> args = c.args();
        Outcome o = runDetached(args);
        EXPECT_EQ(o.status, 1) << c.what << o.output;
        EXPECT_EQ(lines(o.output), (std::vector<std::string>{titleLine, "", "", clashMessage})) << c.what;
        EXPECT_TRUE(readFile(c.bitmap) == original) << c.what;
        EXPECT_TRUE(readFile(dir / "copy2.bmp") == original) << c.what;
        EXPECT_FALSE(fileExists(dir / "o.pal") || fileExists(dir / "o.raw")) << c.what;
    }
}

// Loop devices are followed down to the file eight devices deep; a longer
// chain might lead anywhere and is refused, whatever the other names.
TEST(Clash, LoopDevicesAreFollowedEightDeepAndLongerChainsRefused) {
    TempDir dir;
    std::string pixels = byteRun(8 * 376);
    const std::string original = makeBitmap(8, 376, 8, pixels) + std::string(4100 - 1078 - 8 * 376, 'z');
    writeFile(dir / "a.bmp", original);
    LoopChain chain(dir / "a.bmp", 9);
    if (!chain.why.empty()) GTEST_SKIP() << chain.why;
    Outcome deepest = runDetached({dir / "a.bmp", dir / "o.pal", chain.devices[7]->path});
    EXPECT_EQ(deepest.status, 1) << deepest.output;
    EXPECT_EQ(lastLine(deepest), clashMessage);
    Outcome beyond = runDetached({chain.top(), dir / "o.pal", dir / "o.raw"});
    EXPECT_EQ(beyond.status, 1) << beyond.output;
    EXPECT_EQ(lastLine(beyond), clashMessage);
    EXPECT_FALSE(fileExists(dir / "o.pal"));
    Outcome eight = runDetached({chain.devices[7]->path, dir / "o.pal", dir / "o.raw"});
    EXPECT_EQ(eight.status, 0) << eight.output;
    EXPECT_TRUE(readFile(dir / "a.bmp") == original);
}

// Outputs are one file only when they are: a re-run with the outputs
// swapped, or with an old palette file as the pixel file's name, writes
// over files that merely hold bytes the run writes, and two distinct empty
// files are two files. One file named twice is refused before anything is
// written, an empty one too, whose bytes say nothing.
TEST(Clash, OutputsAreOneFileOnlyWhenTheyAre) {
    TempDir dir;
    const std::string pixels = byteRun(8 * 4);
    writeFile(dir / "a.bmp", makeBitmap(8, 4, 8, pixels));
    const std::string flipped = flippedRows(pixels, 8);
    const std::string palette = defaultPalette();
    auto converted = [&](const std::string& pal, const std::string& raw) {
        return runDetached({dir / "a.bmp", dir / pal, dir / raw}).status == 0;
    };
    struct Case {
        const char* what;
        std::function<bool()> before; // false when it could not be set up
        std::string palette, pixels;   // the names given
        int status;
    } cases[] = {
        {"the outputs of the run before, swapped", [&] { return converted("a.pal", "a.raw"); }, "a.raw", "a.pal", 0},
        {"an old palette file as the pixel file", [&] { return converted("a.pal", "a.raw"); }, "new.pal", "a.pal", 0},
        {"two distinct empty files", [&] { writeFile(dir / "e1", ""); writeFile(dir / "e2", ""); return true; }, "e1", "e2", 0},
        {"one empty file named twice", [&] { writeFile(dir / "e1", ""); return true; }, "e1", "e1", 1},
    };
    for (const auto& c : cases) {
        for (const char* name : {"a.pal", "a.raw", "new.pal", "e1", "e2"}) std::remove((dir / name).c_str());
        ASSERT_TRUE(c.before()) << c.what;
        Outcome o = runDetached({dir / "a.bmp", dir / c.palette, dir / c.pixels});
        EXPECT_EQ(o.status, c.status) << c.what << o.output;
        if (c.status == 0) {
            EXPECT_EQ(lines(o.output), convertedRows(8, 4, 76)) << c.what;
            EXPECT_TRUE(readFile(dir / c.palette) == palette) << c.what;
            EXPECT_TRUE(readFile(dir / c.pixels) == flipped) << c.what;
        } else {
            EXPECT_EQ(lines(o.output), (std::vector<std::string>{titleLine, "", "", clashMessage})) << c.what;
            EXPECT_TRUE(readFile(dir / c.palette).empty()) << c.what;
        }
    }
}

// The content check costs a bounded read whatever the size: for a 16 GiB
// sparse bitmap and a pixel file that is a copy of it but for its last
// byte, the program reads less than 1 MiB in all (a few hundred KiB for
// the check) and converts. A SIGTERM during the check ends the run within
// about a second, with nothing drawn after it and no output touched.
TEST(Clash, ContentCheckReadsABoundedAmountAndAnInterruptEndsIt) {
    TempDir dir;
    constexpr int64_t size = int64_t{16} << 30;
    const std::string header = makeBitmap(8, 2, 8, byteRun(16));
    auto sparse = [&](const std::string& name, char last) {
        int fd = open((dir / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        bool made = fd >= 0 && pwrite(fd, header.data(), header.size(), 0) == static_cast<ssize_t>(header.size()) &&
                    pwrite(fd, &last, 1, size - 1) == 1;
        if (fd >= 0) close(fd);
        struct stat st {};
        return made && stat((dir / name).c_str(), &st) == 0 && st.st_blocks * 512 < (int64_t{64} << 20);
    };
    if (!sparse("big.bmp", 'a') || !sparse("copy.raw", 'b'))
        GTEST_SKIP() << "the file system of " << dir.path << " cannot hold a sparse 16 GiB file";
    const std::vector<std::string> args = {dir / "big.bmp", dir / "a.pal", dir / "copy.raw"};

    {
        // Held at the key wait, the program has done every read but the key's.
        TermSession s(args);
        ASSERT_TRUE(s.waitFor([&] { return s.row(11) == "fin..." && s.blockedIn(SYS_ppoll); }, std::chrono::seconds(120)))
            << s.screen();
        std::string io = readFile("/proc/" + std::to_string(s.programId()) + "/io");
        size_t at = io.find("rchar: ");
        ASSERT_NE(at, std::string::npos) << io;
        long long read = std::stoll(io.substr(at + 7));
        std::cout << "Bytes read by the program, the check included: " << read << std::endl;
        EXPECT_LT(read, 1 << 20);
        s.type("x");
        EXPECT_EQ(s.waitExit(), 0);
        EXPECT_EQ(readFile(dir / "copy.raw").size(), 16u);
    }

    ASSERT_TRUE(sparse("copy.raw", 'b'));
    std::remove((dir / "a.pal").c_str());
    Hold hold;
    TermSession s(args, {.env = injectorEnvironment({hold.atPread(4096, 2)})});
    ASSERT_TRUE(s.waitFor([&] { return hold.reached(); })) << s.screen();
    auto start = std::chrono::steady_clock::now();
    s.signal(SIGTERM);
    int status = s.waitExit(std::chrono::seconds(60));
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout << "Seconds from SIGTERM to the end: " << took << std::endl;
    EXPECT_EQ(status, 255);
    EXPECT_LT(took, 4.0);
    EXPECT_EQ(s.row(4), "") << s.screen();
    EXPECT_FALSE(fileExists(dir / "a.pal"));
    struct stat st {};
    EXPECT_TRUE(stat((dir / "copy.raw").c_str(), &st) == 0 && st.st_size == size);
}

} // namespace
