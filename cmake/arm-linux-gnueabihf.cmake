# The armhf preset's toolchain: see linux-cross.cmake.
set(TAVIKONE_TRIPLE arm-linux-gnueabihf)
set(TAVIKONE_PROCESSOR arm)
set(TAVIKONE_QEMU_NAME arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
