#pragma once
// One API for plug-ins of every format, and the platform's own units.
//
// The application creates an instance from a PluginDesc (VST3 from a scan,
// "au" from EnumerateAudioUnits or DescribeAudioUnitBundle), polls until it is
// ready, prepares it when the stream changes, renders it on the audio thread
// and destroys it on the main thread. A handle whose description's format is
// exactly "vst3" goes to the VST3 host; every other one to the platform's
// component registry. Null handles are accepted everywhere.
#include "platform/audiounits/ComponentRegistry.h"
#include "platform/audiounits/PluginEditors.h"
#include "platform/plugins/Plugins.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Platform {

// Never null for an "au" description: failures show at the first poll.
PluginHandle* PluginCreate(const PluginDesc& desc, double sampleRate, int maxFrames);
// 0 instantiating, 1 ready, 2 failed (`error` says why; every later poll
// repeats the same status and message).
int PluginPoll(PluginHandle* handle, std::string& error);
// Needs status 1. A rate of 0 or less changes nothing; a frame count of 0 or
// less keeps the current one. A failed prepare leaves the handle failed.
bool PluginPrepare(PluginHandle* handle, double sampleRate, int maxFrames, std::string& error);
PluginDesc PluginDescriptionOf(PluginHandle* handle);
int PluginLatencySamples(PluginHandle* handle);
// Main thread, once no render call can start any more.
void PluginDestroy(PluginHandle* handle);

// Audio thread: no lock, no allocation. Outputs beyond the plug-in's channels
// are silent; a render error silences the block.
void PluginRender(PluginHandle* handle, const float* const* inputs, int inputChannels, float* const* outputs,
                  int outputChannels, int frames);
// Audio thread, before the render call of the block the event belongs to.
void PluginScheduleMIDIEvent(PluginHandle* handle, int sampleOffset, const uint8_t* bytes, int length);

int PluginParameterCount(PluginHandle* handle);
bool PluginParameterInfo(PluginHandle* handle, int index, PluginParamInfo& info);
bool PluginParameterInfoByAddress(PluginHandle* handle, uint64_t address, PluginParamInfo& info);
void PluginSetParameter(PluginHandle* handle, uint64_t address, float value);
bool PluginGetParameter(PluginHandle* handle, uint64_t address, float& value);
// Learn reports the last parameter the user moved in the plug-in's own
// editor; changes made through PluginSetParameter are not reported.
void PluginBeginLearn(PluginHandle* handle);
void PluginEndLearn(PluginHandle* handle);
bool PluginPollLearned(PluginHandle* handle, uint64_t& address);

// Main thread. An Audio Unit editor arrives asynchronously: the call returns
// true at once and the window appears from PumpPluginEditorEvents.
bool PluginOpenEditor(PluginHandle* handle, std::string& error);
void PluginCloseEditor(PluginHandle* handle);
bool PluginEditorIsOpen(PluginHandle* handle);

// The instance's settings as one printable string for documents, and back.
// Saving clears `state` first; restoring an empty string fails.
bool PluginSaveState(PluginHandle* handle, std::string& state);
bool PluginRestoreState(PluginHandle* handle, const std::string& state);

// The platform's installed effects, music effects and instruments, in the
// registry's order.
void EnumerateAudioUnits(std::vector<PluginDesc>& out);
// The units a component bundle declares in its Info.plist
// ("Contents/Info.plist", or "Info.plist" at the top of a flat bundle).
bool DescribeAudioUnitBundle(const std::string& bundlePath, std::vector<PluginDesc>& out);

// Resolves what a person typed: a ".vst3" bundle path, a component bundle
// path, an identifier ("vst3:...", "au:..." or "lv2:<URI>"), an LV2 URI, or a name
// (case-insensitive) among the platform's units, the VST3 descriptions given
// and the LV2 plug-ins installed. Identifiers resolve through the same lists
// as names. False with a message when nothing or more than one plug-in matches.
bool FindPluginByReference(const std::string& reference, const std::vector<PluginDesc>& vst3Known, PluginDesc& out,
                           std::string& error);

} // namespace Platform
