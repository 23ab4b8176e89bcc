# WebAssembly with Debian's emscripten; programs run under the node on PATH.
# Emscripten 3.1.6 predates node's global fetch: with it, the generated loader
# tries to fetch the .wasm file by path and fails, so fetch is turned off.
find_program(HOSTLINK_NODE NAMES node nodejs REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${HOSTLINK_NODE};--no-experimental-fetch" CACHE STRING
  "How programs built for WebAssembly are run")
include(/usr/share/emscripten/cmake/Modules/Platform/Emscripten.cmake)
