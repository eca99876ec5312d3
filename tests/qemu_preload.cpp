// Preloaded into the program when it runs under qemu-user, which never
// answers the terminal's session request (TIOCGSID): tcgetsid there gives
// garbage, and the program would take its own terminal for another's. The
// session of a terminal is that of its foreground process group's leader.
#include <termios.h>
#include <unistd.h>

extern "C" pid_t tcgetsid(int fd) {
    pid_t group = tcgetpgrp(fd);
    return group < 0 ? -1 : getsid(group);
}
