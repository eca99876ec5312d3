// What the Windows files share among themselves: the one wait of the
// program, which a break or a close of the console breaks off.
#pragma once

#include <windows.h>

// Waits until `object` is signalled; true then. False when the wait fails,
// or, when the wait is `breakable`, once the program has been asked to end
// (stopRequested()), also during the write-out of an ending: the caller then
// cancels what it waited for and calls actOnSignals(). A wait that is not
// breakable is one that ends by itself (a disk's transfer).
bool waitSignalled(HANDLE object, bool breakable = true);
