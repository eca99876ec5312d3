// A fault injector for the real binary, preloaded with LD_PRELOAD by the
// tests and never linked into the program. It makes chosen calls fail, or
// sends a signal at a chosen moment, as set by the environment:
//
//   INJECT_PREAD_FAIL_ABOVE=N     a pread of more than N bytes fails with EIO
//   INJECT_CLOSE_FAIL=PATH        closing the file opened as PATH fails with
//                                 EIO (the descriptor is closed all the same)
//   INJECT_SIGNAL_AT_PREAD=M:K:S  after the K-th pread of at least M bytes,
//                                 the process sends itself signal S
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace {

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

int closeFailFd = -1;
long preadCount = 0;

void remember(const char* path, int fd) {
    const char* watched = getenv("INJECT_CLOSE_FAIL");
    if (fd >= 0 && watched != nullptr && strcmp(path, watched) == 0) closeFailFd = fd;
}

ssize_t injectedPread(ssize_t (*real)(int, void*, size_t, off_t), int fd, void* buf, size_t count, off_t offset) {
    if (const char* above = getenv("INJECT_PREAD_FAIL_ABOVE"); above != nullptr && count > strtoul(above, nullptr, 10)) {
        errno = EIO;
        return -1;
    }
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
    int fd = next<int (*)(const char*, int, ...)>("open")(path, flags, mode);
    remember(path, fd);
    return fd;
}

int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = (flags & O_CREAT) != 0 ? va_arg(args, mode_t) : 0;
    va_end(args);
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

ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
    return injectedPread(next<ssize_t (*)(int, void*, size_t, off_t)>("pread"), fd, buf, count, offset);
}

ssize_t pread64(int fd, void* buf, size_t count, off_t offset) {
    return injectedPread(next<ssize_t (*)(int, void*, size_t, off_t)>("pread64"), fd, buf, count, offset);
}

} // extern "C"
