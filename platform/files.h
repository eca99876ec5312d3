// Checked byte files.
//
// Files are the system's handles addressed by absolute byte positions. A failing
// operation records its error number in ioError and leaves everything else as
// it was; a succeeding one leaves ioError alone. The converter calls check()
// after every step, which ends the program with the stop report (report.h)
// when ioError is set.
//
// Error numbers:
//     1    the file to create is one the run already uses (sameFileError)
//     2    file not found
//     3    path not found (a missing directory, a name too long, a link loop)
//     4    too many open files
//     5    access denied, read-only file system, a directory given as a file
//   100    read: fewer bytes than asked, or a position below 0
//   101    write: fewer bytes written, disk full, quota exceeded, file too big
//   103    file not open
//   109    write: the reader of a pipe has gone (broken pipe)
//   160    device write fault (EIO on write)
//   161    device read fault (EIO on read)
//   162    any other failure the system reports
//   200    division by zero in the converter's arithmetic
//
// Writes to a created file go through one write-behind buffer, so that many
// small writes cost one system call. The buffer is written out by
// flushFile(), by closeFile(), and before the program ends on any path, so
// that every byte written before a failing step is in the file at the end.
// Rows handed over by writeRow() are not copied into it: they are held where
// they lie and written out at the same moments, by gather writes.
//
// A step that a signal interrupts (an open or a write that waits on a FIFO)
// hands over to the safe point of ending.h, then goes on.
#pragma once

#include <cstddef>
#include <cstdint>

#include <initializer_list>

// What makes two names one file: a regular file's device and inode, or a
// block device's device number; a loop device has the identity of its
// backing file, which writing to it overwrites, followed through loop
// devices on loop devices down to the file. A chain of loop devices too
// long to follow is `unresolved`: it may be any file, so it is taken for
// every other. Other kinds of file (character devices such as /dev/null,
// FIFOs) are never taken for one another.
struct FileIdentity {
    enum Kind : uint8_t { none, regular, block, unresolved } kind = none;
    uint64_t device = 0;
    uint64_t inode = 0;
    // The same fields; unlike sameIdentity (clash.h), unresolved is only itself.
    bool operator==(const FileIdentity&) const = default;
};

// When a file's bytes and its status last changed, in the system's own
// units: a file written, truncated or renamed in between shows new times.
struct FileTimes {
    int64_t modified = 0;
    int64_t changed = 0;
    bool operator==(const FileTimes&) const = default;
};

struct ByteFile {
    intptr_t handle = -1; // the system's descriptor or handle while open, -1 when closed
    bool open = false;    // true between a successful open or create and the close
    bool writable = false;// created by createFile: writes are buffered
    int64_t position = 0; // where the next read or write happens
    int64_t size = 0;     // bytes in the file, counting buffered writes
    FileIdentity identity;// of the file last opened or created here, kept after the close
    const char* name = nullptr; // the name it was opened or created by, kept after the close
    FileTimes times;      // of an output, when it was opened by createFile
};

extern int ioError;

// The error number of a createFile that found one of `others`.
constexpr int sameFileError = 1;

void openExisting(ByteFile& file, const char* name);
// When `file`, open for reading, cannot be positioned (a pipe, a FIFO,
// /dev/stdin on a pipe), its bytes are copied into an unnamed temporary
// file, in the folder TMPDIR names or else /tmp, and `file` is that copy
// from then on; no ending can leave the copy behind. A name that leads to
// the pipe is taken for the copy by the name checks. Not done on Windows.
void copyIfUnpositioned(ByteFile& file);
// Creates the file, or truncates an existing one, unless it turns out to be
// the file that one of `others` holds or last held: then nothing is
// truncated and the step fails with sameFileError. Two names for one file
// that identity does not see (overlayfs, FUSE, one folder through two
// drives) are caught by the bytes, as namesClash (clash.h) compares them;
// here only when the name now shows a file that namesClash did not see: one
// that did not exist then, another file, or the same one changed since (a
// name for the palette file changes when the palette is written through the
// other name). An old file that happens to hold the palette's bytes is no
// alias. Once it is open, the plain text is kept out of it (text_route.h).
// An interrupt during the checks ends the program before the truncation.
void createFile(ByteFile& file, const char* name, std::initializer_list<const ByteFile*> others = {});
// Fails with 101 when `bytes` cannot fit in the regular file that `name`
// is or will be once created: more than its file system has room for, or
// than the file size limit allows. A pipe, a terminal or a device is not
// checked; nothing is opened or created.
void checkRoom(const char* name, int64_t bytes);
void seekTo(ByteFile& file, int64_t position);
void readBytes(ByteFile& file, void* dest, int64_t count);
void writeBytes(ByteFile& file, const void* src, int64_t count);
// Writes the `length` bytes at `row`, as writeBytes does, but without
// copying them: they are held where they lie until the file is written out
// (flushFile, closeFile, writeOutFiles, or a writeBytes, writeRow or seekTo
// that must write them first), and must stay unchanged until then. A row
// that lies just below the one handed over before, with the same length,
// joins it: rows read as one block and sent in reverse order go out
// together, in gather writes. Rows shorter than 128 bytes, and rows for a
// pipe or a device other than a disk, are copied as by writeBytes.
void writeRow(ByteFile& file, const void* row, int64_t length);
void flushFile(ByteFile& file);
int64_t fileSize(ByteFile& file);
int64_t filePosition(ByteFile& file);
void closeFile(ByteFile& file);
int takeError();

// Sends the buffered bytes to their file. Once an interrupt has come, a
// pipe or FIFO is waited on only while its reader takes bytes. False, with
// ioError set, when the write fails.
bool writeOutFiles();

// The error number for a failing open, read or write with this system code
// (errno, or what the system's last-error call gives).
enum class FileOp { open, read, write };
int errorNumberFor(FileOp op, long code);
