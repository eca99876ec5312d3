// Crashes after the program's start, as its first argument says: an access
// violation, a division by zero, or abort(). The tests check the status it
// ends with and that nothing lands on standard output.
#include <cstdlib>
#include <cstring>

#include "ending.h"

int main(int argc, char** argv) {
    startProgram();
    const char* how = argc > 1 ? argv[1] : "";
    if (strcmp(how, "abort") == 0) abort();
    if (strcmp(how, "divide") == 0) {
        volatile int zero = 0;
        return 100 / zero;
    }
    volatile int* nowhere = nullptr;
    *nowhere = 1;
    return 0;
}
