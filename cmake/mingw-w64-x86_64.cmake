# Cross-builds the Windows program on Debian with mingw-w64 (packages
# mingw-w64, and wine64 and wine to run the tests).
#
# The -posix compilers: their C++ library has std::mutex and std::thread,
# which GoogleTest needs. -static links the C++ runtime and winpthreads into
# each .exe, so that it imports only KERNEL32 and msvcrt and runs alone.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs built here run through wine.
find_program(TAVIKONE_WINE NAMES wine64 wine PATHS /usr/lib/wine)
if(TAVIKONE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TAVIKONE_WINE})
endif()
