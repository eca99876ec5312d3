// What the Windows files share among themselves: the one wait of the
// program, which a break or a close of the console breaks off, and how long
// a write waits on its reader once the program is ending.
#pragma once

#include <windows.h>

// How long a write made after an interrupt waits while its reader takes
// nothing, before it is given up.
constexpr DWORD stallLimit = 1000;

// Writes `n` bytes to a standard handle (plain rows, the stop report),
// which is not overlapped. Until an interrupt has come this waits as long
// as the reader makes it. Once one has come, a write that gets nothing
// taken for stallLimit is cancelled and given up, and so is every later
// one. False when not everything was written.
bool writeStandard(HANDLE out, const char* bytes, int n);

// Waits until `object` is signalled; true then. False when the wait fails,
// or, when the wait is `breakable`, once the program has been asked to end
// (stopRequested()), also during the write-out of an ending: the caller then
// cancels what it waited for and calls actOnSignals(). A wait that is not
// breakable is one that ends by itself (a disk's transfer).
bool waitSignalled(HANDLE object, bool breakable = true);
