# The progress dialog as the user sees it, and cancelling a long device
# operation from it: hostlink.dll under Wine (Japanese locale) against the
# device emulator, with wine_ui watching the dialog. 64-bit build only:
# 32-bit programs cannot run on this host.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  include(HostlinkWine)
  # test name = script test_<name>.py; each runs well under a minute
  foreach(_name IN ITEMS dialog cancel)
    hostlink_add_wine_test(NAME wine.${_name}
      SCRIPT ${CMAKE_CURRENT_LIST_DIR}/test_${_name}.py
      ARGS $<TARGET_FILE:hl_link_client>
      TIMEOUT 120
      LABELS dialog)
  endforeach()
endif()
