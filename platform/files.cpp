// The checked byte files: positions, the write-behind buffer, the error
// slot, the clash check and the stop report's text. The calls that touch
// the system are in system_files.h, one implementation per system.
#include "files.h"

#include <algorithm>
#include <cstring>

#include "ending.h"
#include "system_files.h"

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

// Writes out the buffer, looping over partial writes. A write that makes no
// progress is a failure: a medium that takes 0 bytes is full. On failure
// the bytes the system took are in the file and the rest are dropped, since
// the program stops.
bool flushPending() {
    while (bufferedFile != nullptr && flushed < filled) {
        int64_t done = systemWrite(*bufferedFile, writeBuffer + flushed, filled - flushed);
        if (done > 0) {
            flushed += done;
            if (flushed < filled) actOnSignals(); // a pipe's reader is slow, or a signal cut the write short
            continue;
        }
        flushed = filled = 0;
        fail(done < 0 ? static_cast<int>(-done) : 101);
        return false;
    }
    flushed = filled = 0;
    return true;
}

bool sameIdentity(const FileIdentity& a, const FileIdentity& b) {
    return a.kind != FileIdentity::none && a.kind == b.kind && a.device == b.device && a.inode == b.inode;
}

} // namespace

void openExisting(ByteFile& file, const char* name) {
    ByteFile opened;
    if (int number = systemOpenExisting(opened, name)) return fail(number);
    opened.open = true;
    file = opened;
}

void createFile(ByteFile& file, const char* name, std::initializer_list<const ByteFile*> others) {
    // Opened without truncating: the check below must come first.
    ByteFile made;
    if (int number = systemOpenOutput(made, name)) return fail(number);
    for (const ByteFile* other : others) {
        if (sameIdentity(made.identity, other->identity)) {
            systemClose(made);
            return fail(sameFileError);
        }
    }
    if (int number = systemTruncate(made)) {
        systemClose(made);
        return fail(number);
    }
    made.open = true;
    made.writable = true;
    file = made;
}

void seekTo(ByteFile& file, int64_t position) {
    if (!file.open) return fail(103);
    if (file.writable && position != file.position) {
        if (&file == bufferedFile && !flushPending()) return;
        if (int number = systemSeek(file, position)) return fail(number);
    }
    file.position = position;
}

void readBytes(ByteFile& file, void* dest, int64_t count) {
    if (!file.open) return fail(103);
    if (file.position < 0) return fail(100);
    char* to = static_cast<char*>(dest);
    while (count > 0) {
        int64_t got = systemRead(file, to, count, file.position);
        if (got < 0) return fail(static_cast<int>(-got));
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
    if (!mayWait) systemNeverWait(*bufferedFile);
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
    int number = systemClose(file);
    if (number != 0 && ioError == 0) fail(number);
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
           sameName(paletteGoes.name, pixelsGo.name);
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
