// The viewer's system calls on Windows. Names arrive in UTF-8 (see
// platform/windows/entry.cpp) and go to the system in UTF-16.
#include <windows.h>

#include "system.h"

namespace {

// Converts in two calls, one to measure and one to fill. The length is passed explicitly, so no
// terminator is counted. Empty text returns early because MultiByteToWideChar reports a length of
// 0 as an error.
std::wstring wide(const std::string& text) {
    if (text.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

// The common failures get the usual strerror wording, so that messages read as they do on POSIX;
// the others keep their number.
std::string reason(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DIRECTORY: return "No such file or directory"; // a temporary's folder that is missing
    case ERROR_ACCESS_DENIED: return "Permission denied";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return "No space left on device";
    default: return "Windows error " + std::to_string(error);
    }
}

// What an ending must undo, as on POSIX: the colours of a drawing under
// way, the console's mode, and the temporary of an output. The handler runs
// on a thread of its own. The temporary's life is taken under one lock;
// output to the console under another, which the handler waits for only
// about a second: a console that takes nothing (output paused by a
// selection) holds the drawing's write, and with it that lock, for ever.
CRITICAL_SECTION temporaryGuard, consoleGuard;
// Made before main, so that every step may take them, whatever comes first.
const bool guardsMade = [] {
    InitializeCriticalSection(&temporaryGuard);
    InitializeCriticalSection(&consoleGuard);
    return true;
}();
bool drawing = false;
HANDLE console = INVALID_HANDLE_VALUE;
DWORD consoleModeBefore = 0;
std::wstring temporary;
bool temporaryExists = false;

void lock() { EnterCriticalSection(&temporaryGuard); }
void unlock() { LeaveCriticalSection(&temporaryGuard); }

// How long the ending waits for the console, as tavikone's endings wait on
// a reader that takes nothing.
constexpr DWORD consoleWaitMs = 1000;

// Takes no lock itself: the caller must hold it. Text goes out in pieces of at most 8192 UTF-16
// units, so 20000 units take at least three calls. A call that writes nothing counts as failure,
// or the loop would not end.
bool writeConsole(const std::string& text) {
    std::wstring w = wide(text);
    const wchar_t* at = w.data();
    size_t left = w.size();
    while (left > 0) {
        DWORD done = 0;
        DWORD chunk = static_cast<DWORD>(left < 8192 ? left : 8192);
        if (!WriteConsoleW(console, at, chunk, &done, nullptr) || done == 0) return false;
        at += done;
        left -= done;
    }
    return true;
}

DWORD WINAPI putColoursBack(void*) {
    writeConsole("\x18\x1b[0m\n");
    SetConsoleMode(console, consoleModeBefore);
    return 0;
}

BOOL WINAPI onInterruption(DWORD) {
    const DWORD start = GetTickCount();
    bool held = false;
    while (!(held = TryEnterCriticalSection(&consoleGuard)) && GetTickCount() - start < consoleWaitMs) Sleep(10);
    // The console may take nothing now either: the colours are put back on
    // a thread of their own, waited for only what is left of the time.
    const DWORD spent = GetTickCount() - start;
    if (held && drawing && spent < consoleWaitMs) {
        HANDLE writer = CreateThread(nullptr, 0, putColoursBack, nullptr, 0, nullptr);
        if (writer != nullptr) {
            WaitForSingleObject(writer, consoleWaitMs - spent);
            CloseHandle(writer);
        }
    }
    lock();
    if (temporaryExists) DeleteFileW(temporary.c_str());
    // The status of a program that Ctrl-C ends on Windows.
    ExitProcess(0xC000013A);
}

bool writeAll(HANDLE file, const uint8_t* data, size_t count) {
    while (count > 0) {
        DWORD done = 0;
        // WriteFile takes a 32-bit count, so larger data is split: 5 GiB goes out in pieces of at
        // most 1 GiB.
        DWORD chunk = static_cast<DWORD>(count < (1u << 30) ? count : (1u << 30));
        if (!WriteFile(file, data, chunk, &done, nullptr)) return false;
        if (done == 0) {
            // A call that succeeds with nothing written sets no useful error, so one is supplied
            // for the caller's GetLastError.
            SetLastError(ERROR_WRITE_FAULT);
            return false;
        }
        data += done;
        count -= done;
    }
    return true;
}

std::wstring folderOf(const std::wstring& name) {
    const size_t slash = name.find_last_of(L"/\\:");
    if (slash == std::wstring::npos) return L".";
    // "C:out.bmp" gives "C:", the drive's current folder. Below, "C:\out.bmp" keeps its slash and
    // gives "C:\", since "C:" alone would mean another folder; "a/out.bmp" gives "a".
    if (name[slash] == L':') return name.substr(0, slash + 1);
    if (slash == 0 || (slash == 2 && name[1] == L':')) return name.substr(0, slash + 1);
    return name.substr(0, slash);
}

} // namespace

void startViewer() {
    SetConsoleCtrlHandler(onInterruption, TRUE);
}

bool openInput(const std::string& name, InputFile& file, std::string& why) {
    HANDLE h = CreateFileW(wide(name).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        why = reason(GetLastError());
        return false;
    }
    file.handle = reinterpret_cast<intptr_t>(h);
    file.positioned = false;
    file.size = -1;
    LARGE_INTEGER size;
    if (GetFileType(h) == FILE_TYPE_DISK && GetFileSizeEx(h, &size)) {
        file.positioned = true;
        file.size = size.QuadPart;
    }
    return true;
}

namespace {

HANDLE handleOf(const InputFile& file) { return reinterpret_cast<HANDLE>(file.handle); }

} // namespace

bool readInput(InputFile& file, uint8_t* into, size_t count, size_t& got, std::string& why) {
    got = 0;
    while (got < count) {
        DWORD n = 0;
        const DWORD chunk = static_cast<DWORD>(count - got < (1u << 30) ? count - got : (1u << 30));
        if (!ReadFile(handleOf(file), into + got, chunk, &n, nullptr)) {
            const DWORD error = GetLastError();
            if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) break;
            why = reason(error);
            return false;
        }
        if (n == 0) break;
        got += n;
    }
    return true;
}

bool readInputAt(const InputFile& file, int64_t offset, uint8_t* into, size_t count, std::string& why) {
    while (count > 0) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
        DWORD n = 0;
        const DWORD chunk = static_cast<DWORD>(count < (1u << 30) ? count : (1u << 30));
        if (!ReadFile(handleOf(file), into, chunk, &n, &at)) {
            const DWORD error = GetLastError();
            why = error == ERROR_HANDLE_EOF ? "the file ended early: it shrank while it was read" : reason(error);
            return false;
        }
        if (n == 0) {
            why = "the file ended early: it shrank while it was read";
            return false;
        }
        into += n;
        offset += n;
        count -= n;
    }
    return true;
}

bool spoolInput(InputFile& file, std::string& why) {
    wchar_t folder[MAX_PATH + 1], made[MAX_PATH + 1];
    if (GetTempPathW(MAX_PATH + 1, folder) == 0) {
        why = "cannot make a temporary file: " + reason(GetLastError());
        return false;
    }
    // Made new under a name that is only formed here (a unique number
    // given to GetTempFileNameW makes no file), and deleted by the system
    // when its last handle closes, however the program ends.
    HANDLE spool = INVALID_HANDLE_VALUE;
    DWORD error = ERROR_FILE_EXISTS;
    UINT unique = GetCurrentProcessId() ^ GetTickCount();
    for (int tries = 0; spool == INVALID_HANDLE_VALUE && error == ERROR_FILE_EXISTS && tries < 1000; ++tries, ++unique) {
        const UINT number = (unique & 0xFFFF) != 0 ? unique & 0xFFFF : 1;
        if (GetTempFileNameW(folder, L"tks", number, made) == 0) {
            error = GetLastError();
            break;
        }
        spool = CreateFileW(made, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (spool == INVALID_HANDLE_VALUE) error = GetLastError();
    }
    if (spool == INVALID_HANDLE_VALUE) {
        why = "cannot make a temporary file: " + reason(error);
        return false;
    }
    static uint8_t block[1 << 16];
    int64_t size = 0;
    for (;;) {
        size_t got = 0;
        if (!readInput(file, block, sizeof block, got, why)) {
            CloseHandle(spool);
            return false;
        }
        if (got == 0) break;
        if (!writeAll(spool, block, got)) {
            why = "cannot copy it to a temporary file: " + reason(GetLastError());
            CloseHandle(spool);
            return false;
        }
        size += static_cast<int64_t>(got);
    }
    closeInput(file);
    file.handle = reinterpret_cast<intptr_t>(spool);
    file.positioned = true;
    file.size = size;
    return true;
}

void closeInput(InputFile& file) {
    if (file.handle != -1) CloseHandle(handleOf(file));
    file.handle = -1;
}

namespace {

// The output under way: its name and its temporary's handle.
std::wstring outputTarget;
HANDLE outputFile = INVALID_HANDLE_VALUE;

void removeTemporary() {
    lock();
    if (temporaryExists) DeleteFileW(temporary.c_str());
    temporaryExists = false;
    unlock();
}

// Where writing `name` lands: the name itself, or, when it is a symbolic
// link (a reparse point) to an existing file, that file, so that the link
// stays and the file it leads to is replaced.
std::wstring linkTarget(const std::wstring& name) {
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return name;
    HANDLE file = CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return name;
    wchar_t path[32768];
    const DWORD n = GetFinalPathNameByHandleW(file, path, 32768, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    CloseHandle(file);
    if (n == 0 || n >= 32768) return name;
    // The system's long form: \\?\C:\... or \\?\UNC\server\share\...
    std::wstring target(path, n);
    if (target.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\" + target.substr(7);
    if (target.rfind(L"\\\\?\\", 0) == 0) return target.substr(4);
    return target;
}

} // namespace

bool beginOutput(const std::string& name, std::string& why) {
    outputTarget = linkTarget(wide(name));
    wchar_t made[MAX_PATH + 1];
    lock();
    const bool created = GetTempFileNameW(folderOf(outputTarget).c_str(), L"tkv", 0, made) != 0;
    DWORD error = GetLastError();
    if (created) {
        temporary = made;
        temporaryExists = true;
    }
    unlock();
    if (!created) {
        why = reason(error);
        return false;
    }
    outputFile = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (outputFile == INVALID_HANDLE_VALUE) {
        why = reason(GetLastError());
        removeTemporary();
        return false;
    }
    return true;
}

bool writeOutputBytes(const uint8_t* data, size_t count, std::string& why) {
    if (writeAll(outputFile, data, count)) return true;
    why = reason(GetLastError());
    abandonOutput();
    return false;
}

bool finishOutput(std::string& why) {
    const bool closed = CloseHandle(outputFile) != 0;
    outputFile = INVALID_HANDLE_VALUE;
    DWORD error = GetLastError();
    lock();
    if (closed && MoveFileExW(temporary.c_str(), outputTarget.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        temporaryExists = false;
        unlock();
        return true;
    }
    if (closed) error = GetLastError();
    unlock();
    removeTemporary();
    why = reason(error);
    return false;
}

void abandonOutput() {
    if (outputTarget.empty()) return; // no output begun
    if (outputFile != INVALID_HANDLE_VALUE) CloseHandle(outputFile);
    outputFile = INVALID_HANDLE_VALUE;
    removeTemporary();
}

bool outputIsTerminal() {
    DWORD mode;
    // GetConsoleMode fails on a file or a pipe, which is how redirected output is told apart.
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

bool terminalTakesColours(std::string& why) {
    wchar_t term[8];
    const DWORD n = GetEnvironmentVariableW(L"TERM", term, 8); // its length, or the room it needs when longer
    if (n != 4 || std::wstring(term) != L"dumb") return true;
    why = "TERM is dumb";
    return false;
}

bool startDrawing(std::string& why) {
    console = GetStdHandle(STD_OUTPUT_HANDLE);
    if (!GetConsoleMode(console, &consoleModeBefore) ||
        !SetConsoleMode(console, consoleModeBefore | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
        why = "this console cannot draw: it takes no colour escapes (ENABLE_VIRTUAL_TERMINAL_PROCESSING); "
              "write OUT.png or OUT.bmp instead";
        return false;
    }
    EnterCriticalSection(&consoleGuard);
    drawing = true;
    LeaveCriticalSection(&consoleGuard);
    return true;
}

int terminalColumns() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    // Measures the visible window, not the buffer, which may be wider. Both edges are inclusive: 0
    // to 119 is 120 columns.
    if (GetConsoleScreenBufferInfo(console, &info)) return info.srWindow.Right - info.srWindow.Left + 1;
    return 80;
}

bool writeToTerminal(const std::string& text) {
    EnterCriticalSection(&consoleGuard);
    const bool done = writeConsole(text);
    LeaveCriticalSection(&consoleGuard);
    return done;
}

void endDrawing() {
    EnterCriticalSection(&consoleGuard);
    if (drawing) SetConsoleMode(console, consoleModeBefore);
    drawing = false;
    LeaveCriticalSection(&consoleGuard);
}

namespace {

// Messages go out as UTF-8 bytes, or as UTF-16 to a console, where code
// pages would garble names with accents.
bool writeLine(DWORD which, const std::string& line) {
    HANDLE out = GetStdHandle(which);
    DWORD mode;
    if (GetConsoleMode(out, &mode)) {
        std::wstring w = wide(line + "\r\n");
        DWORD done = 0;
        return WriteConsoleW(out, w.data(), static_cast<DWORD>(w.size()), &done, nullptr) && done == w.size();
    }
    const std::string text = line + "\r\n";
    return writeAll(out, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

} // namespace

bool writeError(const std::string& line) { return writeLine(STD_ERROR_HANDLE, line); }
bool writeOutput(const std::string& line) { return writeLine(STD_OUTPUT_HANDLE, line); }
