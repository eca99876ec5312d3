// Writes the pixel file: the bitmap's rows of `width` bytes, counted back
// from the end of the file, in reverse order, so the top row comes first.
// A progress line is rewritten in place before every row.
//
// The result is that of copying one byte at a time, each read at its own
// position, but the bitmap is read in large blocks into a window and the
// rows go out from the window itself, gathered into few writes. Where a
// block cannot be read, the row is copied byte by byte, which fails exactly
// where a byte-wise copy would. The output is written out whenever the
// progress text changes, so that a write failure is reported under the
// progress value of the row it belongs to, and before the window is read
// again, since the rows not yet written lie in it.
#include <algorithm>

#include "../platform/console.h"
#include "../platform/ending.h"
#include "run_state.h"

namespace {

constexpr int64_t windowCapacity = 1 << 20;
uint8_t window[windowCapacity];
int64_t windowStart = 0; // the window holds the bitmap's bytes from windowStart
int64_t windowEnd = 0;   // up to windowEnd, exclusive
int64_t lowestNeeded = 0;// the lowest position the rows reach
int64_t shownPercent = -1;
// The sizes of the output that give shownPercent: from bandLow up to, not
// including, bandHigh. Within them the value needs no division.
int64_t bandLow = 0;
int64_t bandHigh = 0;
int64_t writtenBefore = 0; // the output's size before the row being copied

void showProgress() {
    int64_t pixels = int64_t{width} * height;
    int64_t written = fileSize(output);
    check(stepFlipProgress);
    if (pixels == 0) stopWithError(200, stepFlipProgress);
    writtenBefore = written;
    if (written < bandLow || written >= bandHigh) {
        // Sizes and pixels are never negative, so the value is p exactly
        // while 100 * written runs from (p - 1) * pixels up to p * pixels.
        int64_t percent = written * 100 / pixels + 1;
        bandLow = ((percent - 1) * pixels + 99) / 100;
        bandHigh = (percent * pixels + 99) / 100;
        if (percent != shownPercent) {
            flushFile(output);
            check(stepFlipWrite);
            shownPercent = percent;
        }
    }
    writeText("-> ");
    writeNumber(shownPercent);
    writeChar('%');
    endLine();
    moveCursor(1, cursorRow() - 1);
}

// Reads whole rows ending with the one at rowStart into the window: as
// many as fit, but none past the next change of the progress value, where
// the output is written out anyway, so that every write takes all the rows
// of a value that lie in the window. Leaves the window empty when the
// block cannot be read.
void fillWindow(int64_t rowStart) {
    windowStart = windowEnd = 0;
    if (rowStart < 0) return;
    flushFile(output);
    check(stepFlipWrite);
    int64_t rowsToChange = (bandHigh - writtenBefore + width - 1) / width;
    int64_t rows = std::clamp<int64_t>(rowsToChange, 1, windowCapacity / width);
    int64_t end = rowStart + width;
    int64_t start = std::max({end - rows * width, lowestNeeded, int64_t{0}});
    seekTo(input, start);
    check(stepFlipRead);
    readBytes(input, window, end - start);
    if (takeError() != 0) return;
    windowStart = start;
    windowEnd = end;
}

void copyRowByteByByte(int64_t rowStart) {
    for (int64_t p = rowStart; p < rowStart + width; ++p) {
        uint8_t pixel;
        seekTo(input, p);
        check(stepFlipRead);
        readBytes(input, &pixel, 1);
        check(stepFlipRead);
        writeBytes(output, &pixel, 1);
        check(stepFlipWrite);
    }
}

void copyRow(int64_t rowStart) {
    if (rowStart < windowStart || rowStart + width > windowEnd) fillWindow(rowStart);
    if (rowStart < windowStart || rowStart + width > windowEnd) return copyRowByteByByte(rowStart);
    writeRow(output, window + (rowStart - windowStart), width);
    check(stepFlipWrite);
}

} // namespace

void flipImage() {
    createOutput(commandArg(3), stepFlipCreate);
    writeText("Transformation d'image: flip...");
    endLine();
    int64_t pixelStart = filePosition(input);
    check(stepFlipStart);
    int64_t rowEnd = fileSize(input);
    check(stepFlipStart);

    // The loop copies at least one row, then goes on while rows remain
    // above pixelStart; the last one may reach below it.
    if (width > 0) {
        int64_t passes = std::max<int64_t>(1, (rowEnd - pixelStart + width - 1) / width);
        lowestNeeded = rowEnd - passes * width;
    }
    do {
        showProgress();
        copyRow(rowEnd - width);
        rowEnd -= width;
    } while (rowEnd > pixelStart);

    flushFile(output);
    check(stepFlipWrite);
}
