# hostlink.dll: the portable core, the Win32 layer (*_win32.cpp), the dialog
# resources and a version resource. The DLL and its import library land in
# the root of the build tree; the DLL imports system DLLs only.
#
# Exports: the 21 plain names of exports.cmake, with the Windows API calling
# convention. On 32-bit x86 the compiler decorates those functions (u_nego@20);
# the DLL is linked with --kill-at so that it exports the plain names, and
# its import library is made by dlltool from the decorated names, so that
# callers compiled against hostlink/include/hostlink.h link and import the
# plain names.

include(${CMAKE_CURRENT_LIST_DIR}/resources/resources.cmake)

file(GLOB HOSTLINK_WIN32_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/win32/*_win32.cpp)

# The version resource, in an object library of its own like the other
# resources: the C++ warning options must not reach the resource compiler.
set(HOSTLINK_VERSION_RC ${CMAKE_CURRENT_BINARY_DIR}/hostlink_version.rc)
file(CONFIGURE OUTPUT ${HOSTLINK_VERSION_RC} @ONLY CONTENT [[
#include <winver.h>

VS_VERSION_INFO VERSIONINFO
FILEVERSION @PROJECT_VERSION_MAJOR@,@PROJECT_VERSION_MINOR@,@PROJECT_VERSION_PATCH@,0
PRODUCTVERSION @PROJECT_VERSION_MAJOR@,@PROJECT_VERSION_MINOR@,@PROJECT_VERSION_PATCH@,0
FILEFLAGSMASK VS_FFI_FILEFLAGSMASK
FILEFLAGS 0
FILEOS VOS_NT_WINDOWS32
FILETYPE VFT_DLL
FILESUBTYPE VFT2_UNKNOWN
BEGIN
    BLOCK "StringFileInfo"
    BEGIN
        BLOCK "040904B0"
        BEGIN
            VALUE "FileDescription", "Orvane handheld link library"
            VALUE "FileVersion", "@PROJECT_VERSION@"
            VALUE "InternalName", "hostlink"
            VALUE "OriginalFilename", "hostlink.dll"
            VALUE "ProductName", "hostlink"
            VALUE "ProductVersion", "@PROJECT_VERSION@"
        END
    END
    BLOCK "VarFileInfo"
    BEGIN
        VALUE "Translation", 0x409, 1200
    END
END
]])
add_library(hostlink_version OBJECT ${HOSTLINK_VERSION_RC})

add_library(hostlink SHARED
  ${HOSTLINK_WIN32_SOURCES}
  ${HOSTLINK_DEF_FILE}
  ${HOSTLINK_RESOURCE_SOURCES}
  $<TARGET_OBJECTS:hostlink_version>)
set_target_properties(hostlink PROPERTIES
  PREFIX ""
  OUTPUT_NAME hostlink
  IMPORT_PREFIX "lib"
  IMPORT_SUFFIX ".dll.a"
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
  ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
target_compile_definitions(hostlink PRIVATE HOSTLINK_BUILDING_DLL)
target_include_directories(hostlink PUBLIC ${CMAKE_CURRENT_LIST_DIR}/.. ${HOSTLINK_GENERATED_INCLUDE})
target_link_libraries(hostlink PRIVATE hostlink_core comctl32)
target_link_options(hostlink PRIVATE -static -static-libgcc -static-libstdc++)
hostlink_warnings(hostlink)

if(CMAKE_SIZEOF_VOID_P EQUAL 4)

  if(CMAKE_DLLTOOL)
    set(HOSTLINK_DLLTOOL ${CMAKE_DLLTOOL})
  else()
    get_filename_component(_hl_cc_name ${CMAKE_C_COMPILER} NAME)
    string(REGEX REPLACE "gcc(-posix|-win32)?$" "dlltool" _hl_dlltool_name ${_hl_cc_name})
    find_program(HOSTLINK_DLLTOOL NAMES ${_hl_dlltool_name} REQUIRED)
  endif()

  target_link_options(hostlink PRIVATE -Wl,--kill-at -Wl,--enable-stdcall-fixup)
  add_custom_command(TARGET hostlink POST_BUILD
    COMMAND ${HOSTLINK_DLLTOOL} --kill-at -d ${HOSTLINK_STDCALL_DEF} -D hostlink.dll -l $<TARGET_LINKER_FILE:hostlink>
    COMMENT "Import library of hostlink.dll with the decorated names"
    VERBATIM)
endif()
