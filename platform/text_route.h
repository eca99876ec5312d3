// Where the program's plain text goes: the plain rows of a console without
// a terminal (console.h) and the stop report (report.h). It goes to
// standard output, unless that is a file of the run (the bitmap or an
// output: the same file, or the same pipe), so that the file gets only its
// data: then to standard error, and when that is one too, nowhere; the exit
// status still tells.
#pragma once

#include "files.h"

enum class StandardStream : unsigned char { output, error, none };

// Keeps the plain text out of the files that these names lead to as the
// run starts. Empty names are left out.
void keepTextOutOf(const char* bitmap, const char* palette, const char* pixels);

// Keeps it out of the output `created`, once createFile has opened it: a
// name may lead to another file now than it did as the run started.
void keepTextOutOf(const ByteFile& created);

// The stream the plain text goes to now: output, error or none.
StandardStream textStream();

// Provided by each system (its files.cpp): true when what is written to
// the standard stream `stream` (output or error) lands in the file `open`
// is open on, or, without one, in the file that `name` leads to now: the
// same file, or on POSIX the same pipe or FIFO. A device or a pipe is never
// opened to find out.
bool standardStreamIsFile(StandardStream stream, const char* name, const ByteFile* open = nullptr);
