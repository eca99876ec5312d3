// The name checks: identity, the bounded comparison of two files' bytes,
// and what namesClash saw at each output's name for the late check.
#include "clash.h"

#include <algorithm>
#include <cstring>

#include "ending.h"
#include "system_files.h"

bool sameIdentity(const FileIdentity& a, const FileIdentity& b) {
    if (a.kind == FileIdentity::none || b.kind == FileIdentity::none) return false;
    if (a.kind == FileIdentity::unresolved || b.kind == FileIdentity::unresolved) return true;
    return a.kind == b.kind && a.device == b.device && a.inode == b.inode;
}

namespace {

// Reads `count` bytes at `position` in full. False at the end of the file or on a failure.
bool readFully(ByteFile& file, char* dest, int64_t count, int64_t position) {
    while (count > 0) {
        int64_t got = systemRead(file, dest, count, position);
        if (got <= 0) return false;
        dest += got;
        count -= got;
        position += got;
    }
    return true;
}

// A file's bytes for a comparison: through its own handle while it is open
// for reading, else opened again by its name, and then only when that name
// still leads to the same file. False when they cannot be read.
bool readerFor(const ByteFile& file, ByteFile& reader, bool& opened) {
    opened = false;
    if (file.open && !file.writable) {
        reader = file;
        return true;
    }
    if (file.name == nullptr || systemOpenToCompare(reader, file.name) != 0) return false;
    opened = true;
    return file.identity.kind == FileIdentity::none || sameIdentity(reader.identity, file.identity);
}

// The two halves of the comparison; static, as the program allocates nothing.
char compared[2][1 << 16];

// The parts of two files of `size` bytes that are compared: the first and
// the last endBlock bytes and spreadBlocks blocks of spreadBlock bytes
// spread evenly between them, or the whole files in blocks of endBlock
// bytes when they are no larger than that. At most the same amount is read
// whatever the size.
constexpr int64_t endBlock = 1 << 16;
constexpr int64_t spreadBlock = 1 << 12;
constexpr int spreadBlocks = 16;
static_assert(endBlock <= static_cast<int64_t>(sizeof compared[0]));

// Block `i` of the comparison, from 0 on: false past the last one.
bool comparedBlock(int64_t size, int i, int64_t& at, int64_t& length) {
    if (size <= 2 * endBlock + spreadBlocks * spreadBlock) {
        at = i * endBlock;
        length = std::min(endBlock, size - at);
        return at < size;
    }
    if (i == 0 || i == spreadBlocks + 1) {
        at = i == 0 ? 0 : size - endBlock;
        length = endBlock;
        return true;
    }
    if (i > spreadBlocks) return false;
    // From just after the first end block to just before the last one,
    // each block starting on a multiple of its size.
    int64_t room = size - 2 * endBlock - spreadBlock;
    at = endBlock + (room / (spreadBlocks - 1) * (i - 1)) / spreadBlock * spreadBlock;
    length = spreadBlock;
    return true;
}

// True when `output`, an existing regular file that is not empty, has the
// size of `other` and its bytes at every compared block: then it is taken
// to be `other` under a name that identity does not see. Interrupts are
// acted on before each block and after the last.
bool holdsTheSameBytes(const ByteFile& output, const ByteFile& other) {
    if (output.identity.kind != FileIdentity::regular || other.identity.kind == FileIdentity::none) return false;
    if (output.size == 0 || output.size != other.size) return false;
    ByteFile mine, theirs;
    bool mineOpened = false, theirsOpened = false;
    bool same = readerFor(output, mine, mineOpened) && readerFor(other, theirs, theirsOpened) &&
                mine.size == output.size && theirs.size == other.size;
    int64_t at = 0, n = 0;
    for (int i = 0; same && comparedBlock(output.size, i, at, n); ++i) {
        actOnSignals();
        same = readFully(mine, compared[0], n, at) && readFully(theirs, compared[1], n, at) &&
               memcmp(compared[0], compared[1], static_cast<size_t>(n)) == 0;
    }
    if (mineOpened) systemClose(mine);
    if (theirsOpened) systemClose(theirs);
    actOnSignals();
    return same;
}

// What namesClash saw at each output's name, for createFile's check.
struct Seen {
    const char* name = nullptr;
    NamedPlace place;
};
Seen seen[2];

// True when the file `made` was opened on, by `name`, is the one namesClash
// saw there, unchanged since: the same file with the same size and times.
bool seenUnchanged(const ByteFile& made, const char* name) {
    for (const Seen& s : seen) {
        if (s.name == nullptr || strcmp(s.name, name) != 0) continue;
        return s.place.exists && s.place.file == made.identity && s.place.size == made.size &&
               s.place.times == made.times;
    }
    return false;
}

// An existing output as the byte comparison sees it: its identity, name and size.
ByteFile existingOutput(const NamedPlace& place, const char* name) {
    ByteFile file;
    if (!place.exists) return file;
    file.identity = place.file;
    file.name = name;
    file.size = place.size;
    return file;
}

} // namespace

bool namesClash(const ByteFile& bitmap, const char* palette, const char* pixels) {
    NamedPlace paletteGoes = placeOf(palette);
    NamedPlace pixelsGo = placeOf(pixels);
    seen[0] = {palette, paletteGoes};
    seen[1] = {pixels, pixelsGo};
    if (bitmap.identity.kind == FileIdentity::unresolved) return true;
    if (paletteGoes.exists && sameIdentity(paletteGoes.file, bitmap.identity)) return true;
    if (pixelsGo.exists && sameIdentity(pixelsGo.file, bitmap.identity)) return true;
    if (paletteGoes.exists && pixelsGo.exists && sameIdentity(paletteGoes.file, pixelsGo.file)) return true;
    ByteFile oldPalette = existingOutput(paletteGoes, palette), oldPixels = existingOutput(pixelsGo, pixels);
    if (holdsTheSameBytes(oldPalette, bitmap) || holdsTheSameBytes(oldPixels, bitmap)) return true;
    if (holdsTheSameBytes(oldPixels, oldPalette)) return true;
    if (paletteGoes.exists && pixelsGo.exists) return false;
    return paletteGoes.creatable && pixelsGo.creatable && sameIdentity(paletteGoes.directory, pixelsGo.directory) &&
           sameName(paletteGoes.name, pixelsGo.name);
}

bool lateClash(const ByteFile& made, std::initializer_list<const ByteFile*> others) {
    // namesClash compared the bytes of what it saw at this name: they are
    // compared again only when the name shows something else now.
    bool compare = !seenUnchanged(made, made.name);
    for (const ByteFile* other : others)
        if (sameIdentity(made.identity, other->identity) || (compare && holdsTheSameBytes(made, *other))) return true;
    return false;
}

bool outputIsInput(const char* output, const char* input) {
    NamedPlace outputGoes = placeOf(output), inputIs = placeOf(input);
    if (inputIs.exists && inputIs.file.kind == FileIdentity::unresolved) return true;
    if (!outputGoes.exists || !inputIs.exists) return false;
    if (sameIdentity(outputGoes.file, inputIs.file)) return true;
    return holdsTheSameBytes(existingOutput(outputGoes, output), existingOutput(inputIs, input));
}
