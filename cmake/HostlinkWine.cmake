# Registration of end-to-end tests that run Windows binaries under Wine.
#
#   hostlink_add_wine_test(NAME <test> SCRIPT <file.py>
#                          [ARGS <arg>...] [TIMEOUT <s>] [LABELS <label>...])
#
# Runs the Python script with the harness module (tests/wine/harness) on its
# path. The script finds the native build (the serial shim, hl-emulator) in
# HOSTLINK_NATIVE_BUILD_DIR, the window tool in HOSTLINK_WINE_UI, and keeps
# screenshots, logs and its Wine prefix under HOSTLINK_WINE_ARTEFACTS
# (build/<preset>/wine-artefacts/<test>). Every test gets the label "wine".
include_guard(GLOBAL)

set(HOSTLINK_NATIVE_BUILD_DIR "${PROJECT_SOURCE_DIR}/build/native" CACHE PATH
  "Native build tree that holds the Wine serial shim and the device emulator")
set(HOSTLINK_WINE_HARNESS_DIR "${PROJECT_SOURCE_DIR}/tests/wine/harness")

find_package(Python3 COMPONENTS Interpreter REQUIRED)

function(hostlink_add_wine_test)
  cmake_parse_arguments(W "" "NAME;SCRIPT;TIMEOUT" "ARGS;LABELS" ${ARGN})
  if(NOT W_NAME OR NOT W_SCRIPT)
    message(FATAL_ERROR "hostlink_add_wine_test needs NAME and SCRIPT")
  endif()
  if(NOT W_TIMEOUT)
    set(W_TIMEOUT 120)
  endif()
  get_filename_component(_script "${W_SCRIPT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  add_test(NAME ${W_NAME} COMMAND ${Python3_EXECUTABLE} ${_script} ${W_ARGS})
  set_tests_properties(${W_NAME} PROPERTIES
    LABELS "wine;${W_LABELS}"
    TIMEOUT ${W_TIMEOUT}
    ENVIRONMENT "PYTHONPATH=${HOSTLINK_WINE_HARNESS_DIR};HOSTLINK_NATIVE_BUILD_DIR=${HOSTLINK_NATIVE_BUILD_DIR};HOSTLINK_WINE_ARTEFACTS=${CMAKE_BINARY_DIR}/wine-artefacts/${W_NAME};HOSTLINK_WINE_UI=$<TARGET_FILE:hl_wine_ui>;PYTHONDONTWRITEBYTECODE=1")
endfunction()
