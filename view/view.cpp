// tavikone-view: tavikone's palette file and pixel file back to a picture,
// written as a PNG or a BMP, or drawn on the terminal.
//
//   tavikone-view PALfile RAWfile WIDTH [OUT.png | OUT.bmp]
//
// The height is the pixel file's size divided by WIDTH. Every refusal is
// one line on standard error and status 1; no output is left half written.
#include <cstdlib>

#include "../platform/clash.h"
#include "../platform/entry.h"
#include "picture.h"
#include "system.h"

#ifndef TAVIKONE_VERSION
#define TAVIKONE_VERSION "unknown"
#endif

namespace {

const char usageLine[] = "usage: tavikone-view PALfile RAWfile WIDTH [OUT.png | OUT.bmp]";
const char helpText[] =
    "Turns tavikone's palette file (768 bytes) and pixel file (one index a pixel,\n"
    "rows top to bottom) back into a picture WIDTH pixels wide: an indexed PNG or\n"
    "an 8-bit BMP when OUT is named, else a drawing on the terminal.";

[[noreturn]] void refuse(const std::string& message) {
    writeError("tavikone-view: " + message);
    std::exit(1);
}

// The width as written: decimal digits only, above 0.
int64_t widthFrom(const std::string& text) {
    bool digits = !text.empty();
    for (char c : text) digits = digits && c >= '0' && c <= '9';
    int64_t value = 0;
    for (size_t i = 0; digits && i < text.size() && value <= INT32_MAX; ++i) value = value * 10 + (text[i] - '0');
    if (!digits || value == 0) refuse("width '" + text + "' is not a whole number above 0");
    if (value > INT32_MAX) refuse("width " + text + " is too large: a picture is at most 2147483647 pixels wide");
    return value;
}

bool endsWith(const std::string& name, const char* suffix) {
    const std::string s = suffix;
    if (name.size() <= s.size()) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = name[name.size() - s.size() + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != s[i]) return false;
    }
    return true;
}

void draw(const Picture& picture) {
    std::string why;
    if (!startDrawing(why)) refuse(why);
    const char* colourTerm = std::getenv("COLORTERM");
    const std::string mode = colourTerm != nullptr ? colourTerm : "";
    const ColourMode colours = mode == "truecolor" || mode == "24bit" ? ColourMode::direct : ColourMode::palette256;
    const bool drawn = drawPicture(picture, terminalColumns(), colours, writeToTerminal);
    endDrawing();
    if (!drawn) refuse("cannot draw on the terminal");
}

} // namespace

int tavikoneMain(int argc, char** argv) {
    // A standard output that fails is a failure, as for tavikone.
    if (argc == 2 && std::string(argv[1]) == "--help") return writeOutput(usageLine) && writeOutput(helpText) ? 0 : 1;
    if (argc == 2 && std::string(argv[1]) == "--version") return writeOutput("tavikone-view " TAVIKONE_VERSION) ? 0 : 1;
    startViewer();
    if (argc != 4 && argc != 5) {
        writeError(usageLine);
        return 1;
    }
    const std::string paletteName = argv[1], pixelName = argv[2];
    const bool toFile = argc == 5;
    const std::string outName = toFile ? argv[4] : "";
    if (!toFile && !outputIsTerminal()) {
        writeError("tavikone-view: standard output is not a terminal: name an OUT.png or OUT.bmp to write");
        writeError(usageLine);
        return 1;
    }
    std::string noColours;
    if (!toFile && !terminalTakesColours(noColours))
        refuse("the terminal cannot show colours (" + noColours + "): name an OUT.png or OUT.bmp to write the picture");
    const int64_t width = widthFrom(argv[3]);
    const bool png = toFile && endsWith(outName, ".png");
    if (toFile && !png && !endsWith(outName, ".bmp"))
        refuse(outName + ": unknown picture type: the name must end in .png or .bmp");

    std::vector<uint8_t> palette, pixels;
    std::string why;
    if (!readWholeFile(paletteName, palette, why)) refuse("cannot read " + paletteName + ": " + why);
    if (palette.size() != 768)
        refuse(paletteName + " holds " + std::to_string(palette.size()) +
               " bytes, not 768: it is not a palette file (256 x red, green, blue)");
    if (!readWholeFile(pixelName, pixels, why)) refuse("cannot read " + pixelName + ": " + why);
    const int64_t size = static_cast<int64_t>(pixels.size());
    if (size == 0) refuse(pixelName + " is empty: there is no picture");
    if (size % width != 0)
        refuse(pixelName + " holds " + std::to_string(size) + " bytes, which is not a whole number of rows " +
               std::to_string(width) + " pixels wide");
    const Picture picture{palette.data(), pixels.data(), width, size / width};
    if (picture.height > INT32_MAX) refuse("the picture is too tall: " + std::to_string(picture.height) + " rows");

    if (!toFile) {
        draw(picture);
        return 0;
    }
    // Said once the inputs are known to be good, so that a build without
    // PNG reports a bad input as every build does.
    if (png && !pngAvailable) refuse("this tavikone-view was built without libpng and cannot write a PNG; write a .bmp");
    for (const std::string& input : {paletteName, pixelName})
        if (outputIsInput(outName.c_str(), input.c_str())) refuse(outName + " is the input " + input + ": give another output name");
    std::vector<uint8_t> out;
    if (!(png ? makePng(picture, out, why) : makeBmp(picture, out, why))) refuse("cannot make " + outName + ": " + why);
    if (!writeWholeFile(outName, out, why)) refuse("cannot write " + outName + ": " + why);
    return 0;
}
