# Cross build with Debian's cross compilers (g++-aarch64-linux-gnu,
# g++-arm-linux-gnueabihf), included by toolchain-arm64.cmake and
# toolchain-armhf.cmake, which name the target.
#
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm64.cmake \
#         -DVORN_BUILD_TESTS=OFF -DVORN_BUILD_NODE=OFF
#
# builds the library and the programs for the target with nothing else
# installed; the Node.js addons need only the Node-API headers from npm
# (`npm install`), the same for every architecture.  The tests need the
# target's libraries too: GoogleTest through multiarch (libgtest-dev:arm64
# and so on, found in /usr/lib/<triplet>), and the target's Node.js in
# VORN_SYSROOT, a folder holding the target's Debian packages unpacked
# (scripts/cross-test.sh makes one).  With a sysroot, programs built for the
# target run under qemu-user, which CTest and the build's test discovery use.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${VORN_TARGET_PROCESSOR})
set(CMAKE_C_COMPILER ${VORN_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VORN_TARGET_TRIPLET}-g++)
# Multiarch: the target's libraries and CMake packages are in /usr/lib/<triplet>.
set(CMAKE_LIBRARY_ARCHITECTURE ${VORN_TARGET_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

set(VORN_SYSROOT "" CACHE PATH "Folder holding the target's Debian packages unpacked (its Node.js and the libraries it runs with)")
# The test compiles CMake runs read this file again; they need the sysroot too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VORN_SYSROOT)

if(VORN_SYSROOT)
  # Headers installed in the target's /usr/include (libuv's, Node.js's) are
  # found there, as on the target itself.
  set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES ${VORN_SYSROOT}/usr/include)
  set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${VORN_SYSROOT}/usr/include)
  find_program(VORN_QEMU ${VORN_TARGET_QEMU})
  if(VORN_QEMU)
    # The sysroot's dynamic linker and libraries serve the target's programs.
    set(CMAKE_CROSSCOMPILING_EMULATOR ${VORN_QEMU} -L ${VORN_SYSROOT})
  endif()
  if(EXISTS ${VORN_SYSROOT}/usr/bin/node)
    # The addons are built for the target's own Node.js.
    set(VORN_NODE_EXECUTABLE ${VORN_SYSROOT}/usr/bin/node CACHE FILEPATH "Node.js the addons are built for")
  endif()
endif()
