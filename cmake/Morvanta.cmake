# Adds every immediate subfolder of the current source folder that has a
# CMakeLists.txt, so that subsystems join the build without editing a shared file.
function(morvanta_add_subfolders)
  file(GLOB _children LIST_DIRECTORIES true CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _children)
  foreach(_child IN LISTS _children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_child}/CMakeLists.txt)
      add_subdirectory(${_child})
    endif()
  endforeach()
endfunction()

# Folder where fixture and example VST3 bundles are assembled.
set(MORVANTA_BUNDLE_DIR ${CMAKE_BINARY_DIR}/vst3 CACHE INTERNAL "")
set(MORVANTA_VST3_ARCH "${CMAKE_SYSTEM_PROCESSOR}-linux" CACHE INTERNAL "")
if(NOT TARGET morvanta_bundles)
  add_custom_target(morvanta_bundles ALL)
endif()

# Builds a VST3 plug-in shared object with the interface headers and ids.
function(morvanta_add_vst3_module target)
  add_library(${target} MODULE ${ARGN} $<TARGET_OBJECTS:morvanta_vst3_iids>)
  target_link_libraries(${target} PRIVATE morvanta_vst3_headers)
  set_target_properties(${target} PROPERTIES PREFIX "" CXX_VISIBILITY_PRESET hidden
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/vst3-modules)
endfunction()

# Assembles NAME.vst3 in MORVANTA_BUNDLE_DIR (or DESTINATION) from a real copy
# of MODULE's shared object (a link would make the loader hand back one handle
# for every bundle), with optional CONFIG text as Contents/Resources/fixture.cfg.
# NO_BINARY leaves the executable out; NOT_A_LIBRARY puts a text file in its place.
function(morvanta_vst3_bundle name)
  cmake_parse_arguments(B "NO_BINARY;NOT_A_LIBRARY" "MODULE;DESTINATION" "CONFIG" ${ARGN})
  if(NOT B_DESTINATION)
    set(B_DESTINATION ${MORVANTA_BUNDLE_DIR})
  endif()
  set(bundle ${B_DESTINATION}/${name}.vst3)
  set(arch ${bundle}/Contents/${MORVANTA_VST3_ARCH})
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/bundle-stamps/${name}.stamp)
  set(cfg ${CMAKE_CURRENT_BINARY_DIR}/bundle-configs/${name}.cfg)
  list(JOIN B_CONFIG "\n" cfgtext)
  file(WRITE ${cfg}.in "${cfgtext}\n")
  configure_file(${cfg}.in ${cfg} COPYONLY)
  set(cmds COMMAND ${CMAKE_COMMAND} -E rm -rf ${bundle}
           COMMAND ${CMAKE_COMMAND} -E make_directory ${arch} ${bundle}/Contents/Resources
           COMMAND ${CMAKE_COMMAND} -E copy ${cfg} ${bundle}/Contents/Resources/fixture.cfg)
  set(deps ${cfg})
  if(B_NOT_A_LIBRARY)
    list(APPEND cmds COMMAND ${CMAKE_COMMAND} -E copy ${cfg} ${arch}/${name}.so)
  elseif(NOT B_NO_BINARY)
    list(APPEND cmds COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${B_MODULE}> ${arch}/${name}.so)
    list(APPEND deps ${B_MODULE})
  endif()
  add_custom_command(OUTPUT ${stamp} ${cmds} COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${deps} VERBATIM)
  add_custom_target(bundle_${name} DEPENDS ${stamp})
  add_dependencies(morvanta_bundles bundle_${name})
endfunction()

# morvanta_os_service(<name> SOURCES ... [PKG <pkg-config module> ...] [LIBS ...])
# Adds an os service's sources to the library, finds its pkg-config modules
# once (as the imported target PkgConfig::MORVANTA_<NAME>) and records them so
# that the installed package finds the same modules again.

function(morvanta_os_service name)
  cmake_parse_arguments(S "" "" "SOURCES;PKG;LIBS" ${ARGN})
  target_sources(morvanta_platform PRIVATE ${S_SOURCES})
  if(S_PKG)
    string(TOUPPER "MORVANTA_${name}" var)
    string(MAKE_C_IDENTIFIER "${var}" var)
    pkg_check_modules(${var} REQUIRED IMPORTED_TARGET GLOBAL ${S_PKG})
    target_link_libraries(morvanta_platform PRIVATE PkgConfig::${var})
    list(JOIN S_PKG " " mods)
    set_property(GLOBAL APPEND PROPERTY MORVANTA_PKG_MODULES "${var}|${mods}")
  endif()
  if(S_LIBS)
    target_link_libraries(morvanta_platform PRIVATE ${S_LIBS})
  endif()
endfunction()

# morvanta_add_bench(<target> SOURCES ... [LIBS ...] [BENCHMARK])
# BENCHMARK links Google Benchmark; the repository root is on the include path.
function(morvanta_add_bench target)
  cmake_parse_arguments(B "BENCHMARK" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${B_SOURCES})
  target_link_libraries(${target} PRIVATE morvanta_platform morvanta_bench_support ${B_LIBS})
  if(B_BENCHMARK)
    target_link_libraries(${target} PRIVATE benchmark::benchmark)
  endif()
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
endfunction()
