// The RLE8 decoder: a first pass over the stream notes where each band of
// rows begins, then the bands are decoded again, the top one first, into a
// buffer of a few rows (or of part of one row, for a row longer than the
// buffer), from which the flip writes them.
#include "rle8.h"

#include <algorithm>
#include <cstring>

#include "../platform/report.h"
#include "run_state.h"

namespace {

// ---------------------------------------------------------------------------
// The stream, read through a window

constexpr int64_t streamCapacity = 1 << 18;
uint8_t stream[streamCapacity];
int64_t streamStart = 0;  // the stream's first byte in the bitmap
int64_t streamEnd = 0;    // just past its last byte: the end of the bitmap
int64_t windowStart = 0;  // the window holds the stream's bytes from windowStart
int64_t windowEnd = 0;    // up to windowEnd, exclusive
int64_t readBackFrom = 0; // a band decoded again ends here: the window is read to end here when it can

// Makes the window hold the n bytes at pos, as far as the stream has them;
// `got` says how many it has.
const uint8_t* bytesAt(int64_t pos, int64_t n, int64_t& got) {
    if (pos < windowStart || pos + n > windowEnd) {
        // Bands are decoded from the top down, against the stream's order:
        // the window then ends at the band's end, holding the bands below.
        int64_t start = pos;
        if (pos + n <= readBackFrom && readBackFrom - streamCapacity <= pos)
            start = std::max(streamStart, readBackFrom - streamCapacity);
        int64_t end = std::min(start + streamCapacity, streamEnd);
        windowStart = windowEnd = start;
        if (end > start) {
            seekTo(input, start);
            check(stepFlipRead);
            readBytes(input, stream, end - start);
            check(stepFlipRead);
            windowEnd = end;
        }
    }
    got = std::clamp<int64_t>(windowEnd - pos, 0, n);
    return stream + (pos - windowStart);
}

// ---------------------------------------------------------------------------
// Decoding

// Where the decoder stands: the next code's position in the bitmap, and
// the pixel it writes next, counted from the left and from the bottom row.
struct Place {
    int64_t pos, x, y;
};

// The rows the decoder keeps: stored rows segLow to segHigh (from the
// bottom), columns segColumn up to segColumn + segColumns, each row
// segColumns bytes in `rows`, the lowest row first.
constexpr int64_t rowsCapacity = 1 << 19;
uint8_t rows[rowsCapacity];
int64_t segLow = 0;
int64_t segHigh = -1;
int64_t segColumn = 0;
int64_t segColumns = 0;

// Puts `n` pixels at column x of row y where they fall in the kept rows;
// `literal` holds them, or null for n copies of `index`.
void keep(int64_t x, int64_t y, int64_t n, const uint8_t* literal, uint8_t index) {
    if (y < segLow || y > segHigh) return;
    int64_t from = std::max(x, segColumn);
    int64_t to = std::min(x + n, segColumn + segColumns);
    if (from >= to) return;
    uint8_t* at = rows + (y - segLow) * segColumns + (from - segColumn);
    if (literal != nullptr)
        memcpy(at, literal + (from - x), static_cast<size_t>(to - from));
    else
        memset(at, index, static_cast<size_t>(to - from));
}

enum class Code { done, endOfBitmap, cut };

// Takes one code from the stream, keeping its pixels when `keeping`.
// `cut`: the stream ends inside the code or before it.
Code takeCode(Place& at, bool keeping) {
    int64_t got;
    const uint8_t* b = bytesAt(at.pos, 2, got);
    if (got < 2) return Code::cut;
    const uint8_t count = b[0], value = b[1];
    if (count > 0) {
        if (keeping) keep(at.x, at.y, count, nullptr, value);
        at.x += count;
        at.pos += 2;
        return Code::done;
    }
    switch (value) {
    case 0: // end of line
        at.x = 0;
        ++at.y;
        at.pos += 2;
        return Code::done;
    case 1:
        at.pos += 2;
        return Code::endOfBitmap;
    case 2: // delta
        b = bytesAt(at.pos, 4, got);
        if (got < 4) return Code::cut;
        at.x += b[2];
        at.y += b[3];
        at.pos += 4;
        return Code::done;
    default: { // literal indices, padded to an even count
        const int64_t length = 2 + value + (value & 1);
        b = bytesAt(at.pos, length, got);
        if (got < length) return Code::cut;
        if (keeping) keep(at.x, at.y, value, b + 2, 0);
        at.x += value;
        at.pos += length;
        return Code::done;
    }
    }
}

// ---------------------------------------------------------------------------
// Bands

// Band k holds the stored rows k * bandRows up to (k + 1) * bandRows; its
// start is where the decoder first stood on one of its rows or above.
constexpr int64_t maxBands = 4096;
Place bandStart[maxBands];
int64_t bandRows = 1;
int64_t bandsReached = 0; // bands the stream reached before it ended
int64_t scanEnd = 0;      // where the first pass stopped: past every code that counts

void noteBands(const Place& at, int64_t bandCount) {
    while (bandsReached < bandCount && at.y >= bandsReached * bandRows) bandStart[bandsReached++] = at;
}

// Decodes the kept rows of the band that holds stored row y, from its start.
void decodeBand(int64_t y) {
    int64_t band = y / bandRows;
    memset(rows, 0, static_cast<size_t>((segHigh - segLow + 1) * segColumns));
    if (band >= bandsReached) return; // the bitmap ended below it
    Place at = bandStart[band];
    readBackFrom = band + 1 < bandsReached ? bandStart[band + 1].pos : scanEnd;
    while (at.y <= segHigh && at.pos < scanEnd && takeCode(at, true) == Code::done) {
    }
}

} // namespace

void scanRle8(int64_t start, int64_t end) {
    streamStart = start;
    streamEnd = end;
    windowStart = windowEnd = 0;
    readBackFrom = 0;
    bandRows = (height + maxBands - 1) / maxBands;
    const int64_t bandCount = (height + bandRows - 1) / bandRows;
    bandsReached = 0;
    segHigh = -1;

    Place at{start, 0, 0};
    noteBands(at, bandCount);
    Code code = Code::done;
    while (at.y < height && (code = takeCode(at, false)) == Code::done) noteBands(at, bandCount);
    scanEnd = at.pos;
    if (code == Code::cut) stopWithError(100, stepFlipRead);
}

const uint8_t* rle8Pixels(int64_t row, int64_t column, int64_t& count) {
    const int64_t y = height - 1 - row;
    if (y < segLow || y > segHigh || column < segColumn || column >= segColumn + segColumns) {
        // The rows in the buffer may still be held for the output.
        flushFile(output);
        check(stepFlipWrite);
        if (width <= rowsCapacity) {
            segColumn = 0;
            segColumns = width;
            segLow = std::max(y / bandRows * bandRows, y - rowsCapacity / width + 1);
        } else {
            segColumn = column;
            segColumns = std::min(rowsCapacity, width - column);
            segLow = y;
        }
        segHigh = y;
        decodeBand(y);
    }
    count = segColumn + segColumns - column;
    return rows + (y - segLow) * segColumns + (column - segColumn);
}
