// The RLE8 decoder: a first pass over the stream notes where each band of
// rows begins, then the rows are decoded again, the top ones first, into a
// buffer of a few rows (or of part of one row, for a row longer than the
// buffer), from which the flip writes them.
//
// Both passes take the codes straight from the window, a block at a time:
// four runs at once where none of them is an escape. A run or a literal
// that lies in the kept columns is stored in whole blocks of `wideStore`
// bytes, without a call: its last block reaches past it, over pixels that
// the next code sets, and before a code that leaves pixels unset (a line
// end, a delta, the end of the bitmap) or where a decode stops, that
// overshoot is cleared. The pieces of a row longer than the
// buffer are decoded one after the other, each going on from where the one
// before stopped, so that every code is taken at most twice for them.
#include "rle8.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "../platform/report.h"
#include "run_state.h"

namespace {

// ---------------------------------------------------------------------------
// The stream, read through a window

constexpr int64_t streamCapacity = 1 << 18;
// The longest code: 0, 255, then 255 indices and a byte of padding.
constexpr int64_t longestCode = 2 + 255 + 1;
// Runs and literals are stored in blocks of this many bytes; a run of 255
// takes eight. Both buffers have a run's worth of slack past their end, so
// that the blocks of the last code may reach past it.
constexpr int64_t wideStore = 32;
constexpr int64_t slack = 256 + wideStore;
uint8_t stream[streamCapacity + slack];
int64_t streamStart = 0; // the stream's first byte in the bitmap
int64_t streamEnd = 0;   // just past its last byte: the end of the bitmap, then where the first pass stopped
int64_t windowStart = 0; // the window holds the stream's bytes from windowStart
int64_t windowEnd = 0;   // up to windowEnd, exclusive
int64_t readBackTo = -1; // rows decoded again end before here: the window is read to end here when it can

// Makes the window hold the n bytes at pos, as far as the stream has them;
// `got` says how many bytes from pos it holds, n or more when the stream
// has them.
const uint8_t* bytesAt(int64_t pos, int64_t n, int64_t& got) {
    const bool held = pos >= windowStart && (pos + n <= windowEnd || windowEnd == streamEnd);
    if (!held) {
        // Rows are decoded from the top down, against the stream's order:
        // the window then ends where the rows being decoded end (and a
        // code after), holding the rows below, which come next.
        int64_t start = pos;
        int64_t end = std::min(start + streamCapacity, streamEnd);
        if (pos + n <= readBackTo) {
            if (readBackTo - streamCapacity <= pos) start = std::max(streamStart, readBackTo - streamCapacity);
            end = std::min({start + streamCapacity, streamEnd, readBackTo});
        }
        windowStart = windowEnd = start;
        if (end > start) {
            seekTo(input, start);
            checkBitmapRead();
            readBytes(input, stream, end - start);
            checkBitmapRead();
            windowEnd = end;
        }
    }
    got = std::max<int64_t>(windowEnd - pos, 0);
    return stream + (pos - windowStart);
}

// Where a pointer into the window stands in the bitmap.
int64_t positionOf(const uint8_t* p) { return windowStart + (p - stream); }

// The count bytes of the four codes read as w (eight bytes in memory
// order), or at p, one in each 16-bit lane; the eight bytes at p must all
// lie in the window.
uint64_t countsIn(uint64_t w) {
    if constexpr (std::endian::native == std::endian::big) w >>= 8;
    return w & 0x00FF'00FF'00FF'00FFu;
}
uint64_t countsOf(const uint8_t* p) {
    uint64_t w;
    memcpy(&w, p, sizeof w);
    return countsIn(w);
}
// Byte i, in memory order, of the eight read as w.
uint8_t byteOf(uint64_t w, int i) {
    return static_cast<uint8_t>(w >> (std::endian::native == std::endian::big ? 56 - 8 * i : 8 * i));
}

constexpr uint64_t lanesHigh = 0x8000'8000'8000'8000u;
// No lane of either is 0.
bool noneZero(uint64_t a, uint64_t b) {
    constexpr uint64_t toHigh = 0x7FFF'7FFF'7FFF'7FFFu;
    return ((a + toHigh) & (b + toHigh) & lanesHigh) == lanesHigh;
}
// The sum of the lanes, each at most 16383.
int64_t sumOf(uint64_t counts) { return static_cast<int64_t>((counts * 0x0001'0001'0001'0001u) >> 48); }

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
uint8_t rows[rowsCapacity + slack];
int64_t segLow = 0;
int64_t segHigh = -1;
int64_t segColumn = 0;
int64_t segColumns = 0;
// Where the decode of the kept rows stopped: for a piece of a row, where
// the next piece's decode goes on from.
Place stoppedAt{};
// The bytes of `rows` that the last decode may have set: all others are 0.
int64_t setFrom = 0;
int64_t setTo = rowsCapacity;

// Where in `rows` the decoder standing at `at` writes next, as far as it
// lies in the kept rows: a code writes at most 255 pixels from there on.
int64_t offsetOf(const Place& at) {
    if (at.y < segLow) return 0;
    if (at.y > segHigh) return (segHigh - segLow + 1) * segColumns;
    return (at.y - segLow) * segColumns + std::clamp<int64_t>(at.x - segColumn, 0, segColumns);
}

// Puts the n pixels at column x into the kept row at `row` (its column
// segColumn), as far as they fall in the kept columns; `literal` holds
// them, or null for n copies of `index`.
void keepClipped(uint8_t* row, int64_t x, int64_t n, const uint8_t* literal, uint8_t index) {
    const int64_t from = std::max(x, segColumn);
    const int64_t to = std::min(x + n, segColumn + segColumns);
    if (from >= to) return;
    if (literal != nullptr)
        memcpy(row + (from - segColumn), literal + (from - x), static_cast<size_t>(to - from));
    else
        memset(row + (from - segColumn), index, static_cast<size_t>(to - from));
}

// Stores n copies of `index` (1 to 255) at d, in blocks: up to wideStore - 1
// bytes past them change too.
inline void fillWide(uint8_t* d, uint8_t index, int64_t n) {
    const uint64_t word = index * 0x0101'0101'0101'0101u;
    uint8_t* const to = d + n;
    do {
        memcpy(d, &word, 8);
        memcpy(d + 8, &word, 8);
        memcpy(d + 16, &word, 8);
        memcpy(d + 24, &word, 8);
        d += wideStore;
    } while (d < to);
}

// Copies the n bytes at s (3 to 255) to d, in blocks: up to wideStore - 1
// bytes past them change too, and as many past s are read.
inline void copyWide(uint8_t* d, const uint8_t* s, int64_t n) {
    uint8_t* const to = d + n;
    do {
        uint64_t words[4];
        memcpy(words, s, sizeof words);
        memcpy(d, words, sizeof words);
        d += wideStore;
        s += wideStore;
    } while (d < to);
}

// Clears the overshoot of the blocks stored last, which lies in the
// wideStore bytes from `offset`, where the next unset pixel is: nothing
// from there on is set yet.
inline void clearOvershoot(int64_t offset) { memset(rows + offset, 0, wideStore); }

// Stores the codes from p on, from d on in a kept row that ends at rowEnd,
// up to the first escape other than a literal, the first code that
// reaches past rowEnd, or the last longestCode bytes before the window's
// end; returns where it stopped, and d where the next pixel goes. Kept to
// few variables, so that they all stay in registers.
inline const uint8_t* storeCodes(const uint8_t* p, const uint8_t* end, uint8_t*& to, uint8_t* rowEnd) {
    uint8_t* d = to;
    while (end - p >= longestCode) {
        uint64_t w;
        memcpy(&w, p, sizeof w);
        if (countsIn(w) == 0x0001'0001'0001'0001u && rowEnd - d >= 4) {
            // Four runs of one pixel each.
            d[0] = p[1];
            d[1] = p[3];
            d[2] = p[5];
            d[3] = p[7];
            d += 4;
            p += 8;
            continue;
        }
        const int64_t n = byteOf(w, 0);
        const int64_t second = byteOf(w, 1);
        if (n != 0) {
            if (n > rowEnd - d) break;
            if (n == 1)
                *d = static_cast<uint8_t>(second);
            else
                fillWide(d, static_cast<uint8_t>(second), n);
            d += n;
            p += 2;
            continue;
        }
        if (second < 3 || second > rowEnd - d) break;
        copyWide(d, p + 2, second);
        d += second;
        p += 2 + second + (second & 1);
    }
    to = d;
    return p;
}

enum class Code { done, endOfBitmap, cut };

// Band k holds the stored rows k * bandRows up to (k + 1) * bandRows; its
// start is where the decoder first stood on one of its rows or above.
constexpr int64_t maxBands = 4096;
Place bandStart[maxBands];
int64_t bandRows = 1;
int64_t bandCount = 0;
int64_t bandsReached = 0; // bands the stream reached before it ended

void noteBands(const Place& at) {
    while (bandsReached < bandCount && at.y >= bandsReached * bandRows) bandStart[bandsReached++] = at;
}

// Where rows of one band below the kept rows begin, noted by the decode
// that passes them on its way up from the band's start, so that the
// decodes of the band's lower rows, which come next, start there and not
// at the band's start. Entry i is where the decoder first stood on row
// rowsBase + i * rowsStep or above (or at the end of bitmap below it);
// entries are noted up to `rowsWanted`.
constexpr int64_t maxRowStarts = 4096;
Place rowStart[maxRowStarts];
int64_t rowsBand = -1;
int64_t rowsBase = 0;
int64_t rowsStep = 1;
int64_t rowsNoted = 0;
int64_t rowsWanted = 0;

void noteRows(const Place& at) {
    while (rowsNoted < rowsWanted && at.y >= rowsBase + rowsNoted * rowsStep) rowStart[rowsNoted++] = at;
}

// Where the decode of the kept rows starts when it does not go on from a
// piece of the row: the highest noted row of segLow's band at or below
// segLow, or else the band's start, the rows from which up to segLow are
// then noted.
Place decodeStart() {
    const int64_t band = segLow / bandRows;
    if (band >= bandsReached) return {streamEnd, 0, height}; // the bitmap ended below it
    const int64_t noted = (segLow - band * bandRows) / rowsStep;
    if (band == rowsBand && noted < rowsNoted) return rowStart[noted];
    rowsBand = band;
    rowsBase = band * bandRows;
    rowsNoted = 0;
    rowsWanted = (segLow - rowsBase + rowsStep - 1) / rowsStep;
    noteRows(bandStart[band]);
    return bandStart[band];
}

// Takes codes from `at` on: the first pass (not `keeping`) up to the last
// row, noting where bands begin; a decode (`keeping`) up to the last kept
// row, keeping the pixels that fall in the kept rows and columns, and on
// the last kept row up to the first code that reaches past the kept
// columns, which is left for the next piece. `at` ends where it stopped:
// `done` once past those rows, `endOfBitmap` at that code (past it in the
// first pass, before it in a decode), `cut` where the stream ends inside a
// code or before it.
template <bool keeping>
Code takeCodes(Place& at) {
    const int64_t lastRow = keeping ? segHigh : height - 1;
    if (at.y > lastRow) return Code::done;
    const int64_t lo = segColumn, hi = segColumn + segColumns;
    int64_t x = at.x, y = at.y;
    int64_t got;
    const uint8_t* p = bytesAt(at.pos, longestCode, got);
    const uint8_t* end = p + got;
    Code result = Code::done;
    // Makes the window hold `need` bytes at p, reading it again from p
    // when it does not; false when the stream ends first.
    auto holds = [&](int64_t need) {
        if (end - p >= need) return true;
        const uint8_t* q = bytesAt(positionOf(p), std::max(need, longestCode), got);
        p = q;
        end = q + got;
        return got >= need;
    };
    // Where a decode that stops leaves no overshoot: the kept row's end,
    // when the code it stops at filled the row up to there.
    int64_t clearFrom = -1;
    while (y <= lastRow) {
        if (!holds(2)) {
            result = Code::cut;
            break;
        }
        if (keeping && y >= segLow) {
            // A kept row: its runs and literals, up to the next escape.
            uint8_t* row = rows + (y - segLow) * segColumns;
            const bool last = y == segHigh;
            bool stop = false;
            for (;;) {
                if (x >= lo && x < hi) {
                    uint8_t* const from = row + (x - lo);
                    uint8_t* d = from;
                    p = storeCodes(p, end, d, row + (hi - lo));
                    x += d - from;
                }
                if (end - p < 2) break;
                const int64_t n = p[0];
                if (n == 0) {
                    if (p[1] < 3) break;
                    const int64_t length = 2 + p[1] + (p[1] & 1);
                    if (!holds(length)) {
                        result = Code::cut;
                        stop = true;
                        break;
                    }
                    if (x >= lo && x + p[1] <= hi) {
                        copyWide(row + (x - lo), p + 2, p[1]);
                    } else {
                        keepClipped(row, x, p[1], p + 2, 0);
                        if (last && x + p[1] > hi) {
                            clearFrom = hi - lo + (y - segLow) * segColumns;
                            stop = true;
                            break;
                        }
                    }
                    x += p[1];
                    p += length;
                    continue;
                }
                if (x >= lo && x + n <= hi) {
                    if (n == 1)
                        row[x - lo] = p[1];
                    else
                        fillWide(row + (x - lo), p[1], n);
                } else {
                    keepClipped(row, x, n, nullptr, p[1]);
                    if (last && x + n > hi) {
                        clearFrom = hi - lo + (y - segLow) * segColumns;
                        stop = true;
                        break;
                    }
                }
                x += n;
                p += 2;
            }
            if (stop) break;
        } else {
            // A row the decode does not keep, or any row of the first pass:
            // only where the codes move to counts.
            for (;;) {
                while (end - p >= 16) {
                    const uint64_t first = countsOf(p), second = countsOf(p + 8);
                    if (!noneZero(first, second)) break;
                    x += sumOf(first + second);
                    p += 16;
                }
                while (end - p >= 8) {
                    const uint64_t counts = countsOf(p);
                    if (!noneZero(counts, counts)) break;
                    x += sumOf(counts);
                    p += 8;
                }
                if (end - p < 2 || p[0] == 0) break;
                x += p[0];
                p += 2;
            }
            if (end - p >= 2 && p[1] >= 3) {
                const int64_t length = 2 + p[1] + (p[1] & 1);
                if (!holds(length)) {
                    result = Code::cut;
                    break;
                }
                x += p[1];
                p += length;
                continue;
            }
        }
        // An escape other than a literal, or the window's end.
        if (!holds(2)) continue;
        if (p[0] != 0 || p[1] >= 3) continue;
        if (keeping && y >= segLow) clearOvershoot(offsetOf({0, x, y}));
        if (p[1] == 1) {
            // A decode leaves it in place, so that the next piece stops
            // there too, and so does one that starts at a row above it.
            if constexpr (keeping) {
                while (rowsNoted < rowsWanted) rowStart[rowsNoted++] = {positionOf(p), x, y};
            } else {
                p += 2;
            }
            result = Code::endOfBitmap;
            break;
        }
        if (p[1] == 0) {
            x = 0;
            ++y;
            p += 2;
        } else {
            if (!holds(4)) {
                result = Code::cut;
                break;
            }
            x += p[2];
            y += p[3];
            p += 4;
        }
        if constexpr (keeping) {
            if (rowsNoted < rowsWanted) noteRows({positionOf(p), x, y});
        } else {
            noteBands({positionOf(p), x, y});
        }
    }
    at = {positionOf(p), x, y};
    if constexpr (keeping) clearOvershoot(clearFrom >= 0 ? clearFrom : offsetOf(at));
    return result;
}

} // namespace

void scanRle8(int64_t start, int64_t end) {
    streamStart = start;
    streamEnd = end;
    windowStart = windowEnd = 0;
    readBackTo = -1;
    bandRows = (height + maxBands - 1) / maxBands;
    bandCount = (height + bandRows - 1) / bandRows;
    bandsReached = 0;
    rowsBand = -1;
    rowsStep = (bandRows + maxRowStarts - 1) / maxRowStarts;
    rowsNoted = rowsWanted = 0;
    segLow = 0;
    segHigh = -1;
    segColumn = segColumns = 0;
    setFrom = 0;
    setTo = rowsCapacity;

    Place at{start, 0, 0};
    noteBands(at);
    const Code code = takeCodes<false>(at);
    if (code == Code::cut) stopWithError(100, stepFlipRead);
    // Every code that counts lies before where the pass stopped: the
    // decodes read no further.
    streamEnd = at.pos;
    windowEnd = std::min(windowEnd, streamEnd);
}

const uint8_t* rle8Pixels(int64_t row, int64_t column, int64_t& count) {
    const int64_t y = height - 1 - row;
    if (y < segLow || y > segHigh || column < segColumn || column >= segColumn + segColumns) {
        // The rows in the buffer may still be held for the output.
        writeOutPixels();
        // The next piece of the row just decoded goes on from where that
        // decode stopped; anything else starts from its band.
        const bool nextPiece = y == segHigh && y == segLow && column == segColumn + segColumns;
        if (width <= rowsCapacity) {
            segColumn = 0;
            segColumns = width;
            segLow = std::max<int64_t>(0, y - rowsCapacity / width + 1);
        } else {
            segColumn = column;
            segColumns = std::min(rowsCapacity, width - column);
            segLow = y;
        }
        segHigh = y;
        // Only what the last decode set is cleared: a piece of a wide row
        // that no code reaches costs no more than its write.
        memset(rows + setFrom, 0, static_cast<size_t>(setTo - setFrom));
        const int64_t lastBand = segHigh / bandRows;
        if (!nextPiece) stoppedAt = decodeStart();
        readBackTo = (lastBand + 1 < bandsReached ? bandStart[lastBand + 1].pos : streamEnd) + longestCode;
        setFrom = offsetOf(stoppedAt);
        takeCodes<true>(stoppedAt);
        setTo = std::min(offsetOf(stoppedAt) + 255, (segHigh - segLow + 1) * segColumns);
    }
    count = segColumn + segColumns - column;
    return rows + (y - segLow) * segColumns + (column - segColumn);
}
