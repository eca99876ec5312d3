// The safe point and the endings that every system shares.
#include "ending.h"

#include <cstdlib>

#include "console.h"
#include "files.h"
#include "pending.h"

static_assert(std::atomic<int>::is_always_lock_free, "the handlers need flags they can set at any moment");

std::atomic<int> interruptPending{0};
std::atomic<int> interruptFromTerminal{0};
std::atomic<int> continued{0};
std::atomic<int> resized{0};
std::atomic<int> endingUnderWay{0};
std::atomic<int> signalArrived{0};

namespace {

// The ending for an interrupt: what was copied reaches the files, waiting
// on a reader only while it takes bytes.
[[noreturn]] void endByInterrupt() {
    endingUnderWay = 1;
    writeOutFiles();
    consoleFinish();
    std::exit(255);
}

} // namespace

bool stopRequested() { return interruptPending != 0; }

void actOnArrivedSignals() {
    if (endingUnderWay) return;
    signalArrived = 0;
    if (continued || resized) {
        bool stopped = continued;
        continued = 0;
        resized = 0;
        consoleRefresh(stopped);
    }
    if (interruptPending) {
        if (interruptFromTerminal && consoleHasKeyboard()) consoleBreak();
        endByInterrupt();
    }
}

// An interrupt that arrives while the write-out waits on a slow reader
// turns the wait into an ending's: the rest goes out while the reader takes
// it, and the program ends as interrupted.
void endProgram(int status) {
    endingUnderWay = 1;
    writeOutFiles();
    consoleFinish();
    std::exit(stopRequested() ? 255 : status);
}
