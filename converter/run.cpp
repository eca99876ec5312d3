// The program's body, called by the system's entry, and its only driver:
// title, usage or conversion, and the ending of every path the converter
// itself decides.
#include <cstdio>
#include <cstring>

#include "../platform/clash.h"
#include "../platform/console.h"
#include "../platform/ending.h"
#include "../platform/entry.h"
#include "../platform/text_route.h"
#include "run_state.h"

ByteFile input;
ByteFile paletteFile;
ByteFile pixelFile;
int32_t width = 0;
int32_t height = 0;
uint16_t depth = 0;
bool byHeader = false;
bool topDown = false;
bool rle8 = false;
int64_t paletteStart = 0;
int32_t paletteEntries = 0;
int32_t entryBytes = 0;
int64_t pixelOffset = 0;
int64_t pixelBytes = 0;

namespace {

int argumentCount = 0;
char** arguments = nullptr;

// The n-th command-line argument (1 to 3), or "" when there are fewer.
const char* commandArg(int n) { return n < argumentCount ? arguments[n] : ""; }

// The bitmap must not be one of the outputs, and the two outputs must not be
// one file: creating an output truncates it.
[[noreturn]] void refuseClash() {
    writeText("Les fichiers BMP, PAL et RAW doivent être distincts.");
    endLine();
    endProgram(1);
}

// What --help prints after the usage line: in English, for a user who reads
// no French, and in ASCII, so that every console shows it as written.
const char* const helpText =
    "Converts one 8-bit (256-colour) BMP bitmap into two files with no header:\n"
    "PALfile, the palette (768 bytes: red, green, blue for each of 256 colours),\n"
    "and RAWfile, the pixels (one palette index a byte, rows top to bottom).\n"
    "Both are truncated and rewritten. The screen is in French. On a terminal\n"
    "it waits for a key at the end; with </dev/null or TERM=dumb it does not.\n"
    "Messages, exit statuses and recipes: man tavikone, or README.md.\n";

} // namespace

void createOutput(ByteFile& file, const char* name, std::initializer_list<const ByteFile*> others, uint32_t where) {
    createFile(file, name, others);
    if (ioError == sameFileError) refuseClash();
    check(where);
}

int tavikoneMain(int argc, char** argv) {
    const char* const usage = "tavikone BMPfile.bmp PALfile.raw RAWfile.raw";
    // Alone, --help prints the usage line and a few lines on what the
    // program does, --version its name and version, on standard output and
    // nothing else: no screen, no key wait. Among three arguments they are
    // file names like any other.
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "--version") == 0)) {
        bool help = argv[1][2] == 'h';
        std::printf("%s\n%s", help ? usage : "tavikone " TAVIKONE_VERSION, help ? helpText : "");
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1; // a standard output that fails is a failure
    }
    argumentCount = argc;
    arguments = argv;
    startProgram();
    keepTextOutOf(commandArg(1), commandArg(2), commandArg(3));

    clearScreen();
    writeText("BMP to PAL+RAW - par tavikone " TAVIKONE_VERSION);
    endLine();
    endLine();

    if (*commandArg(3) == '\0') {
        writeText(usage);
        endLine();
        readKey();
        endProgram(1); // a caller that lost an argument sees a failure
    }
    endLine();

    openExisting(input, commandArg(1));
    if (int error = takeError(); error != 0) {
        writeText("Fichier introuvable.");
        endLine();
        endProgram(error);
    }
    // A bitmap through a pipe is read from a copy, which can be positioned.
    copyIfUnpositioned(input);
    check(stepRunCopyBitmap);
    if (namesClash(input, commandArg(2), commandArg(3))) {
        closeFile(input);
        check(stepRunCloseInput);
        refuseClash();
    }

    if (!probeHeader()) endProgram(1);
    // A pixel file that cannot fit is refused before either output is touched.
    checkRoom(commandArg(3), pixelBytes);
    check(stepRunRoom);
    convertPalette(commandArg(2));
    flipImage(commandArg(3));

    closeFile(input);
    check(stepRunCloseInput);
    closeFile(pixelFile);
    check(stepRunClosePixels);

    endLine();
    writeText("fin...");
    endLine();
    readKey();
    endProgram(0);
}
