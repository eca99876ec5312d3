// What the system's handlers record for the safe point (ending.cpp), and
// the one call the endings need from the system. The handlers run as
// signal handlers or on a system thread: they only set these.
#pragma once

#include <atomic>

extern std::atomic<int> interruptPending;      // a break or an interrupt asks the program to end
extern std::atomic<int> interruptFromTerminal; // it came from the keyboard's break key
extern std::atomic<int> continued;             // the program was stopped and has been continued
extern std::atomic<int> resized;               // the screen's size changed
extern std::atomic<int> ending;                // an ending has begun

// Writes the stop report's text where the system shows it (standard output).
void writeReport(const char* text, int n);
