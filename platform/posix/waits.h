// What the POSIX files and console share with the endings (ending.cpp): how
// long a write waits on its reader, and the terminal's hangup.
#pragma once

#include <cstddef>
#include <sys/types.h>

// How long a write made after an interrupt waits while its reader takes
// nothing, before it is given up.
constexpr int stallLimitMs = 1000;

// Writes up to `count` bytes to `fd`, as write() does. Until an interrupt
// has come this is a plain write, which waits as long as its reader makes
// it. Once one has come (stopRequested), the program is ending: a pipe,
// FIFO, terminal or socket is waited on only while its reader takes bytes,
// and a write that gets nothing taken for stallLimitMs fails with EAGAIN;
// the time counts from the last bytes any such write got taken, so that
// one reader that stalls holds the ending up once, not once per write.
// Bytes are taken when a write goes through, and, on a pipe, FIFO or
// terminal that counts what its reader has still to take, whenever that
// count goes down: a reader that takes less than the room a write needs is
// still a reader at work. Elsewhere only a write that goes through tells.
// Regular files and disks are written as always, in full.
ssize_t writeForReader(int fd, const void* bytes, size_t count);

// The write of an ending: writeForReader's once an interrupt has come,
// whether one has or not. It only makes calls that a signal handler may
// make, so a handler that ends the program can put a terminal back through
// it without waiting on a terminal that takes nothing (Ctrl-S).
ssize_t writeForEnding(int fd, const void* bytes, size_t count);

// The terminal has hung up (a key wait saw it gone): the program ends as on
// the SIGHUP that comes with it, which may not have arrived yet, unless
// SIGHUP is ignored; then this returns.
void terminalHungUp();
