// The program's body, called by the system's own entry (posix/entry.cpp,
// windows/entry.cpp) with the arguments in UTF-8. Each program linked with
// an entry defines it: the converter in converter/run.cpp, the viewer in
// view/view.cpp.
#pragma once

int tavikoneMain(int argc, char** argv);
