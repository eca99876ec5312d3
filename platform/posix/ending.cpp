// Signals and descriptors on POSIX: the handlers record what happened for
// the safe point of ending.cpp, or put the terminal back.
#include "ending.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <iterator>
#include <fcntl.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "console.h"
#include "files.h"
#include "linux.h"
#include "pending.h"
#include "report.h"
#include "signals.h"
#include "standard_text.h"
#include "waits.h"

namespace {

// The signals whose handlers record something (those with a handler of
// their own in handlings); blocked while any handler runs, and while the
// key wait decides whether to sleep.
sigset_t handled;

// The terminal driver sends its signals as the kernel; kill(), sigqueue()
// and tgkill() name a process as the sender.
bool fromTheTerminal(int code) {
#if TAVIKONE_LINUX
    return code == SI_KERNEL; // a process gives SI_USER, SI_QUEUE or SI_TKILL
#else
    // The kernel's own code differs from system to system: anything that
    // no process sent.
    return code != SI_USER && code != SI_QUEUE;
#endif
}

void onInterrupt(int sig, siginfo_t* info, void*) {
    // A second interrupt changes nothing: the write-out of the first never
    // waits.
    if (interruptPending) return;
    interruptFromTerminal = sig == SIGINT && info != nullptr && fromTheTerminal(info->si_code);
    raiseForSafePoint(interruptPending);
}

struct sigaction actionFor(int sig);

void onJobStop(int sig) {
    int savedErrno = errno;
    restoreTerminal();
    struct sigaction stop {};
    stop.sa_handler = SIG_DFL;
    sigaction(sig, &stop, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig); // the process stops here until SIGCONT
    struct sigaction again = actionFor(sig);
    sigaction(sig, &again, nullptr);
    raiseForSafePoint(continued);
    errno = savedErrno;
}

void onContinue(int) { raiseForSafePoint(continued); }

void onResize(int) { raiseForSafePoint(resized); }

// Installed with SA_RESETHAND: the raise is delivered with the default
// action as soon as the handler returns.
void onFatal(int sig) {
    restoreTerminal();
    raise(sig);
}

// What tavikone does with each use of a signal in the table (signals.h): a
// handler of its own, ignored, or left as the system has it. A fatal
// signal puts the terminal back before its default action. The uses given
// a handler of their own make the `handled` set.
struct Handling {
    SignalUse use;
    void (*handler)(int);                       // SIG_IGN: ignored; SIG_DFL, with no withSender: left alone
    void (*withSender)(int, siginfo_t*, void*); // in place of handler, told who sent it (SA_SIGINFO)
    unsigned flags;                             // as sa_flags, which some systems give as unsigned constants
};

const Handling handlings[] = {
    {SignalUse::interrupt, nullptr, onInterrupt, SA_SIGINFO},
    {SignalUse::jobStop, onJobStop, nullptr, 0},
    {SignalUse::continued, onContinue, nullptr, 0},
    {SignalUse::resized, onResize, nullptr, 0},
    {SignalUse::ignored, SIG_IGN, nullptr, 0},
    {SignalUse::leftAlone, SIG_DFL, nullptr, 0},
    {SignalUse::fatal, onFatal, nullptr, SA_RESETHAND},
};

// Every use has its row; the last one, `fatal`, answers for any other.
const Handling& handlingFor(int sig) {
    const SignalUse use = signalUse(sig);
    for (const Handling& handling : handlings)
        if (handling.use == use) return handling;
    return handlings[std::size(handlings) - 1];
}

bool leftAlone(const Handling& handling) { return handling.handler == SIG_DFL && handling.withSender == nullptr; }

bool hasOwnHandler(const Handling& handling) { return !leftAlone(handling) && handling.handler != SIG_IGN; }

// No handler restarts the call it interrupts: a step that blocks (an open
// or a write on a FIFO, the key wait) breaks off, reaches the safe point,
// and is made again, so that a stop, a continue or a resize is acted on
// while it waits.
struct sigaction actionFor(int sig) {
    const Handling& rule = handlingFor(sig);
    struct sigaction action {};
    if (rule.handler != SIG_IGN) action.sa_mask = handled; // an ignored signal runs no handler to block others in
    if (rule.withSender != nullptr)
        action.sa_sigaction = rule.withSender;
    else
        action.sa_handler = rule.handler;
    action.sa_flags = static_cast<int>(rule.flags);
    return action;
}

bool hangupIgnored = false; // SIGHUP was ignored at the start (nohup)

void installHandlers() {
    sigemptyset(&handled);
    for (const SignalRule& rule : signalRules)
        if (hasOwnHandler(handlingFor(rule.sig))) sigaddset(&handled, rule.sig);

    hangupIgnored = ignoredAtStart(SIGHUP);
    // The C library keeps a few numbers for itself; installing on them fails
    // and changes nothing.
    // A signal ignored at the start stays ignored: nohup and `trap '' SIG`
    // are the caller's choice.
    for (int sig = 1; sig <= lastSignal(); ++sig) {
        if (leftAlone(handlingFor(sig)) || ignoredAtStart(sig)) continue;
        struct sigaction action = actionFor(sig);
        sigaction(sig, &action, nullptr);
    }
}

// So that no file the program opens becomes its standard input, output or
// error, and no screen row lands in a pixel file.
void fillStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF && open("/dev/null", O_RDWR) != fd) _exit(127);
}

// A terminal that another process group holds is not ours to read: like a
// background job that reads its terminal, the program stops until the
// shell brings it back (a read of nothing makes the kernel stop it). False
// when it cannot stop (SIGTTIN ignored, an orphaned group) or the terminal
// has gone: then no key will come.
bool waitForeground(int fd) {
    for (;;) {
        pid_t holder = tcgetpgrp(fd);
        if (holder < 0) {
            terminalHungUp();
            return false;
        }
        if (holder == getpgrp()) return true;
        char none;
        ssize_t got = read(fd, &none, 0);
        if (got < 0 && errno == EINTR) {
            actOnSignals();
            continue;
        }
        return false;
    }
}

} // namespace

// The hangup is seen as the end of the terminal's input, often before the
// kernel's SIGHUP arrives: it ends the program as that SIGHUP will.
void terminalHungUp() {
    if (hangupIgnored) return;
    raiseForSafePoint(interruptPending);
    actOnSignals();
}

void startProgram() {
    fillStandardDescriptors();
    installHandlers();
    consoleStart();
}

namespace {

// Sleeps until `p` is readable or a signal comes, with the signal mask
// `during`: 1 when readable, -1 with errno set otherwise. Where ppoll is
// missing, pselect does the same for a descriptor below FD_SETSIZE; a hangup
// shows there as readable, and the read then tells it.
int sleepUntilReadable(struct pollfd& p, const sigset_t& during) {
#if TAVIKONE_LINUX
    return ppoll(&p, 1, nullptr, &during);
#else
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(p.fd, &readable);
    int n = pselect(p.fd + 1, &readable, nullptr, nullptr, nullptr, &during);
    p.revents = n > 0 ? POLLIN : 0;
    return n;
#endif
}

} // namespace

bool waitReadable(int fd) {
    for (;;) {
        if (!waitForeground(fd)) return false;
        sigset_t previous;
        sigprocmask(SIG_BLOCK, &handled, &previous);
        bool pending = interruptPending || continued || resized;
        // A job sent on in the background gets SIGCONT, which ends the wait
        // below; the check above then stops it again.
        struct pollfd p {fd, POLLIN, 0};
        int n = pending ? 0 : sleepUntilReadable(p, previous);
        int err = errno;
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        if (pending || (n < 0 && err == EINTR)) {
            actOnSignals();
            continue;
        }
        if (n > 0 && (p.revents & (POLLHUP | POLLERR)) != 0) {
            terminalHungUp();
            return false;
        }
        return n > 0 && (p.revents & POLLIN) != 0;
    }
}

namespace {

int64_t nowMs() {
    struct timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

int64_t lastTaken = -1; // when an ending write last saw its reader take bytes, -1 before the first

// How often a write that waits on its reader counts what the reader has
// still to take, when the system counts it.
constexpr int unreadLookMs = 50;

// The bytes written to `fd` that its reader has not taken yet: what a pipe
// or FIFO holds (FIONREAD on its write end, on Linux only), or what a
// terminal has still to send out (TIOCOUTQ). -1 where the system cannot tell. A
// Linux pseudo-terminal counts 0 there whatever its reader has left: the
// bytes wait on the master's side.
long unreadBytes(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return -1;
    int queued = 0;
#if TAVIKONE_LINUX
    if (S_ISFIFO(st.st_mode)) return ioctl(fd, FIONREAD, &queued) == 0 ? queued : -1;
#endif
    if (S_ISCHR(st.st_mode) && isatty(fd)) return ioctl(fd, TIOCOUTQ, &queued) == 0 ? queued : -1;
    return -1;
}

} // namespace

ssize_t writeForReader(int fd, const void* bytes, size_t count) {
    if (!stopRequested()) return write(fd, bytes, count);
    return writeForEnding(fd, bytes, count);
}

ssize_t writeForEnding(int fd, const void* bytes, size_t count) {
    if (lastTaken < 0) lastTaken = nowMs();
    long unread = -1; // what the reader had still to take at the last look
    for (;;) {
        // Non-blocking for this one write only: standard output and the
        // terminal may be shared with the shell, which gets them back as
        // they were.
        int flags = fcntl(fd, F_GETFL);
        if (flags >= 0 && (flags & O_NONBLOCK) == 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        ssize_t done = write(fd, bytes, count);
        int err = errno;
        if (flags >= 0 && (flags & O_NONBLOCK) == 0) fcntl(fd, F_SETFL, flags);
        errno = err;
        if (done > 0) lastTaken = nowMs();
        if (done >= 0 || (err != EAGAIN && err != EWOULDBLOCK)) return done;
        // A stop (SIGTSTP, then `fg`) is no stall of the reader: the time
        // counts again from the continue.
        if (continued) {
            continued = 0;
            lastTaken = nowMs();
        }
        // A pipe makes room for a write a page at a time, a terminal a
        // buffer at a time: a reader that takes a few bytes a second lets
        // no write through for ever, yet takes them. What it has still to
        // take going down is its progress.
        long now = unreadBytes(fd);
        if (now >= 0 && unread >= 0 && now < unread) lastTaken = nowMs();
        unread = now;
        int64_t left = lastTaken + stallLimitMs - nowMs();
        if (left <= 0) {
            errno = EAGAIN;
            return -1;
        }
        // Room, a signal or the time ends the wait; where the unread bytes
        // are counted, they are looked at again every little while.
        struct pollfd p {fd, POLLOUT, 0};
        poll(&p, 1, static_cast<int>(unread > 0 ? std::min<int64_t>(left, unreadLookMs) : left));
    }
}

void writeReport(const char* text, int n) {
    if (textDescriptor() < 0) return; // both standard streams are files of the run: the status tells
    for (int off = 0; off < n;) {
        ssize_t done = writeForReader(textDescriptor(), text + off, static_cast<size_t>(n - off));
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) break; // a standard output that is gone loses the report, not the status
        off += static_cast<int>(done);
    }
}
