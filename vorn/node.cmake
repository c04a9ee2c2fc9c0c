# Vorn.node, the Node.js addon of the driver (the five script functions),
# VornModem.node (require('vorn/modem')), and VornSim.node, which puts
# the simulated board under it for scripts that run without hardware.
#
# All three are built against the headers of the Node.js found on PATH and
# nan from node_modules (`npm install` at the repository root, or the
# package's bundled copy).  In the build they land in the folder of
# libvorn.so and find it there through $ORIGIN, so a script and a C program
# use one driver.  Node.js symbols are left unresolved: the node executable
# that loads the addon provides them.

# A cross build asks the target's Node.js, run under the emulator, for the
# same facts (cmake/debian-cross.cmake sets both from VORN_SYSROOT).
if(CMAKE_CROSSCOMPILING AND NOT (VORN_NODE_EXECUTABLE AND CMAKE_CROSSCOMPILING_EMULATOR))
  message(FATAL_ERROR "a cross build of the Node.js addons needs the target's node (VORN_NODE_EXECUTABLE) "
                      "and an emulator to ask it (CMAKE_CROSSCOMPILING_EMULATOR): give VORN_SYSROOT "
                      "(scripts/cross-test.sh makes one), or configure with -DVORN_BUILD_NODE=OFF")
endif()
find_program(VORN_NODE_EXECUTABLE node)
if(NOT VORN_NODE_EXECUTABLE)
  message(FATAL_ERROR "node was not found on PATH; install Node.js or configure with -DVORN_BUILD_NODE=OFF")
endif()

# Where the running Node.js keeps its headers, and how its V8 was built
# (the addon has to agree with it on pointer compression and the sandbox).
execute_process(
  COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} ${VORN_NODE_EXECUTABLE} -p
    "const p = require('path'), v = process.config.variables; [p.join(process.execPath, '..', '..', 'include', 'node'), p.join(v.node_prefix || '/usr', 'include', 'node'), v.v8_enable_pointer_compression ? 1 : 0, v.v8_enable_pointer_compression_shared_cage ? 1 : 0, v.v8_enable_sandbox ? 1 : 0, v.v8_enable_31bit_smis_on_64bit_arch ? 1 : 0].join(';')"
  OUTPUT_VARIABLE _vorn_node_facts
  OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE _vorn_node_result)
if(NOT _vorn_node_result EQUAL 0)
  message(FATAL_ERROR "could not ask ${VORN_NODE_EXECUTABLE} for its include folder")
endif()
list(GET _vorn_node_facts 0 _vorn_node_inc_exec)
list(GET _vorn_node_facts 1 _vorn_node_inc_prefix)
list(GET _vorn_node_facts 2 _vorn_v8_ptr_compression)
list(GET _vorn_node_facts 3 _vorn_v8_shared_cage)
list(GET _vorn_node_facts 4 _vorn_v8_sandbox)
list(GET _vorn_node_facts 5 _vorn_v8_31bit_smis)

find_path(VORN_NODE_INCLUDE_DIR node.h
  HINTS ${_vorn_node_inc_exec} ${_vorn_node_inc_prefix}
  PATHS /usr/include/node /usr/local/include/node
  NO_DEFAULT_PATH)
if(NOT VORN_NODE_INCLUDE_DIR)
  message(FATAL_ERROR "the Node.js headers (node.h) were not found next to ${VORN_NODE_EXECUTABLE}; "
                      "install them (Debian: libnode-dev) or configure with -DVORN_BUILD_NODE=OFF")
endif()

# nan: from node_modules here, or wherever the package's install step found it.
set(VORN_NAN_INCLUDE_DIR ${PROJECT_SOURCE_DIR}/node_modules/nan CACHE PATH "Folder holding nan.h")
if(NOT EXISTS ${VORN_NAN_INCLUDE_DIR}/nan.h)
  message(FATAL_ERROR "nan is missing (${VORN_NAN_INCLUDE_DIR}/nan.h): run `npm install` in "
                      "${PROJECT_SOURCE_DIR} first, or configure with -DVORN_BUILD_NODE=OFF")
endif()

set(_vorn_v8_defines)
if(_vorn_v8_ptr_compression)
  list(APPEND _vorn_v8_defines V8_COMPRESS_POINTERS V8_31BIT_SMIS_ON_64BIT_ARCH)
  if(_vorn_v8_shared_cage)
    list(APPEND _vorn_v8_defines V8_COMPRESS_POINTERS_IN_SHARED_CAGE)
  else()
    list(APPEND _vorn_v8_defines V8_COMPRESS_POINTERS_IN_ISOLATE_CAGE)
  endif()
elseif(_vorn_v8_31bit_smis)
  list(APPEND _vorn_v8_defines V8_31BIT_SMIS_ON_64BIT_ARCH)
endif()
if(_vorn_v8_sandbox)
  list(APPEND _vorn_v8_defines V8_ENABLE_SANDBOX)
endif()

# `cmake --install` puts the Node.js package where Node finds it, with the
# addons in its addon/ folder (where the entry points look first); the
# package's own files are in cmake/node_package.cmake.  The addons find
# libvorn.so in the library folder through their run path.
set(VORN_NODE_PACKAGE_DIR lib/node_modules/vorn CACHE STRING
    "Folder under the install prefix that receives the Node.js package")
file(RELATIVE_PATH _vorn_addon_to_libdir
     ${CMAKE_INSTALL_PREFIX}/${VORN_NODE_PACKAGE_DIR}/addon
     ${CMAKE_INSTALL_FULL_LIBDIR})
include(${PROJECT_SOURCE_DIR}/cmake/node_package.cmake)

# Common settings of a Node.js addon that links libvorn.so.
function(vorn_node_addon target output_name)
  target_include_directories(${target} SYSTEM PRIVATE ${VORN_NODE_INCLUDE_DIR} ${VORN_NAN_INCLUDE_DIR})
  target_compile_definitions(${target} PRIVATE
    BUILDING_NODE_EXTENSION NODE_GYP_MODULE_NAME=${output_name}
    _LARGEFILE_SOURCE _FILE_OFFSET_BITS=64 ${_vorn_v8_defines})
  target_link_libraries(${target} PRIVATE vorn Threads::Threads ${CMAKE_DL_LIBS})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${output_name}
    PREFIX ""
    SUFFIX ".node"
    LIBRARY_OUTPUT_DIRECTORY $<TARGET_FILE_DIR:vorn>
    BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "$ORIGIN:$ORIGIN/${_vorn_addon_to_libdir}")
  install(TARGETS ${target} LIBRARY DESTINATION ${VORN_NODE_PACKAGE_DIR}/addon)
endfunction()

add_library(vorn_node MODULE ${CMAKE_CURRENT_SOURCE_DIR}/vorn_if.cpp)
target_include_directories(vorn_node PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(vorn_node PRIVATE VORN_DEFAULT_SERVER="${VORN_DEFAULT_SERVER}")
vorn_node_addon(vorn_node Vorn)

# VornModem.node, the native half of require('vorn/modem'); loading it does
# not touch the board.
add_library(vorn_modem_node MODULE ${CMAKE_CURRENT_SOURCE_DIR}/modem_if.cpp)
target_include_directories(vorn_modem_node PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
vorn_node_addon(vorn_modem_node VornModem)

file(GLOB VORNSIM_NODE_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/sim/node/*.cpp)
if(VORNSIM_NODE_SOURCES)
  add_library(vornsim_node MODULE ${VORNSIM_NODE_SOURCES})
  target_link_libraries(vornsim_node PRIVATE vornsim)
  vorn_node_addon(vornsim_node VornSim)
endif()
