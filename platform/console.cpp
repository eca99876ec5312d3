// The console calls that every system shares; what differs is behind
// system_console.h and screen.h's sendToScreen.
#include "console.h"

#include "ending.h"
#include "screen.h"
#include "system_console.h"

void consoleFinish() {
    screenFinish();
    restoreTerminal();
}

void consoleBreak() {
    throwTypedKeysAway();
    writeText("^C");
    screenNewLine();
}

// What the screen owes is sent, and a signal that came is acted on, before
// the wait.
int readKey() {
    screenSync();
    actOnSignals();
    return waitForKey();
}
