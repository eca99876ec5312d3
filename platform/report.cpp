// The stop report: the check after every step, its text and the ending
// that writes it.
#include "report.h"

#include <cstdlib>

#include "console.h"
#include "ending.h"
#include "files.h"
#include "pending.h"

void check(uint32_t where) {
    if (ioError != 0) stopWithError(ioError, where);
}

void stopWithError(int n, uint32_t where) {
    endingUnderWay = 1;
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

int formatStopReport(char* out, int n, uint32_t where) {
    static const char hex[] = "0123456789ABCDEF";
    static const char head[] = "Runtime error ";
    int len = 0;
    for (const char* c = head; *c; ++c) out[len++] = *c;
    n &= 0xFF;
    out[len++] = static_cast<char>('0' + n / 100);
    out[len++] = static_cast<char>('0' + n / 10 % 10);
    out[len++] = static_cast<char>('0' + n % 10);
    for (const char* c = " at "; *c; ++c) out[len++] = *c;
    for (int shift = 28; shift >= 0; shift -= 4) {
        out[len++] = hex[(where >> shift) & 0xF];
        if (shift == 16) out[len++] = ':';
    }
    out[len++] = '.';
    out[len++] = '\n';
    return len;
}
