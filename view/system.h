// What the viewer needs of the system, one file per system (posix.cpp,
// windows.cpp): whole files read, an output written through a temporary
// beside it, the identity of files, and the terminal.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------
// Files

// Reads the whole file; false, with the system's reason, when it cannot.
bool readWholeFile(const std::string& name, std::vector<uint8_t>& bytes, std::string& why);

// True when both names lead to one existing file (the same file by its
// identity, whatever the names).
bool sameFile(const std::string& a, const std::string& b);

// Writes `bytes` to a temporary in `name`'s folder and renames it to
// `name`, so that `name` is either what it was or the whole new file. An
// interruption (Ctrl-C, a termination request) while the temporary exists
// removes it. False, with the system's reason, when a step fails; the
// temporary is then gone.
bool writeWholeFile(const std::string& name, const std::vector<uint8_t>& bytes, std::string& why);

// ---------------------------------------------------------------------------
// The terminal

// True when standard output is a terminal (a console on Windows).
bool outputIsTerminal();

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

// Writes a line to standard error, or to standard output.
void writeError(const std::string& line);
void writeOutput(const std::string& line);
