// Writes the palette file: the bitmap's entries of blue, green, red (and a
// reserved byte when they have 4 bytes), turned into red, green, blue
// triplets, then zeros up to 256 colours.
#include "../platform/console.h"
#include "run_state.h"

void convertPalette(const char* paletteName) {
    createOutput(paletteFile, paletteName, {&input}, stepPaletteCreate);
    seekTo(input, paletteStart);
    check(stepPaletteSeek);
    writeText("Transformation de la palette: BVR > RVB...");
    endLine();

    // The entries are read in one block. When that read fails, they are
    // read again one at a time, each whole, so that a bitmap that ends
    // inside the palette leaves the completed entries in the file and
    // nothing of the one under way.
    uint8_t entries[256 * 4];
    readBytes(input, entries, int64_t{paletteEntries} * entryBytes);
    bool inOneBlock = takeError() == 0;
    if (!inOneBlock) seekTo(input, paletteStart);
    for (int entry = 0; entry < paletteEntries; ++entry) {
        uint8_t* bgrx = entries + entry * entryBytes;
        if (!inOneBlock) {
            readBytes(input, bgrx, entryBytes);
            check(stepPaletteRead);
        }
        const uint8_t rgb[3] = {bgrx[2], bgrx[1], bgrx[0]};
        writeBytes(paletteFile, rgb, 3);
        check(stepPaletteWrite);
    }
    static const uint8_t unused[3 * 256] = {};
    writeBytes(paletteFile, unused, 3 * (256 - paletteEntries));
    check(stepPaletteWrite);

    // Written out first, so that a failing write is reported as one.
    flushFile(paletteFile);
    check(stepPaletteWrite);
    closeFile(paletteFile);
    check(stepPaletteClose);
}
