// The text console: a screen of rows and columns with a cursor, and a
// keyboard read one key at a time.
//
// On a terminal the console writes to the controlling terminal (/dev/tty;
// on Windows the console, CONOUT$), never to standard output. The screen model behind it (screen.h) keeps a
// copy of the screen, sends only the cells that change and names the few
// VT100/ANSI sequences it uses; after a stop or a resize the whole screen
// is sent again from the copy, which takes the terminal's new size.
//
// The keyboard is that terminal when standard input is it and the program
// runs in its foreground. For the whole run it then echoes nothing and
// hands over keys one at a time; Ctrl-Z, Ctrl-\, Ctrl-S and Ctrl-Q are
// ordinary keys, and the interrupt key (Ctrl-C) is the break, unless the
// user has turned the terminal's signals off: then it is a key too. Keys typed
// during the run wait in the terminal for readKey(). A break is noticed at the end of
// the next console line, or at once in readKey() (see ending.h): typed-ahead
// keys are thrown away, "^C" and a line end are written at the cursor, and
// the program ends with status 255.
//
// While the program is in the background nothing is sent to the terminal
// and its modes are left alone; the copy stays up to date and is sent
// whole when the program comes back to the foreground.
//
// Without a terminal (none at all, or TERM unset or "dumb"; on Windows,
// which sets no TERM, only "dumb") the console
// writes plain text to standard output instead (standard error when
// standard output is a file of the run, see text_route.h): each screen row once, with
// its final content, when the program has left it for good (it scrolled off
// the top, or the program ends). readKey() then returns at once, as it does
// when standard input is not a terminal.
#pragma once

#include <cstdint>

// Finds the terminal and keyboard of this process and sets them up.
void consoleStart();

// Attaches the console to explicit descriptors: `screen` receives the
// output, as escape sequences when `escapes` is true and as plain rows
// otherwise; `keyboard` is a terminal to read keys from, or -1 for none.
// A screen size of 0 stands for 80 columns by 25 rows.
void consoleAttach(int screen, int keyboard, bool escapes, int columns, int rows);

void clearScreen();
void writeText(const char* text);
void writeNumber(int64_t n);
void writeChar(char ch);
void endLine();
int cursorRow();
int cursorColumn();
void moveCursor(int column, int row);
int readKey();

// The line rewritten in place, as a progress line is: writes `text` as
// writeText() does, ends the line as endLine() does (the safe point) and
// moves back to the start of the row the line ended on. From the start of a
// row, where a line end or a rewrite leaves the cursor, that is `text` on
// the cursor's row from column 1, and the cursor back at that row's start.
// A text that the row already holds changes no cell and is not written
// again: the rewrite then sends nothing of its own and only reaches the
// safe point. A text at the address of the last one is taken to be in the
// same buffer, which holds at least as many bytes as that text did.
void rewriteLine(const char* text);

// Sends what is still pending (in plain mode, the rows not yet printed) and
// restores the terminal. The program's endings call it once.
void consoleFinish();

// Puts the terminal back in the modes it had at the start. Safe to call
// more than once, and from a signal handler.
void restoreTerminal();

// True when keys come from a terminal that the console has set up.
bool consoleHasKeyboard();

// The break as the screen shows it: typed-ahead keys thrown away, "^C"
// and a line end at the cursor.
void consoleBreak();

// After the program was continued (`continued`) or the terminal resized:
// sets the key modes again when the program is in the foreground, takes
// the terminal's size and redraws the screen from the copy.
void consoleRefresh(bool continued);
