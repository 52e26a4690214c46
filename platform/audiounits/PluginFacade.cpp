// The format-independent plug-in API. Every call checks the handle, then
// goes through the handle's format row; the lifecycle all formats share lives
// here once: status and error, the configuration on the first ready poll,
// the render guard against destruction, and the wait in destruction.
#include "platform/audiounits/PluginEditors.h"
#include "platform/plugins/PluginFormat.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

namespace Platform {
namespace {

// The formats this layer hosts; a description picks its row by name once.
constexpr const PluginFormatOps* kFormats[] = {&kVST3FormatOps, &kAUFormatOps, &kLV2FormatOps};

const PluginFormatOps* OpsOf(const PluginHandle* handle) { return handle ? handle->format : nullptr; }

// A render already inside the plug-in finishes its block first: a short spin
// for the usual case, then yielding, bounded so that a plug-in stuck in its
// render cannot hang the caller forever.
void WaitForRenderToLeave(PluginHandle* handle) {
    for (int i = 0; i < 100000; ++i)
        if (!handle->rendering.load(std::memory_order_seq_cst)) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (handle->rendering.load(std::memory_order_seq_cst)) {
        if (std::chrono::steady_clock::now() > deadline) return;
        std::this_thread::yield();
    }
}

bool Configure(PluginHandle* handle, std::string& error) {
    handle->configured = false;
    if (!handle->format->configure(handle, error)) {
        if (error.empty()) error = "plugin configuration failed";
        FailPluginHandle(handle, error);
        return false;
    }
    handle->configured = true;
    return true;
}

} // namespace

const PluginFormatOps* FindPluginFormat(const std::string& format) {
    for (const PluginFormatOps* ops : kFormats)
        if (format == ops->name) return ops;
    return nullptr;
}

void FailPluginHandle(PluginHandle* handle, const std::string& message) {
    handle->status = kPluginStatusFailed;
    handle->error = message;
}

PluginHandle* CreatePluginHandle(const PluginFormatOps* ops, const PluginDesc& desc, double sampleRate,
                                 int maxFrames) {
    auto* handle = new PluginHandle(desc, ops);
    handle->sampleRate = sampleRate;
    handle->maxFrames = maxFrames > 0 ? maxFrames : 512;
    if (!ops) FailPluginHandle(handle, "unsupported plugin format: " + desc.format);
    else ops->create(handle);
    return handle;
}

PluginHandle* PluginCreate(const PluginDesc& desc, double sampleRate, int maxFrames) {
    return CreatePluginHandle(FindPluginFormat(desc.format), desc, sampleRate, maxFrames);
}

int PluginPoll(PluginHandle* handle, std::string& error) {
    if (!handle) {
        error = "null plugin handle";
        return kPluginStatusFailed;
    }
    std::string why;
    if (handle->status == kPluginStatusReady && handle->format->healthy && !handle->format->healthy(handle, why))
        FailPluginHandle(handle, why);
    if (handle->status != kPluginStatusInstantiating) {
        error = handle->error;
        return handle->status;
    }
    const int status = handle->format->poll(handle, why);
    if (status == kPluginStatusInstantiating) return status;
    if (status != kPluginStatusReady) {
        FailPluginHandle(handle, why.empty() ? "plugin failed to instantiate" : why);
    } else if (Configure(handle, why)) {
        handle->status = kPluginStatusReady;
        handle->error.clear();
        error.clear();
        return kPluginStatusReady;
    }
    error = handle->error;
    return kPluginStatusFailed;
}

bool PluginPrepare(PluginHandle* handle, double sampleRate, int maxFrames, std::string& error) {
    if (!handle) {
        error = "null plugin handle";
        return false;
    }
    if (handle->status != kPluginStatusReady) {
        error = "plugin not ready";
        return false;
    }
    if (std::isnan(sampleRate) || std::isinf(sampleRate)) {
        error = "invalid sample rate";
        return false;
    }
    const int32_t frames = maxFrames > 0 ? maxFrames : handle->maxFrames;
    if (sampleRate <= 0.0) return true;
    if (std::fabs(sampleRate - handle->sampleRate) < 0.000001 && frames == handle->maxFrames && handle->configured)
        return true;
    handle->sampleRate = sampleRate;
    handle->maxFrames = frames;
    if (!Configure(handle, error)) return false;
    return true;
}

PluginDesc PluginDescriptionOf(PluginHandle* handle) { return handle ? handle->desc : PluginDesc{}; }

int PluginLatencySamples(PluginHandle* handle) { return handle ? handle->latencySamples : 0; }

void PluginDestroy(PluginHandle* handle) {
    if (!handle) return;
    const PluginFormatOps* ops = handle->format;
    // A render that starts from now on leaves the plug-in alone; one already
    // inside finishes its block before the instance is taken apart.
    handle->tearingDown.store(true, std::memory_order_seq_cst);
    if (ops) ops->detach(handle);
    DestroyGenericPluginEditor(handle);
    WaitForRenderToLeave(handle);
    if (ops) ops->release(handle);
    delete handle;
}

void PluginRender(PluginHandle* handle, const float* const* inputs, int inputChannels, float* const* outputs,
                  int outputChannels, int frames) {
    if (!handle || frames <= 0 || !outputs) return;
    const int limit = handle->renderFrames;
    if (limit <= 0) return; // nothing configured (also every failed handle)
    const int n = frames < limit ? frames : limit;
    // Raise the flag, then look for destruction: either destruction sees this
    // call and waits, or this call sees destruction and leaves the plug-in alone.
    handle->rendering.store(true, std::memory_order_seq_cst);
    if (handle->tearingDown.load(std::memory_order_seq_cst)) {
        handle->rendering.store(false, std::memory_order_release);
        // Silence where a normal block would have written, and nowhere else:
        // the caller's buffers may be shorter than `frames` claims past n.
        for (int i = 0; i < outputChannels; ++i)
            if (outputs[i]) std::memset(outputs[i], 0, sizeof(float) * static_cast<size_t>(n));
        return;
    }
    handle->format->render(handle, inputs, inputChannels, outputs, outputChannels, n);
    handle->rendering.store(false, std::memory_order_release);
}

void PluginScheduleMIDIEvent(PluginHandle* handle, int sampleOffset, const uint8_t* bytes, int length) {
    if (const PluginFormatOps* ops = OpsOf(handle)) ops->scheduleMIDI(handle, sampleOffset, bytes, length);
}

int PluginParameterCount(PluginHandle* handle) {
    const PluginFormatOps* ops = OpsOf(handle);
    return ops ? ops->parameterCount(handle) : 0;
}

bool PluginParameterInfo(PluginHandle* handle, int index, PluginParamInfo& info) {
    const PluginFormatOps* ops = OpsOf(handle);
    return ops && ops->parameterInfo(handle, index, info);
}

bool PluginParameterInfoByAddress(PluginHandle* handle, uint64_t address, PluginParamInfo& info) {
    const PluginFormatOps* ops = OpsOf(handle);
    return ops && ops->parameterInfoByAddress(handle, address, info);
}

void PluginSetParameter(PluginHandle* handle, uint64_t address, float value) {
    if (const PluginFormatOps* ops = OpsOf(handle)) ops->setParameter(handle, address, value);
}

bool PluginGetParameter(PluginHandle* handle, uint64_t address, float& value) {
    const PluginFormatOps* ops = OpsOf(handle);
    return ops && ops->getParameter(handle, address, value);
}

void PluginBeginLearn(PluginHandle* handle) {
    if (const PluginFormatOps* ops = OpsOf(handle)) ops->beginLearn(handle);
}

void PluginEndLearn(PluginHandle* handle) {
    if (const PluginFormatOps* ops = OpsOf(handle)) ops->endLearn(handle);
}

bool PluginPollLearned(PluginHandle* handle, uint64_t& address) {
    const PluginFormatOps* ops = OpsOf(handle);
    return ops && ops->pollLearned(handle, address);
}

bool PluginOpenEditor(PluginHandle* handle, std::string& error) {
    if (!handle) {
        error = "null plugin handle";
        return false;
    }
    if (!handle->format) {
        error = "plugin not loaded";
        return false;
    }
    // A plug-in that fell back to the generic editor keeps it.
    if (handle->genericEditor) return OpenGenericPluginEditor(handle, error);
    return handle->format->openEditor(handle, error);
}

void PluginCloseEditor(PluginHandle* handle) {
    if (const PluginFormatOps* ops = OpsOf(handle)) ops->closeEditor(handle);
    CloseGenericPluginEditor(handle);
}

bool PluginEditorIsOpen(PluginHandle* handle) {
    const PluginFormatOps* ops = OpsOf(handle);
    return ops && ops->editorIsOpen(handle);
}

bool PluginSaveState(PluginHandle* handle, std::string& state) {
    state.clear();
    const PluginFormatOps* ops = OpsOf(handle);
    return ops && ops->saveState(handle, state);
}

bool PluginRestoreState(PluginHandle* handle, const std::string& state) {
    const PluginFormatOps* ops = OpsOf(handle);
    return ops && !state.empty() && ops->restoreState(handle, state);
}

} // namespace Platform
