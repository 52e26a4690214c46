# `make deb`: a Debian package of everything `cmake --install` installs (the
# library, its public headers, the front end, the scanner and the model
# importer, the example plug-ins, the CMake package and morvanta-platform.pc)
# under /usr, installable with `apt install ./morvanta-platform_<version>_<arch>.deb`.
# Its dependencies are computed: dpkg-shlibdeps reads what the programs link,
# and since the library is static its users link the system libraries
# themselves, so the package depends on the same development packages the
# layer is built with (the lists in scripts/deps, build tools left out).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME morvanta-platform)
set(CPACK_PACKAGE_VENDOR "Morvanta")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Platform layer of the Morvanta node-graph application (library, headers, tools)")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Morvanta developers <developers@morvanta.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(_build_only build-essential cmake ninja-build ccache juce-modules-source-data nlohmann-json3-dev)
file(GLOB _lists ${CMAKE_SOURCE_DIR}/scripts/deps/*.list)
set(_depends "")
foreach(_list IN LISTS _lists)
  if(_list MATCHES "-tools\\.list$")
    continue()
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_list})
  file(STRINGS ${_list} _lines)
  foreach(_line IN LISTS _lines)
    string(REGEX REPLACE "#.*" "" _line "${_line}")
    string(STRIP "${_line}" _line)
    if(_line STREQUAL "" OR _line IN_LIST _build_only OR _line IN_LIST _depends)
      continue()
    endif()
    list(APPEND _depends ${_line})
  endforeach()
endforeach()
list(SORT _depends)
list(JOIN _depends ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
include(CPack)
