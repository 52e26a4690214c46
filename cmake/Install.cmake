include(CMakePackageConfigHelpers)

# The library: static by default; with BUILD_SHARED_LIBS=ON a shared object
# with a versioned SONAME that exports only the layer's own namespace (the
# Platform API) and hides everything compiled into it from elsewhere (the
# VST3 interface ids, JSON and standard-library instantiations).
set_target_properties(morvanta_platform PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
if(BUILD_SHARED_LIBS)
  set(_exports ${CMAKE_SOURCE_DIR}/cmake/morvanta-platform.map)
  target_link_options(morvanta_platform PRIVATE "LINKER:--version-script=${_exports}")
  set_property(TARGET morvanta_platform APPEND PROPERTY LINK_DEPENDS ${_exports})
  # Installed programs find the library in the prefix they were installed to.
  set_target_properties(morvanta-platform morvanta-vst3-scanner morvanta-plugin-host PROPERTIES
    INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR};$ORIGIN/../../${CMAKE_INSTALL_LIBDIR}")
  set_target_properties(morvanta-model-importer PROPERTIES INSTALL_RPATH "$ORIGIN/../../${CMAKE_INSTALL_LIBDIR}")
endif()

install(TARGETS morvanta_platform EXPORT MorvantaPlatformTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Public headers: the umbrella header and every layer header it reaches.
# Private headers (internals, host objects) include headers that are not
# installed and would not compile from an installed copy.
set(_todo platform/Platform.h)
set(_public "")
while(_todo)
  list(POP_FRONT _todo _h)
  if(_h IN_LIST _public)
    continue()
  endif()
  list(APPEND _public ${_h})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${_h})
  file(STRINGS ${CMAKE_SOURCE_DIR}/${_h} _lines REGEX "^#include \"platform/")
  foreach(_l IN LISTS _lines)
    string(REGEX REPLACE "^#include \"(platform/[^\"]+)\".*" "\\1" _inc "${_l}")
    list(APPEND _todo ${_inc})
  endforeach()
endwhile()
foreach(_h IN LISTS _public)
  get_filename_component(_dir ${_h} DIRECTORY)
  install(FILES ${CMAKE_SOURCE_DIR}/${_h} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/morvanta/${_dir})
endforeach()

# Only the example plug-ins; test fixtures (crashing, hanging ones) stay in
# the build tree.
foreach(_example MorvantaSynth MorvantaGain)
  install(DIRECTORY ${MORVANTA_BUNDLE_DIR}/${_example}.vst3 DESTINATION ${CMAKE_INSTALL_DATADIR}/morvanta-platform/vst3
    USE_SOURCE_PERMISSIONS)
endforeach()

install(EXPORT MorvantaPlatformTargets NAMESPACE Morvanta::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/MorvantaPlatform)
# The pkg-config modules every os service declared, found again by users.
get_property(_mods GLOBAL PROPERTY MORVANTA_PKG_MODULES)
set(MORVANTA_PKG_LINES "")
set(MORVANTA_PC_REQUIRES "")
foreach(_m IN LISTS _mods)
  string(REPLACE "|" ";" _pair "${_m}")
  list(GET _pair 0 _var)
  list(GET _pair 1 _list)
  string(APPEND MORVANTA_PKG_LINES "pkg_check_modules(${_var} REQUIRED IMPORTED_TARGET GLOBAL ${_list})\n")
  string(REPLACE " " ";" _each "${_list}")
  foreach(_one IN LISTS _each)
    string(REGEX REPLACE "([<>=]+)" " \\1 " _one "${_one}")
    string(STRIP "${_one}" _one)
    list(APPEND MORVANTA_PC_REQUIRES "${_one}")
  endforeach()
endforeach()
# A static library's users link its system libraries themselves: plain
# Requires and Libs then (`pkg-config --libs` is enough); a shared one keeps
# them private.
if(BUILD_SHARED_LIBS)
  set(MORVANTA_LINKAGE "shared")
  set(MORVANTA_PC_REQUIRES_FIELD "Requires.private")
  set(MORVANTA_PC_LIBS_EXTRA "")
else()
  set(MORVANTA_LINKAGE "static")
  set(MORVANTA_PC_REQUIRES_FIELD "Requires")
  set(MORVANTA_PC_LIBS_EXTRA " -lpthread -ldl")
endif()
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/MorvantaPlatformConfig.cmake.in
  ${CMAKE_BINARY_DIR}/MorvantaPlatformConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/MorvantaPlatform)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/MorvantaPlatformConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/MorvantaPlatformConfig.cmake ${CMAKE_BINARY_DIR}/MorvantaPlatformConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/MorvantaPlatform)

# pkg-config users: `pkg-config --cflags --libs morvanta-platform`.
# Several services share modules (FFmpeg's, X11, GIO): each is listed once.
list(REMOVE_DUPLICATES MORVANTA_PC_REQUIRES)
list(JOIN MORVANTA_PC_REQUIRES ", " MORVANTA_PC_REQUIRES)
file(RELATIVE_PATH MORVANTA_PC_PREFIX_FROM_PCDIR ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
configure_file(${CMAKE_SOURCE_DIR}/cmake/morvanta-platform.pc.in ${CMAKE_BINARY_DIR}/morvanta-platform.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/morvanta-platform.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
