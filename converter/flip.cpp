// Writes the pixel file, top row first, with a progress line rewritten in
// place before every row.
//
// By the fixed layout the rows are `width` bytes, counted back from the end
// of the file, copied in reverse order. By the header they are the declared
// number of rows, each stored in `width` rounded up to 4 bytes, taken from
// the last stored row down for a bitmap stored bottom-up and in file order
// for one stored top-down; bytes after them are never read. RLE8 pixels are
// decoded by rle8.cpp.
//
// The result is that of copying one byte at a time, each read at its own
// position, but the bitmap is read in large blocks into a window and the
// rows go out from the window itself, gathered into few writes. Rows that
// do not lie end to end in reverse order are first laid out that way:
// padded rows stored bottom-up are moved together inside the window, rows
// stored top-down are packed in reverse order into a second buffer. A row
// the window cannot hold (too long, not all in the file, or in a block
// that cannot be read) is copied in pieces, and byte by byte where the
// file ends or a piece cannot be read, which fails exactly where a
// byte-wise copy would. The output is written out whenever the progress
// text changes, and before the window is read again, since the rows not yet
// written lie in it: in large pieces that end on a page boundary, the rest
// kept for a later write (flushWholePages). A write that fails is reported
// under the progress value of the row it failed in, which the line shows
// first when that row's value came before the one shown.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "../platform/console.h"
#include "../platform/report.h"
#include "rle8.h"
#include "run_state.h"

namespace {

constexpr int64_t windowCapacity = 1 << 20;
uint8_t window[windowCapacity];
uint8_t packed[windowCapacity];
int64_t windowStart = 0;  // the window holds the bitmap's bytes from windowStart
int64_t windowEnd = 0;    // up to windowEnd, exclusive
int64_t fillFirst = 0;    // the row the window was last read for
int64_t fillRows = 0;     // how many rows from it, along `rowDelta`, it holds
int64_t inputSize = 0;    // the bitmap's size
int64_t lowestNeeded = 0; // the lowest position the rows reach
int64_t stride = 0;       // from one stored row to the next
int64_t rowDelta = 0;     // from the row being copied to the next one: -stride or +stride
// How rows go out: from where they lie in the window, from the window
// after padding is squeezed out (each row i of the window, counted from
// the lowest, moved to i * width), or packed in reverse into `packed`.
enum class Layout { asRead, squeezed, packed } layout = Layout::asRead;

int64_t shownPercent = -1;
// Every row adds `width` bytes to the output, so the value shown holds for
// a number of rows known when it is taken: rowsKeepingPercent counts those
// that follow the row under way.
int64_t rowsKeepingPercent = 0;
// The progress line of the value shown: "-> ", the value and "%".
char progressText[32];

// The pixel file's size at the last write-out: the bytes before it were
// due then, and those that flushWholePages keeps wait for a later write.
int64_t writtenOutTo = 0;

// The progress value before row `row` (0 is the first row written).
int64_t percentBefore(int64_t row) { return row * width * 100 / (int64_t{width} * height) + 1; }

// Shows the value of row `row` when it is not the one shown: a shorter
// text is followed by blanks over the rest of the longer one.
[[gnu::noinline]] void showValueOfRow(int64_t row) {
    const int64_t percent = percentBefore(row);
    if (percent == shownPercent) return;
    const int shownLength = static_cast<int>(strlen(progressText));
    int length = std::snprintf(progressText, sizeof progressText, "-> %lld%%", static_cast<long long>(percent));
    while (length < shownLength) progressText[length++] = ' ';
    progressText[length] = '\0';
    shownPercent = percent;
    rewriteLine(progressText);
}

} // namespace

[[gnu::noinline]] void stopAtFailedPixelWrite() {
    // How far the file got says which row the write failed in.
    const int error = takeError();
    const int64_t reached = fileSize(pixelFile);
    if (takeError() == 0 && width > 0) showValueOfRow(reached / width);
    ioError = error;
    check(stepFlipWrite);
}

void writeOutPixels() {
    writtenOutTo = fileSize(pixelFile);
    flushWholePages(pixelFile);
    checkPixelWrite();
}

[[gnu::noinline]] void checkBitmapRead() {
    if (ioError == 0) return;
    // The stop writes out the rows copied before the failing read; that
    // write, when it fails, is the failure reported, under its own row's
    // value. Bytes that were due at the last write-out of the flip, and
    // waited only for a larger write, fail as the flip's write; the rest as
    // the stop's.
    const int error = takeError();
    if (pixelFile.open && pixelFile.identity.kind != FileIdentity::none) {
        flushFile(pixelFile);
        if (ioError != 0) {
            const int writeError = takeError();
            const int64_t reached = fileSize(pixelFile);
            if (takeError() == 0 && width > 0) showValueOfRow(reached / width);
            ioError = writeError;
            check(reached < writtenOutTo ? stepFlipWrite : stepFlushAtEnd);
        }
    }
    ioError = error;
    check(stepFlipRead);
}

namespace {

// Takes the progress value from the output's size, and the rows that keep
// it; a new value first writes the output out and makes the line anew.
// Kept out of line, so that a row's own path stays short.
[[gnu::noinline]] void takeProgressValue() {
    int64_t pixels = int64_t{width} * height;
    int64_t written = fileSize(pixelFile);
    check(stepFlipProgress);
    if (pixels == 0) stopWithError(200, stepFlipProgress);
    // Sizes and pixels are never negative, so the value is p exactly
    // while 100 * written runs from (p - 1) * pixels up to p * pixels.
    int64_t percent = written * 100 / pixels + 1;
    int64_t nextChange = (percent * pixels + 99) / 100;
    rowsKeepingPercent = (nextChange - written + width - 1) / width - 1;
    if (percent != shownPercent) {
        writeOutPixels();
        shownPercent = percent;
        std::snprintf(progressText, sizeof progressText, "-> %lld%%", static_cast<long long>(percent));
    }
}

void showProgress() {
    if (rowsKeepingPercent > 0)
        --rowsKeepingPercent;
    else
        takeProgressValue();
    rewriteLine(progressText);
}

bool inWindow(int64_t rowStart) { return rowStart >= windowStart && rowStart + width <= windowEnd; }

// Reads whole rows starting with the one at rowStart, along `rowDelta`, into
// the window: as many as fit, but none past the next change of the
// progress value, where the output is written out anyway, so that every
// write takes all the rows of a value that lie in the window. Leaves the
// window empty, returning false, when the row is not all in the file or
// the block cannot be read.
[[gnu::noinline]] bool fillWindow(int64_t rowStart) {
    windowStart = windowEnd = 0;
    if (rowStart < 0 || width > windowCapacity) return false;
    writeOutPixels();
    int64_t rows = std::min(rowsKeepingPercent + 1, (windowCapacity - width) / stride + 1);
    int64_t start, end;
    if (rowDelta < 0) {
        start = std::max({rowStart - (rows - 1) * stride, lowestNeeded, int64_t{0}});
        end = std::min(rowStart + width, inputSize);
    } else {
        start = rowStart;
        end = std::min(rowStart + (rows - 1) * stride + width, inputSize);
    }
    if (end < rowStart + width) return false;
    seekTo(input, start);
    checkBitmapRead();
    readBytes(input, window, end - start);
    if (takeError() != 0) return false;
    windowStart = start;
    windowEnd = end;
    fillFirst = rowStart;
    fillRows = (rowDelta < 0 ? rowStart - start : end - width - rowStart) / stride + 1;
    if (layout == Layout::squeezed) {
        for (int64_t i = 1; i < fillRows; ++i)
            memmove(window + i * width, window + i * stride, static_cast<size_t>(width));
    }
    return true;
}

void copyBytesOneByOne(int64_t from, int64_t count) {
    for (int64_t p = from; p < from + count; ++p) {
        uint8_t pixel;
        seekTo(input, p);
        checkBitmapRead();
        readBytes(input, &pixel, 1);
        checkBitmapRead();
        writeBytes(pixelFile, &pixel, 1);
        checkPixelWrite();
    }
}

// A row outside the window: each piece that the file holds is read at
// once, and copied byte by byte when that read fails; the first byte that
// the file does not hold stops the program.
[[gnu::noinline]] void copyRowInPieces(int64_t rowStart) {
    writeOutPixels();
    windowStart = windowEnd = 0;
    for (int64_t p = rowStart, end = rowStart + width; p < end;) {
        int64_t n = std::min(windowCapacity, end - p);
        int64_t held = p < 0 ? 0 : std::clamp<int64_t>(inputSize - p, 0, n);
        if (held > 0) {
            seekTo(input, p);
            checkBitmapRead();
            readBytes(input, window, held);
            if (takeError() != 0) {
                copyBytesOneByOne(p, held);
            } else {
                writeBytes(pixelFile, window, held);
                checkPixelWrite();
            }
        }
        copyBytesOneByOne(p + held, n - held);
        p += n;
    }
}

// Where a row of the window goes out from when it does not go out from
// where it lies.
[[gnu::noinline]] const uint8_t* laidOutRow(int64_t rowStart) {
    if (layout == Layout::squeezed) return window + (rowStart - windowStart) / stride * width;
    uint8_t* slot = packed + (fillRows - 1 - (rowStart - fillFirst) / rowDelta) * width;
    memcpy(slot, window + (rowStart - windowStart), static_cast<size_t>(width));
    return slot;
}

void copyRow(int64_t rowStart) {
    if (!inWindow(rowStart) && !fillWindow(rowStart)) return copyRowInPieces(rowStart);
    // The rows of one fill go out in order at falling addresses, so that
    // they join into gather writes.
    const uint8_t* row = layout == Layout::asRead ? window + (rowStart - windowStart) : laidOutRow(rowStart);
    writeRow(pixelFile, row, width);
    checkPixelWrite();
}

// The fixed layout: at least one row, then on while rows remain above
// pixelStart; the last one may reach below it.
void copyFixedRows(int64_t pixelStart) {
    int64_t rowEnd = inputSize;
    stride = width;
    rowDelta = -stride;
    layout = Layout::asRead;
    if (width > 0) {
        int64_t passes = std::max<int64_t>(1, (rowEnd - pixelStart + width - 1) / width);
        lowestNeeded = rowEnd - passes * width;
    }
    do {
        showProgress();
        copyRow(rowEnd - width);
        rowEnd -= width;
    } while (rowEnd > pixelStart);
}

// By the header: `height` rows of `width` pixels, each stored in a multiple
// of 4 bytes.
void copyDeclaredRows(int64_t pixelStart) {
    stride = (int64_t{width} + 3) / 4 * 4;
    rowDelta = topDown ? stride : -stride;
    layout = topDown ? Layout::packed : stride != width ? Layout::squeezed : Layout::asRead;
    lowestNeeded = pixelStart;
    for (int64_t r = 0; r < height; ++r) {
        showProgress();
        copyRow(pixelStart + (topDown ? r : height - 1 - r) * stride);
    }
}

// RLE8: the stream is checked whole after the first progress line, then
// decoded a buffer of rows at a time.
void copyRle8Rows(int64_t pixelStart) {
    for (int64_t r = 0; r < height; ++r) {
        showProgress();
        if (r == 0) scanRle8(pixelStart, inputSize);
        for (int64_t column = 0; column < width;) {
            int64_t count = 0;
            const uint8_t* pixels = rle8Pixels(r, column, count);
            writeRow(pixelFile, pixels, count);
            checkPixelWrite();
            column += count;
        }
    }
}

} // namespace

int64_t declaredPixelStart(int64_t fileBytes) {
    if (pixelOffset >= paletteStart && pixelOffset <= fileBytes) return pixelOffset;
    return paletteStart + int64_t{paletteEntries} * entryBytes;
}

void flipImage(const char* pixelName) {
    createOutput(pixelFile, pixelName, {&input, &paletteFile}, stepFlipCreate);
    writeText("Transformation d'image: flip...");
    endLine();
    int64_t pixelStart = filePosition(input);
    check(stepFlipStart);
    inputSize = fileSize(input);
    check(stepFlipStart);

    if (!byHeader) {
        copyFixedRows(pixelStart);
    } else {
        pixelStart = declaredPixelStart(inputSize);
        if (rle8)
            copyRle8Rows(pixelStart);
        else
            copyDeclaredRows(pixelStart);
    }

    flushFile(pixelFile);
    checkPixelWrite();
}
