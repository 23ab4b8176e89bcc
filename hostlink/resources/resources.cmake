# resources.cmake - the library's resources: the progress dialog template
# (101) and the animation clips (125, 126, 127). Windows builds only.
#
# Include it from the DLL's Win32 CMake file and add the result to the DLL:
#   include(${CMAKE_CURRENT_SOURCE_DIR}/resources/resources.cmake)
#   target_sources(hostlink PRIVATE ${HOSTLINK_RESOURCE_SOURCES})
#
# The script is compiled in an object library of its own, so that the DLL's
# C++ compile options (warnings) never reach the resource compiler, which
# rejects them. HOSTLINK_RESOURCE_SOURCES holds its compiled object.
include_guard(GLOBAL)

get_property(_hl_languages GLOBAL PROPERTY ENABLED_LANGUAGES)
if(NOT "RC" IN_LIST _hl_languages)
  enable_language(RC)
endif()

set(HOSTLINK_RESOURCE_RC ${CMAKE_CURRENT_LIST_DIR}/hostlink.rc)
set(HOSTLINK_RESOURCE_CLIPS
  ${CMAKE_CURRENT_LIST_DIR}/clips/upload.avi
  ${CMAKE_CURRENT_LIST_DIR}/clips/download.avi
  ${CMAKE_CURRENT_LIST_DIR}/clips/working.avi)

# The clips and the id header are read by the resource compiler: rebuild on change.
set_source_files_properties(${HOSTLINK_RESOURCE_RC} PROPERTIES
  OBJECT_DEPENDS "${HOSTLINK_RESOURCE_CLIPS};${CMAKE_CURRENT_LIST_DIR}/resource_ids.h")

add_library(hostlink_resources OBJECT ${HOSTLINK_RESOURCE_RC})
set(HOSTLINK_RESOURCE_SOURCES $<TARGET_OBJECTS:hostlink_resources>)
