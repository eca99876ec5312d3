// The program's entry on POSIX, which gives the arguments as they came.
#include "../entry.h"

int main(int argc, char** argv) { return tavikoneMain(argc, argv); }
