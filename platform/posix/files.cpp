#include "files.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ending.h"

int ioError = 0;

namespace {

// The write-behind buffer serves one created file at a time. Its bytes
// from `flushed` up to `filled` are still to be written.
constexpr int64_t bufferCapacity = 1 << 20;
char writeBuffer[bufferCapacity];
ByteFile* bufferedFile = nullptr;
int64_t filled = 0;
int64_t flushed = 0;

void fail(int number) { ioError = number; }

// True when a call failed only because a signal interrupted it: the signal
// has then been acted on and the call is to be made again.
bool interrupted(long result) {
    if (result >= 0 || errno != EINTR) return false;
    actOnSignals();
    return true;
}

// Writes out the buffer, looping over partial writes. A write that makes no
// progress is a failure: a medium that takes 0 bytes is full. On failure
// the bytes the system took are in the file and the rest are dropped, since
// the program stops.
bool flushPending() {
    while (bufferedFile != nullptr && flushed < filled) {
        ssize_t done = write(bufferedFile->fd, writeBuffer + flushed, static_cast<size_t>(filled - flushed));
        if (done > 0) {
            flushed += done;
            if (flushed < filled) actOnSignals(); // a pipe's reader is slow, or a signal cut the write short
            continue;
        }
        if (interrupted(done)) continue;
        int number = done < 0 ? errorNumberFor(FileOp::write, errno) : 101;
        flushed = filled = 0;
        fail(number);
        return false;
    }
    flushed = filled = 0;
    return true;
}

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

FileIdentity identityOf(const struct stat& st) {
    if (S_ISREG(st.st_mode)) return {FileIdentity::regular, st.st_dev, st.st_ino};
    if (S_ISBLK(st.st_mode)) return {FileIdentity::block, st.st_rdev, 0};
    return {};
}

bool sameIdentity(const FileIdentity& a, const FileIdentity& b) {
    return a.kind != FileIdentity::none && a.kind == b.kind && a.device == b.device && a.inode == b.inode;
}

// Where a name leads: the file it names when that exists, or else the
// directory (by identity) and the last name that creating it would make.
struct Place {
    bool exists = false;
    FileIdentity file;            // when it exists
    bool creatable = false;       // when it does not: the directory and name below are known
    FileIdentity directory;       // marked regular so that two can be compared
    char name[NAME_MAX + 1] = {};
};

#ifndef O_PATH
#define O_PATH O_RDONLY
#endif

Place placeOf(const char* name) {
    Place place;
    struct stat st {};
    if (stat(name, &st) == 0) {
        place.exists = true;
        place.file = identityOf(st);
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
            place.creatable = length > 0 && length <= NAME_MAX && strcmp(base, ".") != 0 && strcmp(base, "..") != 0 &&
                              fstat(directory, &st) == 0;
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

} // namespace

int errorNumberFor(FileOp op, int err) {
    switch (err) {
    case ENOENT: return op == FileOp::open ? 2 : 162;
    case ENOTDIR: case ENAMETOOLONG: case ELOOP: return 3;
    case EMFILE: case ENFILE: return 4;
    case EACCES: case EPERM: case EROFS: case EISDIR: case ETXTBSY: return 5;
    case ENOSPC: case EDQUOT: case EFBIG: return 101;
    case EPIPE: return 109;
    case EIO: return op == FileOp::read ? 161 : op == FileOp::write ? 160 : 162;
    default: return 162;
    }
}

void openExisting(ByteFile& file, const char* name) {
    int fd;
    do fd = open(name, O_RDONLY | O_CLOEXEC);
    while (interrupted(fd));
    if (fd < 0) return fail(openErrorFor(name, errno));
    struct stat st {};
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        close(fd);
        return fail(5);
    }
    // A block device's size is where its end is.
    int64_t size = S_ISREG(st.st_mode) ? st.st_size : S_ISBLK(st.st_mode) ? lseek(fd, 0, SEEK_END) : 0;
    file = ByteFile{fd, true, false, 0, size < 0 ? 0 : size, identityOf(st)};
}

void createFile(ByteFile& file, const char* name, std::initializer_list<const ByteFile*> others) {
    // Opened without truncating: the check below must come first.
    int fd;
    do fd = open(name, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    while (interrupted(fd));
    if (fd < 0) return fail(openErrorFor(name, errno));
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        close(fd);
        return fail(162);
    }
    FileIdentity identity = identityOf(st);
    for (const ByteFile* other : others) {
        if (sameIdentity(identity, other->identity)) {
            close(fd);
            return fail(sameFileError);
        }
    }
    if (S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0) {
        int err = errno;
        close(fd);
        return fail(errorNumberFor(FileOp::write, err));
    }
    file = ByteFile{fd, true, true, 0, 0, identity};
}

void seekTo(ByteFile& file, int64_t position) {
    if (!file.open) return fail(103);
    if (file.writable && position != file.position) {
        if (&file == bufferedFile && !flushPending()) return;
        if (lseek(file.fd, position, SEEK_SET) < 0) return fail(162);
    }
    file.position = position;
}

void readBytes(ByteFile& file, void* dest, int64_t count) {
    if (!file.open) return fail(103);
    if (file.position < 0) return fail(100);
    char* to = static_cast<char*>(dest);
    while (count > 0) {
        ssize_t got = pread(file.fd, to, static_cast<size_t>(count), file.position);
        if (interrupted(got)) continue;
        if (got < 0) return fail(errorNumberFor(FileOp::read, errno));
        if (got == 0) return fail(100);
        to += got;
        count -= got;
        file.position += got;
    }
}

void writeBytes(ByteFile& file, const void* src, int64_t count) {
    if (!file.open) return fail(103);
    if (!file.writable) return fail(5);
    if (bufferedFile != &file) {
        if (!flushPending()) return;
        bufferedFile = &file;
    }
    const char* from = static_cast<const char*>(src);
    while (count > 0) {
        if (filled == bufferCapacity && !flushPending()) return;
        int64_t n = std::min(count, bufferCapacity - filled);
        memcpy(writeBuffer + filled, from, static_cast<size_t>(n));
        filled += n;
        from += n;
        count -= n;
        file.position += n;
        if (file.position > file.size) file.size = file.position;
    }
}

void flushFile(ByteFile& file) {
    if (!file.open) return fail(103);
    if (&file == bufferedFile) flushPending();
}

bool writeOutFiles(bool mayWait) {
    if (bufferedFile == nullptr || flushed == filled) return true;
    if (!mayWait) fcntl(bufferedFile->fd, F_SETFL, fcntl(bufferedFile->fd, F_GETFL) | O_NONBLOCK);
    return flushPending();
}

int64_t fileSize(ByteFile& file) {
    if (!file.open) {
        fail(103);
        return 0;
    }
    return file.size;
}

int64_t filePosition(ByteFile& file) {
    if (!file.open) {
        fail(103);
        return 0;
    }
    return file.position;
}

void closeFile(ByteFile& file) {
    if (!file.open) return fail(103);
    if (&file == bufferedFile) {
        flushPending();
        bufferedFile = nullptr;
    }
    // Late write errors (a full disk on a network file system) surface here.
    if (close(file.fd) != 0 && errno != EINTR && ioError == 0)
        fail(errorNumberFor(file.writable ? FileOp::write : FileOp::read, errno));
    file.fd = -1;
    file.open = false;
}

int takeError() {
    int n = ioError;
    ioError = 0;
    return n;
}

void check(uint32_t where) {
    if (ioError != 0) stopWithError(ioError, where);
}

bool namesClash(const ByteFile& bitmap, const char* palette, const char* pixels) {
    Place paletteGoes = placeOf(palette);
    Place pixelsGo = placeOf(pixels);
    if (paletteGoes.exists && sameIdentity(paletteGoes.file, bitmap.identity)) return true;
    if (pixelsGo.exists && sameIdentity(pixelsGo.file, bitmap.identity)) return true;
    if (paletteGoes.exists && pixelsGo.exists) return sameIdentity(paletteGoes.file, pixelsGo.file);
    return paletteGoes.creatable && pixelsGo.creatable && sameIdentity(paletteGoes.directory, pixelsGo.directory) &&
           strcmp(paletteGoes.name, pixelsGo.name) == 0;
}

int formatStopReport(char* out, int n, uint32_t where) {
    static const char hex[] = "0123456789ABCDEF";
    static const char head[] = "Runtime error ";
    int len = 0;
    for (const char* c = head; *c; ++c) out[len++] = *c;
    n &= 0xFF;
    out[len++] = static_cast<char>('0' + n / 100);
    out[len++] = static_cast<char>('0' + n / 10 % 10);
    out[len++] = static_cast<char>('0' + n % 10);
    for (const char* c = " at "; *c; ++c) out[len++] = *c;
    for (int shift = 28; shift >= 0; shift -= 4) {
        out[len++] = hex[(where >> shift) & 0xF];
        if (shift == 16) out[len++] = ':';
    }
    out[len++] = '.';
    out[len++] = '\n';
    return len;
}
