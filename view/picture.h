// The picture that tavikone's two files describe, and what is made of it:
// a BMP, a PNG, or a drawing on the terminal.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct Picture {
    const uint8_t* palette = nullptr; // 256 x (red, green, blue)
    const uint8_t* pixels = nullptr;  // one index a pixel, the top row first
    int64_t width = 0;
    int64_t height = 0;
};

// An 8-bit BMP: 40-byte header, 256 entries, pixels at 1078, rows padded
// to 4 bytes and stored bottom-up. False, with the reason, when the
// picture is too large for the format.
bool makeBmp(const Picture& picture, std::vector<uint8_t>& out, std::string& why);

// True when this program was built with libpng.
extern const bool pngAvailable;

// An indexed (colour type 3) 8-bit PNG with all 256 palette entries. False,
// with libpng's reason, when libpng refuses it.
bool makePng(const Picture& picture, std::vector<uint8_t>& out, std::string& why);

// How the terminal is told a colour.
enum class ColourMode { direct, palette256 };

// The picture as lines of half blocks for a terminal `columns` wide: each
// character cell shows two pixels, the upper one in the foreground and the
// lower one in the background; a wider picture is scaled down, keeping
// its aspect ratio, and a narrower one is never scaled up. Each line ends
// with the colours put back and a newline. Gives `emit` the text of each
// line; stops, returning false, when `emit` does.
bool drawPicture(const Picture& picture, int columns, ColourMode mode,
                 const std::function<bool(const std::string&)>& emit);

// The xterm 256-colour palette's entry nearest to the colour, among the
// colour cube (16 to 231) and the grey ramp (232 to 255).
int nearestXtermColour(uint8_t red, uint8_t green, uint8_t blue);

// Sets and resets the colours.
constexpr const char resetColours[] = "\x1b[0m";
