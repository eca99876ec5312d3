// What the system's handlers record for the safe point (ending.cpp). The
// handlers run as signal handlers or on a system thread: they only set
// these.
#pragma once

#include <atomic>

extern std::atomic<int> interruptPending;      // a break or an interrupt asks the program to end
extern std::atomic<int> interruptFromTerminal; // it came from the keyboard's break key
extern std::atomic<int> continued;             // the program was stopped and has been continued
extern std::atomic<int> resized;               // the screen's size changed
extern std::atomic<int> endingUnderWay;        // an ending has begun

// Set with interruptPending, continued and resized, so that the safe point,
// reached at every line end, looks at one flag while nothing has arrived.
extern std::atomic<int> signalArrived;

// Sets `flag` for the safe point to act on.
inline void raiseForSafePoint(std::atomic<int>& flag) {
    flag = 1;
    signalArrived = 1;
}
