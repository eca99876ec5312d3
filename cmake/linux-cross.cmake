# Cross-builds the program and its tests for another Linux processor with
# Debian's cross compilers (g++-TRIPLE), and runs the tests under qemu-user
# (qemu-user-static). Included by the toolchain file of each target, which
# sets TAVIKONE_TRIPLE (aarch64-linux-gnu ...), TAVIKONE_PROCESSOR and
# TAVIKONE_QEMU_NAME (the qemu-NAME-static of that processor), and where
# they differ from the defaults TAVIKONE_LIBRARY_ARCH (Debian's library
# folder, usr/lib/TRIPLE by default) and TAVIKONE_QEMU_ROOT (the library
# root qemu's -L gives the program, /usr/TRIPLE by default).
#
# The tests link the target's own GoogleTest and libvterm, unpacked from
# Debian's packages for that architecture into build/sysroot/TRIPLE by
# tests/cross.sh; the C library and the C++ runtime are the cross
# compiler's, in /usr/TRIPLE.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${TAVIKONE_PROCESSOR})

set(CMAKE_C_COMPILER ${TAVIKONE_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${TAVIKONE_TRIPLE}-g++)

if(NOT TAVIKONE_LIBRARY_ARCH)
  set(TAVIKONE_LIBRARY_ARCH ${TAVIKONE_TRIPLE})
endif()
if(NOT TAVIKONE_QEMU_ROOT)
  set(TAVIKONE_QEMU_ROOT /usr/${TAVIKONE_TRIPLE})
endif()
set(sysrootName ${TAVIKONE_TRIPLE})
if(TAVIKONE_STATIC)
  set(sysrootName ${TAVIKONE_TRIPLE}-static)
endif()
get_filename_component(TAVIKONE_SYSROOT ${CMAKE_CURRENT_LIST_DIR}/../build/sysroot/${sysrootName} ABSOLUTE)
set(CMAKE_FIND_ROOT_PATH ${TAVIKONE_SYSROOT} /usr/${TAVIKONE_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_LIBRARY_ARCHITECTURE ${TAVIKONE_LIBRARY_ARCH})
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${TAVIKONE_SYSROOT})
set(ENV{PKG_CONFIG_LIBDIR} ${TAVIKONE_SYSROOT}/usr/lib/${TAVIKONE_LIBRARY_ARCH}/pkgconfig)

# No binfmt_misc is needed: every program built here is started through
# qemu, by CTest and by the tests' harness alike. qemu's call numbers in
# /proc/PID/syscall, which the harness reads, are those of an x86-64 host.
find_program(TAVIKONE_QEMU qemu-${TAVIKONE_QEMU_NAME}-static)
if(TAVIKONE_QEMU AND CMAKE_HOST_SYSTEM_PROCESSOR STREQUAL x86_64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TAVIKONE_QEMU} -L ${TAVIKONE_QEMU_ROOT})
endif()
