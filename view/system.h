// What the viewer needs of the system, one file per system (posix.cpp,
// windows.cpp): its endings, whole files read, an output written through a
// temporary beside it, and the terminal. Whether the output is one of the
// inputs is platform/clash's check, as for tavikone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// Reads the whole file; false, with the system's reason, when it cannot.
bool readWholeFile(const std::string& name, std::vector<uint8_t>& bytes, std::string& why);

// Writes `bytes` to a temporary in `name`'s folder and renames it to
// `name`, so that `name` is either what it was or the whole new file. A
// signal that ends the program while the temporary exists removes it
// (startViewer). False, with the system's reason, when a step fails; the
// temporary is then gone.
bool writeWholeFile(const std::string& name, const std::vector<uint8_t>& bytes, std::string& why);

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
