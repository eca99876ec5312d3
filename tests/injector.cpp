// A fault injector for the real binary, preloaded with LD_PRELOAD by the
// tests and never linked into the program. It makes chosen calls fail, or
// sends a signal at a chosen moment, as set by the environment:
//
//   INJECT_PREAD_FAIL_ABOVE=N     a pread of more than N bytes fails with EIO
//   INJECT_CLOSE_FAIL=PATH        closing the file opened as PATH fails with
//                                 EIO (the descriptor is closed all the same)
//   INJECT_SIGNAL_AT_PREAD=M:K:S  after the K-th pread of at least M bytes,
//                                 the process sends itself signal S
//   INJECT_SIGNAL_AT_WRITE=M:K:S[:PATH]
//                                 just before the K-th write or gather write
//                                 (writev) of at least M bytes, the process
//                                 sends itself signal S, and then creates
//                                 PATH when given, so that a test knows it
//                                 was delivered
//   INJECT_SHORT_WRITES=N         a write or gather write of more than N bytes
//                                 to a regular file takes only the first N, as
//                                 a medium that takes part of a write does
//   INJECT_FILE_LIMIT=N           a write or gather write to a regular file
//                                 takes only the bytes below offset N, and one
//                                 at N or past it fails with EFBIG, as a file
//                                 size limit that was not there when the
//                                 program checked its room
//   INJECT_HOLD_AT_PREAD=M:K:DIR  the K-th pread of at least M bytes is held
//                                 (see hold below)
//   INJECT_HOLD_AT_OPEN=PATH:DIR  an open of PATH that may create it is held
//
// A held call creates DIR/held, then waits until DIR/release exists or a
// signal handler of the program has run, and only then is made: a test
// catches the program at that exact step and lets it go.
//
// The C library's calls are replaced under both their names, the plain one
// and the one with 64-bit offsets, each with its own types; with 64-bit
// offsets the headers would give the plain names to the 64-bit calls.
#undef _FILE_OFFSET_BITS
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <sys/uio.h>
#include <climits>
#include <unistd.h>

namespace {

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

int closeFailFd = -1;
long preadCount = 0;
long heldPreadCount = 0;
long writeCount = 0;

void hold(const std::string& dir) {
    int marker = next<int (*)(const char*, int, ...)>("open")((dir + "/held").c_str(), O_WRONLY | O_CREAT, 0600);
    if (marker >= 0) next<int (*)(int)>("close")(marker);
    // Signals wait while the release is looked for, and arrive only during
    // the sleep, so that none is missed.
    const std::string release = dir + "/release";
    sigset_t all, previous;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &previous);
    // qemu-user at times leaves a signal that came meanwhile pending through
    // the sleep; it is let in when the sleep ends, and ends the hold too.
    const struct timespec pause {0, 2000000};
    while (access(release.c_str(), F_OK) != 0) {
        if (ppoll(nullptr, 0, &pause, &previous) < 0 && errno == EINTR) break;
        sigset_t pending;
        sigpending(&pending);
        bool waiting = false;
        for (int sig = 1; sig < NSIG; ++sig)
            waiting = waiting || (sigismember(&pending, sig) == 1 && sigismember(&previous, sig) == 0);
        if (waiting) break;
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

// The K-th call with at least M bytes under the setting "M:K:rest".
bool nthCall(const char* setting, size_t count, long& calls, std::string& rest) {
    const char* value = getenv(setting);
    unsigned long least = 0, nth = 0;
    int used = 0;
    if (value == nullptr || sscanf(value, "%lu:%lu:%n", &least, &nth, &used) != 2 || used == 0) return false;
    if (count < least || ++calls != static_cast<long>(nth)) return false;
    rest = value + used;
    return true;
}

void holdOpen(const char* path, int flags) {
    const char* value = getenv("INJECT_HOLD_AT_OPEN");
    if (value == nullptr || (flags & O_CREAT) == 0) return;
    const char* colon = strrchr(value, ':');
    if (colon != nullptr && std::string(value, colon) == path) hold(colon + 1);
}

void remember(const char* path, int fd) {
    const char* watched = getenv("INJECT_CLOSE_FAIL");
    if (fd >= 0 && watched != nullptr && strcmp(path, watched) == 0) closeFailFd = fd;
}

// Sends the signal of INJECT_SIGNAL_AT_WRITE when this write is the one.
void signalAtWrite(size_t count) {
    std::string rest;
    if (!nthCall("INJECT_SIGNAL_AT_WRITE", count, writeCount, rest)) return;
    // A signal the process sends itself, unblocked, is delivered before
    // kill() returns: the mark says the program's handler has run.
    if (kill(getpid(), atoi(rest.c_str())) != 0) return;
    size_t colon = rest.find(':');
    if (colon != std::string::npos) {
        int marker = next<int (*)(const char*, int, ...)>("open")(rest.c_str() + colon + 1, O_WRONLY | O_CREAT, 0600);
        if (marker >= 0) next<int (*)(int)>("close")(marker);
    }
}

// The most bytes a write to `fd` may take under INJECT_SHORT_WRITES.
size_t shortWriteLimit(int fd) {
    const char* value = getenv("INJECT_SHORT_WRITES");
    struct stat st {};
    if (value == nullptr || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return static_cast<size_t>(-1);
    return strtoul(value, nullptr, 10);
}

// The most bytes a write to `fd` may take under INJECT_SHORT_WRITES and
// INJECT_FILE_LIMIT; 0 when the file limit is already met.
size_t writeLimit(int fd) {
    size_t most = shortWriteLimit(fd);
    const char* limit = getenv("INJECT_FILE_LIMIT");
    struct stat st {};
    if (limit == nullptr || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return most;
    const off_t at = lseek(fd, 0, SEEK_CUR), end = static_cast<off_t>(strtoull(limit, nullptr, 10));
    const size_t room = at >= end ? 0 : static_cast<size_t>(end - at);
    return room < most ? room : most;
}

template <typename Offset>
ssize_t injectedPread(ssize_t (*real)(int, void*, size_t, Offset), int fd, void* buf, size_t count, Offset offset) {
    if (const char* above = getenv("INJECT_PREAD_FAIL_ABOVE"); above != nullptr && count > strtoul(above, nullptr, 10)) {
        errno = EIO;
        return -1;
    }
    std::string dir;
    if (nthCall("INJECT_HOLD_AT_PREAD", count, heldPreadCount, dir)) hold(dir);
    ssize_t got = real(fd, buf, count, offset);
    unsigned long least = 0, nth = 0;
    int sig = 0;
    if (const char* at = getenv("INJECT_SIGNAL_AT_PREAD"); at != nullptr && sscanf(at, "%lu:%lu:%d", &least, &nth, &sig) == 3 &&
        count >= least && ++preadCount == static_cast<long>(nth))
        kill(getpid(), sig);
    return got;
}

} // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = (flags & O_CREAT) != 0 ? va_arg(args, mode_t) : 0;
    va_end(args);
    holdOpen(path, flags);
    int fd = next<int (*)(const char*, int, ...)>("open")(path, flags, mode);
    remember(path, fd);
    return fd;
}

int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = (flags & O_CREAT) != 0 ? va_arg(args, mode_t) : 0;
    va_end(args);
    holdOpen(path, flags);
    int fd = next<int (*)(const char*, int, ...)>("open64")(path, flags, mode);
    remember(path, fd);
    return fd;
}

int close(int fd) {
    int result = next<int (*)(int)>("close")(fd);
    if (fd == closeFailFd) {
        closeFailFd = -1;
        errno = EIO;
        return -1;
    }
    return result;
}

ssize_t write(int fd, const void* buf, size_t count) {
    signalAtWrite(count);
    size_t most = writeLimit(fd);
    if (most == 0 && count > 0) {
        errno = EFBIG;
        return -1;
    }
    return next<ssize_t (*)(int, const void*, size_t)>("write")(fd, buf, count < most ? count : most);
}

ssize_t writev(int fd, const struct iovec* iov, int iovcnt) {
    size_t count = 0;
    for (int i = 0; i < iovcnt; ++i) count += iov[i].iov_len;
    signalAtWrite(count);
    auto real = next<ssize_t (*)(int, const struct iovec*, int)>("writev");
    size_t most = writeLimit(fd);
    if (count <= most) return real(fd, iov, iovcnt);
    if (most == 0) {
        errno = EFBIG;
        return -1;
    }
    // The pieces cut down to the first `most` bytes.
    struct iovec cut[IOV_MAX];
    int n = 0;
    for (size_t left = most; n < iovcnt && n < IOV_MAX && left > 0; ++n) {
        cut[n] = iov[n];
        if (cut[n].iov_len > left) cut[n].iov_len = left;
        left -= cut[n].iov_len;
    }
    return real(fd, cut, n);
}

ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
    return injectedPread(next<ssize_t (*)(int, void*, size_t, off_t)>("pread"), fd, buf, count, offset);
}

ssize_t pread64(int fd, void* buf, size_t count, off64_t offset) {
    return injectedPread(next<ssize_t (*)(int, void*, size_t, off64_t)>("pread64"), fd, buf, count, offset);
}

} // extern "C"
