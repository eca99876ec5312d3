// tavikone-view's endings and name check, held to tavikone's: every signal
// whose default action ends the process leaves no temporary behind; a
// terminal that takes nothing does not hold the ending; --help and
// --version fail with a standard output that fails; a terminal that shows
// no colours is refused with the way out; and an OUT that is one of the
// inputs under another name (a copy of its bytes, overlayfs, FUSE, a bind
// mount, a loop device, a second drive letter) is refused by tavikone's
// own check. The cases that need root, mounts or loop devices say so when
// they are left out.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "harness.h"
#include "mounts.h"

namespace {

const std::string viewBinary = TAVIKONE_VIEW_BINARY;
const bool underWine = *wineProgram != '\0';

struct ViewRun {
    Outcome run;        // status and standard output
    std::string errors; // standard error
};

// The viewer as another user can run it: the build tree may lie below a
// folder that only its owner can enter.
const std::string& sharedViewer() {
    static TempDir dir;
    static const std::string path = [] {
        std::filesystem::copy_file(viewBinary, dir / "tavikone-view");
        chmod(dir.path.c_str(), 0755);
        return dir / "tavikone-view";
    }();
    return path;
}

ViewRun view(const std::vector<std::string>& args, RunOptions options = {}) {
    TempDir capture;
    const std::string errors = capture / "stderr";
    // Opened by the program's user, who may be another.
    writeFile(errors, "");
    chmod(errors.c_str(), 0666);
    chmod(capture.path.c_str(), 0755);
    options.program = !options.program.empty() ? options.program : options.runAs.empty() ? viewBinary : sharedViewer();
    const std::function<void()> before = options.beforeExec;
    options.beforeExec = [errors, before] {
        dup2(open(errors.c_str(), O_WRONLY | O_TRUNC), 2);
        // A signal that dumps core leaves no core file among the files looked at.
        struct rlimit none {0, 0};
        setrlimit(RLIMIT_CORE, &none);
        if (before) before();
    };
    ViewRun r{runDetached(args, options), readFile(errors)};
    for (std::string* text : {&r.run.output, &r.errors}) std::erase(*text, '\r');
    return r;
}

// ---------------------------------------------------------------------------
// Signals

// Sent as the picture is written, each signal whose default action ends the
// process ends it by that signal, the temporary gone and the earlier picture
// as it was; SIGPIPE is ignored, as tavikone ignores it, and the picture is
// written whole.
TEST(ViewEndings, EverySignalThatEndsTheProgramWhileItWritesLeavesNoTemporary) {
    if (underWine) GTEST_SKIP() << "the fault injector is preloaded into a Linux program, and wine runs none";
    struct Case {
        int sig;
        bool ends;
    } cases[] = {{SIGQUIT, true}, {SIGUSR1, true}, {SIGUSR2, true},     {SIGALRM, true},
                 {SIGXCPU, true}, {SIGTERM, true}, {SIGRTMIN + 3, true}, {SIGPIPE, false}};
    // Rows of 4096 bytes, so that every write of the picture is one the
    // injector counts.
    const std::string pixels = noise(4096 * 64);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.sig) + " " + strsignal(c.sig));
        TempDir dir, marks;
        writeFile(dir / "a.pal", std::string(768, '\x40'));
        writeFile(dir / "a.raw", pixels);
        writeFile(dir / "out.bmp", "an earlier picture");
        const auto before = snapshot(dir.path);
        ViewRun v = view({dir / "a.pal", dir / "a.raw", "4096", dir / "out.bmp"},
                         {.preload = {"INJECT_SIGNAL_AT_WRITE=4096:1:" + std::to_string(c.sig) + ":" + marks / "sent"}});
        if (c.ends) {
            EXPECT_EQ(v.run.status, 128 + c.sig) << v.errors;
            EXPECT_TRUE(snapshot(dir.path) == before) << "the folder's files changed";
        } else {
            // The mark is made once the signal has been delivered and the program goes on.
            EXPECT_TRUE(fileExists(marks / "sent")) << "the signal was never sent: " << v.errors;
            EXPECT_EQ(v.run.status, 0) << v.errors;
            EXPECT_EQ(readFile(dir / "out.bmp").size(), 1078u + pixels.size());
            EXPECT_EQ(snapshot(dir.path).size(), before.size()) << "a temporary was left";
        }
    }
}

// A drawing held by Ctrl-S: the terminal takes nothing, yet SIGTERM ends the
// program within a few seconds, by that signal, the colours given up on.
TEST(ViewEndings, ATerminalThatTakesNothingHoldsNoEnding) {
    if (underWine) GTEST_SKIP() << "wine takes the console mode for escapes, but counts their characters as columns and breaks the drawing's lines";
    TempDir dir;
    writeFile(dir / "a.pal", noise(768));
    writeFile(dir / "a.raw", noise(80 * 20000));
    TermSession s({dir / "a.pal", dir / "a.raw", "80"}, {.env = {"COLORTERM=truecolor"}, .program = viewBinary});
    ASSERT_TRUE(s.waitFor([&] { return s.bytesReceived() > 0; })) << s.screen();
    s.type("\x13"); // Ctrl-S: the terminal sends nothing more on
    ASSERT_TRUE(s.waitFor([&] { return s.blockedIn(SYS_write); })) << "the drawing never waited on the terminal";
    const auto start = std::chrono::steady_clock::now();
    s.signal(SIGTERM);
    const int status = s.waitExit(std::chrono::seconds(15));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    s.type("\x11"); // Ctrl-Q
    std::cout << "Seconds from SIGTERM to the end: " << took << std::endl;
    EXPECT_EQ(status, 128 + SIGTERM) << "still running " << took << " s after SIGTERM";
    EXPECT_LT(took, 10.0);
}

// ---------------------------------------------------------------------------
// --help and --version

// A standard output that fails ends --help and --version with 1, as it ends
// tavikone's: a full disk, a closed descriptor, a pipe whose reader has gone
// (SIGPIPE ignored, as a shell's trap or Python leaves it). With SIGPIPE at
// its default both programs end by it.
TEST(ViewEndings, HelpAndVersionFailWhenStandardOutputFails) {
    struct Case {
        const char* what;
        std::function<void()> output;
        int status; // -1: whatever tavikone's is, and not 0
    } cases[] = {
        {"a full disk", [] { dup2(open("/dev/full", O_WRONLY), 1); }, 1},
        {"closed", [] { close(1); }, 1},
        {"a pipe with no reader, SIGPIPE ignored", [] {
             int ends[2];
             if (pipe(ends) != 0) _exit(126);
             close(ends[0]);
             dup2(ends[1], 1);
             signal(SIGPIPE, SIG_IGN);
         }, 1},
        {"a pipe with no reader, SIGPIPE at its default", [] {
             int ends[2];
             if (pipe(ends) != 0) _exit(126);
             close(ends[0]);
             dup2(ends[1], 1);
             signal(SIGPIPE, SIG_DFL);
         }, -1},
    };
    for (const auto& c : cases) {
        for (const char* option : {"--help", "--version"}) {
            SCOPED_TRACE(std::string(option) + ", standard output " + c.what);
            const int tavikone = runDetached({option}, {.beforeExec = c.output}).status;
            const int viewer = view({option}, {.beforeExec = c.output}).run.status;
            EXPECT_EQ(viewer, c.status < 0 ? tavikone : c.status);
            EXPECT_EQ(viewer, tavikone);
            EXPECT_NE(viewer, 0);
        }
    }
}

// ---------------------------------------------------------------------------
// A terminal that shows no colours

TEST(ViewEndings, ATerminalWithoutColoursIsRefusedWithTheWayOut) {
    if (underWine) GTEST_SKIP() << "wine's console takes its own TERM; Windows sets none for a console";
    TempDir dir;
    writeFile(dir / "a.pal", noise(768));
    writeFile(dir / "a.raw", noise(64));
    for (const std::string term : {"dumb", ""}) {
        SCOPED_TRACE("TERM=" + term);
        TermSession s({dir / "a.pal", dir / "a.raw", "8"}, {.columns = 132, .term = term, .program = viewBinary});
        EXPECT_EQ(s.waitExit(), 1) << s.screen();
        EXPECT_EQ(s.row(1), "tavikone-view: the terminal cannot show colours (TERM is " +
                                std::string(term.empty() ? "not set" : "dumb") +
                                "): name an OUT.png or OUT.bmp to write the picture");
        EXPECT_EQ(s.row(2), "");
        EXPECT_EQ(s.output().find('\x1b'), std::string::npos) << "an escape was sent";
    }
}

// ---------------------------------------------------------------------------
// OUT that is one of the inputs

// Names for one file that a comparison of identities does not see, or that
// only the name checks of tavikone follow (a loop device to the file behind
// it): each is refused with one line, the input as it was and nothing left
// beside it. The loop device rows use a file whose size is no multiple of
// 512, so that the device is shorter than the file and only identity can
// see them; the mounts are found by their bytes, and so is a byte-for-byte
// copy, which shows the comparison where no mount can be made.
TEST(ViewEndings, AnOutputThatIsAnInputIsRefusedAsTavikoneRefusesIt) {
    if (underWine) GTEST_SKIP() << "mounts and loop devices are Linux's; WindowsViewNames tries a second drive letter";
    TempDir dir;
    // 512 x 400 and 100 bytes more: a loop device over it holds 400 rows of 512.
    const std::string pixels = noise(512 * 400 + 100, 7);
    const std::string palette = noise(768, 3);
    for (const char* folder : {"lower", "upper", "work", "merged", "src", "fuse", "d1", "d2"})
        mkdir((dir / folder).c_str(), 0755);
    writeFile(dir / "a.pal", palette);
    for (const char* name : {"a.raw", "copy.bmp", "lower/p.bmp", "src/p.bmp", "d1/p.bmp", "disk.bmp"})
        writeFile(dir / name, pixels);
    Mount overlay("mount -t overlay overlay -o lowerdir=" + dir / "lower" + ",upperdir=" + dir / "upper" +
                      ",workdir=" + dir / "work" + " " + dir / "merged",
                  dir / "merged");
    Mount fuse(shell("command -v bindfs") ? "bindfs " + dir / "src" + " " + dir / "fuse" : "false", dir / "fuse");
    if (fuse.why == "cannot mount: ") fuse.why = "bindfs is not installed";
    Mount bind("mount --bind " + dir / "d1" + " " + dir / "d2", dir / "d2");
    LoopDevice overOutput(dir / "disk.bmp"), overInput(dir / "a.raw");
    std::string node = overInput.why;
    struct stat st {};
    if (node.empty() && (stat(overInput.path.c_str(), &st) != 0 ||
                         mknod((dir / "node.bmp").c_str(), S_IFBLK | 0600, st.st_rdev) != 0))
        node = std::string("mknod failed: ") + strerror(errno);
    struct Case {
        const char* what;
        std::string why; // empty when the case can run here
        std::function<std::vector<std::string>()> args;
        std::string input; // named as given, and kept as it was
    } cases[] = {
        {"a byte-for-byte copy of the pixel file", "", [&] { return std::vector<std::string>{dir / "a.pal", dir / "a.raw", "4", dir / "copy.bmp"}; }, dir / "a.raw"},
        {"overlayfs, the lower file", overlay.why, [&] { return std::vector<std::string>{dir / "a.pal", dir / "merged/p.bmp", "4", dir / "lower/p.bmp"}; }, dir / "merged/p.bmp"},
        {"overlayfs, the upper file after a copy-up", overlay.why, [&] {
             shell("touch " + dir / "merged/p.bmp");
             return std::vector<std::string>{dir / "a.pal", dir / "merged/p.bmp", "4", dir / "upper/p.bmp"};
         }, dir / "merged/p.bmp"},
        {"FUSE (bindfs)", fuse.why, [&] { return std::vector<std::string>{dir / "a.pal", dir / "fuse/p.bmp", "4", dir / "src/p.bmp"}; }, dir / "fuse/p.bmp"},
        {"a folder through a bind mount", bind.why, [&] { return std::vector<std::string>{dir / "a.pal", dir / "d1/p.bmp", "4", dir / "d2/p.bmp"}; }, dir / "d1/p.bmp"},
        {"the pixel file a loop device over OUT", overOutput.why, [&] { return std::vector<std::string>{dir / "a.pal", overOutput.path, "512", dir / "disk.bmp"}; }, overOutput.path},
        {"OUT a device node of a loop device over the pixel file", node, [&] { return std::vector<std::string>{dir / "a.pal", dir / "a.raw", "4", dir / "node.bmp"}; }, dir / "a.raw"},
    };
    LeftOut leftOut(std::size(cases));
    for (const auto& c : cases) {
        if (!c.why.empty()) {
            leftOut.add(c.what, c.why);
            continue;
        }
        SCOPED_TRACE(c.what);
        const std::vector<std::string> args = c.args();
        const auto before = snapshot(dir.path);
        ViewRun v = view(args);
        EXPECT_EQ(v.run.status, 1);
        EXPECT_EQ(v.errors, "tavikone-view: " + args[3] + " is the input " + c.input + ": give another output name\n");
        EXPECT_TRUE(snapshot(dir.path) == before) << "the folder's files changed";
        EXPECT_TRUE(readFile(dir / "a.raw") == pixels && readFile(dir / "disk.bmp") == pixels);
    }
}

// ---------------------------------------------------------------------------
// OUT that is a symbolic link, or another user's file

// A link is written through to the file it leads to, as tavikone's outputs
// are: the temporary is made beside that file, so a link in a folder the
// user may not write works, the link stays, and nothing is left in either
// folder. A link to a link, and one that leads to no file yet, are followed
// too; links in a loop are refused. Run as a user who may not write the
// links' folder.
TEST(ViewEndings, AnOutputThatIsASymbolicLinkIsWrittenThroughToItsTarget) {
    if (underWine) GTEST_SKIP() << "wine enforces no rights for root, and its links are the Unix ones it follows itself";
    const std::string user = unprivilegedUser();
    unsigned uid = getuid(), gid = getgid();
    if (!user.empty()) sscanf(user.c_str(), "%u:%u", &uid, &gid);
    TempDir dir;
    chmod(dir.path.c_str(), 0755);
    mkdir((dir / "pictures").c_str(), 0755);
    mkdir((dir / "links").c_str(), 0755);
    ASSERT_EQ(chown((dir / "pictures").c_str(), uid, gid), 0) << strerror(errno);
    const std::string pixels = noise(8 * 6);
    writeFile(dir / "a.pal", noise(768));
    writeFile(dir / "a.raw", pixels);
    writeFile(dir / "pictures/old.bmp", "an earlier picture");
    ASSERT_EQ(chown((dir / "pictures/old.bmp").c_str(), uid, gid), 0);
    chmod((dir / "pictures/old.bmp").c_str(), 0640);
    symlink("../pictures/old.bmp", (dir / "links/old.bmp").c_str());
    symlink("old.bmp", (dir / "links/chain.bmp").c_str());
    symlink("../pictures/new.bmp", (dir / "links/new.bmp").c_str());
    symlink("loop2.bmp", (dir / "links/loop1.bmp").c_str());
    symlink("loop1.bmp", (dir / "links/loop2.bmp").c_str());
    chmod((dir / "links").c_str(), 0555);
    const auto links = snapshot(dir / "links");
    struct Case {
        const char* link;
        const char* target;
    } cases[] = {{"links/old.bmp", "pictures/old.bmp"}, {"links/chain.bmp", "pictures/old.bmp"}, {"links/new.bmp", "pictures/new.bmp"}};
    const size_t bmpSize = 1078 + 8 * 6;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        ViewRun v = view({dir / "a.pal", dir / "a.raw", "8", dir / c.link}, {.runAs = user});
        EXPECT_EQ(v.run.status, 0) << v.errors;
        EXPECT_EQ(v.errors, "");
        EXPECT_EQ(readFile(dir / c.target).size(), bmpSize);
        EXPECT_TRUE(snapshot(dir / "links") == links) << "the links' folder changed";
    }
    // Links that lead round in a loop lead to no file: nothing is written.
    ViewRun loop = view({dir / "a.pal", dir / "a.raw", "8", dir / "links/loop1.bmp"}, {.runAs = user});
    EXPECT_EQ(loop.run.status, 1);
    EXPECT_EQ(loop.errors, "tavikone-view: cannot write " + dir / "links/loop1.bmp" + ": " + strerror(ELOOP) + "\n");
    EXPECT_TRUE(snapshot(dir / "links") == links) << "the links' folder changed";
    std::vector<std::string> pictures;
    for (const auto& e : std::filesystem::directory_iterator(dir / "pictures")) pictures.push_back(e.path().filename());
    std::sort(pictures.begin(), pictures.end());
    EXPECT_EQ(pictures, (std::vector<std::string>{"new.bmp", "old.bmp"})) << "a temporary was left";
    struct stat st {};
    ASSERT_EQ(stat((dir / "pictures/old.bmp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    chmod((dir / "links").c_str(), 0755);
}

// A link that another user left in a sticky folder that everyone may write
// (/tmp) is not followed, as Linux refuses to follow one: nobody can aim
// root's picture at root's files. The user's own link there is followed.
TEST(ViewEndings, AnotherUsersLinkInAStickyFolderIsNotFollowed) {
    if (underWine) GTEST_SKIP() << "wine's links are the Unix ones it follows itself";
    if (geteuid() != 0) GTEST_SKIP() << "a link of another user's needs root to be made";
    TempDir dir;
    chmod(dir.path.c_str(), 0755);
    mkdir((dir / "shared").c_str(), 0755);
    chmod((dir / "shared").c_str(), 01777);
    writeFile(dir / "a.pal", noise(768));
    writeFile(dir / "a.raw", noise(64));
    writeFile(dir / "theirs.bmp", "a file of root's");
    writeFile(dir / "mine.bmp", "an earlier picture");
    symlink("../theirs.bmp", (dir / "shared/planted.bmp").c_str());
    ASSERT_EQ(lchown((dir / "shared/planted.bmp").c_str(), 65534, 65534), 0) << strerror(errno);
    symlink("../mine.bmp", (dir / "shared/own.bmp").c_str());
    ViewRun planted = view({dir / "a.pal", dir / "a.raw", "8", dir / "shared/planted.bmp"});
    EXPECT_EQ(planted.run.status, 1);
    EXPECT_EQ(planted.errors, "tavikone-view: cannot write " + dir / "shared/planted.bmp" + ": " + strerror(EACCES) + "\n");
    EXPECT_EQ(readFile(dir / "theirs.bmp"), "a file of root's");
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "shared/planted.bmp"));
    ViewRun own = view({dir / "a.pal", dir / "a.raw", "8", dir / "shared/own.bmp"});
    EXPECT_EQ(own.run.status, 0) << own.errors;
    EXPECT_EQ(readFile(dir / "mine.bmp").size(), 1078u + 64);
    std::vector<std::string> shared;
    for (const auto& e : std::filesystem::directory_iterator(dir / "shared")) shared.push_back(e.path().filename());
    std::sort(shared.begin(), shared.end());
    EXPECT_EQ(shared, (std::vector<std::string>{"own.bmp", "planted.bmp"})) << "a temporary was left";
}

// An existing OUT keeps its mode, and its owner when the program may set it:
// root replacing another user's picture gives the new one back to that
// user; a user replacing their own keeps its mode and group.
TEST(ViewEndings, AnExistingOutputKeepsItsOwnerAndMode) {
    if (underWine) GTEST_SKIP() << "Windows files have no POSIX owner and mode";
    if (geteuid() != 0) GTEST_SKIP() << "giving a file to another owner needs root";
    struct Case {
        const char* what;
        std::string runAs;
        unsigned uid, gid;
        mode_t mode;
    } cases[] = {
        {"root over another user's picture", "", 65534, 65534, 0640},
        {"a user over their own", unprivilegedUser(), 65534, 65534, 0604},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        chmod(dir.path.c_str(), 0755);
        mkdir((dir / "out").c_str(), 0755);
        chown((dir / "out").c_str(), 65534, 65534);
        writeFile(dir / "a.pal", noise(768));
        writeFile(dir / "a.raw", noise(64));
        writeFile(dir / "out/pic.bmp", "an earlier picture");
        ASSERT_EQ(chown((dir / "out/pic.bmp").c_str(), c.uid, c.gid), 0);
        ASSERT_EQ(chmod((dir / "out/pic.bmp").c_str(), c.mode), 0);
        ViewRun v = view({dir / "a.pal", dir / "a.raw", "8", dir / "out/pic.bmp"}, {.runAs = c.runAs});
        EXPECT_EQ(v.run.status, 0) << v.errors;
        struct stat st {};
        ASSERT_EQ(stat((dir / "out/pic.bmp").c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 1078 + 64);
        EXPECT_EQ(st.st_uid, c.uid);
        EXPECT_EQ(st.st_gid, c.gid);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
    }
}

#ifdef TAVIKONE_WINEPREFIX
// One folder through two drives: D: mapped onto a folder of Z: gives each
// file a second identity (each drive has its own volume serial). The pixel
// file named through one drive and OUT through the other is refused, as its
// bytes are the input's.
TEST(WindowsViewNames, OneFileThroughTwoDrivesIsRefused) {
    TempDir dir;
    mkdir((dir / "drive").c_str(), 0755);
    const std::string pixels = noise(4096, 5);
    writeFile(dir / "a.pal", noise(768));
    writeFile(dir / "drive/p.bmp", pixels);
    const std::string drive = std::string(TAVIKONE_WINEPREFIX) + "/dosdevices/d:";
    unlink(drive.c_str());
    ASSERT_EQ(symlink((dir / "drive").c_str(), drive.c_str()), 0) << strerror(errno);
    for (const auto& [input, output] : {std::pair<std::string, std::string>{"D:\\p.bmp", dir / "drive/p.bmp"},
                                        {dir / "drive/p.bmp", "D:\\p.bmp"}}) {
        SCOPED_TRACE(input + " to " + output);
        ViewRun v = view({dir / "a.pal", input, "64", output});
        EXPECT_EQ(v.run.status, 1);
        EXPECT_NE(v.errors.find(" is the input "), std::string::npos) << v.errors;
        EXPECT_TRUE(readFile(dir / "drive/p.bmp") == pixels) << "the pixel file was replaced";
    }
    unlink(drive.c_str());
}
#endif

} // namespace
