// The plain text's stream (text_route.h) as a POSIX descriptor.
#pragma once

#include <unistd.h>

#include "text_route.h"

// Standard output, standard error, or -1 when both are files of the run.
inline int textDescriptor() {
    switch (textStream()) {
    case StandardStream::output: return STDOUT_FILENO;
    case StandardStream::error: return STDERR_FILENO;
    default: return -1;
    }
}
