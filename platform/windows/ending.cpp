// Control events and crashes on Windows: the console's control handler
// records what happened for the safe point of ending.cpp, and a crash puts
// the console's modes back.
//
//   Ctrl-C, Ctrl-Break        the break: "^C" and a line end at the cursor
//                             when the console has the keyboard, typed keys
//                             thrown away, buffered data written out, 255
//   close, logoff, shutdown   as SIGHUP on POSIX: buffered data written out,
//                             nothing more on the screen, 255, within the
//                             time Windows gives the handler
//   a second one of these     nothing more: from the first on, a write to
//                             a pipe waits on its reader only while the
//                             reader takes bytes, about a second at most
//                             with nothing taken
//   one while the write-out of another ending waits: the wait becomes an
//                             ending's, and the program ends with 255
//   a crash (an exception nobody handles, abort): the modes are put back
//                             and the process ends with 128 plus the number
//                             of the POSIX signal for that crash (139 for an
//                             access violation), so that no crash status is
//                             one of the program's own numbers
//
// The handler runs on a thread of its own that Windows starts for each
// event; it only sets the flags of pending.h and the break event, which
// wakes every wait of the program (waits.h), and starts the watch over the
// writes to the standard handles, which cannot be waited on otherwise.
#include "ending.h"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <windows.h>

#include "console.h"
#include "files.h"
#include "pending.h"
#include "report.h"
#include "standard_text.h"
#include "waits.h"

namespace {

HANDLE breakEvent = nullptr; // set when a control event asks the program to end

// Windows ends a process 5 s after a close event whatever its handler
// does; the program is given most of that to write out and end by itself.
constexpr DWORD closeGrace = 4000;

[[noreturn]] void endNow(UINT status) {
    restoreTerminal();
    TerminateProcess(GetCurrentProcess(), status);
    for (;;) Sleep(INFINITE); // not reached: the process is gone
}

// The writes to the standard handles, which are not overlapped: when the
// main thread's write under way began (GetTickCount64), 0 when none is.
HANDLE mainThread = nullptr;
std::atomic<uint64_t> standardWriteSince{0};
std::atomic<int> standardGivenUp{0};

// A standard write is sent in pieces of this size, so that each piece a
// slow reader takes shows as progress.
constexpr int standardPiece = 512;

// From the first interrupt on: a standard write that has had nothing taken
// for stallLimit is cancelled. Where the system cannot cancel it, the
// program ends as the ending would have, with 255.
DWORD WINAPI watchStandardWrites(void*) {
    for (;;) {
        Sleep(50);
        uint64_t since = standardWriteSince;
        if (since == 0 || GetTickCount64() - since < stallLimit) continue;
        standardGivenUp = 1;
        CancelSynchronousIo(mainThread);
        Sleep(stallLimit);
        if (standardWriteSince == since) endNow(255);
    }
}

BOOL WINAPI onControl(DWORD event) {
    bool keyboard = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
    if (!interruptPending) {
        interruptFromTerminal = keyboard;
        raiseForSafePoint(interruptPending);
        SetEvent(breakEvent);
        if (HANDLE watch = CreateThread(nullptr, 0, watchStandardWrites, nullptr, 0, nullptr)) CloseHandle(watch);
    }
    if (keyboard) return TRUE;
    // The process ends when this handler returns: the main thread ends it
    // first, at its next safe point, unless it is held up past the grace.
    Sleep(closeGrace);
    endNow(255);
}

struct CrashStatus {
    DWORD code;
    UINT status;
};

// 128 + SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP; anything else is 128 + SIGABRT.
const CrashStatus crashStatuses[] = {
    {EXCEPTION_ACCESS_VIOLATION, 139},    {EXCEPTION_STACK_OVERFLOW, 139},      {EXCEPTION_ARRAY_BOUNDS_EXCEEDED, 139},
    {EXCEPTION_IN_PAGE_ERROR, 135},       {EXCEPTION_DATATYPE_MISALIGNMENT, 135}, {EXCEPTION_ILLEGAL_INSTRUCTION, 132},
    {EXCEPTION_PRIV_INSTRUCTION, 132},    {EXCEPTION_INT_DIVIDE_BY_ZERO, 136},  {EXCEPTION_INT_OVERFLOW, 136},
    {EXCEPTION_FLT_DIVIDE_BY_ZERO, 136},  {EXCEPTION_FLT_INVALID_OPERATION, 136}, {EXCEPTION_FLT_OVERFLOW, 136},
    {EXCEPTION_FLT_UNDERFLOW, 136},       {EXCEPTION_FLT_INEXACT_RESULT, 136},  {EXCEPTION_FLT_DENORMAL_OPERAND, 136},
    {EXCEPTION_FLT_STACK_CHECK, 136},     {EXCEPTION_BREAKPOINT, 133},          {EXCEPTION_SINGLE_STEP, 133},
};

// Also keeps wine's debugger, which would print on standard output, away.
LONG WINAPI onCrash(EXCEPTION_POINTERS* info) {
    UINT status = 134;
    for (const CrashStatus& c : crashStatuses)
        if (c.code == info->ExceptionRecord->ExceptionCode) status = c.status;
    endNow(status);
}

// msvcrt's abort() would end the process with 3, which is "path not found".
void onAbort(int) { endNow(134); }

} // namespace

void startProgram() {
    // A device fault (no disk in the drive) fails the step at once instead
    // of asking the user.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX | SEM_NOGPFAULTERRORBOX);
    breakEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &mainThread, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    SetUnhandledExceptionFilter(onCrash);
    signal(SIGABRT, onAbort);
    // A process started with Ctrl-C ignored gets no CTRL_C_EVENT: it stays ignored.
    SetConsoleCtrlHandler(onControl, TRUE);
    consoleStart();
}

bool waitSignalled(HANDLE object, bool breakable) {
    HANDLE both[2] = {object, breakEvent};
    DWORD count = breakable && breakEvent != nullptr ? 2 : 1;
    return WaitForMultipleObjects(count, both, FALSE, INFINITE) == WAIT_OBJECT_0;
}

bool writeStandard(HANDLE out, const char* bytes, int n) {
    if (out == nullptr) return true; // both standard handles go to files of the run: the status tells
    for (int off = 0; off < n;) {
        if (standardGivenUp && stopRequested()) return false;
        DWORD done = 0;
        DWORD piece = static_cast<DWORD>(n - off < standardPiece ? n - off : standardPiece);
        standardWriteSince = GetTickCount64();
        BOOL ok = WriteFile(out, bytes + off, piece, &done, nullptr);
        standardWriteSince = 0;
        if (!ok || done == 0) return false;
        off += static_cast<int>(done);
    }
    return true;
}

// A standard output that is gone, or stalls at an ending, loses the report,
// not the status.
void writeReport(const char* text, int n) { writeStandard(textHandle(), text, n); }
