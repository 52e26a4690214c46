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
  if(TARGET morvanta-model-importer)
    set_target_properties(morvanta-model-importer PROPERTIES INSTALL_RPATH "$ORIGIN/../../${CMAKE_INSTALL_LIBDIR}")
  endif()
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

# The pkg-config modules every os service declared, found again by users.
get_property(_mods GLOBAL PROPERTY MORVANTA_PKG_MODULES)
set(MORVANTA_PKG_LINES "")
set(_pc_requires "")
foreach(_m IN LISTS _mods)
  string(REPLACE "|" ";" _pair "${_m}")
  list(GET _pair 0 _var)
  list(GET _pair 1 _list)
  string(APPEND MORVANTA_PKG_LINES "pkg_check_modules(${_var} REQUIRED IMPORTED_TARGET GLOBAL ${_list})\n")
  string(REPLACE " " ";" _each "${_list}")
  foreach(_one IN LISTS _each)
    string(REGEX REPLACE "([<>=]+)" " \\1 " _one "${_one}")
    string(STRIP "${_one}" _one)
    list(APPEND _pc_requires "${_one}")
  endforeach()
endforeach()
# Several services share modules (FFmpeg's, X11, GIO): each is listed once.
list(REMOVE_DUPLICATES _pc_requires)
list(JOIN _pc_requires ", " MORVANTA_PC_REQUIRES)
file(RELATIVE_PATH MORVANTA_PC_PREFIX_FROM_PCDIR ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/MorvantaPlatformConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/MorvantaPlatformConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/MorvantaPlatform)

# The CMake package and morvanta-platform.pc of one linkage. A static
# library's users link its system libraries themselves: plain Requires and
# Libs then (`pkg-config --libs` is enough); a shared one keeps them private.
function(morvanta_install_package linkage export_set targets_file folder)
  set(MORVANTA_LINKAGE ${linkage})
  set(MORVANTA_TARGETS_FILE ${targets_file})
  if(linkage STREQUAL "shared")
    set(MORVANTA_PC_REQUIRES_FIELD "Requires.private")
    set(MORVANTA_PC_LIBS_EXTRA "")
  else()
    set(MORVANTA_PC_REQUIRES_FIELD "Requires")
    set(MORVANTA_PC_LIBS_EXTRA " -lpthread -ldl")
  endif()
  install(EXPORT ${export_set} NAMESPACE Morvanta:: FILE ${targets_file}
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/MorvantaPlatform ${ARGN})
  configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/MorvantaPlatformConfig.cmake.in
    ${folder}/MorvantaPlatformConfig.cmake
    INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/MorvantaPlatform)
  # pkg-config users: `pkg-config --cflags --libs morvanta-platform`.
  configure_file(${CMAKE_SOURCE_DIR}/cmake/morvanta-platform.pc.in ${folder}/morvanta-platform.pc @ONLY)
  set(_files "${folder}/MorvantaPlatformConfig.cmake|${CMAKE_INSTALL_LIBDIR}/cmake/MorvantaPlatform"
             "${folder}/morvanta-platform.pc|${CMAKE_INSTALL_LIBDIR}/pkgconfig")
  foreach(_f IN LISTS _files)
    string(REPLACE "|" ";" _f "${_f}")
    list(GET _f 0 _from)
    list(GET _f 1 _to)
    if(ARGN)
      # Installed over the plain package's files of the same name, which
      # install(FILES) would keep when both were generated in the same second
      # (it compares times): copied unconditionally instead.
      get_filename_component(_name ${_from} NAME)
      install(CODE "
        set(_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${_to}\")
        file(MAKE_DIRECTORY \"\${_dir}\")
        message(STATUS \"Installing: \${_dir}/${_name}\")
        file(COPY_FILE \"${_from}\" \"\${_dir}/${_name}\")" ${ARGN})
    else()
      install(FILES ${_from} DESTINATION ${_to})
    endif()
  endforeach()
endfunction()

if(BUILD_SHARED_LIBS)
  morvanta_install_package(shared MorvantaPlatformTargets MorvantaPlatformTargets.cmake ${CMAKE_BINARY_DIR})
else()
  morvanta_install_package(static MorvantaPlatformTargets MorvantaPlatformTargets.cmake ${CMAKE_BINARY_DIR})
endif()

# The shared flavour a plain build makes too, installed only on request over
# a plain installation (`cmake --install <build> --component shared`): the
# shared object beside the static library, and the package files that
# point applications at it.
if(TARGET morvanta_platform_shared)
  install(TARGETS morvanta_platform_shared EXPORT MorvantaPlatformSharedTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT shared NAMELINK_COMPONENT shared EXCLUDE_FROM_ALL)
  morvanta_install_package(shared MorvantaPlatformSharedTargets MorvantaPlatformSharedTargets.cmake
    ${CMAKE_BINARY_DIR}/shared-package COMPONENT shared EXCLUDE_FROM_ALL)
endif()
