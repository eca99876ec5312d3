// The picture that tavikone's two files describe, and what is made of it:
// a BMP, a PNG, or a drawing on the terminal.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// The picture as the writers see it: the palette, the size, and the
// pixels read from the pixel file a piece at a time, never held whole.
struct Picture {
    const uint8_t* palette = nullptr; // 256 x (red, green, blue)
    int64_t width = 0;
    int64_t height = 0;
    // Reads `count` indices from index `at` of the pixel file (one a
    // pixel, the top row first, row by row) into `into`. False when the
    // file cannot be read; the reader keeps the reason.
    std::function<bool(int64_t at, uint8_t* into, size_t count)> read;
};

// Where a made picture's bytes go, in order, as they are made. False when
// they cannot be written; the sink keeps the reason.
using Sink = std::function<bool(const uint8_t* data, size_t count)>;

// How many bytes of pixels a writer reads at once: a block of whole rows,
// or a piece of a row that is longer.
constexpr size_t readBlock = 1 << 20;

// An 8-bit BMP: 40-byte header, 256 entries, pixels at 1078, rows padded
// to 4 bytes and stored bottom-up, so the rows are read from the last one
// up. False, with the reason, when the picture is too large for the
// format (`why` set) or a read or a write fails (`why` left empty).
bool writeBmp(const Picture& picture, const Sink& out, std::string& why);

// True when this program was built with libpng.
extern const bool pngAvailable;

// An indexed (colour type 3) 8-bit PNG with all 256 palette entries, the
// rows read and compressed in order. False as writeBmp is, or with
// libpng's reason.
bool writePng(const Picture& picture, const Sink& out, std::string& why);

// How the terminal is told a colour.
enum class ColourMode { direct, palette256 };

// The picture as lines of half blocks for a terminal `columns` wide: each
// character cell shows two pixels, the upper one in the foreground and the
// lower one in the background; a wider picture is scaled down, keeping
// its aspect ratio, and a narrower one is never scaled up. Each line ends
// with the colours put back and a newline. Gives `emit` the text of each
// line; stops, returning false, when `emit` does or a read fails. Only
// the rows shown are read, and of a row longer than readBlock only the
// pixels shown.
bool drawPicture(const Picture& picture, int columns, ColourMode mode,
                 const std::function<bool(const std::string&)>& emit);

// The xterm 256-colour palette's entry nearest to the colour, among the
// colour cube (16 to 231) and the grey ramp (232 to 255).
int nearestXtermColour(uint8_t red, uint8_t green, uint8_t blue);

// Sets and resets the colours.
constexpr const char resetColours[] = "\x1b[0m";
