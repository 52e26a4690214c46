// The format-independent plug-in API: null handles first, then the format.
#include "platform/audiounits/AUInternal.h"
#include "platform/vst3/VST3.h"

namespace Platform {
namespace {

bool IsVST3(const PluginHandle* handle) { return handle->isVST3; }

} // namespace

PluginHandle* PluginCreate(const PluginDesc& desc, double sampleRate, int maxFrames) {
    if (desc.format == "vst3") return PluginVST3Create(desc, sampleRate, maxFrames);
    return PluginAUCreate(desc, sampleRate, maxFrames);
}

int PluginPoll(PluginHandle* handle, std::string& error) {
    if (!handle) {
        error = "null plugin handle";
        return kPluginStatusFailed;
    }
    return IsVST3(handle) ? PluginVST3Poll(handle, error) : PluginAUPoll(handle, error);
}

bool PluginPrepare(PluginHandle* handle, double sampleRate, int maxFrames, std::string& error) {
    if (!handle) {
        error = "null plugin handle";
        return false;
    }
    return IsVST3(handle) ? PluginVST3Prepare(handle, sampleRate, maxFrames, error)
                          : PluginAUPrepare(handle, sampleRate, maxFrames, error);
}

PluginDesc PluginDescriptionOf(PluginHandle* handle) { return handle ? handle->desc : PluginDesc{}; }

int PluginLatencySamples(PluginHandle* handle) { return handle ? handle->latencySamples : 0; }

void PluginDestroy(PluginHandle* handle) {
    if (!handle) return;
    if (IsVST3(handle)) PluginVST3Destroy(handle);
    else PluginAUDestroy(handle);
}

void PluginRender(PluginHandle* handle, const float* const* inputs, int inputChannels, float* const* outputs,
                  int outputChannels, int frames) {
    if (!handle) return;
    if (IsVST3(handle)) PluginVST3Render(handle, inputs, inputChannels, outputs, outputChannels, frames);
    else PluginAURender(handle, inputs, inputChannels, outputs, outputChannels, frames);
}

void PluginScheduleMIDIEvent(PluginHandle* handle, int sampleOffset, const uint8_t* bytes, int length) {
    if (!handle) return;
    if (IsVST3(handle)) PluginVST3ScheduleMIDIEvent(handle, sampleOffset, bytes, length);
    else PluginAUScheduleMIDIEvent(handle, sampleOffset, bytes, length);
}

int PluginParameterCount(PluginHandle* handle) {
    if (!handle) return 0;
    return IsVST3(handle) ? PluginVST3ParameterCount(handle) : PluginAUParameterCount(handle);
}

bool PluginParameterInfo(PluginHandle* handle, int index, PluginParamInfo& info) {
    if (!handle) return false;
    return IsVST3(handle) ? PluginVST3ParameterInfo(handle, index, info) : PluginAUParameterInfo(handle, index, info);
}

bool PluginParameterInfoByAddress(PluginHandle* handle, uint64_t address, PluginParamInfo& info) {
    if (!handle) return false;
    return IsVST3(handle) ? PluginVST3ParameterInfoByAddress(handle, address, info)
                          : PluginAUParameterInfoByAddress(handle, address, info);
}

void PluginSetParameter(PluginHandle* handle, uint64_t address, float value) {
    if (!handle) return;
    if (IsVST3(handle)) PluginVST3SetParameter(handle, address, value);
    else PluginAUSetParameter(handle, address, value);
}

bool PluginGetParameter(PluginHandle* handle, uint64_t address, float& value) {
    if (!handle) return false;
    return IsVST3(handle) ? PluginVST3GetParameter(handle, address, value)
                          : PluginAUGetParameter(handle, address, value);
}

void PluginBeginLearn(PluginHandle* handle) {
    if (!handle) return;
    if (IsVST3(handle)) PluginVST3BeginLearn(handle);
    else PluginAUBeginLearn(handle);
}

void PluginEndLearn(PluginHandle* handle) {
    if (!handle) return;
    if (IsVST3(handle)) PluginVST3EndLearn(handle);
    else PluginAUEndLearn(handle);
}

bool PluginPollLearned(PluginHandle* handle, uint64_t& address) {
    if (!handle) return false;
    return IsVST3(handle) ? PluginVST3PollLearned(handle, address) : PluginAUPollLearned(handle, address);
}

bool PluginOpenEditor(PluginHandle* handle, std::string& error) {
    if (!handle) {
        error = "null plugin handle";
        return false;
    }
    return IsVST3(handle) ? PluginVST3OpenEditor(handle, error) : PluginAUOpenEditor(handle, error);
}

void PluginCloseEditor(PluginHandle* handle) {
    if (!handle) return;
    if (IsVST3(handle)) PluginVST3CloseEditor(handle);
    else PluginAUCloseEditor(handle);
}

bool PluginEditorIsOpen(PluginHandle* handle) {
    if (!handle) return false;
    return IsVST3(handle) ? PluginVST3EditorIsOpen(handle) : PluginAUEditorIsOpen(handle);
}

bool PluginSaveState(PluginHandle* handle, std::string& state) {
    state.clear();
    if (!handle) return false;
    return IsVST3(handle) ? PluginVST3SaveState(handle, state) : PluginAUSaveState(handle, state);
}

bool PluginRestoreState(PluginHandle* handle, const std::string& state) {
    if (!handle || state.empty()) return false;
    return IsVST3(handle) ? PluginVST3RestoreState(handle, state) : PluginAURestoreState(handle, state);
}

} // namespace Platform
