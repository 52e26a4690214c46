#pragma once
// The record behind every live plug-in instance, whatever its format. Only
// the facade's creation allocates one and only its destruction frees it;
// callers see the opaque pointer of Plugins.h. It holds the lifecycle every
// format shares; each format keeps the rest in a state record of its own.
#include "platform/plugins/Plugins.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace Platform {

struct PluginFormatOps;
struct PluginVST3State;
struct PluginAUState;
struct PluginLV2State;
struct PluginIsolatedState;
struct PluginGenericEditor;

struct PluginHandle {
    PluginHandle(const PluginDesc& description, const PluginFormatOps* ops) : desc(description), format(ops) {}
    PluginHandle(const PluginHandle&) = delete;
    PluginHandle& operator=(const PluginHandle&) = delete;

    PluginDesc desc;
    // The format's row, chosen once at creation so that no call compares
    // strings; null when the description names no format we host (such a
    // handle is failed from the start).
    const PluginFormatOps* const format;

    int32_t status = kPluginStatusInstantiating;
    std::string error;

    // As requested at creation or by the last prepare (512 frames when
    // creation was given none); each format derives its working values.
    double sampleRate = 0.0;
    int32_t maxFrames = 0;
    int32_t latencySamples = 0;
    // Frames one render may hand the format: set by the format's
    // configuration, 0 while nothing is configured. Blocks are cut to it.
    int32_t renderFrames = 0;
    bool configured = false; // the last configuration succeeded

    // A render raises `rendering` and then looks at `tearingDown`;
    // destruction raises `tearingDown` and then waits for `rendering` to
    // clear. Sequentially consistent, so one of the two always sees the
    // other: no render is inside the plug-in once destruction passed its wait.
    std::atomic<bool> rendering{false};
    std::atomic<bool> tearingDown{false};

    // Editor window state, shared with the window delegate.
    std::atomic<bool> editorOpen{false}; // changed only through SetPluginEditorOpen
    bool editorUserResized = false;
    bool editorApplyingSize = false;
    // The generic editor, when this plug-in has no usable one of its own.
    PluginGenericEditor* genericEditor = nullptr;

    PluginVST3State* vst3 = nullptr; // owned by the VST3 row
    PluginAUState* au = nullptr;     // owned by the Audio Unit row
    PluginLV2State* lv2 = nullptr;   // owned by the LV2 row
    PluginIsolatedState* isolated = nullptr; // owned by the isolated row
};

} // namespace Platform
