// The program's entry and only driver: title, usage or conversion, and the
// ending of every path the converter itself decides.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "../platform/console.h"
#include "run_state.h"

ByteFile input;
ByteFile output;
int32_t width = 0;
int32_t height = 0;
uint8_t depth = 0;

namespace {

int argumentCount = 0;
char** arguments = nullptr;

bool sameRegularFile(const struct stat& a, const struct stat& b) {
    return S_ISREG(a.st_mode) && S_ISREG(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Where a file that does not exist yet would be created: its directory
// resolved, then its last name, following a dangling symbolic link to the
// name it would create. False when that cannot be told.
bool creationPlace(const char* name, char* place, size_t size, int linksLeft = 8) {
    const char* slash = strrchr(name, '/');
    const char* base = slash != nullptr ? slash + 1 : name;
    char directory[PATH_MAX], resolved[PATH_MAX];
    if (!directoryOf(name, directory, sizeof directory) || realpath(directory, resolved) == nullptr) return false;

    struct stat st {};
    if (lstat(name, &st) == 0 && S_ISLNK(st.st_mode)) {
        char target[PATH_MAX], next[2 * PATH_MAX];
        ssize_t length = readlink(name, target, sizeof target - 1);
        if (length <= 0 || linksLeft == 0) return false;
        target[length] = '\0';
        if (target[0] == '/')
            snprintf(next, sizeof next, "%s", target);
        else
            snprintf(next, sizeof next, "%s/%s", resolved, target);
        return creationPlace(next, place, size, linksLeft - 1);
    }
    int length = snprintf(place, size, "%s/%s", resolved, base);
    return length > 0 && static_cast<size_t>(length) < size;
}

// The bitmap must not be one of the outputs, and the two outputs must not be
// one file: creating an output truncates it before anything is read.
// Devices such as /dev/null may appear more than once.
bool filesDistinct() {
    struct stat bitmap {}, palette {}, pixels {};
    if (fstat(input.fd, &bitmap) != 0) return true;
    bool paletteExists = stat(commandArg(2), &palette) == 0;
    bool pixelsExist = stat(commandArg(3), &pixels) == 0;
    if (paletteExists && sameRegularFile(bitmap, palette)) return false;
    if (pixelsExist && sameRegularFile(bitmap, pixels)) return false;
    if (paletteExists && pixelsExist) return !sameRegularFile(palette, pixels);
    if (paletteExists || pixelsExist) return true;
    static char palettePlace[2 * PATH_MAX], pixelsPlace[2 * PATH_MAX];
    return !creationPlace(commandArg(2), palettePlace, sizeof palettePlace) ||
           !creationPlace(commandArg(3), pixelsPlace, sizeof pixelsPlace) || strcmp(palettePlace, pixelsPlace) != 0;
}

} // namespace

const char* commandArg(int n) { return n < argumentCount ? arguments[n] : ""; }

int main(int argc, char** argv) {
    argumentCount = argc;
    arguments = argv;
    consoleStart();

    clearScreen();
    writeText("BMP to PAL+RAW - par tavikone 1.0");
    endLine();
    endLine();

    if (*commandArg(3) == '\0') {
        writeText("tavikone BMPfile.bmp PALfile.raw RAWfile.raw");
        endLine();
        readKey();
        endProgram(0);
    }
    endLine();

    openExisting(input, commandArg(1));
    if (int error = takeError(); error != 0) {
        writeText("Fichier introuvable.");
        endLine();
        endProgram(error);
    }
    if (!filesDistinct()) {
        writeText("Les fichiers BMP, PAL et RAW doivent être distincts.");
        endLine();
        closeFile(input);
        check(stepRunCloseInput);
        endProgram(1);
    }

    if (!probeHeader()) endProgram(1);
    convertPalette();
    flipImage();

    closeFile(input);
    check(stepRunCloseInput);
    closeFile(output);
    check(stepRunCloseOutput);

    endLine();
    writeText("fin...");
    endLine();
    readKey();
    endProgram(0);
}
