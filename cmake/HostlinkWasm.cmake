# The WebAssembly build: the portable core (protocol, command, sync), hl_link
# over a transport the caller provides, and the emulator's device model, where
# a browser client will stand, with the core's unit tests and the link's run
# under node. No serial port, command line, mount or Python.

# The sync rules and GoogleTest throw and catch; emscripten's default only
# lets exceptions abort.
add_compile_options(-fexceptions)
# Tests grow the heap; the runtime exits with main so that ctest sees its code.
add_link_options(-fexceptions -sALLOW_MEMORY_GROWTH=1 -sEXIT_RUNTIME=1)

# Debian's header-only JSON library, seen through a folder of its own: adding
# /usr/include itself would put the host's C headers before emscripten's.
set(_wasm_deps ${PROJECT_BINARY_DIR}/wasm-deps)
file(MAKE_DIRECTORY ${_wasm_deps}/include)
file(CREATE_LINK /usr/include/nlohmann ${_wasm_deps}/include/nlohmann SYMBOLIC)
file(WRITE ${_wasm_deps}/nlohmann_jsonConfig.cmake
  "if(NOT TARGET nlohmann_json::nlohmann_json)\n"
  "  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)\n"
  "  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_wasm_deps}/include)\n"
  "endif()\n")
set(nlohmann_json_DIR ${_wasm_deps} CACHE PATH "The JSON library's package, for emscripten" FORCE)

enable_testing()

# GoogleTest from Debian's sources (it names its targets GTest::*), built for
# this target; single-threaded.
set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
include(GoogleTest)

add_subdirectory(hostlink hostlink-lib)
add_subdirectory(tools/emulator)
add_subdirectory(tests/unit/core)
add_subdirectory(tests/unit/sync)
add_subdirectory(tests/unit/emulator)
add_subdirectory(tests/link)
