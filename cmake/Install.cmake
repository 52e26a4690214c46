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
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/MorvantaPlatformConfig.cmake.in
  ${CMAKE_BINARY_DIR}/MorvantaPlatformConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/MorvantaPlatform)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/MorvantaPlatformConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/MorvantaPlatformConfig.cmake ${CMAKE_BINARY_DIR}/MorvantaPlatformConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/MorvantaPlatform)
