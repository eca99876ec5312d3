// tavikone-view: tavikone's palette file and pixel file back to a picture,
// written as a PNG or a BMP, or drawn on the terminal.
//
//   tavikone-view PALfile RAWfile WIDTH [OUT.png | OUT.bmp]
//
// The height is the pixel file's size divided by WIDTH. Every refusal is
// one line on standard error and status 1; no output is left half written.
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "../platform/clash.h"
#include "../platform/entry.h"
#include "picture.h"
#include "system.h"

#ifndef TAVIKONE_VERSION
// Has to be a string literal, since --version joins it to the literal before it at compile time.
#define TAVIKONE_VERSION "unknown"
#endif

namespace {

const char usageLine[] = "usage: tavikone-view PALfile RAWfile WIDTH [OUT.png | OUT.bmp]";
const char helpText[] =
    "Turns tavikone's palette file (768 bytes) and pixel file (one index a pixel,\n"
    "rows top to bottom) back into a picture WIDTH pixels wide: an indexed PNG or\n"
    "an 8-bit BMP when OUT is named, else a drawing on the terminal.";

// std::exit does not unwind the stack, so destructors of locals in the callers do not run.
// Whatever must be undone, such as the drawing state in draw, has to be undone before this is
// called.
[[noreturn]] void refuse(const std::string& message) {
    writeError("tavikone-view: " + message);
    std::exit(1);
}

// The width as written: decimal digits only, above 0.
int64_t widthFrom(const std::string& text) {
    bool digits = !text.empty();
    for (char c : text) digits = digits && c >= '0' && c <= '9';
    int64_t value = 0;
    // The loop stops as soon as the value passes INT32_MAX, so a long run of digits cannot
    // overflow: the most it can hold is 2147483647 * 10 + 9. Leading zeros are accepted, so "007"
    // gives 7, while "", "-5" and "0" are refused just below.
    for (size_t i = 0; digits && i < text.size() && value <= INT32_MAX; ++i) value = value * 10 + (text[i] - '0');
    if (!digits || value == 0) refuse("width '" + text + "' is not a whole number above 0");
    if (value > INT32_MAX) refuse("width " + text + " is too large: a picture is at most 2147483647 pixels wide");
    return value;
}

// The suffix must be given in lower case, because only the name's letters are folded: "A.PNG"
// matches ".png". A name that is nothing but the suffix does not match.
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

// Draws the picture on the terminal and puts its colours back; false when
// the terminal takes no more or a read fails.
bool draw(const Picture& picture) {
    std::string why;
    if (!startDrawing(why)) refuse(why);
    const char* colourTerm = std::getenv("COLORTERM");
    const std::string mode = colourTerm != nullptr ? colourTerm : "";
    const ColourMode colours = mode == "truecolor" || mode == "24bit" ? ColourMode::direct : ColourMode::palette256;
    const bool drawn = drawPicture(picture, terminalColumns(), colours, writeToTerminal);
    endDrawing();
    return drawn;
}

// The palette: exactly 768 bytes. At most 769 are read, so that a longer
// file, or one without an end (/dev/zero, a pipe that goes on), is refused
// at once.
void readPalette(const std::string& name, uint8_t (&palette)[769]) {
    InputFile file;
    std::string why;
    size_t got = 0;
    if (!openInput(name, file, why) || !readInput(file, palette, sizeof palette, got, why))
        refuse("cannot read " + name + ": " + why);
    const int64_t size = file.positioned ? file.size : static_cast<int64_t>(got);
    closeInput(file);
    if (got == 768 && size == 768) return;
    const std::string held = got == sizeof palette && !file.positioned ? "more than 768" : std::to_string(size);
    refuse(name + " holds " + held + " bytes, not 768: it is not a palette file (256 x red, green, blue)");
}

// The bytes of the output on their way to the file, gathered into writes
// of a megabyte.
class OutputBuffer {
public:
    bool add(const uint8_t* data, size_t count) {
        if (held.size() + count > capacity && !flush()) return false;
        if (count >= capacity) return writeOutputBytes(data, count, why);
        held.insert(held.end(), data, data + count);
        return true;
    }
    bool flush() {
        const bool written = held.empty() || writeOutputBytes(held.data(), held.size(), why);
        held.clear();
        return written;
    }
    std::string why; // the system's reason when a write failed

private:
    static constexpr size_t capacity = 1 << 20;
    std::vector<uint8_t> held = [] {
        std::vector<uint8_t> v;
        v.reserve(capacity);
        return v;
    }();
};

int run(int argc, char** argv) {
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

    uint8_t palette[769];
    readPalette(paletteName, palette);
    // The pixels are read where they lie; a pixel file that cannot be
    // positioned is first copied aside, since every output needs the
    // height before its first row.
    InputFile pixels;
    std::string why;
    if (!openInput(pixelName, pixels, why) || (!pixels.positioned && !spoolInput(pixels, why)))
        refuse("cannot read " + pixelName + ": " + why);
    const int64_t size = pixels.size;
    if (size == 0) refuse(pixelName + " is empty: there is no picture");
    if (size % width != 0)
        refuse(pixelName + " holds " + std::to_string(size) + " bytes, which is not a whole number of rows " +
               std::to_string(width) + " pixels wide");
    if (size / width > INT32_MAX) refuse("the picture is too tall: " + std::to_string(size / width) + " rows");
    std::string readWhy;
    const Picture picture{palette, width, size / width, [&](int64_t at, uint8_t* into, size_t count) {
                              return readInputAt(pixels, at, into, count, readWhy);
                          }};
    auto refuseRead = [&] { refuse("cannot read " + pixelName + ": " + readWhy); };

    if (!toFile) {
        const bool drawn = draw(picture);
        if (!readWhy.empty()) refuseRead();
        if (!drawn) refuse("cannot draw on the terminal");
        return 0;
    }
    // Said once the inputs are known to be good, so that a build without
    // PNG reports a bad input as every build does.
    if (png && !pngAvailable) refuse("this tavikone-view was built without libpng and cannot write a PNG; write a .bmp");
    for (const std::string& input : {paletteName, pixelName})
        if (outputIsInput(outName.c_str(), input.c_str())) refuse(outName + " is the input " + input + ": give another output name");
    OutputBuffer out;
    if (!beginOutput(outName, why)) refuse("cannot write " + outName + ": " + why);
    const Sink sink = [&out](const uint8_t* data, size_t count) { return out.add(data, count); };
    const bool made = png ? writePng(picture, sink, why) : writeBmp(picture, sink, why);
    if (!made || !out.flush()) {
        // A failed write has already removed the temporary.
        abandonOutput();
        if (!readWhy.empty()) refuseRead();
        if (!out.why.empty()) refuse("cannot write " + outName + ": " + out.why);
        refuse("cannot make " + outName + ": " + why);
    }
    if (!finishOutput(why)) refuse("cannot write " + outName + ": " + why);
    return 0;
}

// An allocation that fails ends the program here, before anything unwinds:
// throwing needs memory too, and some runtimes' unwinders crash without it.
// The line is written whole, with nothing more to allocate.
[[noreturn]] void outOfMemory() {
    abandonOutput();
    std::fputs("tavikone-view: not enough memory\n", stderr);
    std::_Exit(1);
}

} // namespace

int tavikoneMain(int argc, char** argv) {
    // Nothing the viewer holds grows with the picture; an allocation that
    // fails all the same (a tight memory limit) is a refusal like any
    // other, with the temporary removed.
    std::set_new_handler(outOfMemory);
    return run(argc, argv);
}
