# Optional backends. Each service library that the layer can do without is a
# CMake option MORVANTA_WITH_<NAME>, ON by default when its development files
# are found on this machine. A backend left out leaves its row out of the
# backend table (JACK, ALSA), or is replaced by a small stand-in that answers
# "<what> is not available in this build" (matting, model import, LV2, ...).
#
#   cmake -B build/minimal -DMORVANTA_BUILD_TESTS=OFF -DMORVANTA_BUILD_BENCH=OFF \
#         -DMORVANTA_ALL_OPTIONAL=OFF
#
# MORVANTA_ALL_OPTIONAL=OFF turns every optional backend off at once (each can
# still be named ON after it).
include_guard(GLOBAL)

set(MORVANTA_ALL_OPTIONAL "" CACHE STRING "OFF: leave every optional backend out unless it is named ON")

set(MORVANTA_BACKEND_NAMES "" CACHE INTERNAL "")

# morvanta_backend_option(<NAME> "<what it gives>" [PKG <modules>...] [HEADER <file> [SUFFIX <folder>]])
function(morvanta_backend_option name what)
  cmake_parse_arguments(O "" "HEADER;SUFFIX" "PKG" ${ARGN})
  set(found TRUE)
  if(O_PKG)
    pkg_check_modules(MORVANTA_PROBE_${name} QUIET ${O_PKG})
    if(NOT MORVANTA_PROBE_${name}_FOUND)
      set(found FALSE)
    endif()
  endif()
  if(O_HEADER)
    find_path(MORVANTA_PROBE_${name}_HEADER ${O_HEADER} PATH_SUFFIXES ${O_SUFFIX})
    if(NOT MORVANTA_PROBE_${name}_HEADER)
      set(found FALSE)
    endif()
  endif()
  if(NOT MORVANTA_ALL_OPTIONAL STREQUAL "" AND NOT MORVANTA_ALL_OPTIONAL)
    set(found FALSE)
  endif()
  option(MORVANTA_WITH_${name} "${what}" ${found})
  set(MORVANTA_BACKEND_WHAT_${name} "${what}" CACHE INTERNAL "")
  if(NOT name IN_LIST MORVANTA_BACKEND_NAMES)
    set(MORVANTA_BACKEND_NAMES ${MORVANTA_BACKEND_NAMES} ${name} CACHE INTERNAL "")
  endif()
endfunction()

morvanta_backend_option(JACK "JACK audio and MIDI backends" PKG jack)
morvanta_backend_option(ALSA "ALSA PCM audio and ALSA sequencer MIDI backends" PKG alsa)
morvanta_backend_option(MATTING "matting: subject and people segmentation (OpenCV)"
  HEADER opencv2/saliency.hpp SUFFIX opencv4)
morvanta_backend_option(GTK "GTK 3 file dialogs (when no desktop portal answers)" PKG gtk+-3.0)
morvanta_backend_option(HEIF "HEIF images (libheif module)" PKG libheif)
morvanta_backend_option(OPENEXR "OpenEXR images" PKG OpenEXR)
morvanta_backend_option(ASSIMP "3D model import (assimp helper program)" PKG assimp)
morvanta_backend_option(RECORDING "movie recording (FFmpeg encoders: libx264, prores_aw, AAC)"
  PKG libavformat libavcodec libavutil libswscale)
morvanta_backend_option(LV2 "LV2 plug-ins (lilv, suil)" PKG lilv-0 serd-0 suil-0)

# The options as compile definitions (MORVANTA_WITH_<NAME> is 1 or 0) of the
# library sources that ask, and only those: every other file keeps the
# command line the compiler cache knows.
# morvanta_backend_definitions(SOURCES <files>... NAMES <NAME>...)
function(morvanta_backend_definitions)
  cmake_parse_arguments(D "" "" "SOURCES;NAMES" ${ARGN})
  set(_defs "")
  foreach(_n IN LISTS D_NAMES)
    if(MORVANTA_WITH_${_n})
      list(APPEND _defs MORVANTA_WITH_${_n}=1)
    else()
      list(APPEND _defs MORVANTA_WITH_${_n}=0)
    endif()
  endforeach()
  set_property(SOURCE ${D_SOURCES} TARGET_DIRECTORY morvanta_platform APPEND PROPERTY COMPILE_DEFINITIONS ${_defs})
endfunction()

# Sources of a backend: its real files when the option is on, else its stand-in.
# morvanta_backend_sources(<NAME> <out-var> REAL <files>... STANDIN <files>...)
function(morvanta_backend_sources name out)
  cmake_parse_arguments(B "" "" "REAL;STANDIN" ${ARGN})
  if(MORVANTA_WITH_${name})
    set(${out} ${B_REAL} PARENT_SCOPE)
  else()
    set(${out} ${B_STANDIN} PARENT_SCOPE)
  endif()
endfunction()

# The tests and benchmarks exercise every backend: they need all of them.
function(morvanta_backends_require_all option)
  set(_off "")
  foreach(_n IN LISTS MORVANTA_BACKEND_NAMES)
    if(NOT MORVANTA_WITH_${_n})
      list(APPEND _off MORVANTA_WITH_${_n})
    endif()
  endforeach()
  if(_off)
    list(JOIN _off ", " _text)
    message(FATAL_ERROR "${option}=ON needs every optional backend, and these are off: ${_text}. "
      "Turn them on, or configure with -D${option}=OFF.")
  endif()
endfunction()

# Printed once at the end of the configure step.
function(morvanta_backend_summary)
  set(_in "")
  set(_out "")
  foreach(_n IN LISTS MORVANTA_BACKEND_NAMES)
    if(MORVANTA_WITH_${_n})
      string(APPEND _in "\n     ${_n}: ${MORVANTA_BACKEND_WHAT_${_n}}")
    else()
      string(APPEND _out "\n     ${_n}: ${MORVANTA_BACKEND_WHAT_${_n}}")
    endif()
  endforeach()
  if(NOT _in)
    set(_in " none")
  endif()
  if(NOT _out)
    set(_out " none")
  endif()
  message(STATUS "Optional backends (MORVANTA_WITH_<NAME>=ON|OFF)\n   in:${_in}\n   out:${_out}")
endfunction()
