# 32-bit Raspberry Pi OS (armhf): Debian's g++-arm-linux-gnueabihf.  See debian-cross.cmake.
set(VORN_TARGET_TRIPLET arm-linux-gnueabihf)
set(VORN_TARGET_PROCESSOR arm)
set(VORN_TARGET_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
