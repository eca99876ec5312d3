// The checked byte files' system calls on Windows: names converted from
// UTF-8 and opened with CreateFileW, positioned reads and writes through
// ReadFile and WriteFile with an OVERLAPPED offset, GetLastError turned
// into the program's error numbers.
//
// Every handle is opened for overlapped I/O, so that a read or write that
// waits (a pipe that nobody reads or writes) waits through waitSignalled()
// and a break ends it: the transfer is cancelled, what it moved counts, and
// the break is acted on at the safe point. From then on, the program
// ending, a write to a pipe waits on its reader only while it takes bytes.
#include "system_files.h"

#include <algorithm>
#include <cstring>
#include <windows.h>

#include "ending.h"
#include "text_route.h"
#include "waits.h"

namespace {

// What the system keeps for a descriptor and Windows does not for an
// overlapped handle: where the next write goes, and how to wait.
struct Stream {
    HANDLE handle = INVALID_HANDLE_VALUE;
    int64_t writeAt = 0;
    bool mayWait = false;   // not a disk: a transfer may wait on the other end (a pipe)
};
Stream streams[8];

HANDLE ioDone = nullptr; // the event of the one transfer under way

// Once an interrupt has come, a pipe is written in pieces of this size, so
// that each piece a slow reader takes shows as progress.
constexpr DWORD endingPiece = 4096;

Stream* streamOf(const ByteFile& file) {
    for (Stream& s : streams)
        if (s.handle == reinterpret_cast<HANDLE>(file.handle)) return &s;
    return nullptr;
}

HANDLE handleOf(const ByteFile& file) { return reinterpret_cast<HANDLE>(file.handle); }

// A name in UTF-16; the longest name Windows takes has 32767 characters.
wchar_t wideName[32768];

bool widen(const char* name, wchar_t* out, int size) {
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, out, size) > 0;
}

// A file on a disk by its volume's serial number and its file index; none
// for devices (NUL, CON, AUX ...), pipes and directories.
FileIdentity identityOf(HANDLE handle) {
    if (GetFileType(handle) != FILE_TYPE_DISK) return {};
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(handle, &info)) {
        if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
        return {FileIdentity::regular, info.dwVolumeSerialNumber,
                static_cast<uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow};
    }
    // A handle opened for writing only may answer the newer query alone (wine's
    // standard handles do); its serial's low half and its identifier's low
    // 64 bits are the same numbers.
    FILE_ID_INFO id;
    if (!GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id)) return {};
    uint64_t index = 0;
    memcpy(&index, id.FileId.Identifier, sizeof index);
    return {FileIdentity::regular, static_cast<uint32_t>(id.VolumeSerialNumber), index};
}

// When the file's bytes and its status last changed; zero when the
// handle cannot tell.
FileTimes timesOf(HANDLE handle) {
    FILE_BASIC_INFO info;
    if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &info, sizeof info)) return {};
    return {info.LastWriteTime.QuadPart, info.ChangeTime.QuadPart};
}

// True when the name, in its full form, leads to a device or a pipe
// (\\.\NUL, \\.\pipe\..., COM1): opening one to look at it would use up a
// pipe's connection or wake a device, so the early checks leave them be.
bool deviceOrPipe(const wchar_t* name) {
    static wchar_t full[32768];
    DWORD length = GetFullPathNameW(name, static_cast<DWORD>(sizeof full / sizeof full[0]), full, nullptr);
    if (length == 0 || length >= sizeof full / sizeof full[0]) return false;
    if (!(full[0] == L'\\' && full[1] == L'\\' && (full[2] == L'.' || full[2] == L'?') && full[3] == L'\\')) return false;
    const wchar_t* rest = full + 4;
    bool drive = ((rest[0] >= L'A' && rest[0] <= L'Z') || (rest[0] >= L'a' && rest[0] <= L'z')) && rest[1] == L':';
    bool share = CompareStringOrdinal(rest, 4, L"UNC\\", 4, TRUE) == CSTR_EQUAL;
    return !drive && !share;
}

// True when text written to the standard handle `which` lands in the file
// of `identity`. wine's standard handles tell no volume (0): the index decides.
bool sameAsStandard(DWORD which, const FileIdentity& identity) {
    FileIdentity held = identityOf(GetStdHandle(which));
    return identity.kind == FileIdentity::regular && held.kind == FileIdentity::regular && held.inode == identity.inode &&
           (held.device == identity.device || held.device == 0);
}

// Keeps the opened handle in a free stream; false when there is none.
bool track(ByteFile& file, HANDLE handle) {
    for (Stream& s : streams) {
        if (s.handle != INVALID_HANDLE_VALUE) continue;
        s = Stream{handle, 0, GetFileType(handle) != FILE_TYPE_DISK};
        file.handle = reinterpret_cast<intptr_t>(handle);
        return true;
    }
    CloseHandle(handle);
    return false;
}

// Windows' own codes are DOS's numbers; the device faults are DOS's
// critical errors (19 to 31) from 150 on.
const ErrorMapping windowsTable[] = {
    {ERROR_FILE_NOT_FOUND, 2, 2, 2},
    {ERROR_INVALID_HANDLE, 2, 162, 162}, // nothing answers at the name: CON with no console
    {ERROR_PATH_NOT_FOUND, 3, 3, 3},
    {ERROR_FILENAME_EXCED_RANGE, 3, 3, 3},
    {ERROR_TOO_MANY_OPEN_FILES, 4, 4, 4},
    {ERROR_ACCESS_DENIED, 5, 5, 5},
    {ERROR_SHARING_VIOLATION, 5, 5, 5},
    {ERROR_LOCK_VIOLATION, 5, 5, 5},
    {ERROR_WRITE_PROTECT, 150, 150, 150},
    {ERROR_NOT_READY, 152, 152, 152},
    {ERROR_CRC, 154, 154, 154},
    {ERROR_WRITE_FAULT, 160, 160, 160},
    {ERROR_READ_FAULT, 161, 161, 161},
    {ERROR_GEN_FAILURE, 162, 162, 162},
    {ERROR_HANDLE_EOF, 100, 100, 101},
    {ERROR_DISK_FULL, 101, 101, 101},
    {ERROR_HANDLE_DISK_FULL, 101, 101, 101},
    {ERROR_BROKEN_PIPE, 109, 109, 109},
    {ERROR_NO_DATA, 109, 109, 109},
    {ERROR_PIPE_NOT_CONNECTED, 109, 109, 109},
};

// One read or write at `offset` (ignored by pipes and devices). Returns the
// bytes moved, or minus an error number. A transfer that waits on the other
// end of a pipe is broken off by a break: what it moved counts, and with
// nothing moved the break is acted on and the transfer fails. Once an
// interrupt has come, a pipe is written a little at a time, each piece
// waited on for stallLimit at most: a reader that takes nothing for that
// long makes the write fail. Only a piece that completes shows the reader
// at work: a pipe's writer is not told what its reader has left
// (PeekNamedPipe needs the read end, and under wine a FIFO answers no
// FilePipeLocalInformation).
int64_t transfer(Stream& stream, bool writing, void* data, int64_t count, int64_t offset) {
    if (ioDone == nullptr) ioDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(offset);
    ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
    ov.hEvent = ioDone;
    bool inPieces = stream.mayWait && stopRequested();
    DWORD size = static_cast<DWORD>(std::min<int64_t>(count, inPieces ? endingPiece : 1 << 30));
    BOOL ok = writing ? WriteFile(stream.handle, data, size, nullptr, &ov) : ReadFile(stream.handle, data, size, nullptr, &ov);
    DWORD err = ok ? 0 : GetLastError();
    bool brokenOff = false;
    if (err == ERROR_IO_PENDING) {
        bool done = inPieces ? WaitForSingleObject(ioDone, stallLimit) == WAIT_OBJECT_0
                           : waitSignalled(ioDone, stream.mayWait);
        if (!done) {
            CancelIoEx(stream.handle, &ov);
            brokenOff = true;
        }
        DWORD moved = 0;
        err = GetOverlappedResult(stream.handle, &ov, &moved, TRUE) ? 0 : GetLastError();
        if (moved > 0) return moved;
        if (brokenOff) {
            actOnSignals(); // ends the program, unless it is ending already
            return -162;
        }
    } else if (err == 0) {
        DWORD moved = 0;
        GetOverlappedResult(stream.handle, &ov, &moved, FALSE);
        return moved;
    }
    // The end of a file or of a pipe whose writer has gone is a short read.
    if (err == 0 || err == ERROR_HANDLE_EOF || (!writing && err == ERROR_BROKEN_PIPE)) return 0;
    return -errorNumberFor(writing ? FileOp::write : FileOp::read, static_cast<long>(err));
}

// Why an open of `name` failed. A name too long, as POSIX counts it (4096
// characters or more, or a part of more than 255), is 3 whatever the system
// answers: wine gives 2 for a long part, and 31 for a path past its host's
// limit, where Windows gives 3 or 206.
int openFailure(const wchar_t* name) {
    DWORD code = GetLastError();
    size_t total = 0, part = 0;
    for (const wchar_t* c = name; *c != L'\0'; ++c, ++total) {
        part = *c == L'\\' || *c == L'/' ? 0 : part + 1;
        if (part > 255) return 3;
    }
    if (total >= 4096) return 3;
    return lookUpError(windowsTable, FileOp::open, static_cast<long>(code));
}

} // namespace

int errorNumberFor(FileOp op, long code) { return lookUpError(windowsTable, op, code); }

int systemOpenExisting(ByteFile& file, const char* name) {
    if (*name == '\0') return 2; // no file has no name, as on POSIX
    if (!widen(name, wideName, static_cast<int>(sizeof wideName / sizeof wideName[0]))) return 3;
    HANDLE handle = CreateFileW(wideName, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return openFailure(wideName);
    LARGE_INTEGER size{};
    if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileSizeEx(handle, &size)) size.QuadPart = 0;
    FileIdentity identity = identityOf(handle);
    if (!track(file, handle)) return 4;
    file.size = size.QuadPart;
    file.identity = identity;
    return 0;
}

// A pipe as the bitmap is not copied on Windows: its reads fail as before.
int systemCopyToTemporary(ByteFile&) { return 0; }

int systemOpenOutput(ByteFile& file, const char* name) {
    if (*name == '\0') return 2;
    if (!widen(name, wideName, static_cast<int>(sizeof wideName / sizeof wideName[0]))) return 3;
    // Shared for writing too: standard output sent to the file holds it open so.
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE handle = CreateFileW(wideName, GENERIC_WRITE | FILE_READ_ATTRIBUTES, share, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return openFailure(wideName);
    FileIdentity identity = identityOf(handle);
    LARGE_INTEGER size{};
    if (identity.kind != FileIdentity::regular || !GetFileSizeEx(handle, &size)) size.QuadPart = 0;
    if (!track(file, handle)) return 4;
    file.identity = identity;
    file.size = size.QuadPart;
    file.times = timesOf(handle);
    return 0;
}

int systemOpenToCompare(ByteFile& file, const char* name) {
    if (!widen(name, wideName, static_cast<int>(sizeof wideName / sizeof wideName[0]))) return 3;
    if (deviceOrPipe(wideName)) return 5;
    HANDLE handle = CreateFileW(wideName, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return openFailure(wideName);
    FileIdentity identity = identityOf(handle);
    LARGE_INTEGER size{};
    if (identity.kind != FileIdentity::regular || !GetFileSizeEx(handle, &size)) {
        CloseHandle(handle);
        return 5;
    }
    if (!track(file, handle)) return 4;
    file.size = size.QuadPart;
    file.identity = identity;
    return 0;
}

bool standardStreamIsFile(StandardStream stream, const char* name, const ByteFile* open) {
    DWORD which = stream == StandardStream::output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE;
    if (open != nullptr) return sameAsStandard(which, open->identity);
    NamedPlace place = placeOf(name);
    return place.exists && sameAsStandard(which, place.file);
}

int systemTruncate(ByteFile& file) {
    if (file.identity.kind != FileIdentity::regular) return 0;
    LARGE_INTEGER start{};
    if (SetFilePointerEx(handleOf(file), start, nullptr, FILE_BEGIN) && SetEndOfFile(handleOf(file))) return 0;
    return errorNumberFor(FileOp::write, static_cast<long>(GetLastError()));
}

int64_t systemRead(ByteFile& file, void* dest, int64_t count, int64_t position) {
    Stream* stream = streamOf(file);
    return stream == nullptr ? -103 : transfer(*stream, false, dest, count, position);
}

int64_t systemWrite(ByteFile& file, const void* src, int64_t count) {
    Stream* stream = streamOf(file);
    if (stream == nullptr) return -103;
    int64_t done = transfer(*stream, true, const_cast<void*>(src), count, stream->writeAt);
    if (done > 0) stream->writeAt += done;
    return done;
}

// Windows' own gather write (WriteFileGather) takes only whole pages of
// unbuffered files: the pieces go out one WriteFile each, until one stops
// short or fails.
int64_t systemWriteGather(ByteFile& file, const Piece* pieces, int count) {
    int64_t total = 0;
    for (int i = 0; i < count && i < gatherLimit; ++i) {
        int64_t done = systemWrite(file, pieces[i].bytes, pieces[i].count);
        if (done < 0) return total > 0 ? total : done;
        total += done;
        if (done < pieces[i].count) break;
    }
    return total;
}

int systemSeek(ByteFile& file, int64_t position) {
    Stream* stream = streamOf(file);
    if (stream == nullptr) return 103;
    stream->writeAt = position;
    return 0;
}

int systemClose(ByteFile& file) {
    Stream* stream = streamOf(file);
    if (stream != nullptr) *stream = Stream{};
    BOOL ok = CloseHandle(handleOf(file));
    file.handle = -1;
    return ok ? 0 : errorNumberFor(file.writable ? FileOp::write : FileOp::read, static_cast<long>(GetLastError()));
}

// The free space that GetDiskFreeSpaceExW gives the caller on the name's
// volume, plus what an existing file there holds. Windows has no file size
// limit of a process's own.
bool systemRoomFor(const char* name, int64_t& room) {
    if (!widen(name, wideName, static_cast<int>(sizeof wideName / sizeof wideName[0])) || deviceOrPipe(wideName))
        return false;
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE handle = CreateFileW(wideName, FILE_READ_ATTRIBUTES, share, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    int64_t held = 0;
    if (handle != INVALID_HANDLE_VALUE) {
        FILE_STANDARD_INFO info;
        bool regular = identityOf(handle).kind == FileIdentity::regular &&
                       GetFileInformationByHandleEx(handle, FileStandardInfo, &info, sizeof info);
        if (regular) held = info.AllocationSize.QuadPart;
        CloseHandle(handle);
        if (!regular) return false;
    } else if (GetLastError() != ERROR_FILE_NOT_FOUND) {
        return false;
    }
    static wchar_t full[32768];
    wchar_t* last = nullptr;
    DWORD length = GetFullPathNameW(wideName, static_cast<DWORD>(sizeof full / sizeof full[0]), full, &last);
    if (length == 0 || length >= sizeof full / sizeof full[0] || last == nullptr) return false;
    *last = L'\0'; // the directory, with its separator
    ULARGE_INTEGER free{};
    if (!GetDiskFreeSpaceExW(full, &free, nullptr, nullptr)) return false;
    const uint64_t most = static_cast<uint64_t>(INT64_MAX - held);
    room = held + static_cast<int64_t>(std::min<uint64_t>(free.QuadPart, most));
    return true;
}

// Names are compared as NTFS and FAT compare them: without regard to case.
bool sameName(const char* a, const char* b) {
    static wchar_t wideA[512], wideB[512];
    return widen(a, wideA, 512) && widen(b, wideB, 512) && CompareStringOrdinal(wideA, -1, wideB, -1, TRUE) == CSTR_EQUAL;
}

NamedPlace placeOf(const char* name) {
    NamedPlace place;
    if (!widen(name, wideName, static_cast<int>(sizeof wideName / sizeof wideName[0]))) return place;
    if (deviceOrPipe(wideName)) return place; // never one of the run's files: nothing to compare
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE handle = CreateFileW(wideName, FILE_READ_ATTRIBUTES, share, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        place.exists = true;
        place.file = identityOf(handle);
        LARGE_INTEGER size{};
        if (place.file.kind == FileIdentity::regular && GetFileSizeEx(handle, &size)) place.size = size.QuadPart;
        place.times = timesOf(handle);
        CloseHandle(handle);
        return place;
    }
    if (GetLastError() != ERROR_FILE_NOT_FOUND) return place; // creating it fails too, and says why

    // The directory and last name as Windows resolves the name to create
    // it: "." and "..", both separators and trailing dots and blanks done.
    static wchar_t full[32768];
    wchar_t* last = nullptr;
    DWORD length = GetFullPathNameW(wideName, static_cast<DWORD>(sizeof full / sizeof full[0]), full, &last);
    if (length == 0 || length >= sizeof full / sizeof full[0] || last == nullptr || *last == L'\0') return place;
    if (WideCharToMultiByte(CP_UTF8, 0, last, -1, place.name, sizeof place.name, nullptr, nullptr) <= 0) return place;
    *last = L'\0'; // the directory, with its separator
    HANDLE directory = CreateFileW(full, FILE_READ_ATTRIBUTES, share, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (directory == INVALID_HANDLE_VALUE) return place;
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(directory, &info)) {
        place.creatable = true;
        place.directory = {FileIdentity::regular, info.dwVolumeSerialNumber,
                           static_cast<uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow};
    }
    CloseHandle(directory);
    return place;
}
