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
std::atomic<int> ending{0};

namespace {

// Location of the write-out of buffered data when the program ends.
constexpr uint32_t stepFlushAtEnd = 0x0000'0001;

// The ending for an interrupt: what was copied reaches the files, waiting
// on a reader only while it takes bytes.
[[noreturn]] void endByInterrupt() {
    ending = 1;
    writeOutFiles();
    consoleFinish();
    std::exit(255);
}

} // namespace

bool stopRequested() { return interruptPending != 0; }

void actOnSignals() {
    if (ending) return;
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
    ending = 1;
    writeOutFiles();
    consoleFinish();
    std::exit(stopRequested() ? 255 : status);
}

void stopWithError(int n, uint32_t where) {
    ending = 1;
    // Buffered bytes were written before the failing step; they go out
    // first. If that fails, the earlier failure is the one to report.
    ioError = 0;
    if (!writeOutFiles()) {
        n = ioError;
        where = stepFlushAtEnd;
    }
    consoleFinish();
    if (stopRequested()) std::exit(255);
    char report[48];
    int length = formatStopReport(report, n, where);
    writeReport(report, length);
    // An interrupt that came while the report waited on its reader.
    std::exit(stopRequested() ? 255 : n);
}
