// Checked byte files and the stop report.
//
// Files are POSIX descriptors addressed by absolute byte positions. A failing
// operation records its error number in ioError and leaves everything else as
// it was; a succeeding one leaves ioError alone. The converter calls check()
// after every step, which ends the program with the stop report
//
//     Runtime error NNN at XXXX:XXXX.
//
// on standard output and exit status NNN when ioError is set. The location
// names the failing step (see the step codes in converter/run_state.h).
//
// Error numbers:
//     2    file not found
//     3    path not found (a missing directory, a name too long, a link loop)
//     4    too many open files
//     5    access denied, read-only file system, a directory given as a file
//   100    read: fewer bytes than asked, or a position below 0
//   101    write: fewer bytes written, disk full, quota exceeded, file too big
//   103    file not open
//   160    device write fault (EIO on write)
//   161    device read fault (EIO on read)
//   162    any other failure the system reports
//   200    division by zero in the converter's arithmetic
//
// Writes to a created file go through one write-behind buffer, so that many
// small writes cost one system call. The buffer is written out by
// flushFile(), by closeFile(), and before the program ends on any path, so
// that every byte written before a failing step is in the file at the end.
#pragma once

#include <cstddef>
#include <cstdint>

struct ByteFile {
    int fd = -1;          // the descriptor while open, -1 when closed
    bool open = false;    // true between a successful open or create and the close
    bool writable = false;// created by createFile: writes are buffered
    int64_t position = 0; // where the next read or write happens
    int64_t size = 0;     // bytes in the file, counting buffered writes
};

extern int ioError;

void openExisting(ByteFile& file, const char* name);
void createFile(ByteFile& file, const char* name);
void seekTo(ByteFile& file, int64_t position);
void readBytes(ByteFile& file, void* dest, int64_t count);
void writeBytes(ByteFile& file, const void* src, int64_t count);
void flushFile(ByteFile& file);
int64_t fileSize(ByteFile& file);
int64_t filePosition(ByteFile& file);
void closeFile(ByteFile& file);
int takeError();

// Ends the program with the stop report when the last step failed.
void check(uint32_t where);

// Writes the stop report for error n at the step `where` and exits with
// status n, after writing out buffered file data and the console.
[[noreturn]] void stopWithError(int n, uint32_t where);

// Ends the program without a report: buffered file data is written out, the
// console finished and the terminal restored, then the process exits.
[[noreturn]] void endProgram(int status);

// The stop report's text for error n at `where`, with its line end; `out`
// holds at least 40 bytes. Returns the text's length.
int formatStopReport(char* out, int n, uint32_t where);

// The directory that the file `name` lies in: its path up to the last "/",
// "/" for a file at the root, "." for a bare name. False when it does not
// fit in `size` bytes or `name` ends with "/".
bool directoryOf(const char* name, char* out, size_t size);

// The error number for a failing open, read or write with this errno.
enum class FileOp { open, read, write };
int errorNumberFor(FileOp op, int err);
