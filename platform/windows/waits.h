// What the Windows files share among themselves: the one wait of the
// program, which a break or a close of the console breaks off.
#pragma once

#include <windows.h>

// Waits until `object` is signalled; true then. False when the wait fails,
// or when the program has been asked to end (stopRequested()) and is not
// ending yet: the caller then cancels what it waited for and calls
// actOnSignals(). Once an ending is under way only `object` is waited on,
// since a further request ends the process from the control handler.
bool waitSignalled(HANDLE object);
