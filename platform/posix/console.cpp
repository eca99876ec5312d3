// The console on a POSIX terminal: the screen model's bytes go to the
// controlling terminal as they are, keys come from termios in key mode.
#include "console.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "ending.h"
#include "screen.h"
#include "standard_text.h"
#include "system_console.h"
#include "waits.h"

namespace {

int screenFd = -1;           // where output goes
bool screenIsTerminal = false; // the screen is the controlling terminal (/dev/tty)
int keyboardFd = -1;         // the terminal that keys come from, or -1

struct termios savedModes;   // the terminal's modes when the program started
struct termios keyModes;     // the modes the program reads keys in
volatile sig_atomic_t modesChanged = 0;
int modesFd = -1;

// True when this process group holds the terminal `fd`: a job that the
// shell has not put in the background.
bool holdsTerminal(int fd) { return tcgetpgrp(fd) == getpgrp(); }

bool inForeground() { return holdsTerminal(keyboardFd); }

// Changes to the terminal's modes, made with SIGTTOU blocked: from the
// background the kernel would stop the program for them instead. Callers
// make them only in the foreground, so a shell's modes are never touched.
struct NoOutputStops {
    NoOutputStops() {
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, SIGTTOU);
        sigprocmask(SIG_BLOCK, &only, &previous);
    }
    ~NoOutputStops() { sigprocmask(SIG_SETMASK, &previous, nullptr); }
    sigset_t previous;
};

// Sets the key modes. The flag goes up first, so that a signal arriving
// in between still puts the terminal back.
bool setKeyModes() {
    NoOutputStops noStops;
    modesChanged = 1;
    if (tcsetattr(modesFd, TCSANOW, &keyModes) == 0) return true;
    modesChanged = 0;
    return false;
}

// Keys one at a time with no echo. The interrupt key stays a signal, so
// that it reaches a step that blocks, unless the user has turned the
// terminal's signals off (stty -isig): then it is an ordinary key, as with
// no interrupt key at all. The quit and suspend keys and flow control
// (Ctrl-\, Ctrl-Z, Ctrl-S, Ctrl-Q) become ordinary keys. NOFLSH keeps the
// terminal from discarding screen output on the interrupt key; the console
// throws the typed keys away itself. TCSANOW keeps what the user has
// already typed.
void enterKeyMode() {
    if (!inForeground() || tcgetattr(keyboardFd, &savedModes) != 0) {
        keyboardFd = -1;
        return;
    }
    keyModes = savedModes;
    keyModes.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN);
    keyModes.c_lflag |= NOFLSH;
    keyModes.c_iflag &= ~static_cast<tcflag_t>(IXON);
    keyModes.c_cc[VQUIT] = _POSIX_VDISABLE;
    keyModes.c_cc[VSUSP] = _POSIX_VDISABLE;
    keyModes.c_cc[VMIN] = 1;
    keyModes.c_cc[VTIME] = 0;
    modesFd = keyboardFd;
    if (!setKeyModes()) keyboardFd = -1;
}

} // namespace

// In the background nothing goes to the terminal: the shell owns it. The
// model stays up to date, and the whole screen is sent again from it when
// the program is brought back to the foreground (which continues it).
void sendToScreen(const char* bytes, int n) {
    if (screenIsTerminal && !holdsTerminal(screenFd)) return;
    int fd = screenFd == STDOUT_FILENO ? textDescriptor() : screenFd;
    if (fd < 0) return; // both standard streams are files of the run
    for (int off = 0; off < n;) {
        // After an interrupt, a screen that takes nothing (output stopped,
        // a reader that stalls) is waited on for about a second at most.
        ssize_t done = writeForReader(fd, bytes + off, static_cast<size_t>(n - off));
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) break; // a screen that is gone, or that stalls while the program must end
        off += static_cast<int>(done);
    }
}


// ---------------------------------------------------------------------------
// Setting up and ending

void consoleAttach(int screen, int keyboard, bool useEscapes, int cols, int rowCount) {
    screenFd = screen;
    screenAttach(useEscapes, cols, rowCount);
    keyboardFd = keyboard;
    if (keyboardFd >= 0) enterKeyMode();
}

void consoleStart() {
    const char* term = getenv("TERM");
    int tty = -1;
    if (term != nullptr && *term != '\0' && strcmp(term, "dumb") != 0)
        tty = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) {
        consoleAttach(STDOUT_FILENO, -1, false, 0, 0);
        return;
    }
    struct winsize size {};
    if (ioctl(tty, TIOCGWINSZ, &size) != 0) size = {};

    // Keys come from standard input only when it is this same terminal: the
    // controlling terminal of our session.
    int keyboard = -1;
    if (isatty(STDIN_FILENO) && tcgetsid(STDIN_FILENO) == getsid(0)) keyboard = STDIN_FILENO;
    screenIsTerminal = true;
    consoleAttach(tty, keyboard, true, size.ws_col, size.ws_row);
}

// The modes go back before the flag comes down, so that a signal arriving
// in between puts them back once more, which is harmless. In the background
// the terminal's modes are the shell's: they were put back when the program
// stopped, and are left alone.
void restoreTerminal() {
    if (!modesChanged) return;
    NoOutputStops noStops;
    if (!holdsTerminal(modesFd)) return;
    tcsetattr(modesFd, TCSANOW, &savedModes);
    modesChanged = 0;
}

bool consoleHasKeyboard() { return keyboardFd >= 0; }

void throwTypedKeysAway() {
    if (keyboardFd < 0) return;
    NoOutputStops noStops;
    tcflush(keyboardFd, TCIFLUSH);
}

void consoleRefresh(bool continued) {
    if (screenFinished() || !screenHasEscapes()) return;
    if (continued && keyboardFd >= 0 && inForeground()) setKeyModes();
    struct winsize size {};
    if (ioctl(screenFd, TIOCGWINSZ, &size) != 0) size = {};
    screenRedraw(size.ws_col, size.ws_row);
}

// ---------------------------------------------------------------------------
// Keys

int waitForKey() {
    if (keyboardFd < 0) return 0;
    for (;;) {
        unsigned char key;
        if (!waitReadable(keyboardFd)) return 0; // the terminal went away (SIGHUP ignored): nothing to wait for
        ssize_t got = read(keyboardFd, &key, 1);
        if (got == 1) return key;
        if (got < 0 && errno == EINTR) continue;
        if (got == 0 || errno == EIO) terminalHungUp();
        return 0;
    }
}
