// Where the program's plain text goes on Windows: the plain rows of a
// console without a console window, and the stop report.
#pragma once

#include <windows.h>

// Standard output, or standard error when standard output goes to the
// bitmap or an output, so that a file of the run holds only its data;
// nullptr when both do.
HANDLE textHandle();

// Called when an output is created on the file that standard output, or
// standard error, goes to.
void standardOutputIsAnOutput();
void standardErrorIsAnOutput();

// True when what is written to the standard handle `which`
// (STD_OUTPUT_HANDLE, STD_ERROR_HANDLE) lands in the file `name` leads to.
// A device or a pipe is never opened to find out.
bool handleIsNamed(DWORD which, const char* name);
