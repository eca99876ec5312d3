# The riscv64 preset's toolchain: see linux-cross.cmake. Debian 12 has no
# riscv64 packages of GoogleTest and libvterm: the preset builds GoogleTest
# from its sources (/usr/src/googletest), and tests/cross.sh libvterm from
# Debian's source package.
set(TAVIKONE_TRIPLE riscv64-linux-gnu)
set(TAVIKONE_PROCESSOR riscv64)
set(TAVIKONE_QEMU_NAME riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
