# The i386 preset's toolchain: see linux-cross.cmake. Debian's i386 packages
# keep their libraries in usr/lib/i386-linux-gnu, not in the compiler's
# i686-linux-gnu. The tests run under qemu with the host's own 32-bit C
# library and C++ runtime (libc6-i386, lib32stdc++6), from /: under qemu,
# with the cross compiler's copies in /usr/i686-linux-gnu, each child the
# tests fork() spins in the C library's stack bookkeeping and never execs.
set(TAVIKONE_TRIPLE i686-linux-gnu)
set(TAVIKONE_PROCESSOR i686)
set(TAVIKONE_QEMU_NAME i386)
set(TAVIKONE_LIBRARY_ARCH i386-linux-gnu)
set(TAVIKONE_QEMU_ROOT /)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
