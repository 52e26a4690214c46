// Audio Unit configuration, rendering and MIDI. The audio thread uses only
// what configuration prepared: raw block pointers, the buffer list and the
// scratch memory. It allocates nothing, locks nothing and touches no
// reference count.
#include "platform/audiounits/AUInternal.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Platform {
namespace {

// What the input supplier of one render needs, on the render call's stack.
struct InputContext {
    float* scratch;         // inputScratch, or null when there is none
    uint32_t stride;        // F: frames per scratch channel
    const float* const* inputs;
    int inputCount;
    uint32_t frames;        // frames of this render: the caller's buffers hold no more
};

int32_t SupplyInput(void* context, uint32_t n, int /*bus*/, os::AudioBufferList* list) {
    if (!list) return 0;
    const auto* ctx = static_cast<const InputContext*>(context);
    // The unit decides n; the staging memory holds F frames per channel.
    if (n > ctx->stride) return os::kComponentErrInvalidInputBuffer;
    const uint32_t count = std::min(list->count, os::kAudioBufferListCapacity);
    // Channels past the caller's last repeat it; no input at all is silence.
    const bool haveInput = ctx->inputs && ctx->inputCount > 0;
    const uint32_t last = haveInput ? static_cast<uint32_t>(ctx->inputCount - 1) : 0;
    for (uint32_t i = 0; i < count; ++i) {
        os::AudioBuffer& b = list->buffers[i];
        if (!b.data) {
            if (i >= static_cast<uint32_t>(kAUScratchChannels) || !ctx->scratch)
                return os::kComponentErrInvalidInputBuffer;
            b.data = ctx->scratch + static_cast<size_t>(i) * ctx->stride;
            b.dataByteSize = n * sizeof(float);
        }
        auto* dst = static_cast<float*>(b.data);
        const uint32_t room = std::min<uint32_t>(n, b.dataByteSize / sizeof(float));
        const float* src = haveInput ? ctx->inputs[std::min(i, last)] : nullptr;
        const uint32_t copied = src ? std::min(room, ctx->frames) : 0;
        if (copied) std::memcpy(dst, src, copied * sizeof(float));
        if (room > copied) std::memset(dst + copied, 0, (room - copied) * sizeof(float));
    }
    return 0;
}

void Silence(float* const* outputs, int count, int from, int frames) {
    for (int j = from; j < count; ++j)
        if (outputs[j]) std::memset(outputs[j], 0, sizeof(float) * static_cast<size_t>(frames));
}

// Copies a rendered buffer into the caller's channel, never reading past the
// buffer's byte size; what the unit did not deliver is silent.
void Deliver(const os::AudioBuffer& b, float* out, int frames) {
    if (b.data == out && b.dataByteSize >= static_cast<uint32_t>(frames) * sizeof(float)) return;
    const int have = b.data ? std::min<int>(frames, static_cast<int>(b.dataByteSize / sizeof(float))) : 0;
    if (have > 0 && b.data != out) std::memmove(out, b.data, sizeof(float) * static_cast<size_t>(have));
    if (have < frames) std::memset(out + std::max(have, 0), 0, sizeof(float) * static_cast<size_t>(frames - have));
}

} // namespace

int32_t LatencyToSamples(double seconds, double rate) {
    const double samples = seconds * rate;
    // lround of a non-finite or huge value is undefined.
    if (!std::isfinite(samples) || samples <= 0.0) return 0;
    return static_cast<int32_t>(std::lround(std::min(samples, kAUMaxLatencySamples)));
}

bool PluginAUConfigure(PluginHandle* handle, std::string& error) {
    PluginAUState* st = handle ? handle->au : nullptr;
    if (!st || !st->auUnit) {
        error = "no plugin instance";
        return false;
    }
    os::Unit& unit = *st->auUnit;
    // Until this succeeds the audio thread has nothing to call.
    st->renderBlockRaw = nullptr;
    st->midiBlockRaw = nullptr;
    handle->renderFrames = 0;
    if (st->renderResourcesAllocated) {
        unit.DeallocateRenderResources();
        st->renderResourcesAllocated = false;
    }

    const double rate = handle->sampleRate > 0.0 ? handle->sampleRate : kAUFallbackRate;
    const int32_t frames = handle->maxFrames < 2 ? 1 : std::min(handle->maxFrames, kAUMaxFrameLimit);

    int32_t channels = 0, inputs = 0;
    for (int32_t n = 2; n >= 1 && channels == 0; --n) {
        const os::StreamFormat format{rate, static_cast<uint32_t>(n)};
        int32_t noted = 0;
        if (unit.InputBusCount() > 0) {
            if (!unit.SetFormat(os::BusScope::Input, 0, format)) continue;
            unit.SetBusEnabled(os::BusScope::Input, 0, true);
            noted = n;
        }
        if (unit.OutputBusCount() < 1 || !unit.SetFormat(os::BusScope::Output, 0, format)) continue;
        unit.SetBusEnabled(os::BusScope::Output, 0, true);
        channels = n;
        inputs = noted;
    }
    if (channels == 0) {
        error = "plugin rejected both stereo and mono float formats";
        return false;
    }
    st->inputChannels = inputs;
    st->outputChannels = channels;
    unit.SetMaximumFramesToRender(static_cast<uint32_t>(frames));

    std::optional<os::ComponentError> allocError;
    if (!unit.AllocateRenderResources(allocError)) {
        error = allocError && !allocError->localizedDescription.empty() ? allocError->localizedDescription
                                                                        : "allocateRenderResources failed";
        return false;
    }
    st->renderResourcesAllocated = true;
    handle->latencySamples = LatencyToSamples(unit.LatencySeconds(), rate);
    st->renderBlock = unit.GetRenderBlock();
    st->midiBlock = unit.GetMidiBlock();
    if (!st->bufferList) st->bufferList = std::make_unique<os::AudioBufferList>();
    st->frameLimit = frames;
    st->inputScratch.assign(static_cast<size_t>(frames) * kAUScratchChannels, 0.0f);
    st->outputScratch.assign(static_cast<size_t>(frames) * kAUScratchChannels, 0.0f);
    st->sampleTime = 0.0;
    st->renderBlockRaw = st->renderBlock ? &st->renderBlock : nullptr;
    st->midiBlockRaw = st->midiBlock ? &st->midiBlock : nullptr;
    handle->renderFrames = st->renderBlockRaw ? frames : 0;

    if (!st->parameterObserverToken && unit.Parameters()) {
        st->parameterObserverToken = unit.Parameters()->AddObserver([learn = st->learn](uint64_t address, float) {
            if (!learn->learning.load(std::memory_order_acquire)) return;
            learn->learnedAddress.store(address, std::memory_order_relaxed);
            learn->learnedPending.store(true, std::memory_order_release);
        });
    }
    return true;
}

void PluginAURender(PluginHandle* handle, const float* const* inputs, int inputCount, float* const* outputs,
                    int outputCount, int frames) {
    PluginAUState* st = handle->au;
    if (!st || !st->renderBlockRaw) return;
    const int limit = st->frameLimit;
    const int n = std::min(frames, limit);
    const int c = st->outputChannels;
    os::AudioBufferList* list = st->bufferList.get();
    const bool direct = outputCount == c;
    if (list && c > 0 && (direct || !st->outputScratch.empty())) {
        const uint32_t bytes = static_cast<uint32_t>(n) * sizeof(float);
        float* scratch = st->outputScratch.data();
        list->count = static_cast<uint32_t>(c);
        for (int j = 0; j < c; ++j)
            list->buffers[j] = {1, bytes, direct ? static_cast<void*>(outputs[j])
                                                 : static_cast<void*>(scratch + static_cast<size_t>(j) * limit)};
        const double time = st->sampleTime;
        st->sampleTime = time + n;

        InputContext ctx{st->inputScratch.empty() ? nullptr : st->inputScratch.data(), static_cast<uint32_t>(limit),
                         inputs, inputCount, static_cast<uint32_t>(n)};
        const os::InputSupplier supplier{&SupplyInput, &ctx};
        uint32_t flags = 0;
        const os::RenderBlock& block = *st->renderBlockRaw;
        const int32_t status = block.render(block.context, &flags, time, static_cast<uint32_t>(n), 0, list,
                                            st->inputChannels > 0 ? &supplier : nullptr);
        if (status != 0) {
            Silence(outputs, outputCount, 0, n);
        } else {
            // The unit may have repointed any buffer at memory of its own:
            // deliver from where the list points now.
            const int shared = std::min(outputCount, c);
            for (int j = 0; j < shared; ++j)
                if (outputs[j]) Deliver(list->buffers[j], outputs[j], n);
            Silence(outputs, outputCount, c, n);
        }
    }
}

void PluginAUScheduleMIDIEvent(PluginHandle* handle, int sampleOffset, const uint8_t* bytes, int length) {
    PluginAUState* st = handle ? handle->au : nullptr;
    if (!st || length <= 0 || !bytes || !st->midiBlockRaw) return;
    const os::MidiBlock& block = *st->midiBlockRaw;
    block.schedule(block.context, os::kEventSampleTimeImmediate + std::max(sampleOffset, 0), 0, length, bytes);
}

} // namespace Platform
