# The aarch64 preset's toolchain: see linux-cross.cmake.
set(TAVIKONE_TRIPLE aarch64-linux-gnu)
set(TAVIKONE_PROCESSOR aarch64)
set(TAVIKONE_QEMU_NAME aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
