// What the viewer needs of the system, one file per system (posix.cpp,
// windows.cpp): its endings, files read in pieces, an output written
// through a temporary beside it, and the terminal. Whether the output is one
// of the inputs is platform/clash's check, as for tavikone.
#pragma once

#include <cstdint>
#include <string>

// ---------------------------------------------------------------------------
// Endings

// Sets up the endings: every signal whose default action ends the process
// (on Windows the console's control events) puts the colours of a drawing
// under way back and removes the temporary of an output being written, then
// ends the program as that signal does. The signals are taken from
// tavikone's table (platform/posix/signals.h): SIGPIPE and SIGXFSZ are
// ignored, so that a write fails and is reported; a signal ignored at the
// start stays ignored. The colours are put back on a terminal that takes
// nothing (Ctrl-S) only for about a second: then they are given up.
void startViewer();

// ---------------------------------------------------------------------------
// Files

// An input file, read in pieces: from its start, and, when it can be
// positioned (a regular file or a device that seeks), at any offset.
struct InputFile {
    intptr_t handle = -1;    // the system's handle; -1 when closed
    bool positioned = false; // reads at an offset work
    int64_t size = -1;       // the size of a file that can be positioned, else -1
};

// Opens the file to read; false, with the system's reason, when it cannot.
bool openInput(const std::string& name, InputFile& file, std::string& why);

// Reads from where the last read stopped until `count` bytes are in or
// the file ends; `got` is the number read. False, with the reason, on an
// error.
bool readInput(InputFile& file, uint8_t* into, size_t count, size_t& got, std::string& why);

// Reads exactly `count` bytes at `offset` of a file that can be
// positioned; false, with the reason, on an error or a file that ends
// before them.
bool readInputAt(const InputFile& file, int64_t offset, uint8_t* into, size_t count, std::string& why);

// Copies the rest of a file that cannot be positioned (a pipe, a FIFO, a
// terminal) into an unnamed temporary file in the system's folder for
// temporary files (TMPDIR, else /tmp; on Windows the user's temporary
// folder), which then stands for it, positioned, with its size. The
// temporary has no name, or is deleted on close, so that no ending leaves
// it. False, with the reason, when it cannot be made or written.
bool spoolInput(InputFile& file, std::string& why);

void closeInput(InputFile& file);

// The output, written through a temporary in `name`'s folder that is
// renamed to `name` at the end, so that `name` is either what it was or
// the whole new file. A signal that ends the program while the temporary
// exists removes it (startViewer). One output at a time.
//
// beginOutput makes the temporary; writeOutputBytes appends to it;
// finishOutput closes it (a late write error surfaces there), gives it
// the mode and renames it onto `name`; abandonOutput removes it. Each
// returns false, with the system's reason, when its step fails; after a
// failed step the temporary is gone.
bool beginOutput(const std::string& name, std::string& why);
bool writeOutputBytes(const uint8_t* data, size_t count, std::string& why);
bool finishOutput(std::string& why);
void abandonOutput();

// ---------------------------------------------------------------------------
// The terminal

// True when standard output is a terminal (a console on Windows).
bool outputIsTerminal();

// True when the terminal's type allows colour escapes: false, with the
// reason, when TERM is dumb, or on POSIX when it is not set (Windows sets
// none for its console).
bool terminalTakesColours(std::string& why);

// Makes the terminal ready to take colour escapes and arranges that an
// interruption puts its colours back before the program ends. False, with
// the reason, when the terminal cannot take escapes.
bool startDrawing(std::string& why);

// The terminal's width in characters.
int terminalColumns();

// Writes text to the terminal; false when it cannot.
bool writeToTerminal(const std::string& text);

// Puts the terminal back as it was found.
void endDrawing();

// ---------------------------------------------------------------------------
// Messages

// Writes a line to standard error, or to standard output; false when it
// cannot be written whole.
bool writeError(const std::string& line);
bool writeOutput(const std::string& line);
