include(CMakePackageConfigHelpers)

install(TARGETS morvanta_platform EXPORT MorvantaPlatformTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/platform/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/morvanta/platform
  FILES_MATCHING PATTERN "*.h")
install(DIRECTORY ${MORVANTA_BUNDLE_DIR}/ DESTINATION ${CMAKE_INSTALL_DATADIR}/morvanta-platform/vst3
  USE_SOURCE_PERMISSIONS OPTIONAL)
install(EXPORT MorvantaPlatformTargets NAMESPACE Morvanta::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/MorvantaPlatform)
# The pkg-config modules every os service declared, found again by users.
get_property(_mods GLOBAL PROPERTY MORVANTA_PKG_MODULES)
set(MORVANTA_PKG_LINES "")
foreach(_m IN LISTS _mods)
  string(REPLACE "|" ";" _pair "${_m}")
  list(GET _pair 0 _var)
  list(GET _pair 1 _list)
  string(APPEND MORVANTA_PKG_LINES "pkg_check_modules(${_var} REQUIRED IMPORTED_TARGET GLOBAL ${_list})\n")
endforeach()
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/MorvantaPlatformConfig.cmake.in
  ${CMAKE_BINARY_DIR}/MorvantaPlatformConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/MorvantaPlatform)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/MorvantaPlatformConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/MorvantaPlatformConfig.cmake ${CMAKE_BINARY_DIR}/MorvantaPlatformConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/MorvantaPlatform)
