#pragma once
// The record behind every live plug-in instance, whatever its format. Only
// the two create operations allocate one and only the two destroy operations
// free it; callers see the opaque pointer of Plugins.h.
#include "platform/plugins/Plugins.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace Platform {

struct PluginVST3State;

struct PluginHandle {
    explicit PluginHandle(const PluginDesc& description) : desc(description) {}
    PluginHandle(const PluginHandle&) = delete;
    PluginHandle& operator=(const PluginHandle&) = delete;

    PluginDesc desc;

    // Audio Unit objects (the unit, its pending instantiation result and
    // error, render and MIDI blocks, the buffer list, the parameter observer
    // token, the editor window, view controller, delegate and frame observer)
    // join this record with the Audio Unit host.
    std::mutex createMutex; // AU: guards the pending instantiation result and createDone
    bool createDone = false;

    int32_t status = kPluginStatusInstantiating;
    std::string error;

    double sampleRate = 0.0;
    int32_t maxFrames = 0;
    bool renderResourcesAllocated = false;
    int32_t inputChannels = 0;
    int32_t outputChannels = 0;
    int32_t latencySamples = 0;
    std::vector<float> inputScratch;
    std::vector<float> outputScratch;
    double sampleTime = 0.0;
    std::atomic<bool> rendering{false};

    bool learning = false;
    uint64_t learnedAddress = 0;
    bool learnedPending = false;

    bool editorOpenPending = false;
    std::atomic<bool> editorOpen{false};
    bool editorUserResized = false;
    bool editorApplyingSize = false;

    PluginVST3State* vst3 = nullptr; // owned; null in an Audio Unit handle
};

} // namespace Platform
