// Where the program's plain text goes on POSIX: the plain rows of a console
// without a terminal, and the stop report.
#pragma once

// Standard output, or standard error once an output has turned out to be
// standard output itself, so that the output holds only its data.
int textDescriptor();

// Called when an output is created on the file that standard output is.
void standardOutputIsAnOutput();
