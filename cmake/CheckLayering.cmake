# cmake -DSOURCE_DIR=<repository> -P CheckLayering.cmake
cmake_minimum_required(VERSION 3.25)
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
