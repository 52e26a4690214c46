// The spike monitor: its own output engine plays a quiet 440 Hz tone and each
// render cycle measures how far the time since the previous cycle departs
// from the length of audio asked for.
#include "platform/audio/Audio.h"
#include "platform/audio/AudioInternal.h"

#include <cmath>

namespace Platform {
namespace {

constexpr double kTwoPi = 6.283185307179586;

// The statistics are written on the render thread and read on the host's:
// relaxed atomics keep each value whole without ordering the render thread.
struct SpikeMonitor {
    os::AudioEngine* engine = nullptr;
    double phase = 0;
    std::atomic<double> sampleRate{0};
    std::atomic<uint32_t> lastFrameCount{0};
    std::atomic<double> maxJitterMs{0};
    std::atomic<uint64_t> callbackCount{0};
    double lastCallbackMs = -1;
    double renderRate = 0; // the rate the handler works with, fixed before start
};

// The spike monitor service: the running monitor, the control thread's alone.
// Created on first use.
struct SpikeService {
    SpikeMonitor* monitor = nullptr;
};

SpikeService& Spikes() {
    static SpikeService* service = new SpikeService;
    return *service;
}

void SpikeRender(float* const* channels, int channelCount, int frames, double nowMs, void* user) {
    auto* m = static_cast<SpikeMonitor*>(user);
    const double rate = m->renderRate;
    if (m->lastCallbackMs >= 0) {
        const double deviation = std::fabs(nowMs - m->lastCallbackMs - frames * 1000.0 / rate);
        if (deviation > m->maxJitterMs.load(std::memory_order_relaxed))
            m->maxJitterMs.store(deviation, std::memory_order_relaxed);
    }
    m->lastCallbackMs = nowMs;
    m->lastFrameCount.store(static_cast<uint32_t>(frames), std::memory_order_relaxed);
    m->callbackCount.fetch_add(1, std::memory_order_relaxed);
    const double step = kTwoPi * 440.0 / rate;
    for (int c = 0; c < channelCount; ++c) {
        float* out = channels[c];
        for (int j = 0; j < frames; ++j) out[j] = static_cast<float>(0.2 * std::sin(m->phase + j * step));
    }
    m->phase = std::fmod(m->phase + frames * step, kTwoPi);
}

} // namespace

bool AudioSpikeStart(std::string& error) {
    if (Spikes().monitor) return true;
    std::string why;
    os::AudioEngine* engine = os::AudioEngineCreate(why);
    if (!engine) {
        error = why.empty() ? "audio spike engine failed to start" : why;
        return false;
    }
    auto* m = new SpikeMonitor;
    m->engine = engine;
    os::AudioFormat format;
    if (!os::AudioEngineOutputFormat(engine, format) || format.rate <= 0 || format.channels <= 0)
        format = {44100.0, 2};
    m->renderRate = format.rate;
    os::AudioEngineSetRenderer(engine, format, SpikeRender, m);
    if (!os::AudioEngineStart(engine, why)) {
        error = why.empty() ? "audio spike engine failed to start" : why;
        os::AudioEngineDestroy(engine);
        delete m;
        return false;
    }
    m->sampleRate.store(format.rate, std::memory_order_relaxed);
    Spikes().monitor = m;
    error.clear();
    return true;
}

void AudioSpikeStop() {
    SpikeMonitor* m = Spikes().monitor;
    if (!m) return;
    Spikes().monitor = nullptr;
    os::AudioEngineDestroy(m->engine);
    delete m;
}

AudioSpikeStats AudioSpikeGetStats() {
    AudioSpikeStats stats;
    if (const SpikeMonitor* m = Spikes().monitor) {
        stats.sampleRate = m->sampleRate.load(std::memory_order_relaxed);
        stats.lastFrameCount = m->lastFrameCount.load(std::memory_order_relaxed);
        stats.maxJitterMs = m->maxJitterMs.load(std::memory_order_relaxed);
        stats.callbackCount = m->callbackCount.load(std::memory_order_relaxed);
    }
    return stats;
}

} // namespace Platform
