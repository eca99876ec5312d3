// How the program starts and ends: the standard descriptors, the signal
// handlers, the safe point where signals are acted on, and every ending.
//
// Signals and what they do:
//
//   SIGINT from the terminal's interrupt key, when the console has the
//          keyboard: the break. "^C" and a line end at the cursor, typed keys
//          thrown away, buffered file data written out, status 255.
//   SIGINT from elsewhere, SIGTERM, SIGHUP: buffered file data written out,
//          nothing more on the screen, status 255. A step that blocks (an
//          open or a write on a FIFO, a key wait) is interrupted; a second
//          one of these ends the program at once.
//   SIGTSTP, SIGTTIN, SIGTTOU: the terminal is put back, then the program
//          stops. On SIGCONT the key modes are set again (when the program is
//          in the foreground) and the screen is redrawn.
//   SIGWINCH: the console takes the new size and redraws the screen.
//   SIGPIPE, SIGXFSZ: ignored, so the write fails and is reported.
//   SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGPOLL,
//   SIGSYS, SIGTRAP and the crashes SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT:
//          the terminal is put back, then the process ends by that signal.
//
// A signal that was ignored when the program started stays ignored.
// Handlers only record what happened or put the terminal back; the rest
// happens at the safe point, actOnSignals(), which the console calls at the
// end of every line and while it waits for a key, and the files call when
// a step of theirs is interrupted.
#pragma once

#include <cstdint>

// Opens /dev/null on any closed standard descriptor, sets up the signal
// handlers and starts the console.
void startProgram();

// Carries out what the signals that arrived ask for. Returns only when the
// program goes on.
void actOnSignals();

// True when a signal has asked the program to end.
bool stopRequested();

// Waits until `fd` can be read, acting on signals as they arrive and without
// missing one that arrives just before the wait. False when it never will
// (the terminal has gone).
bool waitReadable(int fd);

// Ends the program without a report: buffered file data is written out, the
// console finished and the terminal restored, then the process exits.
[[noreturn]] void endProgram(int status);

// Writes the stop report for error n at the step `where` on standard output
// and exits with status n, after writing out buffered file data and the
// console. When the write-out fails, that failure is the one reported.
[[noreturn]] void stopWithError(int n, uint32_t where);
