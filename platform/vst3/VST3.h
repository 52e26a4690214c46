#pragma once
// Hosting VST3 plug-ins: live instances, processing, parameters, editors and state.
#include "platform/audiounits/PluginEditors.h"
#include "platform/plugins/Plugins.h"

#include <cstdint>
#include <string>

namespace Platform {

// Creation returns at once and never returns null. The bundle is found and the
// plug-in instantiated on the main queue (run by PumpPluginEditorEvents, see
// PluginEditors.h); the first poll after that initialises and configures it.
PluginHandle* PluginVST3Create(const PluginDesc& desc, double sampleRate, int maxFrames);
// 0 still creating, 1 ready, 2 failed (`error` says why; emptied on 1).
int PluginVST3Poll(PluginHandle* handle, std::string& error);
// Releases the instance in the order the plug-in model requires and unloads
// its bundle. Call from the main thread once no render call can start.
void PluginVST3Destroy(PluginHandle* handle);

// Reconfigures for a new sample rate or block size (not during render).
bool PluginVST3Prepare(PluginHandle* handle, double sampleRate, int maxFrames, std::string& error);
// Audio thread: no lock, no allocation.
void PluginVST3Render(PluginHandle* handle, const float* const* inputs, int inputChannels, float* const* outputs,
                      int outputChannels, int frames);
// Audio thread, before the render call of the block the event belongs to.
void PluginVST3ScheduleMIDIEvent(PluginHandle* handle, int sampleOffset, const uint8_t* bytes, int length);

// Parameters, addressed by the plug-in's parameter id; values are 0..1.
int PluginVST3ParameterCount(PluginHandle* handle);
bool PluginVST3ParameterInfo(PluginHandle* handle, int index, PluginParamInfo& info);
bool PluginVST3ParameterInfoByAddress(PluginHandle* handle, uint64_t address, PluginParamInfo& info);
// Main thread; the processor sees the value from the next render block on.
void PluginVST3SetParameter(PluginHandle* handle, uint64_t address, float value);
bool PluginVST3GetParameter(PluginHandle* handle, uint64_t address, float& value);
void PluginVST3BeginLearn(PluginHandle* handle);
void PluginVST3EndLearn(PluginHandle* handle);
bool PluginVST3PollLearned(PluginHandle* handle, uint64_t& address);

// The plug-in's own editor in a window of the layer (main thread). A plug-in
// whose editor crashed loses it for the life of the instance; its audio and
// state keep working. Closing takes view and window apart; a window the user
// closed is shown again by the next open.
bool PluginVST3OpenEditor(PluginHandle* handle, std::string& error);
void PluginVST3CloseEditor(PluginHandle* handle);
bool PluginVST3EditorIsOpen(PluginHandle* handle);

// The instance's settings as one Base64 string for the application's
// documents, and back (main thread). A crash inside the plug-in's state calls
// disables both for the life of the instance.
bool PluginVST3SaveState(PluginHandle* handle, std::string& state);
bool PluginVST3RestoreState(PluginHandle* handle, const std::string& state);

} // namespace Platform
