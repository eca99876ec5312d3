// The run state shared by the run sequence and its three stages. The codes
// that name each checked step in the stop report are in report.h.
#pragma once

#include <cstdint>

#include "../platform/files.h"
#include "../platform/report.h"

// The run state. Everything starts zero, false or closed; the probe fills
// all but the three files.
//
// A bitmap is read one of two ways. By its header, when the header declares
// the layout (see probeHeader): the palette and pixels where the header puts
// them, rows padded to 4 bytes, as many as the height says, RLE8 decoded.
// By the fixed layout otherwise, and for a file that it already reads right:
// 256 entries of 4 bytes at 54, then rows of exactly `width` bytes counted
// back from the end of the file down to where the palette ends.
extern ByteFile input;         // the bitmap; opened by the run, closed by it at the end or by the probe on a wrong depth
extern ByteFile paletteFile;   // created and closed by the palette stage; the pixel file must not be it
extern ByteFile pixelFile;     // created by the flip, closed by the run at the end
extern int32_t width;          // pixels per row: declared (above 0), or the header's low 16 bits at 18
extern int32_t height;         // rows: the declared height's magnitude, or the header's low 16 bits at 22
extern uint16_t depth;         // bits per pixel: declared, or the byte at 28
extern bool byHeader;          // the bitmap is read by its header, not by the fixed layout
extern bool topDown;           // by header: rows stored top row first (a negative height)
extern bool rle8;              // by header: the pixels are RLE8-compressed
extern int64_t paletteStart;   // where the palette entries begin: 14 + the header's size, or 54
extern int32_t paletteEntries; // how many entries the bitmap holds (1 to 256)
extern int32_t entryBytes;     // bytes per entry: 3 (blue, green, red) or 4 (and a reserved byte)
extern int64_t pixelOffset;    // by header: the declared offset of the pixel data (bytes 10 to 13)
extern int64_t pixelBytes;     // what the pixel file holds once every row is copied; filled by the probe

// Creates the output `file` by `name` as the checked step `where`. A name
// that turns out to lead to one of `others` (the bitmap, the palette file)
// is not truncated: the run ends as it does for clashing names.
void createOutput(ByteFile& file, const char* name, std::initializer_list<const ByteFile*> others, uint32_t where);

// Where the header reading takes the pixels from, in a file of fileBytes
// bytes: the declared offset when it lies at or past the start of the
// palette (the end of the headers) and within the file, else right after the
// palette entries. An offset equal to the file's size is taken, and the
// first row read then finds the file's end.
int64_t declaredPixelStart(int64_t fileBytes);

bool probeHeader();
void convertPalette(const char* paletteName);
void flipImage(const char* pixelName);
