// The plain text's stream (text_route.h) as a Windows handle.
#pragma once

#include <windows.h>

#include "text_route.h"

// Standard output's handle, standard error's, or nullptr when both go to
// files of the run.
inline HANDLE textHandle() {
    switch (textStream()) {
    case StandardStream::output: return GetStdHandle(STD_OUTPUT_HANDLE);
    case StandardStream::error: return GetStdHandle(STD_ERROR_HANDLE);
    default: return nullptr;
    }
}
