// The stop report: the one line a failing step leaves behind,
//
//     Runtime error NNN at XXXX:XXXX.
//
// on the plain text's stream (text_route.h), and exit status NNN. NNN is
// ioError's number (files.h); XXXX:XXXX is the step code that names the
// failing step (below).
#pragma once

#include <cstdint>

// Where a checked step stands, shown in the stop report as XXXX:XXXX: the
// stage in the high half, the step within it in the low half.
//
//   0000:0001  writing out buffered file data as the program ends
//   0001:0001  run: copying a bitmap that cannot be positioned (a pipe) into an unnamed temporary file
//   0001:0002  run: the room for the pixel file (101: more bytes than its file system has free, or than the file size limit)
//   0001:000A  run: closing the bitmap
//   0001:000B  run: closing the pixel file
//   0002:0001  probe: reading the width at 18 (seek, read)
//   0002:0002  probe: reading the height at 22
//   0002:0003  probe: reading the depth at 28
//   0002:0004  probe: reading the header's layout fields (its first 138 bytes, or fewer when the file is shorter)
//   0002:0008  probe: closing the bitmap on a wrong depth, or a file that is not a bitmap
//   0003:0001  palette: creating the palette file
//   0003:0002  palette: moving to the palette (54, or 14 + the header's size)
//   0003:0004  palette: reading an entry
//   0003:0005  palette: writing an entry
//   0003:0006  palette: closing the palette file
//   0004:0001  flip: creating the pixel file
//   0004:0003  flip: taking the bitmap's position and size
//   0004:0004  flip: computing the progress value (200: width x height is 0)
//   0004:0005  flip: reading a pixel row (100 below the start or past the end of the file, or an RLE8 stream cut short)
//   0004:0006  flip: writing a pixel row
enum Step : uint32_t {
    stepFlushAtEnd = 0x0000'0001,
    stepRunCopyBitmap = 0x0001'0001,
    stepRunRoom = 0x0001'0002,
    stepRunCloseInput = 0x0001'000A,
    stepRunClosePixels = 0x0001'000B,
    stepProbeWidth = 0x0002'0001,
    stepProbeHeight = 0x0002'0002,
    stepProbeDepth = 0x0002'0003,
    stepProbeLayout = 0x0002'0004,
    stepProbeClose = 0x0002'0008,
    stepPaletteCreate = 0x0003'0001,
    stepPaletteSeek = 0x0003'0002,
    stepPaletteRead = 0x0003'0004,
    stepPaletteWrite = 0x0003'0005,
    stepPaletteClose = 0x0003'0006,
    stepFlipCreate = 0x0004'0001,
    stepFlipStart = 0x0004'0003,
    stepFlipProgress = 0x0004'0004,
    stepFlipRead = 0x0004'0005,
    stepFlipWrite = 0x0004'0006,
};

// Ends the program with the stop report when the last step, `where`,
// failed (ioError is set).
void check(uint32_t where);

// Writes the stop report for error n at the step `where` and exits with
// status n, after writing out buffered file data and the console. When the
// write-out fails, that failure is the one reported, at stepFlushAtEnd.
[[noreturn]] void stopWithError(int n, uint32_t where);

// The stop report's text for error n at `where`, with its line end; `out`
// holds at least 40 bytes. Returns the text's length.
int formatStopReport(char* out, int n, uint32_t where);

// Writes the stop report's text on the plain text's stream, each system
// its own way (posix/ending.cpp, windows/ending.cpp). A stream that is gone,
// or that stalls at the ending, loses the report, not the status.
void writeReport(const char* text, int n);
