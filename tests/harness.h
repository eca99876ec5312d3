// Test helpers: bitmaps, temporary directories, runs of the real binary with
// no terminal, and runs on a pseudo-terminal read through libvterm.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <termios.h>
#include <vector>

struct VTerm;

extern const char* const tavikoneBinary;

// The deadline for anything a test waits for.
constexpr std::chrono::milliseconds waitLimit{20000};

// ---------------------------------------------------------------------------
// Files

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& data);
bool fileExists(const std::string& path);

struct TempDir {
    TempDir();
    ~TempDir();
    std::string operator/(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

// A bitmap in the classic layout: 14-byte file header, 40-byte information
// header, 256 palette entries (entry k is blue k, green k+1, red k+2,
// reserved 0 unless given), then `pixels`. `height` may be negative.
std::string makeBitmap(int width, int height, int depth, const std::string& pixels,
                       const std::string& palette = "");

// Bytes n, n+1, ... as a string, for recognisable pixel rows.
std::string byteRun(int count, int first = 0);

// ---------------------------------------------------------------------------
// Runs with no terminal at all

struct Outcome {
    int status = -1;       // exit status, or 128 + signal
    std::string output;    // everything written to standard output
    bool timedOut = false;
};

enum class Input { devNull, closed };

// Runs the binary in a new session (no controlling terminal), standard
// input from /dev/null or closed, standard output captured.
// `runAs` is "uid:gid" to drop to before exec, or empty.
Outcome runDetached(const std::vector<std::string>& args, Input in = Input::devNull,
                    const std::vector<std::string>& env = {}, const std::string& runAs = "");

// "uid:gid" of an unprivileged user when the tests run as root, else "".
std::string unprivilegedUser();

// Splits plain output into lines.
std::vector<std::string> lines(const std::string& text);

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
    // Waits for the program to end; returns its status (128 + signal when
    // killed, -1 when the deadline passed).
    int waitExit(std::chrono::milliseconds limit = waitLimit);
    bool running();

    void type(const std::string& keys);
    void signal(int sig);

    std::string row(int r);       // 1-based, trailing blanks removed
    int cursorRow();              // 1-based
    int cursorColumn();
    std::string screen();         // every row, for failure messages
    size_t bytesReceived() const { return received; }
    // What the watched row showed each time the cursor left it, repeats left out.
    const std::vector<std::string>& watchedRow() const { return history; }

    // The terminal's settings now are those it had before the program ran.
    bool settingsRestored();

private:
    void pump(int timeoutMs);
    int master = -1;
    int slave = -1;
    int pid = -1;
    int status = -1;
    bool exited = false;
    size_t received = 0;
    int rows;
    int columns;
    VTerm* vt = nullptr;
    struct termios before {};
    int watchRow = 0;
    std::vector<std::string> history;
};

// ---------------------------------------------------------------------------
// What the program shows

extern const char* const titleLine;

// Rows 1 to 11 of a finished conversion.
std::vector<std::string> convertedRows(int width, int height, int64_t lastPercent);

// Rows 1 to n of a session's screen.
std::vector<std::string> screenRows(TermSession& session, int n);
