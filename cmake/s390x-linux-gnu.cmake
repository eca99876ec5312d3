# The s390x preset's toolchain: see linux-cross.cmake.
set(TAVIKONE_TRIPLE s390x-linux-gnu)
set(TAVIKONE_PROCESSOR s390x)
set(TAVIKONE_QEMU_NAME s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
