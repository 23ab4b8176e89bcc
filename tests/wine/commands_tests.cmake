# End-to-end tests of the 21 commands and of the bulk transfers: hostlink.dll
# under Wine, driven by hl_link_client, against the device emulator. 64-bit
# MinGW build only (32-bit programs cannot run on this host); the client
# target comes from link_tests.cmake.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  include(HostlinkWine)
  # script name (test_<name>.py) and time-out in seconds
  set(_hl_commands_tests
    commands=120
    transfers=120
    transfers_large=240
    transfers_faults=120
    transfers_silent=180)
  foreach(_entry IN LISTS _hl_commands_tests)
    string(REPLACE "=" ";" _parts ${_entry})
    list(GET _parts 0 _name)
    list(GET _parts 1 _timeout)
    hostlink_add_wine_test(NAME wine.${_name}
      SCRIPT ${CMAKE_CURRENT_LIST_DIR}/test_${_name}.py
      ARGS $<TARGET_FILE:hl_link_client>
      TIMEOUT ${_timeout}
      LABELS commands)
  endforeach()
endif()
