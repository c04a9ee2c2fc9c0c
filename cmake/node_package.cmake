# The Node.js package that `cmake --install` writes under
# <prefix>/${VORN_NODE_PACKAGE_DIR}: the entry points and their declarations
# (the simulator's too) beside the addons, which bindings/CMakeLists.txt
# installs in its addon/ folder, where the entry points look first.
#
# Its package.json is the checkout's without what only a build from the
# sources needs (the install step, node-addon-api and the Node-API headers,
# the development tools, the list of packed files): `npm install <dir>` and
# `npm link <dir>` take the package as it is, offline, building and fetching
# nothing.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/package.json)
execute_process(
  COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} ${VORN_NODE_EXECUTABLE} -e
    "const p = JSON.parse(require('fs').readFileSync(process.argv[1], 'utf8')); for (const k of ['scripts', 'dependencies', 'bundleDependencies', 'devDependencies', 'files']) delete p[k]; process.stdout.write(JSON.stringify(p, null, 2) + '\\n');"
    ${PROJECT_SOURCE_DIR}/package.json
  OUTPUT_VARIABLE _vorn_package
  RESULT_VARIABLE _vorn_package_result)
if(NOT _vorn_package_result EQUAL 0)
  message(FATAL_ERROR "could not write the installed package.json from ${PROJECT_SOURCE_DIR}/package.json")
endif()
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/node-package/package.json CONTENT "${_vorn_package}" @ONLY)

install(FILES
  ${PROJECT_BINARY_DIR}/node-package/package.json
  ${PROJECT_SOURCE_DIR}/index.js
  ${PROJECT_SOURCE_DIR}/index.d.ts
  ${PROJECT_SOURCE_DIR}/modem.js
  ${PROJECT_SOURCE_DIR}/modem.d.ts
  ${PROJECT_SOURCE_DIR}/find-addon.js
  DESTINATION ${VORN_NODE_PACKAGE_DIR})
install(FILES
  ${PROJECT_SOURCE_DIR}/sim/node/index.js
  ${PROJECT_SOURCE_DIR}/sim/node/index.d.ts
  DESTINATION ${VORN_NODE_PACKAGE_DIR}/sim/node)
