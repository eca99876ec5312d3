// Names that lead to one file in ways a comparison of path strings cannot
// see: bind mounts, block devices, and a link made after the early check.
// Each is refused with status 1, the bitmap unchanged and nothing truncated.
// The cases that need root, mounts or loop devices say so when skipped (the
// swap test then leaves its loop device case out).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

#include "harness.h"

namespace {

const char* const clashMessage = "Les fichiers BMP, PAL et RAW doivent être distincts.";

std::string lastLine(const Outcome& o) {
    auto l = lines(o.output);
    return l.empty() ? "" : l.back();
}

// Runs a shell command; its output when it fails.
bool shell(const std::string& command, std::string* output = nullptr) {
    std::string text;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return false;
    char buf[256];
    while (fgets(buf, sizeof buf, p) != nullptr) text += buf;
    bool ok = pclose(p) == 0;
    if (output != nullptr) *output = text;
    return ok;
}

// A loop device over an image file, detached at the end.
struct LoopDevice {
    explicit LoopDevice(const std::string& image) {
        std::string out;
        if (geteuid() != 0) {
            why = "loop devices need root";
        } else if (!shell("losetup -f --show " + image, &out)) {
            why = "losetup failed: " + out;
        } else {
            path = out.substr(0, out.find('\n'));
        }
    }
    ~LoopDevice() {
        if (!path.empty()) shell("losetup -d " + path);
    }
    std::string path, why;
};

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
    LoopDevice loop(dir / "image");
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
    for (const auto& args : std::vector<std::vector<std::string>>{{loop.path, loop.path, dir / "o.raw"},
                                                                 {loop.path, dir / "alias", dir / "o.raw"},
                                                                 {loop.path, dir / "o.pal", dir / "alias"}}) {
        Outcome o = runDetached(args);
        EXPECT_EQ(o.status, 1) << args[1] << " " << args[2];
        EXPECT_EQ(lastLine(o), clashMessage);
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
    std::vector<std::string> targets = {dir / "a.pal", dir / "a.bmp"};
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
        ASSERT_TRUE(held) << "the pixel file's open was never reached";
        EXPECT_EQ(o.status, 1) << target << o.output;
        EXPECT_EQ(lastLine(o), clashMessage) << target;
        EXPECT_EQ(lines(o.output).size(), 9u) << "the refusal comes right after the palette line";
        EXPECT_EQ(readFile(dir / "a.pal").size(), 768u) << target;
        EXPECT_TRUE(readFile(dir / "a.bmp") == original) << target;
    }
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

} // namespace
