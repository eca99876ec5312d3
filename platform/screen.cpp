// The screen model and the console operations that work on it; see screen.h
// for the bytes it sends.
#include "screen.h"

#include <algorithm>
#include <cstring>

#include "console.h"
#include "ending.h"

namespace {

// ---------------------------------------------------------------------------
// State

constexpr int maxColumns = 1024;
constexpr int maxRows = 512;
constexpr uint32_t blank = ' ';
constexpr uint32_t unknown = 0; // a cell whose content on the screen is not known

// The screen as the console believes it shows: each cell holds the UTF-8
// bytes of its character packed into 32 bits, first byte lowest.
uint32_t cells[maxRows + 1][maxColumns + 1];
int columns = 80;
int rows = 25;

int row = 1;              // the console's cursor, counted from 1
int column = 1;
bool wrapPending = false; // the last column was just written; the next character goes on the next row

bool escapes = false;     // a terminal (true) or plain rows (false)
bool finished = false;    // screenFinish has run
int usedRows = 0;         // plain mode: rows from the top that hold output

// Terminal mode: where the screen's own cursor stands, 0 when not known
// (after the last column was written, a terminal waits to wrap).
int termRow = 0;
int termColumn = 0;

char out[1 << 16];        // output collected until the next send
int outLength = 0;

// The last line rewritten from a row's start, while that row still holds
// it: the row (0 for none) and the text. Whatever changes a cell, moves the
// rows or starts the plain rows anew forgets it. A text of 3 to 7
// characters is also kept as the caller's buffer and the first and last 4
// of its bytes with the terminating zero (`tail` is where those begin).
struct {
    int row;
    char text[32];
    const char* source;
    int tail;
    uint32_t head, last;
} lastRewrite{};

void forgetRewrite() { lastRewrite.row = 0; }

// ---------------------------------------------------------------------------
// Low-level output

void send() {
    if (outLength == 0) return;
    sendToScreen(out, outLength);
    outLength = 0;
}

void emit(const char* bytes, int n) {
    if (outLength + n > static_cast<int>(sizeof out)) send();
    memcpy(out + outLength, bytes, static_cast<size_t>(n));
    outLength += n;
}

// Writes n in decimal, with a "-" before a negative value, so that it ends
// just before `end` (a terminating zero goes at `end`). Returns its start.
char* formatDecimal(int64_t n, char* end) {
    char* p = end;
    *p = '\0';
    uint64_t magnitude = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
    do {
        *--p = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (n < 0) *--p = '-';
    return p;
}

void emitNumber(int64_t n) {
    char digits[24];
    char* start = formatDecimal(n, digits + sizeof digits - 1);
    emit(start, static_cast<int>(digits + sizeof digits - 1 - start));
}

void emitCell(uint32_t cell) {
    char bytes[4];
    int n = 0;
    do {
        bytes[n++] = static_cast<char>(cell & 0xFF);
        cell >>= 8;
    } while (cell != 0 && n < 4);
    emit(bytes, n);
}

// Puts the screen's cursor at (r, c) unless it is known to be there. A
// short step to the right on the same row re-sends the cells in between,
// which costs less than a cursor position sequence; otherwise CUP.
void placeTerminalCursor(int r, int c) {
    if (termRow == r && termColumn == c) return;
    constexpr int shortStep = 4;
    if (termRow == r && termColumn > 0 && termColumn < c && c - termColumn <= shortStep &&
        std::none_of(&cells[r][termColumn], &cells[r][c], [](uint32_t cell) { return cell == unknown; })) {
        for (int col = termColumn; col < c; ++col) emitCell(cells[r][col]);
        termColumn = c;
        return;
    }
    emit("\x1b[", 2);
    emitNumber(r);
    emit(";", 1);
    emitNumber(c);
    emit("H", 1);
    termRow = r;
    termColumn = c;
}

void syncCursor() {
    if (escapes) placeTerminalCursor(row, wrapPending ? columns : column);
}

// Plain mode: one screen row as a line of text, trailing blanks left out.
void printRow(int r) {
    int last = columns;
    while (last > 0 && (cells[r][last] == blank || cells[r][last] == unknown)) --last;
    for (int c = 1; c <= last; ++c) emitCell(cells[r][c] == unknown ? blank : cells[r][c]);
    emit("\n", 1);
}

// ---------------------------------------------------------------------------
// The screen model

void scrollUp() {
    forgetRewrite();
    if (escapes) {
        placeTerminalCursor(rows, 1);
        emit("\n", 1); // LF on the bottom row scrolls; the column stays 1
    } else {
        printRow(1); // the top row leaves the screen: its content is final
        usedRows = std::max(usedRows - 1, 0);
    }
    memmove(cells[1], cells[2], sizeof cells[0] * static_cast<size_t>(rows - 1));
    std::fill_n(cells[rows], maxColumns + 1, blank);
}

void nextRow() {
    column = 1;
    wrapPending = false;
    if (row == rows)
        scrollUp();
    else
        ++row;
}

void putCell(uint32_t cell) {
    if (wrapPending) nextRow();
    if (escapes) {
        if (cells[row][column] != cell) {
            placeTerminalCursor(row, column);
            emitCell(cell);
            termColumn = column == columns ? 0 : column + 1;
        }
    } else if (usedRows < row) {
        usedRows = row;
    }
    if (cells[row][column] != cell) forgetRewrite();
    cells[row][column] = cell;
    if (column == columns)
        wrapPending = true;
    else
        ++column;
}

// Repaints every cell from the model on a cleared screen.
void redraw() {
    emit("\x1b[H\x1b[2J", 7);
    termRow = termColumn = 1;
    for (int r = 1; r <= rows; ++r) {
        int last = columns;
        while (last > 0 && (cells[r][last] == blank || cells[r][last] == unknown)) --last;
        for (int c = 1; c <= last; ++c) {
            if (cells[r][c] == unknown) cells[r][c] = blank;
            placeTerminalCursor(r, c);
            emitCell(cells[r][c]);
            termColumn = c == columns ? 0 : c + 1;
        }
        std::fill(&cells[r][last + 1], &cells[r][maxColumns + 1], blank);
    }
}

// Fits the model to a screen of a new size. Rows that would fall below the
// bottom scroll off the top, as on a terminal, so that the cursor's row
// stays on the screen; cells past the last column are lost.
void resize(int newColumns, int newRows) {
    forgetRewrite();
    newColumns = std::clamp(newColumns, 1, maxColumns);
    newRows = std::clamp(newRows, 1, maxRows);
    int scrolled = std::max(0, row - newRows);
    if (scrolled > 0) {
        memmove(cells[1], cells[1 + scrolled], sizeof cells[0] * static_cast<size_t>(rows - scrolled));
        row -= scrolled;
    }
    for (int r = rows - scrolled + 1; r <= newRows; ++r) std::fill_n(cells[r], maxColumns + 1, blank);
    for (int r = 1; r <= newRows; ++r) std::fill(&cells[r][newColumns + 1], &cells[r][maxColumns + 1], blank);
    if (column > newColumns || (wrapPending && columns != newColumns)) {
        column = std::min(column, newColumns);
        wrapPending = false;
    }
    columns = newColumns;
    rows = newRows;
}

} // namespace

// ---------------------------------------------------------------------------
// What the systems' consoles call

void screenAttach(bool useEscapes, int cols, int rowCount) {
    forgetRewrite();
    escapes = useEscapes;
    columns = cols > 0 ? std::min(cols, maxColumns) : 80;
    rows = rowCount > 0 ? std::min(rowCount, maxRows) : 25;
    row = column = 1;
    wrapPending = false;
    finished = false;
    usedRows = 0;
    termRow = termColumn = 0;
    outLength = 0;
    for (int r = 1; r <= rows; ++r) std::fill_n(cells[r], maxColumns + 1, escapes ? unknown : blank);
}

bool screenHasEscapes() { return escapes; }

void screenSync() {
    syncCursor();
    send();
}

void screenRedraw(int newColumns, int newRows) {
    if (finished || !escapes) return;
    if (newColumns > 0 && newRows > 0) resize(newColumns, newRows);
    redraw();
    screenSync();
}

void screenFinish() {
    if (finished) return;
    finished = true;
    if (!escapes) {
        for (int r = 1; r <= usedRows; ++r) printRow(r);
        usedRows = 0;
    }
    screenSync();
}

bool screenFinished() { return finished; }

void screenNewLine() { nextRow(); }

// ---------------------------------------------------------------------------
// Operations

void clearScreen() {
    forgetRewrite();
    if (escapes) {
        emit("\x1b[H\x1b[2J", 7);
        termRow = termColumn = 1;
    }
    for (int r = 1; r <= rows; ++r) std::fill_n(cells[r], maxColumns + 1, blank);
    row = column = 1;
    wrapPending = false;
    usedRows = 0;
}

namespace {

void putText(const char* text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p != 0) {
        int length = *p < 0xC0 ? 1 : *p < 0xE0 ? 2 : *p < 0xF0 ? 3 : 4;
        uint32_t cell = *p++;
        for (int i = 1; i < length && (*p & 0xC0) == 0x80; ++i) cell |= static_cast<uint32_t>(*p++) << (8 * i);
        putCell(cell);
    }
}

} // namespace

void writeText(const char* text) { putText(text); }

void writeNumber(int64_t n) {
    char digits[24];
    putText(formatDecimal(n, digits + sizeof digits - 1));
}

void writeChar(char ch) {
    char text[2] = {ch, '\0'};
    putText(text);
}

void endLine() {
    if (!escapes && usedRows < row) usedRows = row;
    nextRow();
    if (outLength > 0) screenSync();
    actOnSignals();
}

int cursorRow() { return row; }

int cursorColumn() { return wrapPending ? columns : column; }

void moveCursor(int col, int r) {
    if (col >= 1 && col <= columns && r >= 1 && r <= rows) {
        column = col;
        row = r;
        wrapPending = false;
    }
}

namespace {

// Writes a rewrite's text, and keeps it when it went on one row from the
// row's start.
[[gnu::noinline]] void writeRewrittenText(const char* text) {
    bool fromRowStart = column == 1;
    int textRow = row;
    putText(text);
    forgetRewrite();
    if (fromRowStart && row == textRow && strlen(text) < sizeof lastRewrite.text) {
        lastRewrite.row = textRow;
        strcpy(lastRewrite.text, text);
        const int bytes = static_cast<int>(strlen(text)) + 1;
        lastRewrite.source = nullptr;
        if (bytes >= 4 && bytes <= 8) {
            lastRewrite.source = text;
            lastRewrite.tail = bytes - 4;
            memcpy(&lastRewrite.head, text, 4);
            memcpy(&lastRewrite.last, text + lastRewrite.tail, 4);
        }
    }
}

// The text is the one the row holds. A progress line is rewritten from the
// caller's one buffer row after row: from there, a short text's bytes as
// the kept one has them, with its zero, can be read, since the buffer held
// them, and are compared in two words, with no search for the text's end.
[[gnu::noinline]] bool isKeptTextElsewhere(const char* text) { return strcmp(text, lastRewrite.text) == 0; }

bool isKeptText(const char* text) {
    if (text != lastRewrite.source) return isKeptTextElsewhere(text);
    uint32_t head, last;
    memcpy(&head, text, 4);
    memcpy(&last, text + lastRewrite.tail, 4);
    return ((head ^ lastRewrite.head) | (last ^ lastRewrite.last)) == 0;
}

} // namespace

namespace {

// The rewrite once the text is written, or found on the row: the line end,
// with its safe point, and the move back.
[[gnu::noinline]] void endRewrite() {
    endLine();
    moveCursor(1, row - 1);
}

} // namespace

void rewriteLine(const char* text) {
    if (row == lastRewrite.row && column == 1 && !wrapPending && isKeptText(text)) {
        // The row holds the text already: writing it would only move the
        // cursor along the row, the line end would take it to the start of
        // the next row, which is on the screen, and the move would bring it
        // back. Nothing waits to be sent either, since whatever queues bytes
        // and keeps them changes a cell or the rows. What is left is the
        // safe point, when a signal has arrived.
        if (!signalsArrived()) return;
    } else {
        writeRewrittenText(text);
    }
    endRewrite();
}
