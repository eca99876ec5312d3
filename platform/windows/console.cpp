// The console on Windows, through the classic Console API that every
// Windows since NT renders (and wine too, which does not interpret escape
// sequences). The screen model's byte language is translated here:
//
//     ESC [ H ESC [ 2 J   FillConsoleOutputCharacterW and ...Attribute over
//                         the window's rows, cursor to the window's corner
//     ESC [ row ; col H   SetConsoleCursorPosition, from the window's corner
//     LF                  on the window's bottom row, ScrollConsoleScreenBufferW
//                         moves its rows up one and blanks the last
//     UTF-8 text          WriteConsoleW, after conversion to UTF-16
//
// The console is there when GetConsoleMode succeeds on CONOUT$ (the
// counterpart of /dev/tty); its window gives the screen's size. Wrapping
// at the end of a row is turned off while the program runs: the model
// places the cursor itself after the last column, and a write there must
// not scroll the buffer.
//
// The keyboard is the console's input when standard input is it. For the
// whole run line input, echo and quick edit are off; Ctrl-C and Ctrl-Break
// stay processed (unless the console had processed input off), so that
// they reach the control handler (ending.cpp) and not the input. Keys typed during the run wait in the console's input for
// readKey(), which takes one key-down event with a character (Shift or Ctrl
// alone are no key).
//
// Without a console, or with TERM=dumb, the model's plain rows go to
// the plain text's stream (text_route.h) as they are, with LF line ends as
// on POSIX.
#include "console.h"

#include <cstring>
#include <cwchar>
#include <io.h>
#include <windows.h>

#include "ending.h"
#include "screen.h"
#include "standard_text.h"
#include "system_console.h"
#include "waits.h"

namespace {

HANDLE screenHandle = INVALID_HANDLE_VALUE; // CONOUT$, or where plain rows go
HANDLE keyboard = nullptr;                  // the console's input, or nullptr
bool translating = false;                   // the screen is a console

CONSOLE_SCREEN_BUFFER_INFO window;          // the buffer and window at the start or the last refresh
DWORD savedInputMode = 0, savedOutputMode = 0;
volatile LONG inputModeChanged = 0, outputModeChanged = 0;

// ---------------------------------------------------------------------------
// The translation of the model's bytes

enum class Parse { text, escape, sequence } parse = Parse::text;
int parameters[2];
int parameterCount = 0;

char utf8[4096];      // text not yet written
int utf8Length = 0;
wchar_t utf16[4096];

int windowRows() { return window.srWindow.Bottom - window.srWindow.Top + 1; }
int windowColumns() { return window.srWindow.Right - window.srWindow.Left + 1; }

void place(int row, int column) {
    COORD at = {static_cast<SHORT>(window.srWindow.Left + column - 1), static_cast<SHORT>(window.srWindow.Top + row - 1)};
    SetConsoleCursorPosition(screenHandle, at);
}

// Writes the whole characters held; a character cut at the end stays for the next send.
void writeHeldText(HANDLE to = screenHandle) {
    int whole = utf8Length;
    for (int back = 1; back <= 3 && back <= utf8Length; ++back) {
        unsigned char c = static_cast<unsigned char>(utf8[utf8Length - back]);
        if ((c & 0xC0) != 0x80) {
            int length = c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
            if (length > back) whole = utf8Length - back;
            break;
        }
    }
    if (whole > 0) {
        int n = MultiByteToWideChar(CP_UTF8, 0, utf8, whole, utf16, static_cast<int>(sizeof utf16 / sizeof utf16[0]));
        DWORD written = 0;
        if (n > 0) WriteConsoleW(to, utf16, static_cast<DWORD>(n), &written, nullptr);
    }
    memmove(utf8, utf8 + whole, static_cast<size_t>(utf8Length - whole));
    utf8Length -= whole;
}

void holdText(char byte, HANDLE to = screenHandle) {
    if (utf8Length == static_cast<int>(sizeof utf8)) writeHeldText(to);
    utf8[utf8Length++] = byte;
}

void clearWindow() {
    DWORD cells = static_cast<DWORD>(window.dwSize.X) * static_cast<DWORD>(windowRows());
    COORD start = {0, window.srWindow.Top};
    DWORD done = 0;
    FillConsoleOutputCharacterW(screenHandle, L' ', cells, start, &done);
    FillConsoleOutputAttribute(screenHandle, window.wAttributes, cells, start, &done);
    place(1, 1);
}

void lineFeed() {
    CONSOLE_SCREEN_BUFFER_INFO now;
    if (!GetConsoleScreenBufferInfo(screenHandle, &now)) return;
    if (now.dwCursorPosition.Y < window.srWindow.Bottom) {
        COORD next = {window.srWindow.Left, static_cast<SHORT>(now.dwCursorPosition.Y + 1)};
        SetConsoleCursorPosition(screenHandle, next);
        return;
    }
    if (windowRows() == 1) {
        // A window of one row scrolls by blanking that row: there is no
        // row below it to move up.
        clearWindow();
        return;
    }
    SHORT right = static_cast<SHORT>(window.dwSize.X - 1);
    SMALL_RECT moved = {0, static_cast<SHORT>(window.srWindow.Top + 1), right, window.srWindow.Bottom};
    SMALL_RECT clip = {0, window.srWindow.Top, right, window.srWindow.Bottom};
    CHAR_INFO blank;
    blank.Char.UnicodeChar = L' ';
    blank.Attributes = window.wAttributes;
    ScrollConsoleScreenBufferW(screenHandle, &moved, &clip, COORD{0, window.srWindow.Top}, &blank);
    place(windowRows(), 1);
}

void translate(unsigned char byte) {
    switch (parse) {
    case Parse::text:
        if (byte == 0x1B || byte == '\n') writeHeldText();
        if (byte == 0x1B)
            parse = Parse::escape;
        else if (byte == '\n')
            lineFeed();
        else
            holdText(static_cast<char>(byte));
        break;
    case Parse::escape:
        parse = byte == '[' ? Parse::sequence : Parse::text;
        parameters[0] = parameters[1] = 0;
        parameterCount = 1;
        break;
    case Parse::sequence:
        if (byte >= '0' && byte <= '9') {
            int& p = parameters[parameterCount - 1];
            if (p < 100000) p = p * 10 + (byte - '0');
        } else if (byte == ';') {
            if (parameterCount < 2) ++parameterCount;
        } else {
            if (byte == 'H') place(parameters[0] > 0 ? parameters[0] : 1, parameterCount == 2 && parameters[1] > 0 ? parameters[1] : 1);
            if (byte == 'J' && parameters[0] == 2) clearWindow();
            parse = Parse::text;
        }
        break;
    }
}

// ---------------------------------------------------------------------------
// Modes

// The flag goes up first, so that a handler that ends the process in
// between still puts the mode back.
void setMode(HANDLE handle, DWORD mode, volatile LONG& changed) {
    changed = 1;
    if (!SetConsoleMode(handle, mode)) changed = 0;
}

// Ctrl-C stays processed as the console had it: a console with processed
// input turned off hands it over as an ordinary key.
void enterKeyMode() {
    DWORD mode = savedInputMode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_QUICK_EDIT_MODE);
    setMode(keyboard, mode | ENABLE_EXTENDED_FLAGS, inputModeChanged);
}

void attach(HANDLE screen, HANDLE input, bool console, int columns, int rows) {
    screenHandle = screen;
    translating = console;
    parse = Parse::text;
    utf8Length = 0;
    screenAttach(console, columns, rows);
    keyboard = input != nullptr && GetConsoleMode(input, &savedInputMode) ? input : nullptr;
    if (keyboard != nullptr) enterKeyMode();
}

} // namespace

void sendToScreen(const char* bytes, int n) {
    if (translating) {
        for (int i = 0; i < n; ++i) translate(static_cast<unsigned char>(bytes[i]));
        writeHeldText();
        return;
    }
    HANDLE out = screenHandle == GetStdHandle(STD_OUTPUT_HANDLE) ? textHandle() : screenHandle;
    DWORD mode = 0;
    if (out == nullptr || !GetConsoleMode(out, &mode)) {
        writeStandard(out, bytes, n);
        return;
    }
    // Plain rows on a console (TERM=dumb, standard output not redirected)
    // go in UTF-16 as the screen's text does, so that the accents show
    // whatever the console's code page; the console ends a row at LF.
    for (int i = 0; i < n; ++i) holdText(bytes[i], out);
    writeHeldText(out);
}

// ---------------------------------------------------------------------------
// Setting up and ending

// `screen` and `keyboard` are C runtime descriptors (_open_osfhandle, _pipe).
void consoleAttach(int screen, int keyboardFd, bool console, int columns, int rows) {
    HANDLE out = reinterpret_cast<HANDLE>(_get_osfhandle(screen));
    HANDLE in = keyboardFd >= 0 ? reinterpret_cast<HANDLE>(_get_osfhandle(keyboardFd)) : nullptr;
    if (console && GetConsoleScreenBufferInfo(out, &window) && GetConsoleMode(out, &savedOutputMode)) {
        setMode(out, savedOutputMode & ~static_cast<DWORD>(ENABLE_WRAP_AT_EOL_OUTPUT), outputModeChanged);
    } else {
        console = false;
    }
    attach(out, in, console, columns, rows);
}

// TERM=dumb asks for the plain rows, as on POSIX, also inside a console
// window: `set TERM=dumb` in a batch file gives a log on a redirected
// standard output. Windows itself sets no TERM, so an unset one means the
// console.
bool plainRowsAsked() {
    wchar_t term[8];
    return GetEnvironmentVariableW(L"TERM", term, 8) == 4 && wcscmp(term, L"dumb") == 0;
}

void consoleStart() {
    if (plainRowsAsked()) {
        attach(GetStdHandle(STD_OUTPUT_HANDLE), nullptr, false, 0, 0);
        return;
    }
    HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    if (out == INVALID_HANDLE_VALUE || !GetConsoleMode(out, &savedOutputMode) ||
        !GetConsoleScreenBufferInfo(out, &window)) {
        if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
        attach(GetStdHandle(STD_OUTPUT_HANDLE), nullptr, false, 0, 0);
        return;
    }
    setMode(out, savedOutputMode & ~static_cast<DWORD>(ENABLE_WRAP_AT_EOL_OUTPUT), outputModeChanged);
    attach(out, GetStdHandle(STD_INPUT_HANDLE), true, windowColumns(), windowRows());
}

// The modes go back before the flags come down, so that the control
// handler ending the process in between puts them back once more.
void restoreTerminal() {
    if (inputModeChanged) {
        // With the extended flags, so that quick edit comes back as it was.
        SetConsoleMode(keyboard, savedInputMode | ENABLE_EXTENDED_FLAGS);
        inputModeChanged = 0;
    }
    if (outputModeChanged) {
        SetConsoleMode(screenHandle, savedOutputMode);
        outputModeChanged = 0;
    }
}

bool consoleHasKeyboard() { return keyboard != nullptr; }

void throwTypedKeysAway() {
    if (keyboard != nullptr) FlushConsoleInputBuffer(keyboard);
}

// Windows sends no notice of a resize during the run; this takes the
// window's size as it is now and redraws, when asked to.
void consoleRefresh(bool) {
    if (screenFinished() || !translating || !GetConsoleScreenBufferInfo(screenHandle, &window)) return;
    screenRedraw(windowColumns(), windowRows());
}

// ---------------------------------------------------------------------------
// Keys

int waitForKey() {
    if (keyboard == nullptr) return 0;
    for (;;) {
        if (!waitSignalled(keyboard)) {
            actOnSignals(); // a break ends the program here
            return 0;       // the console's input is gone: nothing to wait for
        }
        INPUT_RECORD record;
        DWORD got = 0;
        if (!ReadConsoleInputW(keyboard, &record, 1, &got)) return 0;
        const KEY_EVENT_RECORD& key = record.Event.KeyEvent;
        if (got == 1 && record.EventType == KEY_EVENT && key.bKeyDown && key.uChar.UnicodeChar != 0)
            return key.uChar.UnicodeChar;
    }
}
