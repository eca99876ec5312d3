// The program's entry on Windows. Windows hands a console program its
// arguments in UTF-16 (wmain, linked with -municode); the program's body
// takes them in UTF-8, as POSIX gives them, so that accented and non-Latin
// names reach CreateFileW unchanged.
#include <windows.h>

#include "../entry.h"

namespace {

// A command line holds at most 32767 UTF-16 characters; each takes at most
// three bytes in UTF-8, and each argument one more for its end.
char argumentText[3 * 32768 + 32768];
char* argumentList[32768 + 1];

} // namespace

extern "C" int wmain(int argc, wchar_t** argv) {
    int used = 0;
    int count = 0;
    for (; count < argc && count < 32768; ++count) {
        int room = static_cast<int>(sizeof argumentText) - used;
        int n = WideCharToMultiByte(CP_UTF8, 0, argv[count], -1, argumentText + used, room, nullptr, nullptr);
        if (n <= 0) break;
        argumentList[count] = argumentText + used;
        used += n;
    }
    argumentList[count] = nullptr;
    return tavikoneMain(count, argumentList);
}
