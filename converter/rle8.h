// The RLE8 decoder of the image flip. The stream holds, from the bottom row
// up, these codes:
//
//   n, i        with n > 0: n pixels of index i
//   0, 0        end of line: on to the start of the next row up
//   0, 1        end of bitmap
//   0, 2, dx, dy  move right dx pixels and up dy rows
//   0, n        with n >= 3: n literal indices, padded to an even count of bytes
//
// Pixels past the row's end are dropped; pixels never set are 0.
//
// Memory is bounded whatever the image's size: the stream is read through
// a window, and a first pass notes where each band of rows begins in it
// (at most `maxBands` bands), so that the rows can be decoded again, the
// top ones first, into a buffer of a few rows or of a piece of one row.
// Time goes with the stream and the output: each piece of a row goes on
// from where the last one stopped, and the decode that passes the lower
// rows of a band notes where they begin for the decodes that follow.
#pragma once

#include <cstdint>

#include "../platform/files.h"

// Reads the stream from `start` up to `end` (the end of the bitmap) once,
// noting where each band of rows begins. A stream that ends before its
// end-of-bitmap code while rows are still incomplete stops the program
// with error 100 at the flip's row read.
void scanRle8(int64_t start, int64_t end);

// The pixels of row `row` (0 is the top row) from `column` on, at least
// one of them and at most the rest of the row; `count` says how many. They
// stay in place until the next call, which writes the output out before
// it decodes again. Rows asked for from the top down, each from its first
// column, are decoded a buffer of rows at a time, each decode starting at
// the nearest noted row start in the stream before the rows it fills.
const uint8_t* rle8Pixels(int64_t row, int64_t column, int64_t& count);

// What the decoder shares with the image flip (flip.cpp): the write-out of
// the pixel file before a buffer is used again, in pieces ending on a page; the
// checks, by which a failed write of the pixel file stops the program under
// the progress value of the row the write failed in, and a failed read of
// the bitmap stops it once the rows before it are written out.
void writeOutPixels();
void stopAtFailedPixelWrite();
inline void checkPixelWrite() {
    if (ioError != 0) stopAtFailedPixelWrite();
}
void checkBitmapRead();
