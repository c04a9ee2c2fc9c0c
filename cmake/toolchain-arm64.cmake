# 64-bit Raspberry Pi OS (arm64): Debian's g++-aarch64-linux-gnu.  See debian-cross.cmake.
set(VORN_TARGET_TRIPLET aarch64-linux-gnu)
set(VORN_TARGET_PROCESSOR aarch64)
set(VORN_TARGET_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
