#include "files.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "console.h"

int ioError = 0;

namespace {

// Location of the write-out of buffered data when the program ends.
constexpr uint32_t stepFlushAtEnd = 0x0000'0001;

// The write-behind buffer serves one created file at a time.
constexpr int64_t bufferCapacity = 1 << 20;
char writeBuffer[bufferCapacity];
ByteFile* bufferedFile = nullptr;
int64_t pendingBytes = 0;

void fail(int number) { ioError = number; }

// Writes all n bytes, looping over partial writes. A write that makes no
// progress is a failure: a medium that takes 0 bytes is full.
bool writeAll(int fd, const char* src, int64_t n) {
    while (n > 0) {
        ssize_t done = write(fd, src, static_cast<size_t>(n));
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) {
            fail(done < 0 ? errorNumberFor(FileOp::write, errno) : 101);
            return false;
        }
        src += done;
        n -= done;
    }
    return true;
}

// Sends the buffered bytes to their file. On failure the bytes the system
// took are in the file and the rest are dropped, since the program stops.
bool flushPending() {
    if (bufferedFile == nullptr || pendingBytes == 0) return true;
    int64_t n = pendingBytes;
    pendingBytes = 0;
    return writeAll(bufferedFile->fd, writeBuffer, n);
}

// A missing file and a missing directory on its path are told apart, as
// "file not found" and "path not found".
int openErrorFor(const char* name, int err) {
    if (err != ENOENT) return errorNumberFor(FileOp::open, err);
    char directory[4096];
    struct stat st {};
    return directoryOf(name, directory, sizeof directory) && stat(directory, &st) == 0 ? 2 : 3;
}

} // namespace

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

int errorNumberFor(FileOp op, int err) {
    switch (err) {
    case ENOENT: return op == FileOp::open ? 2 : 162;
    case ENOTDIR: case ENAMETOOLONG: case ELOOP: return 3;
    case EMFILE: case ENFILE: return 4;
    case EACCES: case EPERM: case EROFS: case EISDIR: case ETXTBSY: return 5;
    case ENOSPC: case EDQUOT: case EFBIG: return 101;
    case EIO: return op == FileOp::read ? 161 : op == FileOp::write ? 160 : 162;
    default: return 162;
    }
}

void openExisting(ByteFile& file, const char* name) {
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fail(openErrorFor(name, errno));
        return;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        fail(5);
        close(fd);
        return;
    }
    file = ByteFile{fd, true, false, 0, S_ISREG(st.st_mode) ? st.st_size : 0};
}

void createFile(ByteFile& file, const char* name) {
    int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        fail(openErrorFor(name, errno));
        return;
    }
    file = ByteFile{fd, true, true, 0, 0};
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
        if (got < 0 && errno == EINTR) continue;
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
    if (pendingBytes + count > bufferCapacity && !flushPending()) return;
    if (count >= bufferCapacity) {
        if (!writeAll(file.fd, static_cast<const char*>(src), count)) return;
    } else {
        memcpy(writeBuffer + pendingBytes, src, static_cast<size_t>(count));
        pendingBytes += count;
    }
    file.position += count;
    if (file.position > file.size) file.size = file.position;
}

void flushFile(ByteFile& file) {
    if (!file.open) return fail(103);
    if (&file == bufferedFile) flushPending();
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

void stopWithError(int n, uint32_t where) {
    // Buffered bytes were written before the failing step; they go out
    // first. If that fails, the earlier failure is the one to report.
    ioError = 0;
    if (!flushPending()) {
        n = ioError;
        where = stepFlushAtEnd;
    }
    consoleFinish();
    char report[48];
    int len = formatStopReport(report, n, where);
    for (int off = 0; off < len;) {
        ssize_t done = write(STDOUT_FILENO, report + off, static_cast<size_t>(len - off));
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) break;
        off += static_cast<int>(done);
    }
    std::exit(n);
}

void endProgram(int status) {
    flushPending();
    consoleFinish();
    std::exit(status);
}
