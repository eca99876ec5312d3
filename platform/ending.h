// How the program starts and ends: the standard descriptors, the signal
// handlers, the safe point where signals are acted on, and every ending but
// the stop report's (report.h).
// What follows is the POSIX program; on Windows the console's control
// handler stands for the signals: Ctrl-C and Ctrl-Break are the break, the
// close, logoff and shutdown events act as SIGHUP, and a crash puts the
// console's modes back and ends with 128 plus the matching signal's number
// (platform/windows/ending.cpp).
//
// Signals and what they do:
//
//   SIGINT from the terminal's interrupt key, when the console has the
//          keyboard: the break. "^C" and a line end at the cursor, typed keys
//          thrown away, buffered file data written out, status 255. With the
//          terminal's signals turned off by the user (stty -isig), the key
//          is an ordinary key instead.
//   SIGINT from elsewhere, SIGTERM, SIGHUP, or the terminal hanging up at
//          a key wait: buffered file data written out, nothing more on the
//          screen, status 255. A step that blocks (an open or a write on a
//          FIFO, a key wait) is interrupted. From then on every write (the
//          files, the screen, the plain rows, the stop report) waits on a
//          pipe, FIFO or terminal only while its reader takes bytes, and is
//          given up after about a second in which nothing is taken; disks
//          are written in full. More of these signals change nothing; one
//          that comes while the write-out of another ending waits makes that
//          wait an interrupt's, and the program ends with 255. The program
//          ends before it creates an output it had not reached.
//   SIGTSTP, SIGTTIN, SIGTTOU: the terminal is put back, then the program
//          stops. On SIGCONT the key modes are set again (when the program is
//          in the foreground) and the screen is redrawn. A step that blocks
//          is interrupted by these and by SIGWINCH too, acts on them at the
//          safe point and is made again.
//   SIGWINCH: the console takes the new size and redraws the screen.
//   SIGPIPE, SIGXFSZ: ignored, so the write fails and is reported.
//   Every other signal whose default action ends the process (SIGQUIT,
//   SIGUSR1, SIGALRM, SIGPWR, SIGSYS, SIGTRAP, the real-time signals, the
//   crashes SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT...):
//          the terminal is put back, then the process ends by that signal.
//
// In the background (not the terminal's foreground process group) nothing
// is sent to the terminal and its modes are not touched; a key wait there
// stops the program as a background read of the terminal does, until `fg`.
//
// A signal that was ignored when the program started stays ignored.
// Handlers only record what happened or put the terminal back; the rest
// happens at the safe point, actOnSignals(), which the console calls at the
// end of every line and while it waits for a key, and the files call when
// a step of theirs is interrupted.
#pragma once

#include "pending.h"

// Opens /dev/null on any closed standard descriptor, sets up the signal
// handlers and starts the console.
void startProgram();

// True when a signal has arrived that the safe point has not acted on.
inline bool signalsArrived() { return signalArrived != 0; }

// What actOnSignals() does once a signal has arrived.
void actOnArrivedSignals();

// The safe point: carries out what the signals that arrived ask for.
// Returns only when the program goes on. It comes at every line end, so
// while nothing has arrived it reads one flag, inline.
inline void actOnSignals() {
    if (signalsArrived()) actOnArrivedSignals();
}

// True when a signal has asked the program to end.
bool stopRequested();

// Waits until `fd` can be read, acting on signals as they arrive and without
// missing one that arrives just before the wait; a terminal that the
// program does not hold in the foreground is waited for first, stopped.
// False when it never will (the terminal has gone, or it cannot be waited
// for from the background).
bool waitReadable(int fd);

// Ends the program without a report: buffered file data is written out, the
// console finished and the terminal restored, then the process exits.
[[noreturn]] void endProgram(int status);
