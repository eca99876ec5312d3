// The screen model that every system's console shares, and the one thing it
// asks of the system: to send bytes to the screen.
//
// The model keeps a copy of the screen and its own cursor, so cursorRow()
// needs no round trip and a write that leaves a cell as it was sends
// nothing. What changes is described in a small byte language, collected
// and handed to sendToScreen() in one piece at the end of a line that
// changed something, before a key wait and at the end of the program:
//
//     ESC [ H ESC [ 2 J   cursor home, then erase the whole screen
//     ESC [ row ; col H   cursor position (CUP), both counted from 1
//     LF                  on the bottom row, scrolls the screen up one row
//
// plus the UTF-8 bytes of the text itself; one character is one column.
// These are VT100/ANSI sequences, which a POSIX terminal takes as they are
// and which a system without them translates.
//
// In plain mode (no terminal) the language is plain text instead: each
// screen row once, with its final content and trailing blanks left out,
// followed by LF, when the program has left it for good (it scrolled off
// the top, or the program ends).
#pragma once

#include <cstdint>

// Provided by the system: sends `n` bytes to the screen, all of them unless
// the screen has gone or the program must end.
void sendToScreen(const char* bytes, int n);

// Starts a new, blank model of `columns` by `rows` cells (0 stands for 80 by
// 25), with escapes or as plain rows.
void screenAttach(bool escapes, int columns, int rows);

// True when the model speaks escapes (a terminal), false for plain rows.
bool screenHasEscapes();

// Sends what is pending, with the screen's cursor put where the model's is.
void screenSync();

// Takes a new size (ignored when 0) and repaints every cell from the model
// on a cleared screen.
void screenRedraw(int columns, int rows);

// The last send: in plain mode the rows not yet printed, on a terminal the
// cursor. Later calls do nothing.
void screenFinish();
bool screenFinished();

// Moves the model's cursor to the start of the next row, scrolling at the
// bottom, as endLine() does but without reaching the safe point.
void screenNewLine();
