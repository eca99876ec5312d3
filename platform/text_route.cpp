// The plain text's stream: which standard stream is a file of the run.
#include "text_route.h"

#include <initializer_list>

namespace {

bool outputTaken = false; // standard output is the bitmap or an output
bool errorTaken = false;  // standard error is

// Takes each standard stream that is the file `open` is open on, or that
// `name` leads to.
void takeStreamsThatAre(const char* name, const ByteFile* open) {
    if (standardStreamIsFile(StandardStream::output, name, open)) outputTaken = true;
    if (standardStreamIsFile(StandardStream::error, name, open)) errorTaken = true;
}

} // namespace

void keepTextOutOf(const char* bitmap, const char* palette, const char* pixels) {
    for (const char* name : {bitmap, palette, pixels})
        if (*name != '\0') takeStreamsThatAre(name, nullptr);
}

void keepTextOutOf(const ByteFile& created) { takeStreamsThatAre(created.name, &created); }

StandardStream textStream() {
    return !outputTaken ? StandardStream::output : !errorTaken ? StandardStream::error : StandardStream::none;
}
