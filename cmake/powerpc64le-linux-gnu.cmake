# The ppc64el preset's toolchain: see linux-cross.cmake.
set(TAVIKONE_TRIPLE powerpc64le-linux-gnu)
set(TAVIKONE_PROCESSOR ppc64le)
set(TAVIKONE_QEMU_NAME ppc64le)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
