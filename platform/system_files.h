// What each system provides to the checked byte files (files.cpp) and the
// name checks (clash.cpp): the calls that touch the system, each answering
// 0 or an error number.
//
// A step that a signal or a break interrupts acts on it at the safe point
// (actOnSignals) and is made again; these calls do that themselves, so
// their callers only see success or a failure.
#pragma once

#include <cstddef>
#include <cstdint>

#include "files.h"

// Opens an existing file for reading: fills the handle, size and identity.
int systemOpenExisting(ByteFile& file, const char* name);

// For a file opened by systemOpenExisting that cannot be positioned (a pipe
// or a FIFO): copies its bytes into an unnamed temporary file in TMPDIR,
// else /tmp, which no ending can leave behind, closes it, and fills the
// handle, size and identity with the copy's. From then on a name that leads
// to that pipe has the copy's identity, so that an output named after the
// pipe is taken for the bitmap. Does nothing to a file that can be
// positioned.
int systemCopyToTemporary(ByteFile& file);

// Opens or creates the file for writing without truncating it: fills the
// handle, identity and times, and the size of a regular file.
// systemTruncate empties it once it is known to be none of the run's other
// files.
int systemOpenOutput(ByteFile& file, const char* name);
int systemTruncate(ByteFile& file);

// Opens an existing regular file for reading, to compare its bytes: never
// a pipe or a device, and never waiting. Fills the handle, size and
// identity; an error number when the name is not a regular file.
int systemOpenToCompare(ByteFile& file, const char* name);

// Reads up to `count` bytes at `position`. Returns the bytes read (0 at the
// end of the file), or minus an error number.
int64_t systemRead(ByteFile& file, void* dest, int64_t count, int64_t position);

// Writes up to `count` bytes at the file's own position. Returns the bytes
// written (0 when the medium took none), or minus an error number. Once an
// interrupt has come (stopRequested), a write to a pipe or a device that is
// no disk waits on its reader only while the reader takes bytes: one that
// gets nothing taken for about a second fails. Disks are written in full.
int64_t systemWrite(ByteFile& file, const void* src, int64_t count);

// One piece of a gather write: `count` bytes at `bytes`.
struct Piece {
    const void* bytes;
    int64_t count;
};

// The most pieces that systemWriteGather is given at once.
constexpr int gatherLimit = 1024;

// Writes up to `count` pieces (at most gatherLimit), one after the other,
// at the file's own position, as one write of their bytes laid end to end
// would. Returns the bytes written (0 when the medium took none; fewer than
// all when the write stops short or the system takes fewer pieces in one
// call), or minus an error number.
int64_t systemWriteGather(ByteFile& file, const Piece* pieces, int count);

// Sets the file's own position for the next write.
int systemSeek(ByteFile& file, int64_t position);

// Closes the file; a late write error surfaces as its number.
int systemClose(ByteFile& file);

// The most bytes that a regular file by `name` can be given: what its file
// system has free for the program, plus what the file of that name holds
// now (its truncation gives that back), and no more than the file size
// limit. False, and nothing to check, when the name leads to no regular
// file and would not be created as one (a pipe, a terminal, a device), or
// when the room cannot be known (the create then fails and says why).
bool systemRoomFor(const char* name, int64_t& room);

// Where a name leads: the file it names when that exists, or else the
// directory (by identity) and the last name that creating it would make,
// after following dangling symbolic links as creating it would.
struct NamedPlace {
    bool exists = false;
    FileIdentity file;            // when it exists
    int64_t size = 0;             // when it exists and is a regular file
    FileTimes times;              // when it exists
    bool creatable = false;       // when it does not: the directory and name below are known
    FileIdentity directory;       // marked regular so that two can be compared
    char name[256] = {};
};
NamedPlace placeOf(const char* name);

// True when two last names in one directory name the same file.
bool sameName(const char* a, const char* b);

// The shape of each system's error table: a system's code and the error
// number it gives for an open, a read and a write.
struct ErrorMapping {
    long code;
    uint8_t open, read, write;
};

// The number `code` gives in `table` for `op`; 162 for a code not in it.
template <size_t n>
int lookUpError(const ErrorMapping (&table)[n], FileOp op, long code) {
    for (const ErrorMapping& m : table)
        if (m.code == code) return op == FileOp::open ? m.open : op == FileOp::read ? m.read : m.write;
    return 162;
}
