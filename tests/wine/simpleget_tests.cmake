# simpleget end to end under Wine: the program and hostlink.dll copied into a
# folder with an INI file, against the device emulator, in the Japanese
# locale. 64-bit MinGW build only (32-bit programs cannot run on this host),
# and only once the program links (without the library it is an object
# library).
if(CMAKE_SIZEOF_VOID_P EQUAL 8 AND TARGET simpleget AND TARGET hostlink)
  get_target_property(_hl_simpleget_type simpleget TYPE)
  if(_hl_simpleget_type STREQUAL "EXECUTABLE")
    include(HostlinkWine)
    # group of test_simpleget.py and time-out in seconds
    set(_hl_simpleget_groups
      success=120
      errors=180
      retries=180
      western=90)
    foreach(_entry IN LISTS _hl_simpleget_groups)
      string(REPLACE "=" ";" _parts ${_entry})
      list(GET _parts 0 _group)
      list(GET _parts 1 _timeout)
      hostlink_add_wine_test(NAME wine.simpleget_${_group}
        SCRIPT ${CMAKE_CURRENT_LIST_DIR}/test_simpleget.py
        ARGS $<TARGET_FILE:simpleget> $<TARGET_FILE:hostlink> ${_group}
        TIMEOUT ${_timeout}
        LABELS simpleget)
    endforeach()
  endif()
endif()
