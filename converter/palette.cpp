// Writes the palette file: the bitmap's 256 entries of blue, green, red and
// a reserved byte, turned into red, green, blue triplets.
#include "../platform/console.h"
#include "run_state.h"

void convertPalette() {
    createOutput(commandArg(2), stepPaletteCreate);
    seekTo(input, 54);
    check(stepPaletteSeek);
    writeText("Transformation de la palette: BVR > RVB...");
    endLine();

    // An entry is read whole, so a bitmap that ends inside the palette leaves
    // the completed entries in the file and nothing of the one under way.
    for (int entry = 1; entry <= 256; ++entry) {
        uint8_t bgrx[4];
        readBytes(input, bgrx, 4);
        check(stepPaletteRead);
        const uint8_t rgb[3] = {bgrx[2], bgrx[1], bgrx[0]};
        writeBytes(output, rgb, 3);
        check(stepPaletteWrite);
    }

    // Written out first, so that a failing write is reported as one.
    flushFile(output);
    check(stepPaletteWrite);
    closeFile(output);
    check(stepPaletteClose);
}
