# The link library's end-to-end checks, for tests/wine/CMakeLists.txt to
# include in both MinGW builds:
#   - the test client hl_link_client (both builds: it proves that callers of
#     hostlink.h link against the import library);
#   - a check of the DLL image: the 21 plain export names, the shared data
#     section, system DLLs only (both builds; no Wine needed);
#   - the Wine tests against the device emulator (64-bit build only: 32-bit
#     programs cannot run on this host).
add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/client ${CMAKE_CURRENT_BINARY_DIR}/client)

find_package(Python3 COMPONENTS Interpreter REQUIRED)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(_hl_image_bits 64)
else()
  set(_hl_image_bits 32)
endif()
add_test(NAME link.dll_image
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/test_link_image.py
          $<TARGET_FILE:hostlink> ${_hl_image_bits} ${CMAKE_CURRENT_LIST_DIR}/../../hostlink/hostlink.def)
set_tests_properties(link.dll_image PROPERTIES LABELS "link" TIMEOUT 30)

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  include(HostlinkWine)
  # name and time-out (s) of each test_link_<name>.py
  set(_hl_link_tests
    frame=120
    busy=120
    silent=120
    adapters=180
    pcfiles=120
    endings=120)
  foreach(_entry IN LISTS _hl_link_tests)
    string(REPLACE "=" ";" _parts ${_entry})
    list(GET _parts 0 _name)
    list(GET _parts 1 _timeout)
    hostlink_add_wine_test(NAME wine.link_${_name}
      SCRIPT ${CMAKE_CURRENT_LIST_DIR}/test_link_${_name}.py
      ARGS $<TARGET_FILE:hl_link_client>
      TIMEOUT ${_timeout}
      LABELS link)
  endforeach()
endif()
