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
//   a second one of these     nothing more: the write-out of the first never
//                             waits on a reader that takes nothing more
//   one while the write-out of another ending waits: the waiting stops, and
//                             the program ends with 255
//   a crash (an exception nobody handles, abort): the modes are put back
//                             and the process ends with 128 plus the number
//                             of the POSIX signal for that crash (139 for an
//                             access violation), so that no crash status is
//                             one of the program's own numbers
//
// The handler runs on a thread of its own that Windows starts for each
// event; it only sets the flags of pending.h and the break event, which
// wakes every wait of the program (waits.h).
#include "ending.h"

#include <csignal>
#include <windows.h>

#include "console.h"
#include "files.h"
#include "pending.h"
#include "standard_text.h"
#include "waits.h"

namespace {

HANDLE breakEvent = nullptr;     // set when a control event asks the program to end
bool standardOutputTaken = false; // standard output goes to the bitmap or an output
bool standardErrorTaken = false;  // standard error does

// Windows ends a process 5 s after a close event whatever its handler
// does; the program is given most of that to write out and end by itself.
constexpr DWORD closeGrace = 4000;

[[noreturn]] void endNow(UINT status) {
    restoreTerminal();
    TerminateProcess(GetCurrentProcess(), status);
    for (;;) Sleep(INFINITE); // not reached: the process is gone
}

BOOL WINAPI onControl(DWORD event) {
    bool keyboard = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
    if (!interruptPending) {
        interruptFromTerminal = keyboard;
        interruptPending = 1;
        SetEvent(breakEvent);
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

HANDLE textHandle() {
    if (!standardOutputTaken) return GetStdHandle(STD_OUTPUT_HANDLE);
    return standardErrorTaken ? nullptr : GetStdHandle(STD_ERROR_HANDLE);
}

void standardOutputIsAnOutput() { standardOutputTaken = true; }
void standardErrorIsAnOutput() { standardErrorTaken = true; }

void writeReport(const char* text, int n) {
    HANDLE out = textHandle();
    if (out == nullptr) return; // both standard handles go to files of the run: the status tells
    for (int off = 0; off < n;) {
        DWORD done = 0;
        // A standard output that is gone loses the report, not the status.
        if (!WriteFile(out, text + off, static_cast<DWORD>(n - off), &done, nullptr) || done == 0) break;
        off += static_cast<int>(done);
    }
}
