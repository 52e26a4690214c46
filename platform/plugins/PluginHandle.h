#pragma once
// The record behind every live plug-in instance, whatever its format. Only
// the two create operations allocate one and only the two destroy operations
// free it; callers see the opaque pointer of Plugins.h. It holds what both
// formats share; each format keeps the rest in a state record of its own.
#include "platform/plugins/Plugins.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace Platform {

struct PluginVST3State;
struct PluginAUState;

struct PluginHandle {
    explicit PluginHandle(const PluginDesc& description)
        : desc(description), isVST3(description.format == "vst3") {}
    PluginHandle(const PluginHandle&) = delete;
    PluginHandle& operator=(const PluginHandle&) = delete;

    PluginDesc desc;
    // Exactly the four characters "vst3" ("VST3" is not VST3); kept as a flag
    // so that dispatching a render compares no strings.
    const bool isVST3;

    int32_t status = kPluginStatusInstantiating;
    std::string error;

    // As requested at creation or by the last prepare (512 frames when
    // creation was given none); each format derives its working values.
    double sampleRate = 0.0;
    int32_t maxFrames = 0;
    int32_t latencySamples = 0;

    // Editor window state, shared with the window delegate.
    std::atomic<bool> editorOpen{false}; // changed only through SetPluginEditorOpen
    bool editorUserResized = false;
    bool editorApplyingSize = false;

    PluginVST3State* vst3 = nullptr; // owned; null in an Audio Unit handle
    PluginAUState* au = nullptr;     // owned; null in a VST3 handle
};

} // namespace Platform
