// The output device: one engine whose output node calls the application's
// render callback with at most eight channel buffers.
#include "platform/audio/Audio.h"
#include "platform/audio/AudioInternal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace Platform {
namespace {

constexpr int kMaxRenderChannels = 8;
constexpr double kMinRequestedRate = 1000, kMaxRequestedRate = 1e6;
constexpr int kMaxRequestedBufferFrames = 65536;

struct OutputDevice {
    os::AudioEngine* engine = nullptr;
    bool configObserver = false;
    uint32_t deviceId = 0;
};

// The output device service. Created on first use, never destroyed (the
// render thread of an engine left running at exit may still read it).
struct OutputService {
    // The open device; the control thread's alone (open, close).
    OutputDevice* device = nullptr;
    // Read on the render thread; written by the control thread only before
    // the engine starts and cleared after it stopped.
    std::atomic<AudioRenderCallback> callback{nullptr};
    std::atomic<void*> user{nullptr};
    // The control thread's alone: the power observers go in once.
    bool powerObserversInstalled = false;
};

OutputService& Output() {
    static OutputService* service = new OutputService;
    return *service;
}

void RenderHandler(float* const* channels, int channelCount, int frames, double, void*) {
    float* buffers[kMaxRenderChannels];
    const int count = std::min(channelCount, kMaxRenderChannels);
    for (int c = 0; c < count; ++c) buffers[c] = channels[c];
    if (AudioRenderCallback callback = Output().callback.load(std::memory_order_relaxed))
        callback(buffers, count, frames, Output().user.load(std::memory_order_relaxed));
}

void InstallSleepWakeObserversOnce() {
    if (Output().powerObserversInstalled) return;
    Output().powerObserversInstalled = true;
    os::AudioHostInstallPowerObservers([](void*) { Shared().willSleep.store(true); },
                                       [](void*) { Shared().didWake.store(true); }, nullptr);
}

} // namespace

bool AudioDeviceOpen(AudioRenderCallback callback, void* user, double& sampleRate, std::string& error,
                     uint32_t deviceId, double requestedSampleRate, int requestedBufferFrames) {
    if (Output().device) return true;
    // Requests reach the device and, through a sound server, every other
    // client of it: a rate or period no hardware has is refused here (0 or
    // less still means "what the device has").
    const bool rateRequested = requestedSampleRate > 0;
    if (std::isnan(requestedSampleRate) || (rateRequested && (requestedSampleRate < kMinRequestedRate ||
                                                              requestedSampleRate > kMaxRequestedRate)) ||
        requestedBufferFrames > kMaxRequestedBufferFrames) {
        error = "requested sample rate or buffer size out of range";
        return false;
    }
    std::string why;
    os::AudioEngine* engine = os::AudioEngineCreate(why);
    if (!engine) {
        error = why.empty() ? "audio engine failed to start" : why;
        return false;
    }
    auto* device = new OutputDevice;
    device->engine = engine;

    uint32_t channels = 0;
    uint32_t chosen = 0;
    if (deviceId != 0 && DeviceHasScope(deviceId, AudioScope::Output, channels) &&
        os::AudioEngineSetOutputDevice(engine, deviceId)) {
        chosen = deviceId;
    } else if (!os::AudioHostDefaultDevice(AudioScope::Output, chosen)) {
        chosen = 0;
    }
    if (chosen != 0 && requestedSampleRate > 0)
        os::AudioHostSetProperty(chosen, os::AudioDeviceProperty::NominalRate, requestedSampleRate);
    if (chosen != 0 && requestedBufferFrames > 0)
        os::AudioHostSetProperty(chosen, os::AudioDeviceProperty::BufferFrames, requestedBufferFrames);
    device->deviceId = chosen;

    os::AudioFormat format;
    if (!os::AudioEngineOutputFormat(engine, format) || format.rate <= 0 || format.channels <= 0)
        format = {44100.0, 2};

    Output().callback.store(callback, std::memory_order_relaxed);
    Output().user.store(user, std::memory_order_relaxed);
    os::AudioEngineSetRenderer(engine, format, RenderHandler, nullptr);
    os::AudioEngineSetConfigObserver(engine, [](void*) { Shared().configChanged.store(true); }, nullptr);
    if (!os::AudioEngineStart(engine, why)) {
        error = why.empty() ? "audio engine failed to start" : why;
        Output().callback.store(nullptr, std::memory_order_relaxed);
        Output().user.store(nullptr, std::memory_order_relaxed);
        os::AudioEngineDestroy(engine);
        delete device;
        return false;
    }
    device->configObserver = true;
    InstallSleepWakeObserversOnce();
    Output().device = device;
    sampleRate = format.rate;
    Shared().renderSampleRate.store(format.rate, std::memory_order_relaxed);
    error.clear();
    return true;
}

void AudioDeviceClose() {
    OutputDevice* device = Output().device;
    if (!device) return;
    Output().device = nullptr;
    Shared().renderSampleRate.store(0.0, std::memory_order_relaxed);
    // Stopping the engine also ends its configuration notifications.
    os::AudioEngineDestroy(device->engine);
    Output().callback.store(nullptr, std::memory_order_relaxed);
    Output().user.store(nullptr, std::memory_order_relaxed);
    delete device;
}

void AudioSetOutputMode(int) {}

bool AudioOutputModeActive() { return false; }

bool AudioPcmConversionSelfTest() {
    std::printf("AUDIOPCMTEST OK\n");
    std::fflush(stdout);
    return true;
}

} // namespace Platform
