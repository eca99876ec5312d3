// Where the program's plain text goes on Windows: the plain rows of a
// console without a console window, and the stop report.
#pragma once

#include <windows.h>

// Standard output, or standard error once an output has turned out to be
// the file standard output goes to, so that the output holds only its data.
HANDLE textHandle();

// Called when an output is created on the file that standard output is.
void standardOutputIsAnOutput();
