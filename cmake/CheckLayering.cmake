# cmake -DSOURCE_DIR=<repository> -P CheckLayering.cmake
# Included by the project (at configure time) it runs only the front-end
# check below.
cmake_minimum_required(VERSION 3.25)

# The front end (tools/morvanta-platform) is written as an application would
# be: it includes the standard library, files beside it and the installed
# public headers (the umbrella header and every layer header it reaches),
# nothing else. What it needs that an application would need too belongs in a
# public header. The one exception: sharing frames needs an OpenGL context of
# the front end's own, and an application brings its own GL where the front
# end borrows the layer's headless context and frame-server listing.
function(morvanta_check_front_end source_dir)
  set(_todo platform/Platform.h)
  set(_public "")
  while(_todo)
    list(POP_FRONT _todo _h)
    if(_h IN_LIST _public)
      continue()
    endif()
    list(APPEND _public ${_h})
    file(STRINGS ${source_dir}/${_h} _lines REGEX "^#include \"platform/")
    foreach(_l IN LISTS _lines)
      string(REGEX REPLACE "^#include \"(platform/[^\"]+)\".*" "\\1" _inc "${_l}")
      list(APPEND _todo ${_inc})
    endforeach()
  endwhile()
  set(_exceptions
    "tools/morvanta-platform/cmd_share.cpp|platform/os/gl/Gl.h"
    "tools/morvanta-platform/cmd_share.cpp|platform/os/sharing/FrameSharing.h")
  file(GLOB _front RELATIVE ${source_dir} ${source_dir}/tools/morvanta-platform/*.cpp
    ${source_dir}/tools/morvanta-platform/*.h)
  set(_bad "")
  foreach(_f IN LISTS _front)
    file(STRINGS ${source_dir}/${_f} _lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"platform/")
    foreach(_l IN LISTS _lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" _h "${_l}")
      if(NOT _h IN_LIST _public AND NOT "${_f}|${_h}" IN_LIST _exceptions)
        list(APPEND _bad "${_f}: \"${_h}\"")
      endif()
    endforeach()
  endforeach()
  if(_bad)
    list(JOIN _bad "\n  " _text)
    message(FATAL_ERROR "the front end includes headers that are not installed:\n  ${_text}\n"
      "Declare what it needs in the subsystem's public header (see cmake/CheckLayering.cmake).")
  endif()
endfunction()

if(NOT CMAKE_SCRIPT_MODE_FILE)
  morvanta_check_front_end(${CMAKE_SOURCE_DIR})
  return()
endif()
morvanta_check_front_end(${SOURCE_DIR})
# Fails when a file outside platform/os (and outside tests, fixtures and
# benchmarks) includes a system or third-party header. Allowed there: the C++
# standard library (angle includes without a folder or an extension), our own
# headers ("platform/..." or a file beside the includer), the VST3 interface
# headers in the VST3 folders, and the JSON library where the blocklist file
# is read and written.
set(_vst3_dirs platform/vst3 platform/plugins platform/vst3sdk)
set(_json_files platform/plugins/ScanSafety.cpp platform/plugins/ScanCache.cpp)
file(GLOB_RECURSE _files RELATIVE ${SOURCE_DIR}
  ${SOURCE_DIR}/platform/*.h ${SOURCE_DIR}/platform/*.cpp ${SOURCE_DIR}/platform/*.hpp
  ${SOURCE_DIR}/tools/*.h ${SOURCE_DIR}/tools/*.cpp ${SOURCE_DIR}/tools/*.hpp)
set(_bad "")
foreach(_f IN LISTS _files)
  if(_f MATCHES "^platform/os/")
    continue()
  endif()
  get_filename_component(_dir ${_f} DIRECTORY)
  set(_vst3_ok FALSE)
  foreach(_d IN LISTS _vst3_dirs)
    if(_dir STREQUAL _d OR _dir MATCHES "^${_d}/")
      set(_vst3_ok TRUE)
    endif()
  endforeach()
  file(STRINGS ${SOURCE_DIR}/${_f} _lines REGEX "^[ \t]*#[ \t]*include")
  foreach(_l IN LISTS _lines)
    if(_l MATCHES "#[ \t]*include[ \t]*<([^>]+)>")
      set(_h ${CMAKE_MATCH_1})
      if(NOT _h MATCHES "[/.]")
        continue() # the C++ standard library
      endif()
      if(_h MATCHES "^nlohmann/" AND _f IN_LIST _json_files)
        continue()
      endif()
      list(APPEND _bad "${_f}: <${_h}>")
    elseif(_l MATCHES "#[ \t]*include[ \t]*\"([^\"]+)\"")
      set(_h ${CMAKE_MATCH_1})
      if(_h MATCHES "^platform/")
        continue()
      endif()
      if(_h MATCHES "^pluginterfaces/" AND _vst3_ok)
        continue()
      endif()
      if(NOT _h MATCHES "^pluginterfaces/" AND EXISTS ${SOURCE_DIR}/${_dir}/${_h})
        continue() # a header beside the includer
      endif()
      list(APPEND _bad "${_f}: \"${_h}\"")
    endif()
  endforeach()
endforeach()
if(_bad)
  list(JOIN _bad "\n  " _text)
  message(FATAL_ERROR "system or third-party headers outside platform/os:\n  ${_text}\n"
    "Reach the system through a service in platform/os (see platform/os/README.md).")
endif()
list(LENGTH _files _n)
message(STATUS "include layering: ${_n} files checked")
