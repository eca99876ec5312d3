// Reads the image's width, height and depth from fixed offsets of the
// bitmap's header, reports them, and lets only 8-bit images go on.
#include "../platform/console.h"
#include "run_state.h"

namespace {

// A little-endian 16-bit field, as a value from 0 to 65535.
int32_t readField16(int64_t offset, uint32_t where) {
    uint8_t bytes[2];
    seekTo(input, offset);
    check(where);
    readBytes(input, bytes, 2);
    check(where);
    return bytes[0] | bytes[1] << 8;
}

} // namespace

bool probeHeader() {
    width = readField16(18, stepProbeWidth);
    height = readField16(22, stepProbeHeight);
    seekTo(input, 28);
    check(stepProbeDepth);
    readBytes(input, &depth, 1);
    check(stepProbeDepth);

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
    return true;
}
