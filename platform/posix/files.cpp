// The checked byte files' system calls on POSIX: descriptors, pread, write
// and writev, errno turned into the program's error numbers.
#include "system_files.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>
// On Linux a block device may be a loop device, whose backing file the
// clash check must see; a build that lacks the header would lose that check
// in silence, so it stops here instead.
#ifdef __linux__
#if !__has_include(<linux/loop.h>)
#error "<linux/loop.h> is missing: without it a loop device backed by the bitmap could be overwritten"
#endif
#include <linux/loop.h>
#endif

#include "clash.h"
#include "ending.h"
#include "text_route.h"
#include "waits.h"

namespace {

// True when a call failed only because a signal interrupted it: the signal
// has then been acted on and the call is to be made again.
bool interrupted(long result) {
    if (result >= 0 || errno != EINTR) return false;
    actOnSignals();
    return true;
}

int fdOf(const ByteFile& file) { return static_cast<int>(file.handle); }

// The directory that the file `name` lies in: its path up to the last "/",
// "/" for a file at the root, "." for a bare name. False when it does not
// fit in `size` bytes or `name` ends with "/".
bool directoryOf(const char* name, char* out, size_t size) {
    const char* slash = strrchr(name, '/');
    if (slash != nullptr && slash[1] == '\0') return false;
    const char* dir = slash == nullptr ? "." : slash == name ? "/" : name;
    size_t length = slash == nullptr || slash == name ? 1 : static_cast<size_t>(slash - name);
    if (length >= size) return false;
    memcpy(out, dir, length);
    out[length] = '\0';
    return true;
}

// A missing file and a missing directory on its path are told apart, as
// "file not found" and "path not found".
int openErrorFor(const char* name, int err) {
    if (err != ENOENT) return errorNumberFor(FileOp::open, err);
    char directory[PATH_MAX];
    struct stat st {};
    return directoryOf(name, directory, sizeof directory) && stat(directory, &st) == 0 ? 2 : 3;
}

// How many loop devices on loop devices are followed down to a file.
constexpr int loopLimit = 8;

#ifdef __linux__
// The name of a loop device's backing file, to follow it when it is a
// block device itself: the one the kernel shows, or else the one given
// when the device was set up (cut at 63 bytes).
bool backingName(dev_t device, const struct loop_info64& info, char* out, size_t size) {
    char where[64];
    snprintf(where, sizeof where, "/sys/dev/block/%u:%u/loop/backing_file", major(device), minor(device));
    int fd = open(where, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t n = read(fd, out, size - 1);
        close(fd);
        if (n > 0) {
            out[n] = '\0';
            if (out[n - 1] == '\n') out[n - 1] = '\0';
            return true;
        }
    }
    size_t n = strnlen(reinterpret_cast<const char*>(info.lo_file_name), sizeof info.lo_file_name);
    if (n == 0 || n >= size) return false;
    memcpy(out, info.lo_file_name, n);
    out[n] = '\0';
    return true;
}
#endif

// A block device by its device number; a loop device is the file behind
// it, which writing to it overwrites, and when that is a loop device in
// turn, the file behind that one, up to loopLimit devices deep: deeper is
// unresolved. `fd` is open on the device.
FileIdentity blockIdentity(dev_t device, int fd) {
    FileIdentity identity{FileIdentity::block, device, 0};
#ifdef __linux__
    int asked = fd;
    for (int level = 0; asked >= 0; ++level) {
        struct loop_info64 info {};
        if (ioctl(asked, LOOP_GET_STATUS64, &info) != 0) break; // not a loop device, or one not set up
        if (level == loopLimit) {
            identity = {FileIdentity::unresolved, 0, 0};
            break;
        }
        identity = {FileIdentity::regular, info.lo_device, info.lo_inode};
        // The backing file is known by its identity; only a name that leads
        // to that same file, a block device, is followed.
        static char backing[PATH_MAX];
        struct stat st {};
        if (asked != fd) close(asked);
        asked = -1;
        if (!backingName(device, info, backing, sizeof backing) || stat(backing, &st) != 0 ||
            st.st_dev != info.lo_device || st.st_ino != info.lo_inode || !S_ISBLK(st.st_mode))
            break;
        device = st.st_rdev;
        identity = {FileIdentity::block, device, 0};
        asked = open(backing, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    if (asked >= 0 && asked != fd) close(asked);
#else
    (void)fd;
#endif
    return identity;
}

// The pipe that the bitmap was copied from, and the copy's identity, which
// every name of that pipe has from then on.
struct CopiedPipe {
    bool copied = false;
    dev_t device = 0;
    ino_t inode = 0;
    FileIdentity copy;
} copiedPipe;

// `fd` is open on the file, or -1 when only its name is known (`name`).
FileIdentity identityOf(const struct stat& st, int fd, const char* name = nullptr) {
    if (S_ISFIFO(st.st_mode) && copiedPipe.copied && st.st_dev == copiedPipe.device && st.st_ino == copiedPipe.inode)
        return copiedPipe.copy;
    if (S_ISREG(st.st_mode)) return {FileIdentity::regular, st.st_dev, st.st_ino};
    if (!S_ISBLK(st.st_mode)) return {};
    int asked = fd >= 0 ? fd : name != nullptr ? open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    FileIdentity identity = blockIdentity(st.st_rdev, asked);
    if (asked >= 0 && fd < 0) close(asked);
    return identity;
}

// True when what is written to `fd` lands in the file `st` describes (open
// as `fd2`, or -1 when only its `name` is known): the same identity, or the
// same pipe or FIFO.
bool sameFileAs(int fd, const struct stat& st, int fd2, const char* name) {
    struct stat held {};
    if (fstat(fd, &held) != 0) return false;
    if (S_ISFIFO(held.st_mode) || S_ISFIFO(st.st_mode))
        return S_ISFIFO(held.st_mode) && S_ISFIFO(st.st_mode) && held.st_dev == st.st_dev && held.st_ino == st.st_ino;
    return sameIdentity(identityOf(held, fd), identityOf(st, fd2, name));
}

// When the file's bytes and its status last changed, in nanoseconds.
FileTimes timesOf(const struct stat& st) {
    const struct timespec &modified = st.st_mtim, &changed = st.st_ctim;
    return {int64_t{modified.tv_sec} * 1000000000 + modified.tv_nsec, int64_t{changed.tv_sec} * 1000000000 + changed.tv_nsec};
}

// O_PATH opens a folder that may be searched but not read; O_RDONLY, where
// the system has no O_PATH, needs the right to read it. Linux has it always.
#ifndef O_PATH
#ifdef __linux__
#error "O_PATH is missing from <fcntl.h>"
#endif
#define O_PATH O_RDONLY
#endif

// errno, for an open, a read and a write.
const ErrorMapping errnoTable[] = {
    {ENOENT, 2, 162, 162},
    {ENXIO, 2, 162, 162}, // nothing answers at the name: a socket, a device with no driver
    {ENOTDIR, 3, 3, 3},
    {ENAMETOOLONG, 3, 3, 3},
    {ELOOP, 3, 3, 3},
    {EMFILE, 4, 4, 4},
    {ENFILE, 4, 4, 4},
    {EACCES, 5, 5, 5},
    {EPERM, 5, 5, 5},
    {EROFS, 5, 5, 5},
    {EISDIR, 5, 5, 5},
    {ETXTBSY, 5, 5, 5},
    {ENOSPC, 101, 101, 101},
    {EDQUOT, 101, 101, 101},
    {EFBIG, 101, 101, 101},
    {EPIPE, 109, 109, 109},
    {EIO, 162, 161, 160},
};

} // namespace

int errorNumberFor(FileOp op, long err) { return lookUpError(errnoTable, op, err); }

int systemOpenExisting(ByteFile& file, const char* name) {
    int fd;
    do fd = open(name, O_RDONLY | O_CLOEXEC);
    while (interrupted(fd));
    if (fd < 0) return openErrorFor(name, errno);
    struct stat st {};
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        close(fd);
        return 5;
    }
    // A block device's size is where its end is.
    int64_t size = S_ISREG(st.st_mode) ? st.st_size : S_ISBLK(st.st_mode) ? lseek(fd, 0, SEEK_END) : 0;
    file.handle = fd;
    file.size = size < 0 ? 0 : size;
    file.identity = identityOf(st, fd);
    return 0;
}

namespace {

// An unnamed file for reading and writing in `folder`: O_TMPFILE, or where
// the file system has none, a file made by mkstemp and unlinked at once.
int unnamedFileIn(const char* folder) {
    int fd;
#ifdef O_TMPFILE
    do fd = open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    while (interrupted(fd));
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
#endif
    static char path[PATH_MAX];
    if (snprintf(path, sizeof path, "%s/tavikone-XXXXXX", folder) >= static_cast<int>(sizeof path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    fd = mkostemp(path, O_CLOEXEC);
    if (fd >= 0) unlink(path);
    return fd;
}

// Copies everything `from` gives, to its end, into `to`. 0, or the error
// number of the read or write that failed.
int copyAll(int from, int to, int64_t& copied) {
    static char block[1 << 17];
    copied = 0;
    for (;;) {
        ssize_t got = read(from, block, sizeof block);
        if (interrupted(got)) continue;
        if (got < 0) return errorNumberFor(FileOp::read, errno);
        if (got == 0) return 0;
        for (ssize_t off = 0; off < got;) {
            ssize_t done = write(to, block + off, static_cast<size_t>(got - off));
            if (interrupted(done)) continue;
            if (done < 0) return errorNumberFor(FileOp::write, errno);
            if (done == 0) return 101;
            off += done;
        }
        copied += got;
    }
}

} // namespace

int systemCopyToTemporary(ByteFile& file) {
    struct stat pipeStatus {};
    if (fstat(fdOf(file), &pipeStatus) != 0 || !S_ISFIFO(pipeStatus.st_mode)) return 0;
    // TMPDIR is only the folder of a file that has no name.
    const char* folder = getenv("TMPDIR");
    if (folder == nullptr || *folder == '\0') folder = "/tmp";
    int copy = unnamedFileIn(folder);
    if (copy < 0) return errno == ENOENT ? 3 : errorNumberFor(FileOp::open, errno); // no such folder
    int64_t copied = 0;
    struct stat st {};
    int number = copyAll(fdOf(file), copy, copied);
    if (number == 0 && fstat(copy, &st) != 0) number = 162;
    if (number != 0) {
        close(copy);
        return number;
    }
    close(fdOf(file));
    file.handle = copy;
    file.size = copied;
    file.identity = identityOf(st, copy);
    copiedPipe = {true, pipeStatus.st_dev, pipeStatus.st_ino, file.identity};
    return 0;
}

int systemOpenOutput(ByteFile& file, const char* name) {
    int fd;
    do fd = open(name, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    while (interrupted(fd));
    if (fd < 0) return openErrorFor(name, errno);
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        close(fd);
        return 162;
    }
    file.handle = fd;
    file.identity = identityOf(st, fd);
    file.size = S_ISREG(st.st_mode) ? st.st_size : 0;
    file.times = timesOf(st);
    return 0;
}

int systemOpenToCompare(ByteFile& file, const char* name) {
    int fd;
    do fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    while (interrupted(fd));
    if (fd < 0) return openErrorFor(name, errno);
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return 5;
    }
    file.handle = fd;
    file.size = st.st_size;
    file.identity = identityOf(st, fd);
    return 0;
}

bool standardStreamIsFile(StandardStream stream, const char* name, const ByteFile* open) {
    int fd = stream == StandardStream::output ? STDOUT_FILENO : STDERR_FILENO;
    struct stat st {};
    if (open != nullptr) return fstat(fdOf(*open), &st) == 0 && sameFileAs(fd, st, fdOf(*open), nullptr);
    return stat(name, &st) == 0 && sameFileAs(fd, st, -1, name);
}

// Only a regular file has a length to cut; devices, FIFOs and loop devices
// (whose identity is their backing file's) are written over as they are. A
// file that is empty already is left alone: ext4 takes a truncation to 0 for
// a file being replaced and writes all its new data out at the close.
int systemTruncate(ByteFile& file) {
    struct stat st {};
    if (fstat(fdOf(file), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0 || ftruncate(fdOf(file), 0) == 0)
        return 0;
    return errorNumberFor(FileOp::write, errno);
}

int64_t systemRead(ByteFile& file, void* dest, int64_t count, int64_t position) {
    for (;;) {
        ssize_t got = pread(fdOf(file), dest, static_cast<size_t>(count), position);
        if (interrupted(got)) continue;
        return got < 0 ? -errorNumberFor(FileOp::read, errno) : got;
    }
}

int64_t systemWrite(ByteFile& file, const void* src, int64_t count) {
    for (;;) {
        // Once an interrupt has come, the program is ending: a write waits
        // on a reader only while it takes bytes.
        ssize_t done = writeForReader(fdOf(file), src, static_cast<size_t>(count));
        if (interrupted(done)) continue;
        return done < 0 ? -errorNumberFor(FileOp::write, errno) : done;
    }
}

int64_t systemWriteGather(ByteFile& file, const Piece* pieces, int count) {
    iovec vectors[gatherLimit];
    int n = std::min({count, gatherLimit, IOV_MAX});
    for (int i = 0; i < n; ++i) vectors[i] = {const_cast<void*>(pieces[i].bytes), static_cast<size_t>(pieces[i].count)};
    for (;;) {
        ssize_t done = writev(fdOf(file), vectors, n);
        if (interrupted(done)) continue;
        return done < 0 ? -errorNumberFor(FileOp::write, errno) : done;
    }
}

int systemSeek(ByteFile& file, int64_t position) { return lseek(fdOf(file), position, SEEK_SET) < 0 ? 162 : 0; }

int systemClose(ByteFile& file) {
    int result = close(fdOf(file));
    int err = errno;
    file.handle = -1;
    if (result == 0 || err == EINTR) return 0;
    return errorNumberFor(file.writable ? FileOp::write : FileOp::read, err);
}

bool systemRoomFor(const char* name, int64_t& room) {
    struct stat st {};
    struct statvfs fs {};
    int64_t held = 0;
    if (stat(name, &st) == 0) {
        if (!S_ISREG(st.st_mode) || statvfs(name, &fs) != 0) return false;
        held = int64_t{st.st_blocks} * 512;
    } else {
        char directory[PATH_MAX];
        if (errno != ENOENT || !directoryOf(name, directory, sizeof directory) || statvfs(directory, &fs) != 0)
            return false;
    }
    const uint64_t unit = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
    const uint64_t most = static_cast<uint64_t>(INT64_MAX - held);
    room = held + static_cast<int64_t>(unit != 0 && fs.f_bavail > most / unit ? most : fs.f_bavail * unit);
    struct rlimit limit {};
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < static_cast<rlim_t>(room))
        room = static_cast<int64_t>(limit.rlim_cur);
    return true;
}

bool sameName(const char* a, const char* b) { return strcmp(a, b) == 0; }

NamedPlace placeOf(const char* name) {
    NamedPlace place;
    struct stat st {};
    if (stat(name, &st) == 0) {
        place.exists = true;
        place.file = identityOf(st, -1, name);
        place.size = S_ISREG(st.st_mode) ? st.st_size : 0;
        place.times = timesOf(st);
        return place;
    }
    if (errno != ENOENT) return place; // creating it fails too, and says why

    // Follows a chain of dangling symbolic links, each relative to the
    // directory of the link before, as far as the system itself would.
    constexpr int linkLimit = 40;
    static char path[PATH_MAX], target[PATH_MAX];
    if (strlen(name) >= sizeof path) return place;
    strcpy(path, name);
    int directory = AT_FDCWD;
    for (int links = 0;; ++links) {
        char* slash = strrchr(path, '/');
        const char* base = slash == nullptr ? path : slash + 1;
        const char* folder = slash == nullptr ? "." : slash == path ? "/" : path;
        if (slash != nullptr && slash != path) *slash = '\0';
        int next = openat(directory, folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (directory != AT_FDCWD) close(directory);
        if (next < 0) return place;
        directory = next;
        if (fstatat(directory, base, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
            size_t length = strlen(base);
            place.creatable = length > 0 && length < sizeof place.name && strcmp(base, ".") != 0 &&
                              strcmp(base, "..") != 0 && fstat(directory, &st) == 0;
            if (place.creatable) {
                place.directory = {FileIdentity::regular, st.st_dev, st.st_ino};
                memcpy(place.name, base, length + 1);
            }
            break;
        }
        ssize_t length = links < linkLimit ? readlinkat(directory, base, target, sizeof target) : -1;
        if (length <= 0 || length >= static_cast<ssize_t>(sizeof target)) break; // a loop, or a target too long
        target[length] = '\0';
        memcpy(path, target, static_cast<size_t>(length) + 1);
    }
    close(directory);
    return place;
}
