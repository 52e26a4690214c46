#pragma once
// One row per plug-in format: the operations the facade dispatches to. The
// facade keeps what every format shares (status and error, the configuration
// on the first ready poll, the render guard and silence during teardown, the
// wait in destruction); a row holds only what differs. Adding a format is one
// row here plus its folder.
#include "platform/plugins/PluginHandle.h"

#include <cstdint>
#include <string>

namespace Platform {

struct PluginFormatOps {
    const char* name; // the description's format, compared once at creation

    // Allocates the format's state in the handle and starts instantiation;
    // a failure is recorded with FailPluginHandle.
    void (*create)(PluginHandle* handle);
    // While instantiating: kPluginStatusInstantiating, kPluginStatusReady once
    // the instance exists (the facade configures it next), or
    // kPluginStatusFailed with `error` saying why.
    int (*poll)(PluginHandle* handle, std::string& error);
    // (Re)configures for the handle's sampleRate and maxFrames and sets its
    // renderFrames and latency. Never during a render.
    bool (*configure)(PluginHandle* handle, std::string& error);
    // Inside the render guard; `frames` is already cut to renderFrames and
    // `outputs` is not null.
    void (*render)(PluginHandle* handle, const float* const* inputs, int inputChannels, float* const* outputs,
                   int outputChannels, int frames);
    void (*scheduleMIDI)(PluginHandle* handle, int sampleOffset, const uint8_t* bytes, int length);

    int (*parameterCount)(PluginHandle* handle);
    bool (*parameterInfo)(PluginHandle* handle, int index, PluginParamInfo& info);
    bool (*parameterInfoByAddress)(PluginHandle* handle, uint64_t address, PluginParamInfo& info);
    void (*setParameter)(PluginHandle* handle, uint64_t address, float value);
    bool (*getParameter)(PluginHandle* handle, uint64_t address, float& value);
    void (*beginLearn)(PluginHandle* handle);
    void (*endLearn)(PluginHandle* handle);
    bool (*pollLearned)(PluginHandle* handle, uint64_t& address);

    bool (*saveState)(PluginHandle* handle, std::string& state);
    bool (*restoreState)(PluginHandle* handle, const std::string& state);

    bool (*openEditor)(PluginHandle* handle, std::string& error);
    void (*closeEditor)(PluginHandle* handle);
    bool (*editorIsOpen)(PluginHandle* handle);

    // Destruction, in two halves around the wait for a render in progress:
    // `detach` runs after tearingDown is raised (creation work still queued,
    // the editor, callbacks into the host), `release` once no render is
    // inside; it frees the format's state but not the handle.
    void (*detach)(PluginHandle* handle);
    void (*release)(PluginHandle* handle);

    // Optional: a ready instance that can still fail on its own (its host
    // process ended) says so here; the facade's poll then fails the handle.
    bool (*healthy)(PluginHandle* handle, std::string& error) = nullptr;
};

extern const PluginFormatOps kVST3FormatOps;
extern const PluginFormatOps kAUFormatOps;
extern const PluginFormatOps kLV2FormatOps;
// An instance in a process of its own, running its description's format
// there; chosen by PluginCreateIsolated, never by a description's name.
extern const PluginFormatOps kIsolatedFormatOps;

// The row for a description's format: exactly "vst3", "au" or "lv2"; null
// for anything else.
const PluginFormatOps* FindPluginFormat(const std::string& format);

// Creation through a given row, for the format's own entry points.
PluginHandle* CreatePluginHandle(const PluginFormatOps* ops, const PluginDesc& desc, double sampleRate, int maxFrames);

// Marks the handle failed with `message`.
void FailPluginHandle(PluginHandle* handle, const std::string& message);

} // namespace Platform
