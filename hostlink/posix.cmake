# libhostlink.so (libhostlink.dylib): the portable core and the POSIX layer
# (hostlink/posix/). It exports the 21 u_* calls and the hl_* calls of
# hostlink/include/hostlink.h and nothing else: the sources are compiled with
# hidden visibility and the link keeps only those names, since the core and
# the C++ library's inline code would otherwise leak into the dynamic table.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

file(GLOB HOSTLINK_POSIX_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/posix/*.cpp
  ${CMAKE_CURRENT_LIST_DIR}/link/*.cpp)
list(FILTER HOSTLINK_POSIX_SOURCES EXCLUDE REGEX
  "/(exports_posix|link_exports|device_names_posix|device_names_exports_posix|pc_files_posix)\\.cpp$")

# The layer without the exported entry points, for the library and for the
# tests of its parts.
add_library(hostlink_posix STATIC ${HOSTLINK_POSIX_SOURCES})
target_link_libraries(hostlink_posix PUBLIC hostlink_core hostlink_names hostlink_sync hostlink_pc_files)
# SHA-256 of the backups (nettle-dev).
find_package(PkgConfig REQUIRED)
pkg_check_modules(NETTLE REQUIRED IMPORTED_TARGET nettle)
target_link_libraries(hostlink_posix PRIVATE PkgConfig::NETTLE)
set_target_properties(hostlink_posix PROPERTIES
  POSITION_INDEPENDENT_CODE ON
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)
hostlink_warnings(hostlink_posix)

add_library(hostlink SHARED ${CMAKE_CURRENT_LIST_DIR}/posix/exports_posix.cpp
  ${CMAKE_CURRENT_LIST_DIR}/link/link_exports.cpp
  ${CMAKE_CURRENT_LIST_DIR}/posix/device_names_exports_posix.cpp)
add_library(hostlink::hostlink ALIAS hostlink)
set_target_properties(hostlink PROPERTIES
  OUTPUT_NAME hostlink
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
  PUBLIC_HEADER "${CMAKE_CURRENT_LIST_DIR}/include/hostlink.h;${HOSTLINK_VERSION_HEADER}")
# Callers include <hostlink.h>; inside this tree "hostlink/include/hostlink.h" works too.
target_include_directories(hostlink PUBLIC
  $<BUILD_INTERFACE:${CMAKE_CURRENT_LIST_DIR}/include>
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
  $<BUILD_INTERFACE:${HOSTLINK_GENERATED_INCLUDE}>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_link_libraries(hostlink PRIVATE hostlink_posix hostlink_names)
hostlink_warnings(hostlink)

if(APPLE)
  target_link_options(hostlink PRIVATE "LINKER:-exported_symbols_list,${HOSTLINK_SYMBOL_LIST}")
else()
  target_link_options(hostlink PRIVATE "LINKER:--version-script=${HOSTLINK_VERSION_SCRIPT}")
  set_property(TARGET hostlink APPEND PROPERTY LINK_DEPENDS ${HOSTLINK_VERSION_SCRIPT})
endif()

# ---- install: the library, its header, pkg-config and a CMake package
install(TARGETS hostlink EXPORT hostlinkTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(HOSTLINK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/hostlink)
install(EXPORT hostlinkTargets NAMESPACE hostlink:: DESTINATION ${HOSTLINK_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/hostlinkConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/hostlinkConfig.cmake INSTALL_DESTINATION ${HOSTLINK_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/hostlinkConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/hostlinkConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/hostlinkConfigVersion.cmake
  DESTINATION ${HOSTLINK_CMAKE_DIR})

# The .pc file finds the prefix from its own place, so an installed tree can
# be moved (or installed with --prefix) and still be found.
set(_hl_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH HOSTLINK_PC_TO_PREFIX /root/${_hl_pc_dir} /root)
string(REGEX REPLACE "/$" "" HOSTLINK_PC_TO_PREFIX "${HOSTLINK_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/hostlink.pc.in ${CMAKE_CURRENT_BINARY_DIR}/hostlink.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/hostlink.pc DESTINATION ${_hl_pc_dir})
