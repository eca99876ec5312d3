// What each system's console provides to the console calls that every
// system shares (console.cpp).
#pragma once

// Throws away the keys typed ahead, when the console has a keyboard.
void throwTypedKeysAway();

// The next key from the keyboard, waited for while signals are acted on;
// 0 at once when there is no keyboard, and 0 when it has gone.
int waitForKey();
