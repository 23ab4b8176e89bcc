# Registration of the end-to-end tests that run Windows binaries under Wine.
#
#   hostlink_add_wine_area(<area> [TIMEOUT <s>])
#
# One ctest entry, wine.<area>, runs every test_*.py of tests/wine/<area> with
# pytest (Debian's interpreter: the one that has pytest). The fixtures in
# tests/wine/conftest.py find the binaries under test, the native build (the
# serial shim, hl-emulator) and the artefacts folder
# (build/<preset>/wine-artefacts/<area>) in the environment set here. Every
# entry gets the labels "wine" and <area>.
include_guard(GLOBAL)

set(HOSTLINK_NATIVE_BUILD_DIR "${PROJECT_SOURCE_DIR}/build/native" CACHE PATH
  "Native build tree that holds the Wine serial shim and the device emulator")
set(HOSTLINK_WINE_PYTHON "/usr/bin/python3" CACHE FILEPATH
  "Python interpreter with pytest for the Wine tests")
set(HOSTLINK_WINE_TESTS_DIR "${PROJECT_SOURCE_DIR}/tests/wine")

# The Windows binaries the fixtures run, as NAME=path (only those that are built).
function(_hostlink_wine_binaries out)
  set(_env "HOSTLINK_WINE_UI=$<TARGET_FILE:hl_wine_ui>")
  foreach(_pair IN ITEMS HOSTLINK_LINK_CLIENT=hl_link_client HOSTLINK_DLL=hostlink
                         HOSTLINK_SERIAL_SMOKE=hl_wine_serial_smoke HOSTLINK_DESKTOP_SMOKE=hl_wine_desktop_smoke
                         HOSTLINK_SIMPLEGET=simpleget)
    string(REPLACE "=" ";" _parts ${_pair})
    list(GET _parts 0 _var)
    list(GET _parts 1 _target)
    if(TARGET ${_target})
      get_target_property(_type ${_target} TYPE)
      if(_type MATCHES "EXECUTABLE|SHARED_LIBRARY")
        list(APPEND _env "${_var}=$<TARGET_FILE:${_target}>")
      endif()
    endif()
  endforeach()
  set(${out} "${_env}" PARENT_SCOPE)
endfunction()

function(hostlink_add_wine_area area)
  cmake_parse_arguments(W "" "TIMEOUT" "" ${ARGN})
  if(NOT W_TIMEOUT)
    set(W_TIMEOUT 300)
  endif()
  _hostlink_wine_binaries(_binaries)
  add_test(NAME wine.${area}
    COMMAND ${HOSTLINK_WINE_PYTHON} -m pytest ${HOSTLINK_WINE_TESTS_DIR}/${area} -p no:cacheprovider
    WORKING_DIRECTORY ${HOSTLINK_WINE_TESTS_DIR})
  set_tests_properties(wine.${area} PROPERTIES
    LABELS "wine;${area}"
    TIMEOUT ${W_TIMEOUT}
    ENVIRONMENT "HOSTLINK_NATIVE_BUILD_DIR=${HOSTLINK_NATIVE_BUILD_DIR};HOSTLINK_WINE_ARTEFACTS=${CMAKE_BINARY_DIR}/wine-artefacts/${area};${_binaries};PYTHONDONTWRITEBYTECODE=1")
endfunction()
