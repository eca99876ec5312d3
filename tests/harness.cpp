/*
 * Runs the program under test as a child process, either with its output on a pipe or inside a
 * pseudo-terminal, and makes the bitmaps, folders and expected texts that tests hold its results
 * against. A start goes the same way in both cases: Command builds the words, environmentWith the
 * variables, and after the fork the child sets up its descriptors, drops its rights, runs the
 * caller's hook and calls execve. runDetached then collects output until the pipe ends. A
 * TermSession moves forward only when its waiting methods call pump, which feeds the terminal
 * emulator and notes whether the child stopped, went on or ended, so a condition on the screen has
 * to be awaited through waitFor and not waitUntil.
 */
#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <random>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vterm.h>

extern char** environ;

const char* const tavikoneBinary = TAVIKONE_BINARY;
const char* const injectorLibrary = TAVIKONE_INJECTOR;
#ifndef TAVIKONE_SETARCH
#define TAVIKONE_SETARCH "/usr/bin/setarch"
#endif
#ifdef TAVIKONE_WINE
const char* const wineProgram = TAVIKONE_WINE;
#else
// An empty string, not a null pointer, stands for "no wine", so code tests the first character
// without a null check first.
const char* const wineProgram = "";
#endif
#ifdef TAVIKONE_QEMU
const char* const qemuProgram = TAVIKONE_QEMU;
#else
const char* const qemuProgram = "";
#endif

namespace {

// GTEST_SKIP returns from the function it stands in with a void expression, which a destructor may
// not do, so ~LeftOut calls it through this function.
void skipForEveryRow(const std::string& said) { GTEST_SKIP() << "every case is left out here:" << said; }

} // namespace

void LeftOut::add(const std::string& what, const std::string& why) {
    said += "\n  " + what + ": " + why;
    ++count;
}

// The verdict falls when the table's loop is over and the object leaves scope. With 6 rows, 6
// calls of add mark the test as skipped, 2 calls print the two reasons and leave the test's result
// alone, and none prints nothing.
LeftOut::~LeftOut() {
    if (count == 0) return;
    if (count == rows) skipForEveryRow(said);
    else std::cout << "Cases left out here:" << said << std::endl;
}

// The condition is tried before the clock is looked at, so it is evaluated at least once even with
// a limit of zero, and false means that it failed just before the deadline was found to have
// passed.
bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // With no descriptors to watch, poll is a plain sleep of 5 ms.
        poll(nullptr, 0, 5);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Files

std::string readFile(const std::string& path) {
    // A file that cannot be opened gives an empty string, the same as an empty file; where the
    // difference matters, ask fileExists.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream data;
    data << in.rdbuf();
    return data.str();
}

void writeFile(const std::string& path, const std::string& data) {
    // An existing file is emptied first, and one that does not exist is created even when data is
    // empty, which Hold::release relies on. The stream closes on return, so a program started
    // afterwards finds the data in place.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

bool fileExists(const std::string& path) {
    std::error_code ec;
    // The link itself is examined, not its target, so a dangling link counts as a file that
    // exists.
    return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
}

TempDir::TempDir() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array. The folder
    // it makes has mode 0700; a test that runs the program as another user must open it up first.
    char name[] = "/tmp/tavikone-test-XXXXXX";
    if (mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = name;
}

TempDir::~TempDir() {
    std::error_code ec;
    // A test may have taken the owner's rights to the folder away, and without them the contents
    // could not be removed. Both calls report through ec, since an exception leaving a destructor
    // would end the whole test run.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path, ec);
}

// Success shows in path: it stays empty when the mount fails, as it does without the right to
// mount, and why then holds the reason for a skip. Mode 0777 lets a program that runs as another
// user write there.
SmallFileSystem::SmallFileSystem(int64_t bytes) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0777";
    if (mount("tmpfs", dir.path.c_str(), "tmpfs", 0, options.c_str()) == 0)
        path = dir.path;
    else
        why = std::string("no tmpfs could be mounted here: ") + std::strerror(errno);
}

SmallFileSystem::~SmallFileSystem() {
    // Members are destroyed after this body, so the mount is gone before dir cleans up. MNT_DETACH
    // takes it out of the tree even if a file on it is still open.
    if (!path.empty()) umount2(path.c_str(), MNT_DETACH);
}

namespace {

// Bitmap fields are little-endian whatever the host is: 1078, or 0x0436, is stored as 36 04. The
// string must already reach past the field, since operator[] does not extend it.
void put16(std::string& s, size_t at, uint32_t v) {
    s[at] = static_cast<char>(v & 0xFF);
    s[at + 1] = static_cast<char>(v >> 8 & 0xFF);
}

void put32(std::string& s, size_t at, uint32_t v) {
    put16(s, at, v & 0xFFFF);
    put16(s, at + 2, v >> 16);
}

} // namespace

// Lays out 14 bytes of file header, 40 of info header and 256 palette entries of 4 bytes, which
// makes the 1078 at which the pixels start. The pixels are appended as given, so padding rows to a
// multiple of four is the caller's part, and the size fields follow the bytes passed even if they
// are too few for width and height.
std::string makeBitmap(int width, int height, int depth, const std::string& pixels, const std::string& palette) {
    std::string bmp(1078, '\0');
    bmp[0] = 'B';
    bmp[1] = 'M';
    put32(bmp, 2, static_cast<uint32_t>(1078 + pixels.size()));
    put32(bmp, 10, 1078);
    put32(bmp, 14, 40);
    put32(bmp, 18, static_cast<uint32_t>(width));
    put32(bmp, 22, static_cast<uint32_t>(height));
    put16(bmp, 26, 1);
    put16(bmp, 28, static_cast<uint32_t>(depth));
    put32(bmp, 34, static_cast<uint32_t>(pixels.size()));
    put32(bmp, 46, 256);
    if (!palette.empty()) {
        // As many bytes are replaced as are put in, so the pixels stay at 1078 as long as the
        // palette has at most 1024 bytes.
        bmp.replace(54, palette.size(), palette);
    } else {
        for (int k = 0; k < 256; ++k) {
            // Entries are stored blue, green, red: entry 5 is 5, 6, 7 and a zero. defaultPalette
            // gives the same colours in the order the program writes them, 7, 6, 5.
            bmp[54 + 4 * k] = static_cast<char>(k);
            bmp[55 + 4 * k] = static_cast<char>(k + 1);
            bmp[56 + 4 * k] = static_cast<char>(k + 2);
        }
    }
    return bmp + pixels;
}

std::string buildBitmap(const BitmapFields& f) {
    std::string info(f.headerSize, '\0');
    // The 12-byte header has 16-bit sizes and no fields for compression or number of colours, so
    // f.compression and f.coloursUsed have no effect here.
    if (f.headerSize == 12) {
        put32(info, 0, 12);
        put16(info, 4, static_cast<uint32_t>(f.width));
        put16(info, 6, static_cast<uint32_t>(f.height));
        put16(info, 8, f.planes);
        put16(info, 10, f.depth);
    } else {
        // The string is made at least 40 bytes long so that the writes below stay inside it, then
        // cut back to the declared size. A headerSize of 16 therefore keeps just the first 16
        // bytes, and one of 124 has zeros after byte 40.
        info.resize(std::max<size_t>(info.size(), 40), '\0');
        put32(info, 0, f.headerSize);
        put32(info, 4, static_cast<uint32_t>(f.width));
        put32(info, 8, static_cast<uint32_t>(f.height));
        put16(info, 12, f.planes);
        put16(info, 14, f.depth);
        put32(info, 16, f.compression);
        put32(info, 20, static_cast<uint32_t>(f.pixels.size()));
        put32(info, 32, f.coloursUsed);
        info.resize(f.headerSize);
    }
    std::string head(14, '\0');
    head.replace(0, 2, f.signature.substr(0, 2));
    // With a 40-byte header, 256 entries of 4 bytes and no gap, this is 14 + 40 + 1024 = 1078. A
    // pixelOffset of 0 or more is written in its place, even if the pixels do not lie there, which
    // lets a test declare a false offset; a negative one asks for the true start.
    const size_t start = 14 + info.size() + f.palette.size() + f.gap.size();
    put32(head, 2, static_cast<uint32_t>(start + f.pixels.size()));
    put32(head, 10, static_cast<uint32_t>(f.pixelOffset >= 0 ? f.pixelOffset : static_cast<int64_t>(start)));
    return head + info + f.palette + f.gap + f.pixels;
}

std::string paletteEntries(int count, int entryBytes) {
    std::string out;
    for (int k = 0; k < count; ++k) {
        // The factors are odd, so over 256 entries no channel repeats a value modulo 256, and a
        // wrong entry shows. Entry 0 is 1, 5, 3, three different bytes, so swapped channels show
        // as well. The fourth byte is k rather than zero, which makes it visible if it is taken
        // for a colour.
        out += {static_cast<char>(7 * k + 1), static_cast<char>(13 * k + 5), static_cast<char>(29 * k + 3)};
        if (entryBytes == 4) out += static_cast<char>(k);
    }
    return out;
}

// Makes the same image for height and -height, only stored in the opposite order, because a
// pixel's value depends on its row counted from the top. Width 5 and height 2 with 256 entries
// store the bottom row first: 34, 41, 48, 55, 62 and three bytes of padding.
std::string storedRows(int width, int height, int entries) {
    // Rounds up to a multiple of four: 5 becomes 8, and 8 stays 8 with no padding.
    const int rows = std::abs(height), stride = (width + 3) / 4 * 4;
    std::string out;
    for (int s = 0; s < rows; ++s) {
        int r = height < 0 ? s : rows - 1 - s; // the image row, counted from the top
        // The remainder keeps each index inside a palette of that many entries.
        for (int c = 0; c < width; ++c) out += static_cast<char>((r * 31 + c * 7 + 3) % entries);
        out += std::string(static_cast<size_t>(stride - width), '\xEE');
    }
    return out;
}

BitmapFields declaredFields(int width, int height, int entries, uint32_t headerSize) {
    BitmapFields f;
    f.headerSize = headerSize;
    f.width = width;
    f.height = height;
    // In a bitmap header, 0 colours used stands for the full table of the depth, 256 at 8 bits.
    f.coloursUsed = entries == 256 ? 0 : static_cast<uint32_t>(entries);
    f.palette = paletteEntries(entries, headerSize == 12 ? 3 : 4);
    f.pixels = storedRows(width, height, entries);
    return f;
}

std::string withoutLayout(std::string bitmap) {
    // Clears the size of the info header, which sits right after the 14-byte file header. The
    // length and the other bytes stay as they were, so a test can still work out where the pixels
    // lie.
    bitmap.replace(14, 4, 4, '\0');
    return bitmap;
}

// Values wrap after 255: a run of 3 from 254 is 254, 255, 0.
std::string byteRun(int count, int first) {
    std::string s(static_cast<size_t>(count), '\0');
    for (int i = 0; i < count; ++i) s[static_cast<size_t>(i)] = static_cast<char>((first + i) & 0xFF);
    return s;
}

// Rows are laid end to end without padding, which matches the bitmap format for widths that are a
// multiple of four.
std::string regularBitmap(int width, int height) { return makeBitmap(width, height, 8, byteRun(width * height)); }

// Takes whole rows from the end: "abcdef" with width 2 gives "efcdab". Bytes at the front that do
// not fill a row are left out. The loop condition also keeps the unsigned end from going below
// zero. Width must be above 0, or end would not move, and rows must have no padding.
std::string flippedRows(const std::string& pixels, int width) {
    std::string out;
    for (size_t end = pixels.size(); end >= static_cast<size_t>(width); end -= static_cast<size_t>(width))
        out += pixels.substr(end - static_cast<size_t>(width), static_cast<size_t>(width));
    return out;
}

std::string defaultPalette() {
    std::string palette;
    for (int k = 0; k < 256; ++k) palette += {static_cast<char>(k + 2), static_cast<char>(k + 1), static_cast<char>(k)};
    return palette;
}

// Gives the percentage at the start of the last row, rounded down, plus one. For 8 x 4 pixels and
// 4 rows, 3 * 8 * 100 / 32 + 1 is 76, not 100; with 1000 rows it does reach 100. The 64-bit
// operands leave room for the product by 100.
int64_t lastPercent(int64_t width, int64_t height, int64_t rows) { return (rows - 1) * width * 100 / (width * height) + 1; }

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::string line;
    for (char c : text) {
        if (c == '\n') {
            out.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    // Text after the last newline counts as a line, but a closing newline adds no empty one: "a\n"
    // and "a" both give one line, and empty text gives none.
    if (!line.empty()) out.push_back(line);
    return out;
}

std::string lastLine(const Outcome& o) {
    auto l = lines(o.output);
    return l.empty() ? "" : l.back();
}

// ---------------------------------------------------------------------------
// Child processes

namespace {

// The binary as another user can run it: the build tree may lie below a
// folder that only its owner can enter, so that user gets a copy.
struct SharedCopy {
    SharedCopy() {
        std::filesystem::create_directories(dir.path + "/bin");
        path = dir.path + "/bin/tavikone";
        std::filesystem::copy_file(tavikoneBinary, path);
        // Mode 0755: the temporary folder is 0700 when made, and another user could not pass
        // through it to the binary.
        std::filesystem::permissions(dir.path, std::filesystem::perms::all & ~std::filesystem::perms::others_write &
                                                   ~std::filesystem::perms::group_write);
        std::filesystem::permissions(dir.path + "/bin", std::filesystem::perms::owner_all |
                                                             std::filesystem::perms::group_read |
                                                             std::filesystem::perms::group_exec |
                                                             std::filesystem::perms::others_read |
                                                             std::filesystem::perms::others_exec);
    }
    TempDir dir;
    std::string path;
};

const char* binaryFor(const std::string& runAs) {
    if (runAs.empty()) return tavikoneBinary;
    // The copy is made at the first call that names a user and stays until the test process ends,
    // so the pointer returned remains valid. Both callers ask for it before they fork, so children
    // share the one copy.
    static SharedCopy copy;
    return copy.path.c_str();
}

#ifdef TAVIKONE_QEMU
// The library preloaded under qemu, where another user can read it too.
std::string qemuPreloadFor(const std::string& runAs) {
    if (runAs.empty()) return TAVIKONE_QEMU_PRELOAD;
    // This copy is separate from the one in binaryFor. The static path below makes the file copy
    // run once; a second run would throw, because copy_file refuses a target that exists.
    static SharedCopy copy;
    static const std::string path = [] {
        std::string p = copy.dir.path + "/bin/qemu-preload.so";
        std::filesystem::copy_file(TAVIKONE_QEMU_PRELOAD, p);
        return p;
    }();
    return path;
}
#endif

// The words of the command that runs the program: the wrapper, wine when
// the program is the Windows one, qemu when it is built for another
// processor, the binary and the arguments.
struct Command {
    // argv holds pointers into the strings of words, so whatever changes words must call pointAt
    // again before argv is used. A copied Command would still point into the words of the one it
    // was copied from.
    Command(const std::vector<std::string>& args, const char* binary = tavikoneBinary,
            const std::vector<std::string>& wrapper = {}) {
        words = wrapper;
        // wine's heap is placed at random; once in some thousand starts it
        // covers the page wine needs at a fixed address, and wine ends with
        // status 1 before the program runs. Without address randomisation
        // that never happens.
        if (*wineProgram != '\0') words.insert(words.end(), {TAVIKONE_SETARCH, "x86_64", "-R", wineProgram});
        // Marks the place between the wrapper and the binary, where throughQemu later inserts its
        // words, so that the wrapper itself runs natively.
        at = words.size();
        words.push_back(binary);
        for (const auto& a : args) words.push_back(*wineProgram != '\0' ? windowsName(a) : a);
        pointAt();
    }
    // Under qemu the preloaded libraries are the guest's: they are given to
    // qemu (-E), which hands them to the program's loader, and taken out of
    // the environment, where the wrapper's loader would try them.
    void throughQemu([[maybe_unused]] std::vector<std::string>& env, [[maybe_unused]] const std::string& runAs) {
#ifdef TAVIKONE_QEMU
        std::string preload = "LD_PRELOAD=" + qemuPreloadFor(runAs);
        for (auto e = env.begin(); e != env.end();) {
            if (e->rfind("LD_PRELOAD=", 0) == 0) {
                // "LD_PRELOAD=" has 11 characters, so a longer entry carries a value. It is put
                // after qemu's own library, separated by a colon; this is how the injector reaches
                // the guest.
                if (e->size() > 11) preload += ":" + e->substr(11);
                // erase returns the entry that follows, so the iterator is not advanced in this
                // branch.
                e = env.erase(e);
            } else {
                ++e;
            }
        }
        words.insert(words.begin() + static_cast<long>(at), {TAVIKONE_QEMU, "-L", TAVIKONE_QEMU_ROOT, "-E", preload});
        pointAt();
#endif
    }
    void pointAt() {
        argv.clear();
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
    }
    // wine's drive Z: is the Unix root.
    static std::string windowsName(std::string name) {
        // An absolute name such as /tmp/a.bmp becomes Z:\tmp\a.bmp. Other arguments pass
        // unchanged.
        if (name.empty() || name[0] != '/') return name;
        for (char& c : name)
            if (c == '/') c = '\\';
        return "Z:" + name;
    }
    std::vector<std::string> words;
    std::vector<char*> argv;
    size_t at = 0; // where the program's own words begin
};

// The test's environment with the given NAME=value entries put over it.
std::vector<std::string> environmentWith(std::vector<std::string> overrides) {
#ifdef TAVIKONE_WINEPREFIX
    overrides.insert(overrides.begin(), {"WINEPREFIX=" TAVIKONE_WINEPREFIX, "WINEDEBUG=-all", "LANG=C.UTF-8"});
#endif
#ifdef TAVIKONE_QEMU
    // The harness may itself run under qemu, whose settings are not the program's.
    overrides.insert(overrides.begin(), {"QEMU_LD_PREFIX=", "QEMU_SET_ENV=", "QEMU_UNSET_ENV="});
#endif
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        // Whole names are compared, up to the '=', so an override leaves alone a variable whose
        // name merely begins the same way. An inherited variable that is overridden is dropped
        // here, since two entries of one name would leave it open which the program reads.
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& o : overrides)
            if (o.substr(0, o.find('=')) == name) replaced = true;
        if (!replaced) env.push_back(entry);
    }
    for (const auto& o : overrides)
        if (o.back() != '=') env.push_back(o); // "NAME=" removes NAME
    return env;
}

// The result points into strings, which must outlive it and stay unchanged until execve. The null
// pointer at the end is how execve finds the length.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> p;
    for (auto& s : strings) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

// Follows the shell's convention: a program ended by SIGKILL (9) gives 137, the same number as one
// that exits with 137.
int decodeStatus(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

// qemu writes a core file of its own for a program that a signal ends.
void noQemuCoreFile() {
    if (*qemuProgram == '\0') return;
    // Limits survive execve, so the one set here in the child holds for the program, and the test
    // process keeps its own.
    struct rlimit none {0, 0};
    setrlimit(RLIMIT_CORE, &none);
}

void dropPrivileges(const std::string& runAs) {
    if (runAs.empty()) return;
    unsigned uid = 0, gid = 0;
    // The form is "uid:gid" in numbers. A failure ends the child with 126 instead of going on,
    // since a test of permissions would mean nothing with root's rights. _exit leaves out the exit
    // handlers and buffered output inherited from the test process.
    if (sscanf(runAs.c_str(), "%u:%u", &uid, &gid) != 2) _exit(126);
    // The user goes last: once it has changed, the process may no longer change its groups.
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(126);
}

} // namespace

// Without root there is no user to switch to and no need for it; the empty string makes
// dropPrivileges do nothing and binaryFor return the original binary.
std::string unprivilegedUser() { return geteuid() == 0 ? "65534:65534" : ""; }

namespace {
// A static program has no loader to preload the injector: the test is
// skipped. The skip is recorded, then the exception that GoogleTest takes
// for an already reported result ends the test where it stands.
void skipWithoutInjector() {
#if TAVIKONE_STATIC_PROGRAM
    const char* why = "the program is linked statically, and a static program takes no preloaded fault injector";
    // GTEST_SKIP returns just from this lambda, which records the skip; the throw below is what
    // leaves the test.
    [why] { GTEST_SKIP() << why; }();
    throw testing::AssertionException(testing::TestPartResult(testing::TestPartResult::kSkip, __FILE__, __LINE__, why));
#endif
}
} // namespace

std::vector<std::string> injectorEnvironment(const std::vector<std::string>& settings) {
    skipWithoutInjector();
    std::vector<std::string> env = settings;
    env.push_back(std::string("LD_PRELOAD=") + injectorLibrary);
    const char* asan = getenv("ASAN_OPTIONS");
    // AddressSanitizer refuses to start when another preloaded library comes before its runtime,
    // as the injector does; this option turns that check off. Options already set are kept in
    // front, separated by a colon.
    env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":verify_asan_link_order=0");
    return env;
}

// Runs the program to its end with no controlling terminal and returns its standard output and
// status. Standard error is not collected. Past waitLimit the child is killed, timedOut is set and
// the status is 137.
Outcome runDetached(const std::vector<std::string>& args, const RunOptions& options) {
    int pipeFds[2];
    // Close-on-exec keeps the original pipe ends out of the program; the copy that dup2 puts on
    // descriptor 1 does not carry the flag and stays open.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const char* binary = options.program.empty() ? binaryFor(options.runAs) : options.program.c_str();
    Command command(args, binary, options.wrapper);
    std::vector<std::string> env = options.env;
    if (!options.preload.empty())
        for (const auto& e : injectorEnvironment(options.preload)) env.push_back(e);
    auto envStrings = environmentWith(env);
    command.throughQemu(envStrings, options.runAs);
    auto& argv = command.argv;
    auto envp = pointers(envStrings);
    // Words, variables and the shared copy of the binary are ready by now, so the child has little
    // left to do between fork and execve.
    pid_t pid = fork();
    if (pid == 0) {
        // A new session has no controlling terminal, so the program cannot reach the tester's by
        // opening /dev/tty.
        setsid();
        if (options.in == Input::closed) {
            close(0);
        } else {
            int null = open("/dev/null", O_RDONLY);
            dup2(null, 0);
        }
        dup2(pipeFds[1], 1);
        // wine makes a console of a terminal on any standard handle.
        if (*wineProgram != '\0') dup2(open("/dev/null", O_WRONLY), 2);
        noQemuCoreFile();
        dropPrivileges(options.runAs);
        // Comes after the change of user and right before execve, so the hook acts with the
        // program's own rights, and a limit it sets, such as a file size, does not hinder the
        // setup above.
        if (options.beforeExec) options.beforeExec();
        execve(argv[0], argv.data(), envp.data());
        // Reached only if execve fails; 127 is the shell's status for a command that could not be
        // run.
        _exit(127);
    }
    // As long as this process held a write end, read would not report the end of the output, and
    // the loop would run until the deadline.
    close(pipeFds[1]);
    Outcome outcome;
    // One deadline covers the whole run; output that keeps coming does not extend it.
    auto deadline = std::chrono::steady_clock::now() + waitLimit;
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            outcome.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        struct pollfd p {pipeFds[0], POLLIN, 0};
        // A timeout and an interrupted poll both go back to the top, where the time left is worked
        // out again.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        ssize_t n = read(pipeFds[0], buf, sizeof buf);
        if (n <= 0) break;
        outcome.output.append(buf, static_cast<size_t>(n));
    }
    close(pipeFds[0]);
    int raw = 0;
    // Waits after reading, not before: a program with more output than the pipe holds would block
    // in write and not end. After a timeout this collects the killed child.
    waitpid(pid, &raw, 0);
    outcome.status = decodeStatus(raw);
    return outcome;
}

// ---------------------------------------------------------------------------
// Pseudo-terminal sessions

namespace {

// Plays the part of a job-control shell for one job: the program runs in a
// process group of its own in the terminal's foreground, so that a stop
// signal stops it (the kernel discards them for an orphaned group). When
// the job stops, this process takes the terminal back and stops itself, so
// that the test sees the stop; SIGCONT to it is `fg`: the job gets the
// terminal and SIGCONT. When the job ends, this process ends the same way.
// SIGUSR1 to this process, sent just before the SIGCONT that continues it,
// is `bg`: the job goes on without the terminal. SIGUSR2 while the job runs
// in the background is `fg`.
volatile sig_atomic_t jobTty = -1;
// The signal handlers below can capture nothing, so they find the terminal and the job here. Both
// are set before the test learns the job's number, so no SIGUSR2 from it can come too early.
volatile sig_atomic_t jobId = 0;
volatile sig_atomic_t nextInBackground = 0;

[[noreturn]] void runAsJob(int tty, int pidOut, bool background, const std::function<void()>& exec) {
    // While the job holds the terminal, this process is in the background, and tcsetpgrp would
    // stop it with SIGTTOU if that were not ignored.
    signal(SIGTTOU, SIG_IGN);
    struct sigaction bg {};
    bg.sa_handler = [](int) { nextInBackground = 1; };
    // SA_RESTART lets the waitpid below carry on after the handler instead of failing.
    bg.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &bg, nullptr);
    struct sigaction fg {};
    fg.sa_handler = [](int) {
        tcsetpgrp(jobTty, jobId);
        kill(jobId, SIGCONT);
    };
    fg.sa_flags = SA_RESTART;
    sigaction(SIGUSR2, &fg, nullptr);
    // This pipe holds the job back: its read returns when the parent writes, which happens after
    // the process group and the foreground are set.
    int go[2];
    if (pipe(go) != 0) _exit(126);
    pid_t job = fork();
    if (job == 0) {
        // An ignored signal stays ignored across execve, so without this the program would not be
        // stopped by SIGTTOU as it is under a real shell.
        signal(SIGTTOU, SIG_DFL);
        signal(SIGUSR1, SIG_DFL);
        signal(SIGUSR2, SIG_DFL);
        // With its own write end closed, the job reads an end of file and exits if the parent dies
        // before writing, instead of waiting for good.
        close(go[1]);
        char c;
        if (read(go[0], &c, 1) != 1) _exit(126); // until the job has the terminal
        close(go[0]);
        exec();
        _exit(127);
    }
    // The group must exist before tcsetpgrp can name it.
    setpgid(job, job);
    jobTty = tty;
    jobId = job;
    if (!background) tcsetpgrp(tty, job);
    close(go[0]);
    if (write(go[1], "g", 1) != 1) _exit(126);
    close(go[1]);
    // TermSession's constructor waits for this number. If this process ends first, the constructor
    // reads an end of file and throws.
    if (write(pidOut, &job, sizeof job) != sizeof job) _exit(126);
    close(pidOut);
    for (;;) {
        int raw = 0;
        if (waitpid(job, &raw, WUNTRACED) != job) {
            if (errno == EINTR) continue;
            _exit(126);
        }
        if (WIFSTOPPED(raw)) {
            // The terminal is taken back before the stop, so the test, once it sees the stop,
            // finds the terminal as a shell would have it. raise returns when SIGCONT arrives, and
            // the lines after it are the continuation.
            tcsetpgrp(tty, getpgrp());
            raise(SIGSTOP);
            if (!nextInBackground) tcsetpgrp(tty, job);
            // Cleared after one use, so that a later SIGCONT brings the job to the foreground
            // again.
            nextInBackground = 0;
            kill(job, SIGCONT);
            continue;
        }
        if (WIFSIGNALED(raw)) {
            // The signal may be ignored or handled here, so its default is restored before this
            // process sends it to itself. The core limit of 0 avoids a second core file. If the
            // signal still does not end the process, it exits with 126.
            signal(WTERMSIG(raw), SIG_DFL);
            struct rlimit none {0, 0};
            setrlimit(RLIMIT_CORE, &none);
            kill(getpid(), WTERMSIG(raw));
        }
        _exit(WIFEXITED(raw) ? WEXITSTATUS(raw) : 126);
    }
}

} // namespace

// Opens a terminal of the given size and starts the program on it. pid is the process to wait for;
// programPid is the program itself, and the two differ with asJob, where pid is the process that
// plays the shell.
TermSession::TermSession(const std::vector<std::string>& args, SessionOptions options)
    : rows(options.rows), columns(options.columns), watchRow(options.watchRow) {
    struct winsize size {};
    size.ws_row = static_cast<unsigned short>(options.rows);
    size.ws_col = static_cast<unsigned short>(options.columns);
    if (openpty(&master, &slave, nullptr, nullptr, &size) != 0) throw std::runtime_error("openpty failed");
    // The program must not inherit the master side: the terminal hangs up when its last master
    // descriptor closes, and a copy in the program would keep it open after hangUp. This process
    // keeps the slave open, so the modes can still be read once the program has ended.
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    // Taken before the program can change anything; settingsRestored compares with this.
    tcgetattr(slave, &before);
    // These keys wait in the terminal's input queue before the program exists, as if typed ahead.
    if (!options.typeFirst.empty()) type(options.typeFirst);

    const char* binary = options.program.empty() ? binaryFor(options.runAs) : options.program.c_str();
    Command command(args, binary);
    std::vector<std::string> env = options.env;
    env.push_back("TERM=" + options.term);
    auto envStrings = environmentWith(env);
    command.throughQemu(envStrings, options.runAs);
    auto& argv = command.argv;
    auto envp = pointers(envStrings);
    int pidPipe[2];
    if (pipe2(pidPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid = fork();
    if (pid == 0) {
        setsid();
        // Only a session leader without a terminal can take one as its controlling terminal, hence
        // setsid first.
        ioctl(slave, TIOCSCTTY, 0);
        if (options.keyboard) {
            dup2(slave, 0);
        } else {
            int null = open("/dev/null", O_RDONLY);
            dup2(null, 0);
        }
        dup2(slave, 1);
        dup2(slave, 2);
        noQemuCoreFile();
        // The lambda runs in the job, so only the job changes user and runs the hook. runAsJob
        // does not return, so the lines below serve the case without a job.
        if (options.asJob) runAsJob(slave, pidPipe[1], options.background, [&] {
            dropPrivileges(options.runAs);
            if (options.beforeExec) options.beforeExec();
            execve(argv[0], argv.data(), envp.data());
        });
        dropPrivileges(options.runAs);
        if (options.beforeExec) options.beforeExec();
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // With this end closed, the read below returns at once if the child dies before sending a
    // number.
    close(pidPipe[1]);
    programPid = pid;
    if (options.asJob && read(pidPipe[0], &programPid, sizeof programPid) != sizeof programPid)
        throw std::runtime_error("the job did not start");
    close(pidPipe[0]);
    vt = vterm_new(rows, columns);
    vterm_set_utf8(vt, 1);
    vterm_screen_reset(vterm_obtain_screen(vt), 1);
}

TermSession::~TermSession() {
    // After a failed fork pid is -1, and kill with -1 would signal every process it may. A child
    // already collected is left alone, since its number may belong to another process by now.
    if (!exited && pid > 0) {
        kill(pid, SIGKILL);
        int raw;
        waitpid(pid, &raw, 0);
    }
    vterm_free(vt);
    if (master >= 0) close(master);
    close(slave);
}

// Does one round: waits up to timeoutMs for output, reads at most 8192 bytes, then looks at the
// child's state without blocking. Screen, stopped and exited are as fresh as the last call.
void TermSession::pump(int timeoutMs) {
    struct pollfd p {master, POLLIN, 0};
    if (master < 0) {
        poll(nullptr, 0, timeoutMs); // nothing to read: only the child's state to watch
    } else if (poll(&p, 1, timeoutMs) > 0) {
        char buf[8192];
        ssize_t n = read(master, buf, sizeof buf);
        if (n > 0) {
            if (*qemuProgram == '\0') {
                show(buf, static_cast<size_t>(n));
            } else {
                // qemu's line for a program that a signal ended ("qemu:
                // uncaught target signal N ...") is qemu's, not the program's.
                static const std::string mark = "qemu: uncaught target signal";
                // A read can end in the middle of qemu's line, so bytes collect here until it is
                // clear whose they are.
                held.append(buf, static_cast<size_t>(n));
                for (size_t at; (at = held.find(mark)) != std::string::npos;) {
                    size_t end = held.find('\n', at);
                    if (end == std::string::npos) break;
                    held.erase(at, end + 1 - at);
                }
                // What may be the start of such a line waits for the rest.
                size_t keep = held.find(mark);
                if (keep == std::string::npos) {
                    keep = held.size();
                    // Looks for the longest tail of the data that could begin the mark. If it ends
                    // in "qem", those 3 bytes are held back and the rest is shown; if the next
                    // bytes do not continue the mark, they are shown too. The search starts one
                    // short of the full mark, which find would have seen.
                    for (size_t length = std::min(held.size(), mark.size() - 1); length > 0; --length)
                        if (held.compare(held.size() - length, length, mark, 0, length) == 0) {
                            keep = held.size() - length;
                            break;
                        }
                }
                show(held.data(), keep);
                held.erase(0, keep);
            }
        }
    }
    if (!exited) {
        int raw = 0;
        // The flags make waitpid report stops and continuations as well as the end, and return at
        // once if there is nothing new. After the end it is not called again, because the child
        // has been collected.
        if (waitpid(pid, &raw, WNOHANG | WUNTRACED | WCONTINUED) == pid) {
            if (WIFSTOPPED(raw)) {
                stopped = true;
            } else if (WIFCONTINUED(raw)) {
                stopped = false;
            } else {
                exited = true;
                status = decodeStatus(raw);
            }
        }
    }
}

// Counts and keeps the bytes as received, then feeds the emulator. With a watchRow above 0,
// history gathers the text of that row whenever the cursor leaves it, skipping a text equal to the
// last one, so a progress line rewritten in place leaves its successive values.
void TermSession::show(const char* bytes, size_t n) {
    received += n;
    raw.append(bytes, n);
    if (watchRow == 0) {
        vterm_input_write(vt, bytes, n);
        return;
    }
    // One byte at a time, to see every moment the cursor leaves the row.
    for (size_t i = 0; i < n; ++i) {
        bool wasOnRow = cursorRow() == watchRow;
        vterm_input_write(vt, bytes + i, 1);
        if (wasOnRow && cursorRow() != watchRow && (history.empty() || history.back() != row(watchRow)))
            history.push_back(row(watchRow));
    }
}

bool TermSession::waitStopped() {
    return waitFor([&] { return stopped; });
}

// Changing the size through the master makes the kernel send SIGWINCH to the foreground group. The
// emulator and the two fields must follow, or row and screen would read cells by the old size.
void TermSession::resize(int newColumns, int newRows) {
    struct winsize size {};
    size.ws_row = static_cast<unsigned short>(newRows);
    size.ws_col = static_cast<unsigned short>(newColumns);
    ioctl(master, TIOCSWINSZ, &size);
    vterm_set_size(vt, newRows, newColumns);
    rows = newRows;
    columns = newColumns;
}

void TermSession::hangUp() {
    close(master);
    // The value -1 tells pump to watch just the child, take to return 0 and the destructor not to
    // close the descriptor again.
    master = -1;
}

struct termios TermSession::modes() {
    struct termios now {};
    tcgetattr(slave, &now);
    return now;
}

void TermSession::setModes(const struct termios& modes) { tcsetattr(slave, TCSANOW, &modes); }

int TermSession::unreadInput() {
    int n = -1;
    ioctl(slave, FIONREAD, &n);
    return n;
}

// Like waitUntil, but pumps between tries where that one sleeps; without it the screen and the
// child's state would stay as they are, and a program with a full terminal buffer would stand
// still.
bool TermSession::waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        pump(20);
    }
    return true;
}

// Reads at most the given number of bytes that are already there and does not wait, so a test can
// let output through in measured amounts. The child's state is not looked at.
size_t TermSession::take(size_t most) {
    struct pollfd p {master, POLLIN, 0};
    char buf[8192];
    if (master < 0 || poll(&p, 1, 0) <= 0) return 0;
    ssize_t n = read(master, buf, std::min(most, sizeof buf));
    if (n <= 0) return 0;
    show(buf, static_cast<size_t>(n));
    return static_cast<size_t>(n);
}

int TermSession::waitExit(std::chrono::milliseconds limit) {
    if (!waitFor([&] { return exited; }, limit)) return -1;
    // Take whatever the program wrote before it ended.
    for (int i = 0; i < 5; ++i) pump(1);
    // Nothing can complete a held beginning of qemu's line any more, so it was the program's text.
    show(held.data(), held.size());
    held.clear();
    return status;
}

bool TermSession::running() {
    pump(0);
    return !exited;
}

void TermSession::type(const std::string& keys) {
    for (size_t off = 0; off < keys.size();) {
        // The terminal may take part of the keys, so the rest is offered again; an error, such as
        // after hangUp, ends the typing.
        ssize_t n = write(master, keys.data() + off, keys.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
}

void TermSession::signal(int sig) { kill(programPid, sig); }

void TermSession::resume() {
    kill(pid, SIGCONT);
    // Set here without waiting for pump to see the continuation; otherwise a waitStopped right
    // after would answer with the old stop.
    stopped = false;
}

void TermSession::resumeInBackground() {
    // The order matters: this signal stays pending while the process is stopped and its handler
    // runs as SIGCONT wakes it, before runAsJob decides who gets the terminal.
    kill(pid, SIGUSR1);
    resume();
}

// Meant for a session started with asJob, whose process has a handler for SIGUSR2; by default that
// signal ends a process.
void TermSession::bringToForeground() { kill(pid, SIGUSR2); }

// Reads the state from /proc, because a job is the child of another process and cannot be waited
// for from here. A zombie (Z) has ended but is not collected yet, and a missing entry means it is
// gone.
bool TermSession::programEnded() {
    std::ifstream in("/proc/" + std::to_string(programPid) + "/stat");
    std::string id, name, state;
    if (!(in >> id >> name >> state)) return true;
    return state == "Z" || state == "X";
}

// Clears only the emulator's picture: the 7 bytes go neither to the program nor into raw or
// received. What shows up afterwards was drawn later.
void TermSession::eraseScreen() { vterm_input_write(vt, "\x1b[H\x1b[2J", 7); }

bool TermSession::blockedIn(long call) {
    std::vector<long> numbers{call};
#ifdef SYS_open
    if (call == SYS_openat) numbers.push_back(SYS_open);
#endif
    // The portable build's key wait sleeps in pselect, where Linux's uses ppoll.
    if (!linuxPaths && call == SYS_ppoll) numbers.push_back(SYS_pselect6);
#ifdef TAVIKONE_QEMU
    // qemu makes the host's calls for the program's; the host is x86-64.
    numbers = call == SYS_openat ? std::vector<long>{257, 2}
              : call == SYS_read ? std::vector<long>{0}
              : call == SYS_write ? std::vector<long>{1}
              : call == SYS_ppoll ? std::vector<long>{271}
                                  : std::vector<long>{};
#endif
    std::ifstream in("/proc/" + std::to_string(programPid) + "/syscall");
    long number = -1;
    // The file begins with the number of the call the process sleeps in. For a process that is
    // running it holds a word instead, so the extraction fails and the answer is false.
    return in >> number && std::find(numbers.begin(), numbers.end(), number) != numbers.end();
}

// Rows count from 1 here and from 0 in the emulator. An empty cell reads as a space and trailing
// spaces are dropped, so a row compares equal to the plain text and a blank row is empty.
std::string screenRow(VTerm* vt, int r, int columns) {
    VTermScreen* screen = vterm_obtain_screen(vt);
    std::string text;
    for (int c = 0; c < columns; ++c) {
        VTermScreenCell cell;
        vterm_screen_get_cell(screen, VTermPos{r - 1, c}, &cell);
        uint32_t ch = cell.chars[0] == 0 ? ' ' : cell.chars[0];
        if (ch < 0x80) {
            text += static_cast<char>(ch);
        } else if (ch < 0x800) {
            // Encodes the cell's character as UTF-8: é, 0xE9, becomes C3 A9.
            text += static_cast<char>(0xC0 | ch >> 6);
            text += static_cast<char>(0x80 | (ch & 0x3F));
        } else {
            text += static_cast<char>(0xE0 | ch >> 12);
            text += static_cast<char>(0x80 | (ch >> 6 & 0x3F));
            text += static_cast<char>(0x80 | (ch & 0x3F));
        }
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

std::string TermSession::row(int r) { return screenRow(vt, r, columns); }

int TermSession::cursorRow() {
    VTermPos pos;
    vterm_state_get_cursorpos(vterm_obtain_state(vt), &pos);
    // Counts from 1, to match row and watchRow.
    return pos.row + 1;
}

int TermSession::cursorColumn() {
    VTermPos pos;
    vterm_state_get_cursorpos(vterm_obtain_state(vt), &pos);
    return pos.col + 1;
}

// Draws the screen for failure messages. Rows have no right border, since row drops their trailing
// spaces.
std::string TermSession::screen() {
    std::string s = "\n+";
    s.append(static_cast<size_t>(columns), '-');
    s += "+\n";
    for (int r = 1; r <= rows; ++r) {
        s += '|';
        s += row(r);
        s += '\n';
    }
    s += "cursor at row " + std::to_string(cursorRow()) + ", column " + std::to_string(cursorColumn()) + "\n";
    return s;
}

void TermSession::restoreSettings() { tcsetattr(slave, TCSANOW, &before); }

bool TermSession::settingsRestored() {
    struct termios now {};
    tcgetattr(slave, &now);
    // Compares the flags and control characters field by field; line speeds are not part of the
    // comparison.
    return now.c_iflag == before.c_iflag && now.c_oflag == before.c_oflag && now.c_cflag == before.c_cflag &&
           now.c_lflag == before.c_lflag && memcmp(now.c_cc, before.c_cc, sizeof now.c_cc) == 0;
}

// ---------------------------------------------------------------------------
// A conversion that can be caught under way

Hold::Hold() { skipWithoutInjector(); }

bool Hold::reached() const { return fileExists(dir / "held"); }

// The existence of the file is the signal, its content is empty. It lies in the same folder in
// which reached looks for "held".
void Hold::release() const { writeFile(dir / "release", ""); }

LongBitmap::LongBitmap() {
    // The fixed seed gives the same bytes in each run, so a failure can be repeated.
    std::mt19937 rng(7);
    pixels.assign(2u << 20, '\0');
    for (auto& c : pixels) c = static_cast<char>(rng());
    // With the info header's size cleared and a width of 1, each byte is a row of its own without
    // padding, which is why the flipped image below is simply the bytes in reverse.
    writeFile(dir / "long.bmp", withoutLayout(makeBitmap(1, height, 8, pixels)));
    flipped.assign(pixels.rbegin(), pixels.rend());
}

bool conversionUnderWay(TermSession& s, const LongBitmap& bitmap) {
    // Row 10 is the progress line in convertedRows. Both conditions are needed, as the hold can be
    // reached before the text has been read from the terminal; call this from waitFor, which does
    // that reading.
    return bitmap.hold.reached() && s.row(10).rfind("-> ", 0) == 0;
}

// ---------------------------------------------------------------------------
// What the program shows

const char* const titleLine = "BMP to PAL+RAW - par tavikone " TAVIKONE_VERSION;
const char* const versionLine = "tavikone " TAVIKONE_VERSION;
const std::vector<std::string> helpLines = {
    "tavikone BMPfile.bmp PALfile.raw RAWfile.raw",
    "Converts one 8-bit (256-colour) BMP bitmap into two files with no header:",
    "PALfile, the palette (768 bytes: red, green, blue for each of 256 colours),",
    "and RAWfile, the pixels (one palette index a byte, rows top to bottom).",
    "Both are truncated and rewritten. The screen is in French. On a terminal",
    "it waits for a key at the end; with </dev/null or TERM=dumb it does not.",
    "Messages, exit statuses and recipes: man tavikone, or README.md.",
};

// The entry at index 0 is screen row 1, so the progress line at index 9 is row 10. Blank rows are
// empty strings, as screenRows returns them.
std::vector<std::string> convertedRows(int width, int height, int64_t lastPercent) {
    return {titleLine,
            "",
            "",
            "Taille X: " + std::to_string(width),
            "Taille Y: " + std::to_string(height),
            "Couleurs: 8bits",
            "",
            "Transformation de la palette: BVR > RVB...",
            "Transformation d'image: flip...",
            "-> " + std::to_string(lastPercent) + "%",
            "fin..."};
}

std::vector<std::string> screenRows(TermSession& session, int n) {
    std::vector<std::string> out;
    for (int r = 1; r <= n; ++r) out.push_back(session.row(r));
    return out;
}

std::map<std::string, std::string> snapshot(const std::string& root) {
    std::map<std::string, std::string> all;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        // Names are relative to root and start with a slash when root has none at its end.
        // Together with the map's order this makes two snapshots comparable with ==.
        const std::string name = e.path().string().substr(root.size());
        // Links are asked about first, because the checks for folders and regular files follow
        // them and would report the target.
        if (e.is_symlink())
            all[name] = "-> " + std::filesystem::read_symlink(e.path()).string();
        else if (e.is_directory())
            all[name] = "folder";
        else if (e.is_regular_file())
            all[name] = readFile(e.path().string());
        else
            all[name] = "special";
    }
    return all;
}
