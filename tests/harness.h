// Test helpers: bitmaps, temporary directories, runs of the real binary with
// no terminal, and runs on a pseudo-terminal read through libvterm.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <termios.h>
#include <vector>

struct VTerm;

extern const char* const tavikoneBinary;

// The Windows program runs through wine when the harness is built with
// TAVIKONE_WINE (the path of wine) and TAVIKONE_WINEPREFIX (the tests' own
// prefix): every run gets WINEPREFIX, WINEDEBUG=-all and LANG=C.UTF-8, and
// each argument that is an absolute path is given in its Windows form
// (/tmp/x becomes Z:\tmp\x).
extern const char* const wineProgram; // empty when the program runs directly

// A program built for another processor runs under qemu-user when the
// harness is built with TAVIKONE_QEMU (the path of qemu-ARCH-static),
// TAVIKONE_QEMU_ROOT (the target's library root, qemu's -L) and
// TAVIKONE_QEMU_PRELOAD (a library preloaded into every run of the program
// that answers what qemu leaves unanswered). qemu's own messages on a
// terminal are left out of what the emulator sees, and runs leave no core
// file; /proc/PID/syscall shows the calls qemu makes, which blockedIn reads.
extern const char* const qemuProgram; // empty when the program runs directly

// False in the portable build (TAVIKONE_PORTABLE), whose program takes the
// paths written for systems other than Linux: what only Linux's calls do
// (loop devices, O_PATH, FIONREAD on a pipe's write end, SI_KERNEL) is then
// not there to test, and such a test skips with `notOnPortable` as its reason.
// The suites built for wine's runs leave it undefined: their program is
// the Windows one, and what they test of Linux's paths is skipped by itself.
#ifndef TAVIKONE_LINUX_PATHS
#define TAVIKONE_LINUX_PATHS 1
#endif
constexpr bool linuxPaths = TAVIKONE_LINUX_PATHS;
#define SKIP_WITHOUT_LINUX_PATHS(what) \
    if (!linuxPaths) GTEST_SKIP() << "the portable build, as macOS and the BSDs, has no " << what

// The rows of a test's table of `rows` rows that cannot run here, each
// with its reason. When the test ends they are printed as "Cases left out
// here:" and one indented line each, which tests/skipped.py reports from
// ctest's JUnit output; a test whose rows were all left out is skipped.
class LeftOut {
public:
    explicit LeftOut(size_t rows) : rows(rows) {}
    LeftOut(const LeftOut&) = delete;
    LeftOut& operator=(const LeftOut&) = delete;
    ~LeftOut();
    void add(const std::string& what, const std::string& why);
private:
    size_t rows;
    size_t count = 0;
    std::string said;
};

// The deadline for anything a test waits for.
constexpr std::chrono::milliseconds waitLimit{20000};

// Checks cond() every few milliseconds until it holds or the deadline passes.
bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = waitLimit);

// ---------------------------------------------------------------------------
// Files

std::string readFile(const std::string& path);
// Every file and folder below `root`, each by its name below it: a regular
// file's bytes, "folder", "-> TARGET" for a link, "special" for any other
// (a FIFO is never read).
std::map<std::string, std::string> snapshot(const std::string& root);
void writeFile(const std::string& path, const std::string& data);
bool fileExists(const std::string& path);

struct TempDir {
    TempDir();
    ~TempDir();
    std::string operator/(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

// A tmpfs of `bytes` mounted on a folder of its own, for a file system that
// fills up; where none can be mounted (not root, no mount rights) `why`
// says so and `path` is empty. Unmounted at the end.
struct SmallFileSystem {
    explicit SmallFileSystem(int64_t bytes);
    ~SmallFileSystem();
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;
    std::string operator/(const std::string& name) const { return path + "/" + name; }
    TempDir dir;
    std::string path;
    std::string why;
};

// A bitmap in the classic layout: 14-byte file header, 40-byte information
// header, 256 palette entries (entry k is blue k, green k+1, red k+2,
// reserved 0 unless given), then `pixels`. `height` may be negative.
std::string makeBitmap(int width, int height, int depth, const std::string& pixels,
                       const std::string& palette = "");

// A bitmap with its fields given one by one: the file header, an
// information header of `headerSize` bytes (12: 16-bit width, height,
// planes and depth; otherwise the 40-byte fields, zeros after them), the
// palette bytes as given, `gap`, then the pixel bytes as given. The pixel
// offset field says where the pixels start unless `pixelOffset` is set.
struct BitmapFields {
    std::string signature = "BM";
    uint32_t headerSize = 40;
    int64_t width = 0, height = 0;
    uint32_t planes = 1, depth = 8, compression = 0, coloursUsed = 0;
    std::string palette, gap, pixels;
    int64_t pixelOffset = -1;
};
std::string buildBitmap(const BitmapFields& fields);

// Palette entries of 3 or 4 bytes (blue, green, red, reserved), entry k
// made of values that none of the other first 256 has, so that a shifted
// palette shows.
std::string paletteEntries(int count, int entryBytes = 4);

// Rows of palette indices below `entries`, as a writer stores them: the
// bottom row first unless top-down (a negative height), each padded to 4
// bytes with 0xEE.
std::string storedRows(int width, int height, int entries);

// A bitmap's fields as a writer declares them: `entries` palette entries
// (the colours-used field says so below 256), of 3 bytes for a 12-byte
// header, and the stored rows above.
BitmapFields declaredFields(int width, int height, int entries = 256, uint32_t headerSize = 40);

// The bitmap with its information header's size field set to 0, so that
// it declares no layout and is read by the fixed layout: 256 entries at 54,
// rows of exactly `width` bytes counted back from the end of the file.
std::string withoutLayout(std::string bitmap);

// Bytes n, n+1, ... as a string, for recognisable pixel rows.
std::string byteRun(int count, int first = 0);

// A bitmap of `width` x `height` whose pixels are byteRun(width * height).
std::string regularBitmap(int width, int height);

// Rows of `width` bytes in the opposite order, the last one first: the
// pixel file of a bottom-up bitmap whose rows are `pixels`.
std::string flippedRows(const std::string& pixels, int width);

// The palette file of a bitmap made with makeBitmap's own palette: entry k
// as red k+2, green k+1, blue k.
std::string defaultPalette();

// The percent the progress line shows last in a conversion of a width x
// height bitmap that copies `rows` rows (more than `height` where the fixed
// layout reads back to the palette): the one shown before the last row.
int64_t lastPercent(int64_t width, int64_t height, int64_t rows);

// ---------------------------------------------------------------------------
// Runs with no terminal at all

struct Outcome {
    int status = -1;       // exit status, or 128 + signal
    std::string output;    // everything written to standard output
    bool timedOut = false;
};

enum class Input { devNull, closed };

struct RunOptions {
    Input in = Input::devNull;
    std::vector<std::string> env;        // NAME=value over the test's environment; "NAME=" removes NAME
    std::string runAs;                   // "uid:gid" to drop to before exec, or empty
    std::function<void()> beforeExec;    // runs in the child just before exec
    std::vector<std::string> wrapper;    // a command to run the binary under
    std::vector<std::string> preload;    // NAME=value settings for the fault injector, which is then preloaded
    std::string program;                 // another program of the project to run instead of tavikone (its path)
};

// Runs the binary in a new session (no controlling terminal), standard
// input from /dev/null or closed, standard output captured.
Outcome runDetached(const std::vector<std::string>& args, const RunOptions& options = {});

// The fault injector, preloaded into the child. Its settings:
//   INJECT_PREAD_FAIL_ABOVE=N     a pread of more than N bytes fails with EIO
//   INJECT_CLOSE_FAIL=PATH        closing the file opened as PATH fails with EIO
//   INJECT_SIGNAL_AT_PREAD=M:K:S  after the K-th pread of at least M bytes,
//                                 the process sends itself signal S
//   INJECT_SIGNAL_AT_WRITE=M:K:S[:PATH]
//                                 just before the K-th write or writev of at
//                                 least M bytes, the process sends itself
//                                 signal S, then creates PATH when given
//   INJECT_SHORT_WRITES=N         a write or writev of more than N bytes to a
//                                 regular file takes only the first N
//   INJECT_FILE_LIMIT=N           a write or writev to a regular file takes
//                                 only the bytes below offset N; at N, EFBIG
//   INJECT_HOLD_AT_PREAD=M:K:DIR  holds the K-th pread of at least M bytes
//   INJECT_HOLD_AT_OPEN=PATH:DIR  holds an open of PATH that may create it
// A held call creates DIR/held and waits until DIR/release exists or a
// signal handler of the program has run (see Hold).
extern const char* const injectorLibrary;

// The environment entries that preload the injector with these settings,
// keeping sanitizer runtimes content. Against a static program, which takes
// nothing preloaded, the test is skipped then and there: call it from the
// test's own thread.
std::vector<std::string> injectorEnvironment(const std::vector<std::string>& settings);

// A step of the program held by the injector, in a folder of its own.
struct Hold {
    Hold(); // skips the test where no injector can be preloaded (see injectorEnvironment)
    std::string atPread(int least, int nth) const {
        return "INJECT_HOLD_AT_PREAD=" + std::to_string(least) + ":" + std::to_string(nth) + ":" + dir.path;
    }
    std::string atOpen(const std::string& path) const { return "INJECT_HOLD_AT_OPEN=" + path + ":" + dir.path; }
    bool reached() const;  // the program is held there now, or was
    void release() const;  // lets it go, if no signal has
    TempDir dir;
};

// "uid:gid" of an unprivileged user when the tests run as root, else "".
std::string unprivilegedUser();

// Splits plain output into lines.
std::vector<std::string> lines(const std::string& text);

// The last line of a run's output, or "" when it wrote none.
std::string lastLine(const Outcome& o);

// ---------------------------------------------------------------------------
// Runs on a pseudo-terminal

struct SessionOptions {
    int columns = 80;
    int rows = 25;
    bool keyboard = true;         // standard input is the terminal (else /dev/null)
    std::string term = "xterm";
    std::string typeFirst;        // typed on the terminal before the program starts
    std::string runAs;            // "uid:gid" to drop to before exec, or empty
    int watchRow = 0;             // a row whose content is recorded each time the cursor leaves it
    std::function<void()> beforeExec; // runs in the child just before exec
    std::vector<std::string> env; // more NAME=value entries for the child
    bool asJob = false;           // run under a stand-in for a job-control shell (see waitStopped)
    bool background = false;      // with asJob: started in the background (`&`), the shell keeps the terminal
    std::string program;          // another program to run in tavikone's place (under wine, a .bat runs through cmd)
};

// One row of a libvterm screen as UTF-8, 1-based, trailing blanks removed.
std::string screenRow(VTerm* vt, int row, int columns);

class TermSession {
public:
    TermSession(const std::vector<std::string>& args, SessionOptions options = {});
    ~TermSession();
    TermSession(const TermSession&) = delete;
    TermSession& operator=(const TermSession&) = delete;

    // Reads output until cond() holds or the deadline passes.
    bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = waitLimit);
    bool waitForRow(int row, const std::string& text) {
        return waitFor([&] { return this->row(row) == text; });
    }
    // Takes at most `most` bytes of what the program wrote to the terminal,
    // if any are there, as a reader that reads slowly does; returns how many.
    size_t take(size_t most);
    // Waits for the program to end; returns its status (128 + signal when
    // killed, -1 when the deadline passed).
    int waitExit(std::chrono::milliseconds limit = waitLimit);
    bool running();

    void type(const std::string& keys);
    // Sends a signal to the program.
    void signal(int sig);
    // Waits until the program has stopped (SIGSTOP, SIGTSTP); false at the
    // deadline. Stop signals other than SIGSTOP stop a program only when it
    // runs as a job (SessionOptions::asJob).
    bool waitStopped();
    // Continues the stopped program, as `fg` does.
    void resume();
    // Continues the stopped job in the background, as `bg` does: the shell
    // keeps the terminal.
    void resumeInBackground();
    // Brings a job running in the background to the foreground, as `fg`
    // does: the terminal, then SIGCONT.
    void bringToForeground();
    // The program itself has ended (its parent may not have seen it yet).
    bool programEnded();
    // The program sleeps in this system call (SYS_openat, SYS_write,
    // SYS_ppoll); for SYS_openat, an open by SYS_open counts as well.
    bool blockedIn(long call);
    int programId() const { return programPid; }
    // Gives the terminal a new size, as a window resize does.
    void resize(int columns, int rows);
    // Closes the terminal's master side, as closing a terminal window does.
    void hangUp();
    // The terminal's modes as they are now, and setting them, as a shell does.
    struct termios modes();
    void setModes(const struct termios& modes);
    // Bytes typed on the terminal that nobody has read yet.
    int unreadInput();

    std::string row(int r);       // 1-based, trailing blanks removed
    int cursorRow();              // 1-based
    int cursorColumn();
    std::string screen();         // every row, for failure messages
    size_t bytesReceived() const { return received; }
    const std::string& output() const { return raw; } // every byte the terminal received
    // Erases the emulator's screen, as a shell's output over it would, so
    // that only a redraw by the program shows its rows again.
    void eraseScreen();
    // What the watched row showed each time the cursor left it, repeats left out.
    const std::vector<std::string>& watchedRow() const { return history; }

    // The terminal's settings now are those it had before the program ran.
    bool settingsRestored();
    // Puts those settings back, as a shell does when it takes the terminal back.
    void restoreSettings();

private:
    void pump(int timeoutMs);
    void show(const char* bytes, size_t n);
    std::string held; // the start of what may be a message of qemu's own
    int master = -1;
    int slave = -1;
    int pid = -1;        // the child the test waits for
    int programPid = -1; // the program itself: the same, or the job under the stand-in shell
    int status = -1;
    bool exited = false;
    bool stopped = false;
    size_t received = 0;
    std::string raw;
    int rows;
    int columns;
    VTerm* vt = nullptr;
    struct termios before {};
    int watchRow = 0;
    std::vector<std::string> history;
};

// ---------------------------------------------------------------------------
// A conversion that can be caught under way

// A bitmap one pixel wide and 2 MiB long, read by the fixed layout, with
// the pixel file it should give. Run with `held()` in the environment, the
// conversion is held at the read of its first block of rows, its progress
// line shown and no row copied yet, until a signal comes or the test lets
// it go: a conversion that is caught under way.
struct LongBitmap {
    LongBitmap();
    std::vector<std::string> args() const { return {dir / "long.bmp", dir / "a.pal", dir / "a.raw"}; }
    // Held at its second read of 512 bytes or more: the palette's 1024
    // bytes are read first, then the rows of each progress value together,
    // 600 bytes here.
    std::vector<std::string> held() const { return injectorEnvironment({hold.atPread(512, 2)}); }
    static constexpr int height = 60000;
    TempDir dir;
    Hold hold;
    std::string pixels;
    std::string flipped;
};

// The progress line is up and the conversion is held.
bool conversionUnderWay(TermSession& s, const LongBitmap& bitmap);

// ---------------------------------------------------------------------------
// What the program shows

extern const char* const titleLine;
// What --version prints: the name and the version.
extern const char* const versionLine;
// What --help prints, line by line: the usage line, then what the program
// does and where to read more, in English.
extern const std::vector<std::string> helpLines;

// Rows 1 to 11 of a finished conversion.
std::vector<std::string> convertedRows(int width, int height, int64_t lastPercent);

// Rows 1 to n of a session's screen.
std::vector<std::string> screenRows(TermSession& session, int n);
