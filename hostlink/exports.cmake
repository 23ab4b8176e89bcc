# The library's exported calls, written once. Everything else that names
# them is made from this list at configure time: the Windows .def files
# (plain names, and the decorated names of the 32-bit import library), the
# POSIX version script and symbol list. The public header's prototypes are
# checked against it, argument sizes included.

# The 21 calls of every build, with the bytes of their arguments on 32-bit
# Windows (all arguments are 4 bytes wide; the callee removes them).
set(HOSTLINK_EXPORTS
  u_nego=20 u_end=20 u_copy=28 u_del=24 u_dir=36 u_format=40 u_stdform=24
  u_ren=28 u_reset=20 u_ver=24 u_download=28 u_upload=28 u_mkdir=24
  u_rmdir=24 u_chdir=24 u_gtime=24 u_stime=24 u_gpower=24 u_gsysfile=24
  u_ssysfile=24 u_chkdsk=36)
# The calls that stand in for the dialog outside Windows, and the device's names in UTF-8.
set(HOSTLINK_POSIX_EXPORTS hl_set_port_path hl_set_progress_callback hl_cancel hl_set_trace_file hl_strerror hl_last_outcome
  hl_library_version
  hl_name_to_local hl_name_to_device
  # One object per device.
  hl_new hl_new_with_transport hl_free hl_path hl_set_speed hl_set_timeouts hl_set_progress hl_set_trace hl_set_verify
  hl_last_line_errors hl_connect hl_disconnect
  hl_is_connected hl_cancel_call hl_last_error hl_list hl_download hl_upload hl_copy hl_rename hl_remove hl_mkdir
  hl_rmdir hl_chdir hl_format hl_check_disk hl_get_clock hl_set_clock hl_battery hl_device_version hl_version hl_reset
  hl_read_sysfile hl_write_sysfile
  # Whole-device backup, restore and verify.
  hl_backup hl_restore hl_verify)

set(HOSTLINK_EXPORT_NAMES "")
foreach(_pair IN LISTS HOSTLINK_EXPORTS)
  string(REGEX REPLACE "=.*" "" _name "${_pair}")
  list(APPEND HOSTLINK_EXPORT_NAMES ${_name})
endforeach()

# Every u_* prototype of the header must be in the list with the right
# argument size, and every listed call in the header.
file(READ ${CMAKE_CURRENT_LIST_DIR}/include/hostlink.h _hl_header)
string(REGEX MATCHALL "HL_API int HL_CALL u_[a-z]+\\([^)]*\\)" _hl_prototypes "${_hl_header}")
set(_hl_declared "")
foreach(_proto IN LISTS _hl_prototypes)
  string(REGEX MATCH "u_[a-z]+" _name "${_proto}")
  string(REGEX MATCHALL "," _commas "${_proto}")
  list(LENGTH _commas _n)
  math(EXPR _bytes "(${_n} + 1) * 4")
  if(NOT "${_name}=${_bytes}" IN_LIST HOSTLINK_EXPORTS)
    message(FATAL_ERROR "hostlink.h declares ${_name} with ${_bytes} argument bytes; exports.cmake does not list it so")
  endif()
  list(APPEND _hl_declared ${_name})
endforeach()
foreach(_name IN LISTS HOSTLINK_EXPORT_NAMES)
  if(NOT _name IN_LIST _hl_declared)
    message(FATAL_ERROR "exports.cmake lists ${_name}, which hostlink.h does not declare")
  endif()
endforeach()
foreach(_name IN LISTS HOSTLINK_POSIX_EXPORTS)
  if(NOT _hl_header MATCHES "HL_API [^;(]*[ *]${_name}\\(")
    message(FATAL_ERROR "exports.cmake lists ${_name}, which hostlink.h does not declare")
  endif()
endforeach()

# hostlink.def: the plain names hostlink.dll exports.
set(_def "; Made from hostlink/exports.cmake.\nLIBRARY hostlink.dll\nEXPORTS\n")
set(_stdcall_def "${_def}")
foreach(_pair IN LISTS HOSTLINK_EXPORTS)
  string(REPLACE "=" ";" _parts "${_pair}")
  list(GET _parts 0 _name)
  list(GET _parts 1 _bytes)
  string(APPEND _def "    ${_name}\n")
  string(APPEND _stdcall_def "    ${_name}@${_bytes}\n")
endforeach()
set(HOSTLINK_DEF_FILE ${CMAKE_BINARY_DIR}/hostlink.def CACHE INTERNAL "The plain export names of hostlink.dll")
file(CONFIGURE OUTPUT ${HOSTLINK_DEF_FILE} CONTENT "${_def}")
set(HOSTLINK_STDCALL_DEF ${CMAKE_CURRENT_BINARY_DIR}/hostlink_stdcall.def)
file(CONFIGURE OUTPUT ${HOSTLINK_STDCALL_DEF} CONTENT "${_stdcall_def}")

# The POSIX library's dynamic symbols: the version script (GNU ld) and the
# symbol list (Apple's linker). The version script puts every call in one
# version node; calls added in a later release of the same soname go into a
# node of their own that names this one as its predecessor.
set(HOSTLINK_SYMBOL_NODE HOSTLINK_1.0 CACHE INTERNAL "The version node of the POSIX library's calls")
set(_map "/* Made from hostlink/exports.cmake. */\n${HOSTLINK_SYMBOL_NODE} {\n  global:\n")
set(_list "")
foreach(_name IN LISTS HOSTLINK_EXPORT_NAMES HOSTLINK_POSIX_EXPORTS)
  string(APPEND _map "    ${_name};\n")
  string(APPEND _list "_${_name}\n")
endforeach()
string(APPEND _map "  local: *;\n};\n")
set(HOSTLINK_VERSION_SCRIPT ${CMAKE_CURRENT_BINARY_DIR}/exports.map)
set(HOSTLINK_SYMBOL_LIST ${CMAKE_CURRENT_BINARY_DIR}/exports.list)
file(CONFIGURE OUTPUT ${HOSTLINK_VERSION_SCRIPT} CONTENT "${_map}")
file(CONFIGURE OUTPUT ${HOSTLINK_SYMBOL_LIST} CONTENT "${_list}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_LIST_DIR}/exports.cmake ${CMAKE_CURRENT_LIST_DIR}/include/hostlink.h)
