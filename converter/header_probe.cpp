// Refuses a file that is not a bitmap, reads the image's width, height and
// depth, reports them, and lets only 8-bit images go on. It also decides
// how the bitmap is read (by its header when the header declares the
// layout, else by the fixed layout) and how many bytes the pixel file will
// hold.
#include <algorithm>
#include <iterator>

#include "../platform/console.h"
#include "run_state.h"

namespace {

// The file header and the longest information header.
constexpr int64_t longestHeader = 14 + 124;
uint8_t head[longestHeader];

uint32_t field16(int at) { return head[at] | head[at + 1] << 8; }
uint32_t field32(int at) { return field16(at) | field16(at + 2) << 16; }

// A little-endian 16-bit field read from the file, as a value from 0 to 65535.
int32_t readField16(int64_t offset, uint32_t where) {
    uint8_t bytes[2];
    seekTo(input, offset);
    check(where);
    readBytes(input, bytes, 2);
    check(where);
    return bytes[0] | bytes[1] << 8;
}

// The fixed layout's reading: the low halves of width and height and the
// low byte of the depth, at fixed offsets, and 256 entries of 4 bytes at 54.
void readFixedLayout() {
    byHeader = topDown = rle8 = false;
    width = readField16(18, stepProbeWidth);
    height = readField16(22, stepProbeHeight);
    uint8_t low;
    seekTo(input, 28);
    check(stepProbeDepth);
    readBytes(input, &low, 1);
    check(stepProbeDepth);
    depth = low;
    paletteStart = 54;
    paletteEntries = 256;
    entryBytes = 4;
}

// True when the bitmap, which starts with "BM", declares its layout: an
// information header of a known size that the file holds, one plane, a
// width above 0 and a height other than 0 (and than -2^31). Fills the run
// state from the declared fields; a depth of 8 with a compression other
// than none or RLE8, or RLE8 stored top-down, declares no layout after all.
bool readDeclaredLayout(int64_t fileBytes) {
    const uint32_t headerSize = field32(14);
    static constexpr uint32_t knownSizes[] = {12, 40, 52, 56, 64, 108, 124};
    if (std::find(std::begin(knownSizes), std::end(knownSizes), headerSize) == std::end(knownSizes) ||
        fileBytes < 14 + int64_t{headerSize})
        return false;
    int64_t declaredWidth, declaredHeight;
    uint32_t planes, bits, compression = 0, coloursUsed = 0;
    if (headerSize == 12) {
        declaredWidth = field16(18);
        declaredHeight = field16(20);
        planes = field16(22);
        bits = field16(24);
    } else {
        declaredWidth = static_cast<int32_t>(field32(18));
        declaredHeight = static_cast<int32_t>(field32(22));
        planes = field16(26);
        bits = field16(28);
        compression = field32(30);
        coloursUsed = field32(46);
    }
    if (planes != 1 || declaredWidth <= 0 || declaredHeight == 0 || declaredHeight == INT32_MIN) return false;
    if (bits == 8 && (compression > 1 || (compression == 1 && declaredHeight < 0))) return false;

    width = static_cast<int32_t>(declaredWidth);
    height = static_cast<int32_t>(declaredHeight < 0 ? -declaredHeight : declaredHeight);
    depth = static_cast<uint16_t>(bits);
    topDown = declaredHeight < 0;
    rle8 = compression == 1;
    pixelOffset = field32(10);
    paletteStart = 14 + int64_t{headerSize};
    entryBytes = headerSize == 12 ? 3 : 4;
    paletteEntries = 256;
    if (headerSize == 12) {
        int64_t fromOffset = (pixelOffset - 26) / 3;
        if (fromOffset >= 1 && fromOffset <= 255) paletteEntries = static_cast<int32_t>(fromOffset);
    } else if (coloursUsed >= 1 && coloursUsed <= 256) {
        paletteEntries = static_cast<int32_t>(coloursUsed);
    }

    // A file that the fixed layout already reads right keeps that reading,
    // so that one written unpadded on purpose converts as it always has:
    // the header reading would take its pixels from 1078 too, they fill the
    // file to its end, and the width and height fit in the 16 bits that the
    // fixed layout reads of them.
    const bool fixedReadsRight = headerSize == 40 && compression == 0 && !topDown && paletteEntries == 256 &&
                                 declaredWidth <= 65535 && declaredHeight <= 65535 &&
                                 declaredPixelStart(fileBytes) == 1078 &&
                                 fileBytes - 1078 == declaredWidth * declaredHeight;
    byHeader = bits != 8 || !fixedReadsRight;
    return byHeader;
}

} // namespace

bool probeHeader() {
    // The fields that decide the reading are taken from the start of the
    // file first; they are shown only as the chosen reading gives them.
    const int64_t fileBytes = fileSize(input);
    check(stepProbeLayout);
    const int64_t headBytes = std::min(fileBytes, longestHeader);
    seekTo(input, 0);
    check(stepProbeLayout);
    readBytes(input, head, headBytes);
    if (takeError() != 0) {
        // Where a block cannot be read, single bytes may still be.
        for (int64_t at = 0; at < headBytes; ++at) {
            seekTo(input, at);
            check(stepProbeLayout);
            readBytes(input, head + at, 1);
            check(stepProbeLayout);
        }
    }
    std::fill(head + headBytes, head + longestHeader, 0);

    // Every bitmap starts with "BM": a file that does not (a PNG, a palette
    // file given first by mistake, an empty file) is refused before any
    // field of it is shown or any output is touched.
    if (headBytes < 2 || head[0] != 'B' || head[1] != 'M') {
        closeFile(input);
        check(stepProbeClose);
        writeText("Ce fichier n'est pas une image BMP.");
        endLine();
        return false;
    }
    if (!readDeclaredLayout(fileBytes)) readFixedLayout();

    writeText("Taille X: ");
    writeNumber(width);
    endLine();
    writeText("Taille Y: ");
    writeNumber(height);
    endLine();
    writeText("Couleurs: ");
    writeNumber(depth);
    writeText("bits");
    endLine();
    endLine();

    if (depth != 8) {
        closeFile(input);
        check(stepProbeClose);
        writeText("L'image n'est pas en 256 couleurs.");
        endLine();
        return false;
    }

    // By the header, every declared pixel. By the fixed layout, at least one
    // row of `width` bytes, then one more while rows remain above the end of
    // the palette, at 1078.
    if (byHeader) {
        pixelBytes = int64_t{width} * height;
    } else if (width > 0) {
        const int64_t paletteEnd = paletteStart + int64_t{paletteEntries} * entryBytes;
        pixelBytes = std::max<int64_t>(1, (fileBytes - paletteEnd + width - 1) / width) * width;
    }
    return true;
}
