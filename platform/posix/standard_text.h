// Where the program's plain text goes on POSIX: the plain rows of a console
// without a terminal, and the stop report.
#pragma once

// Standard output, or standard error when standard output is the bitmap or
// an output, so that a file of the run gets only its data; -1 when both are.
int textDescriptor();

// Called when an output is created on the file that standard output, or
// standard error, is.
void standardOutputIsAnOutput();
void standardErrorIsAnOutput();

// True when what is written to the descriptor `fd` lands in the file
// `name` leads to: the same identity, or the same pipe or FIFO.
bool descriptorIsNamed(int fd, const char* name);
