// The checked byte files: positions, the write-behind buffer and the error
// slot. The calls that touch the system are in system_files.h, one
// implementation per system.
#include "files.h"

#include <algorithm>
#include <cstring>

#include "clash.h"
#include "ending.h"
#include "system_files.h"
#include "text_route.h"

int ioError = 0;

namespace {

// The write-behind buffer serves one created file at a time. Its bytes
// from `flushed` up to `filled` are still to be written.
constexpr int64_t bufferCapacity = 1 << 20;
char writeBuffer[bufferCapacity];
ByteFile* bufferedFile = nullptr;
int64_t filled = 0;
int64_t flushed = 0;

// Rows that writeRow() holds for bufferedFile, still in the caller's
// memory: `heldRows` rows of `rowLength` bytes, the first at `firstRow`,
// each next one just below the one before; the first `firstRowDone` bytes
// of the first one are written. Rows and buffered bytes are never held at
// the same time, so the order in which they were written is kept.
const char* firstRow = nullptr;
int64_t rowLength = 0;
int64_t heldRows = 0;
int64_t firstRowDone = 0;

// Rows shorter than this are copied into the write buffer. Linux spends
// about 25 ns on each piece of a gather write: for a 64-byte row that is
// more than copying it, from 128 bytes on about the same.
constexpr int64_t shortestHeldRow = 128;

void fail(int number) { ioError = number; }

// Writes out the held rows, in gathers of at most gatherLimit rows. The
// state is brought up to date before the safe point, which may write out
// the rest itself when the program ends there.
int64_t writeHeldRows() {
    while (heldRows > 0) {
        Piece pieces[gatherLimit];
        int n = static_cast<int>(std::min<int64_t>(heldRows, gatherLimit));
        pieces[0] = {firstRow + firstRowDone, rowLength - firstRowDone};
        for (int i = 1; i < n; ++i) pieces[i] = {firstRow - i * rowLength, rowLength};
        int64_t asked = n * rowLength - firstRowDone;
        int64_t done = systemWriteGather(*bufferedFile, pieces, n);
        if (done <= 0) return done;
        int64_t rows = (firstRowDone + done) / rowLength;
        firstRowDone = (firstRowDone + done) % rowLength;
        heldRows -= rows;
        if (heldRows > 0) firstRow -= rows * rowLength;
        if (done < asked) actOnSignals(); // the medium took part, or a signal cut the write short
    }
    return 1;
}

// Writes out the buffered bytes.
int64_t writeBufferedBytes() {
    while (flushed < filled) {
        int64_t done = systemWrite(*bufferedFile, writeBuffer + flushed, filled - flushed);
        if (done <= 0) return done;
        flushed += done;
        if (flushed < filled) actOnSignals(); // a pipe's reader is slow, or a signal cut the write short
    }
    return 1;
}

// Writes out what is held or buffered, looping over partial writes. A write
// that makes no progress is a failure: a medium that takes 0 bytes is full.
// On failure the bytes the system took are in the file and the rest are
// dropped, since the program stops.
bool flushPending() {
    if (bufferedFile == nullptr) return true;
    int64_t result = heldRows > 0 ? writeHeldRows() : writeBufferedBytes();
    flushed = filled = 0;
    heldRows = firstRowDone = 0;
    if (result > 0) return true;
    fail(result < 0 ? static_cast<int>(-result) : 101);
    return false;
}

} // namespace

void openExisting(ByteFile& file, const char* name) {
    ByteFile opened;
    if (int number = systemOpenExisting(opened, name)) return fail(number);
    opened.open = true;
    opened.name = name;
    file = opened;
}

void copyIfUnpositioned(ByteFile& file) {
    if (!file.open) return fail(103);
    if (int number = systemCopyToTemporary(file)) fail(number);
}

void createFile(ByteFile& file, const char* name, std::initializer_list<const ByteFile*> others) {
    // An interrupt that came during the step before (the palette's last
    // write) ends the program here, before an output it had not reached is
    // touched.
    actOnSignals();
    // Opened without truncating: the checks below must come first.
    ByteFile made;
    if (int number = systemOpenOutput(made, name)) return fail(number);
    made.name = name;
    // The plain text keeps out of this output too: its name may lead to
    // standard output's file now, where it did not as the run started.
    keepTextOutOf(made);
    if (lateClash(made, others)) {
        systemClose(made);
        return fail(sameFileError);
    }
    // An interrupt that came during the checks ends the program before
    // anything is truncated.
    actOnSignals();
    if (int number = systemTruncate(made)) {
        systemClose(made);
        return fail(number);
    }
    made.open = true;
    made.writable = true;
    made.size = 0;
    file = made;
}

void checkRoom(const char* name, int64_t bytes) {
    int64_t room = 0;
    if (systemRoomFor(name, room) && bytes > room) fail(101);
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

namespace {

[[gnu::noinline]] void writeBytesInFull(ByteFile& file, const void* src, int64_t count) {
    if (!file.open) return fail(103);
    if (!file.writable) return fail(5);
    if (bufferedFile != &file || heldRows > 0) {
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

} // namespace

// Bytes that fit in the buffer of their file are only copied; the rest,
// kept out of line, may write the buffer out first.
void writeBytes(ByteFile& file, const void* src, int64_t count) {
    if (&file != bufferedFile || !file.open || heldRows > 0 || count < 0 || count > bufferCapacity - filled)
        return writeBytesInFull(file, src, count);
    memcpy(writeBuffer + filled, src, static_cast<size_t>(count));
    filled += count;
    file.position += count;
    if (file.position > file.size) file.size = file.position;
}

void writeRow(ByteFile& file, const void* row, int64_t length) {
    // A short row costs the system more as one piece of a gather write than
    // its copy into the write buffer costs. A pipe or a device other than a
    // disk takes its rows through the buffer like all its other bytes, so
    // that a write that waits on its reader is always the same plain write.
    // writeBytes checks the file as below.
    if (length < shortestHeldRow || file.identity.kind == FileIdentity::none) return writeBytes(file, row, length);
    if (!file.open) return fail(103);
    if (!file.writable) return fail(5);
    const char* at = static_cast<const char*>(row);
    bool joins = bufferedFile == &file && heldRows > 0 && length == rowLength &&
                 reinterpret_cast<uintptr_t>(at) + static_cast<uintptr_t>(heldRows * length) ==
                     reinterpret_cast<uintptr_t>(firstRow);
    if (!joins) {
        if (!flushPending()) return;
        bufferedFile = &file;
        firstRow = at;
        rowLength = length;
    }
    ++heldRows;
    file.position += length;
    if (file.position > file.size) file.size = file.position;
}

void flushFile(ByteFile& file) {
    if (!file.open) return fail(103);
    if (&file == bufferedFile) flushPending();
}

bool writeOutFiles() {
    if (bufferedFile == nullptr || (flushed == filled && heldRows == 0)) return true;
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

