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
// of the first one are written. Buffered bytes come before the held rows:
// rows are held after them, and bytes are buffered only once no row is
// held, so the order in which they were written is kept.
const char* firstRow = nullptr;
int64_t rowLength = 0;
int64_t heldRows = 0;
int64_t firstRowDone = 0;

// Rows shorter than this are copied into the write buffer. Linux spends
// about 25 ns on each piece of a gather write: for a 64-byte row that is
// more than copying it, from 128 bytes on about the same.
constexpr int64_t shortestHeldRow = 128;

// flushWholePages writes up to a multiple of this from the file's start:
// writes that end inside a page cost a disk's page cache far more.
constexpr int64_t pageSize = 4096;
// It writes nothing short of this, but keeps the bytes in the write buffer:
// a write of 256 KiB costs a disk little more per byte than one of 1 MiB.
constexpr int64_t shortestWriteOut = 256 << 10;

void fail(int number) { ioError = number; }

// The bytes still to be written: buffered, then held.
int64_t pendingBytes() { return filled - flushed + heldRows * rowLength - firstRowDone; }

// Takes the `done` bytes written from the front of what is pending.
void takeWritten(int64_t done) {
    int64_t fromBuffer = std::min(done, filled - flushed);
    flushed += fromBuffer;
    done -= fromBuffer;
    if (flushed == filled) flushed = filled = 0;
    if (done == 0 || heldRows == 0) return;
    int64_t rows = (firstRowDone + done) / rowLength;
    firstRowDone = (firstRowDone + done) % rowLength;
    heldRows -= rows;
    if (heldRows > 0) firstRow -= rows * rowLength;
    else firstRowDone = 0;
}

// One write of at most `count` bytes from the front of what is pending: the
// buffered bytes alone as a plain write, with held rows after them as a
// gather write of at most gatherLimit pieces; `asked` says how many bytes
// it was. Returns what the system returned.
int64_t writeSome(int64_t count, int64_t& asked) {
    Piece pieces[gatherLimit];
    int n = 0;
    asked = 0;
    if (filled > flushed) {
        asked = std::min(count, filled - flushed);
        pieces[n++] = {writeBuffer + flushed, asked};
    }
    const bool rowsFollow = asked == filled - flushed;
    for (int64_t i = 0; i < heldRows && n < gatherLimit && asked < count && rowsFollow; ++i) {
        int64_t skip = i == 0 ? firstRowDone : 0;
        int64_t length = std::min(rowLength - skip, count - asked);
        pieces[n++] = {firstRow - i * rowLength + skip, length};
        asked += length;
    }
    if (n == 1 && heldRows == 0) return systemWrite(*bufferedFile, pieces[0].bytes, asked);
    return systemWriteGather(*bufferedFile, pieces, n);
}

// Writes `count` bytes from the front of what is pending, looping over
// partial writes. The state is brought up to date before the safe point,
// which may write out the rest itself when the program ends there. A write
// that makes no progress is a failure: a medium that takes 0 bytes is
// full. On failure the bytes the system took are in the file, the rest
// are dropped, since the program stops, and the file's position and size
// are where the system stopped taking bytes.
bool writePending(int64_t count) {
    while (count > 0) {
        int64_t asked = 0;
        int64_t done = writeSome(count, asked);
        if (done <= 0) {
            ByteFile& file = *bufferedFile;
            const int64_t reached = file.position - pendingBytes();
            if (file.size == file.position) file.size = reached;
            file.position = reached;
            flushed = filled = 0;
            heldRows = firstRowDone = 0;
            fail(done < 0 ? static_cast<int>(-done) : 101);
            return false;
        }
        takeWritten(done);
        count -= done;
        // The medium took part, or a signal cut the write short.
        if (done < asked && count > 0) actOnSignals();
    }
    return true;
}

// Writes out what is held or buffered.
bool flushPending() {
    if (bufferedFile == nullptr) return true;
    return writePending(pendingBytes());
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
        // Bytes buffered for this file stay: the rows go out after them.
        if ((bufferedFile != &file || heldRows > 0) && !flushPending()) return;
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

void flushWholePages(ByteFile& file) {
    if (!file.open) return fail(103);
    if (&file != bufferedFile) return;
    if (file.identity.kind == FileIdentity::none) return flushFile(file);
    const int64_t pending = pendingBytes();
    const int64_t boundary = file.position / pageSize * pageSize;
    const int64_t whole = boundary - (file.position - pending);
    if (whole >= shortestWriteOut && !writePending(whole)) return;
    // The rest is copied to the buffer's start, so that the held rows are
    // free: less than a page, or less than shortestWriteOut and a page.
    if (flushed > 0) {
        memmove(writeBuffer, writeBuffer + flushed, static_cast<size_t>(filled - flushed));
        filled -= flushed;
        flushed = 0;
    }
    for (int64_t i = 0; i < heldRows; ++i) {
        const int64_t skip = i == 0 ? firstRowDone : 0;
        memcpy(writeBuffer + filled, firstRow - i * rowLength + skip, static_cast<size_t>(rowLength - skip));
        filled += rowLength - skip;
    }
    heldRows = firstRowDone = 0;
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

