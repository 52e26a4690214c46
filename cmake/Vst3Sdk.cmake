# VST3 interface headers. Only the pluginterfaces directory may be visible, so
# it is linked into a folder of its own inside the build tree.
find_path(MORVANTA_VST3_PLUGINTERFACES
  NAMES pluginterfaces/base/funknown.h
  PATHS /usr/share/juce/modules/juce_audio_processors/format_types/VST3_SDK
  NO_DEFAULT_PATH REQUIRED)
set(_vst3_inc ${CMAKE_BINARY_DIR}/vst3sdk-include)
file(MAKE_DIRECTORY ${_vst3_inc})
if(NOT EXISTS ${_vst3_inc}/pluginterfaces)
  file(CREATE_LINK ${MORVANTA_VST3_PLUGINTERFACES}/pluginterfaces ${_vst3_inc}/pluginterfaces SYMBOLIC)
endif()

add_library(morvanta_vst3_headers INTERFACE)
target_include_directories(morvanta_vst3_headers SYSTEM INTERFACE $<BUILD_INTERFACE:${_vst3_inc}>)

# Interface ids: the SDK's core ids plus ours for the Vst and gui interfaces.
add_library(morvanta_vst3_iids OBJECT
  ${MORVANTA_VST3_PLUGINTERFACES}/pluginterfaces/base/coreiids.cpp
  ${MORVANTA_VST3_PLUGINTERFACES}/pluginterfaces/base/funknown.cpp
  ${CMAKE_SOURCE_DIR}/platform/vst3sdk/InterfaceIds.cpp)
target_link_libraries(morvanta_vst3_iids PUBLIC morvanta_vst3_headers)
set_source_files_properties(
  ${MORVANTA_VST3_PLUGINTERFACES}/pluginterfaces/base/coreiids.cpp
  ${MORVANTA_VST3_PLUGINTERFACES}/pluginterfaces/base/funknown.cpp
  PROPERTIES COMPILE_OPTIONS "-w")
