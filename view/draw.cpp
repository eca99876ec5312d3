// The picture drawn with half blocks. Escape sequences sent:
//   ESC [ 38 ; 2 ; R ; G ; B m   foreground in 24-bit colour
//   ESC [ 48 ; 2 ; R ; G ; B m   background in 24-bit colour
//   ESC [ 38 ; 5 ; N m           foreground, entry N of the 256 colours
//   ESC [ 48 ; 5 ; N m           background, entry N of the 256 colours
//   ESC [ 49 m                   default background (under a last lone row)
//   ESC [ 0 m                    colours put back, at the end of each line
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "picture.h"

namespace {

// The levels of xterm's 6 x 6 x 6 colour cube.
constexpr int cubeLevels[6] = {0, 95, 135, 175, 215, 255};

int square(int v) { return v * v; }

int nearestLevel(int value) {
    int best = 0;
    for (int i = 1; i < 6; ++i)
        if (std::abs(cubeLevels[i] - value) < std::abs(cubeLevels[best] - value)) best = i;
    return best;
}

void appendNumber(std::string& text, int value) { text += std::to_string(value); }

// The escape that sets the foreground (layer 38) or background (48).
void appendColour(std::string& text, int layer, const uint8_t* rgb, ColourMode mode, const int* nearest, int index) {
    text += "\x1b[";
    appendNumber(text, layer);
    if (mode == ColourMode::direct) {
        text += ";2;";
        appendNumber(text, rgb[0]);
        text += ';';
        appendNumber(text, rgb[1]);
        text += ';';
        appendNumber(text, rgb[2]);
    } else {
        text += ";5;";
        appendNumber(text, nearest[index]);
    }
    text += 'm';
}

} // namespace

int nearestXtermColour(uint8_t red, uint8_t green, uint8_t blue) {
    // The nearest cube entry is made of the nearest level on each axis; the
    // nearest grey is found along the ramp 8, 18, ..., 238.
    const int r = nearestLevel(red), g = nearestLevel(green), b = nearestLevel(blue);
    const int cubeDistance =
        square(cubeLevels[r] - red) + square(cubeLevels[g] - green) + square(cubeLevels[b] - blue);
    int grey = 0, greyDistance = -1;
    for (int i = 0; i < 24; ++i) {
        const int level = 8 + 10 * i;
        const int d = square(level - red) + square(level - green) + square(level - blue);
        if (greyDistance < 0 || d < greyDistance) {
            grey = i;
            greyDistance = d;
        }
    }
    return greyDistance < cubeDistance ? 232 + grey : 16 + 36 * r + 6 * g + b;
}

bool drawPicture(const Picture& picture, int columns, ColourMode mode,
                 const std::function<bool(const std::string&)>& emit) {
    int nearest[256];
    if (mode == ColourMode::palette256)
        for (int k = 0; k < 256; ++k)
            nearest[k] = nearestXtermColour(picture.palette[3 * k], picture.palette[3 * k + 1], picture.palette[3 * k + 2]);

    // A cell is one pixel wide and two high, about square on a terminal.
    const int64_t shownWidth = std::min<int64_t>(picture.width, std::max(columns, 1));
    int64_t shownHeight = picture.height;
    if (shownWidth < picture.width) shownHeight = std::max<int64_t>(1, (picture.height * shownWidth + picture.width / 2) / picture.width);
    // Each shown pixel takes the picture's pixel at its centre.
    auto sourceColumn = [&](int64_t x) { return (2 * x + 1) * picture.width / (2 * shownWidth); };
    auto sourceRow = [&](int64_t y) { return (2 * y + 1) * picture.height / (2 * shownHeight); };

    // The two rows of a line: read whole when they fit a block, else only
    // the pixels shown, one at a time.
    const bool wholeRows = picture.width <= static_cast<int64_t>(readBlock);
    std::vector<uint8_t> rows(static_cast<size_t>(2 * (wholeRows ? picture.width : shownWidth)));
    uint8_t* const upper = rows.data();
    uint8_t* const lower = rows.data() + rows.size() / 2;
    auto readRow = [&](int64_t row, uint8_t* into) {
        if (wholeRows) return picture.read(row * picture.width, into, static_cast<size_t>(picture.width));
        for (int64_t x = 0; x < shownWidth; ++x)
            if (!picture.read(row * picture.width + sourceColumn(x), into + x, 1)) return false;
        return true;
    };
    auto pixel = [&](const uint8_t* row, int64_t x) { return row[wholeRows ? sourceColumn(x) : x]; };

    std::string line;
    for (int64_t y = 0; y < shownHeight; y += 2) {
        line.clear();
        const bool hasLower = y + 1 < shownHeight;
        if (!readRow(sourceRow(y), upper) || (hasLower && !readRow(sourceRow(y + 1), lower))) return false;
        int lastUpper = -1, lastLower = -1;
        if (!hasLower) line += "\x1b[49m";
        for (int64_t x = 0; x < shownWidth; ++x) {
            const int top = pixel(upper, x);
            if (top != lastUpper) appendColour(line, 38, picture.palette + 3 * top, mode, nearest, top);
            lastUpper = top;
            if (hasLower) {
                const int bottom = pixel(lower, x);
                if (bottom != lastLower) appendColour(line, 48, picture.palette + 3 * bottom, mode, nearest, bottom);
                lastLower = bottom;
            }
            line += "\xe2\x96\x80"; // U+2580 UPPER HALF BLOCK
        }
        line += resetColours;
        line += '\n';
        if (!emit(line)) return false;
    }
    return true;
}
