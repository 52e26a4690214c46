// Shared input capture: one input device, converted to the output device's
// rate, the newest samples of up to 16 channels in lock-free rings that any
// number of readers follow with cursors of their own.
#include "platform/audio/Audio.h"
#include "platform/audio/AudioInternal.h"
#include "platform/os/queue/OverwriteRing.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Platform {
namespace {

constexpr int kMaxChannels = 16;
constexpr uint64_t kRingFrames = 32768;
constexpr int kScratchFrames = 8192;

// The capture service. Created on first use, never destroyed (readers on
// audio threads may still run at exit).
struct CaptureService {
    // The control thread's alone: the engine, how many want capture, the
    // device it runs on.
    os::AudioEngine* engine = nullptr;
    int wantCount = 0;
    uint32_t activeDeviceId = 0;
    // Written by the control thread; read by the readers (render threads).
    std::atomic<bool> tapInstalled{false};
    std::atomic<int> channelCount{0};
    // Written by the capture tap (one writer), read by any number of readers;
    // reset by the control thread while no tap runs.
    os::OverwriteRing ring{kMaxChannels, kRingFrames};
    // The tap thread's alone while the tap runs; reset by the control thread before.
    double resamplePos = 0;
    float resampleScratch[kMaxChannels][kScratchFrames] = {};
    // The rate the running tap was installed with: written by the control
    // thread before the tap starts, read by the tap thread.
    std::atomic<double> inputRate{0};
};

std::atomic<CaptureService*> sCreated{nullptr};

// On the control thread (or the tap thread, once capture was set up).
CaptureService& Capture() {
    static CaptureService* service = [] {
        auto* created = new CaptureService;
        sCreated.store(created, std::memory_order_release);
        return created;
    }();
    return *service;
}

// For the readers on render threads, which must not be the ones to allocate it.
CaptureService* CaptureIfCreated() { return sCreated.load(std::memory_order_acquire); }

void ResetRings() { Capture().ring.Reset(); }

void Append(const float* const* channels, int channelCount, int frames) {
    Capture().ring.Write(channels, channelCount, frames);
}

void FlushScratch(int channelCount, int frames) {
    CaptureService& capture = Capture();
    if (frames <= 0) return;
    const float* ptrs[kMaxChannels];
    for (int c = 0; c < channelCount; ++c) ptrs[c] = capture.resampleScratch[c];
    Append(ptrs, channelCount, frames);
}

void CaptureTap(const float* const* x, int channelCount, int frames, void*) {
    CaptureService& capture = Capture();
    if (!x || frames <= 0) return;
    const int channels = std::min(channelCount, kMaxChannels);
    const double R = Shared().renderSampleRate.load(std::memory_order_relaxed);
    const double I = capture.inputRate.load(std::memory_order_relaxed);
    if (R <= 0 || std::fabs(R - I) < 1.0) {
        Append(x, channels, frames);
        capture.resamplePos = 0;
        return;
    }
    const double step = I / R;
    double p = capture.resamplePos;
    if (p >= frames) {
        capture.resamplePos = p - frames;
        return;
    }
    int j = 0;
    while (p < frames) {
        const int idx = p < 1 ? 0 : static_cast<int>(p);
        const int next = std::min(idx + 1, frames - 1);
        const float frac = static_cast<float>(p - idx);
        for (int c = 0; c < channels; ++c)
            capture.resampleScratch[c][j] = x[c][idx] + (x[c][next] - x[c][idx]) * frac;
        p += step;
        // A full scratch goes into the rings and the pass continues, so no frame is lost.
        if (++j == kScratchFrames) {
            FlushScratch(channels, j);
            j = 0;
        }
    }
    capture.resamplePos = p - frames;
    FlushScratch(channels, j);
}

// Reads channel `ch` from cursor `k` into `out`; returns the frames read and
// sets `start` to where they began (the cursor after resynchronising).
int ReadChannel(int ch, uint64_t k, float* out, int frames, uint64_t& start) {
    CaptureService& capture = *CaptureIfCreated(); // the caller saw it running
    const uint64_t n = static_cast<uint64_t>(frames);
    start = k;
    // A reader held up in the middle of its copy can be lapped by the writer; the
    // count read again afterwards tells, and the read starts over at the newest frames.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const uint64_t w = capture.ring.Written();
        if (w == 0) break;
        start = (attempt == 0 && k >= 1 && k <= w && w - k <= kRingFrames) ? k : (w > n ? w - n : 0);
        const uint64_t count = std::min(w - start, n);
        if (!capture.ring.Read(ch, start, out, count)) continue;
        if (count < n) std::memset(out + count, 0, (n - count) * sizeof(float));
        return static_cast<int>(count);
    }
    // Nothing captured since the last reset (or lapped every time): silence, never
    // what an earlier capture left in the buffer.
    std::memset(out, 0, n * sizeof(float));
    return 0;
}

} // namespace

void AudioInputCaptureAddRef() { ++Capture().wantCount; }

void AudioInputCaptureRemoveRef() {
    CaptureService& capture = Capture();
    if (capture.wantCount > 0) --capture.wantCount;
}

void AudioInputCaptureSetDevice(uint32_t deviceId) { Shared().requestedInputDeviceId.store(deviceId, std::memory_order_relaxed); }

uint32_t AudioInputCaptureGetDevice() { return Shared().requestedInputDeviceId.load(std::memory_order_relaxed); }

bool AudioInputCaptureIsRunning() {
    const CaptureService* capture = CaptureIfCreated();
    return capture && capture->tapInstalled.load(std::memory_order_relaxed);
}

void AudioInputCaptureTeardown() {
    CaptureService& capture = Capture();
    if (capture.engine) {
        os::AudioEngineRemoveTap(capture.engine);
        os::AudioEngineDestroy(capture.engine);
        capture.engine = nullptr;
        ResetRings();
    }
    capture.tapInstalled.store(false, std::memory_order_relaxed);
    capture.activeDeviceId = 0;
    capture.channelCount.store(0, std::memory_order_relaxed);
}

void AudioInputCapturePump(std::string& error) {
    CaptureService& capture = Capture();
    static bool sRequested = false;
    if (capture.wantCount <= 0) {
        AudioInputCaptureTeardown();
        return;
    }
    const uint32_t id = Shared().requestedInputDeviceId.load(std::memory_order_relaxed);
    const bool running = AudioInputCaptureIsRunning();
    if (running && capture.activeDeviceId == id) return;
    if (running) AudioInputCaptureTeardown();

    switch (os::AudioHostMicrophoneAccess()) {
    case os::MicrophoneAccess::Restricted:
    case os::MicrophoneAccess::Denied:
        error = "microphone access denied (System Settings > Privacy & Security > Microphone)";
        return;
    case os::MicrophoneAccess::NotDetermined:
        if (!sRequested) {
            sRequested = true;
            os::AudioHostRequestMicrophoneAccess();
        }
        error = "waiting for microphone permission";
        return;
    case os::MicrophoneAccess::Authorized: break;
    }

    os::AudioEngineDestroy(capture.engine);
    std::string why;
    capture.engine = os::AudioEngineCreate(why);
    if (!capture.engine) {
        error = "no audio input device available";
        return;
    }
    uint32_t channels = 0;
    if (id != 0 && DeviceHasScope(id, AudioScope::Input, channels)) os::AudioEngineSetInputDevice(capture.engine, id);
    os::AudioFormat format;
    if (!os::AudioEngineInputFormat(capture.engine, format) || format.rate <= 0 || format.channels <= 0) {
        error = "no audio input device available";
        os::AudioEngineDestroy(capture.engine);
        capture.engine = nullptr;
        return;
    }
    capture.channelCount.store(std::min(format.channels, kMaxChannels), std::memory_order_relaxed);
    capture.activeDeviceId = id;
    ResetRings();
    capture.resamplePos = 0;
    capture.inputRate.store(format.rate, std::memory_order_relaxed);
    os::AudioEngineInstallTap(capture.engine, 1024, CaptureTap, nullptr);
    if (!os::AudioEngineStart(capture.engine, why)) {
        error = why.empty() ? "input engine failed to start" : why;
        os::AudioEngineRemoveTap(capture.engine);
        os::AudioEngineDestroy(capture.engine);
        capture.engine = nullptr;
        return;
    }
    capture.tapInstalled.store(true, std::memory_order_relaxed);
    error.clear();
}

int AudioInputCaptureRead(float** out, int frames, int outCount, uint64_t& cursor, int sourceChannel,
                          bool duplicateMono) {
    const CaptureService* capture = CaptureIfCreated();
    if (!capture) return 0;
    const int channels = capture->channelCount.load(std::memory_order_relaxed);
    if (frames <= 0 || !out || !AudioInputCaptureIsRunning() || channels <= 0) return 0;
    const int s0 = std::clamp(sourceChannel, 0, channels - 1);
    const uint64_t entry = cursor;
    uint64_t start = 0;
    const int n = ReadChannel(s0, entry, out[0], frames, start);
    cursor = start + static_cast<uint64_t>(n);
    if (duplicateMono) {
        if (outCount >= 2) std::memcpy(out[1], out[0], static_cast<size_t>(frames) * sizeof(float));
        return n > 0 ? 1 : 0;
    }
    // The channel after the source, when the device has it (in 64 bits: any
    // int may be asked for).
    const int64_t next = static_cast<int64_t>(sourceChannel) + 1;
    const int s1 = (next >= 0 && next <= channels - 1) ? static_cast<int>(next) : s0;
    if (outCount >= 2) {
        uint64_t ignored = 0;
        ReadChannel(s1, entry, out[1], frames, ignored);
    }
    if (n == 0) return 0;
    return s1 != s0 ? 2 : 1;
}

int AudioInputCaptureRead(float** out, int frames, int outCount) {
    static uint64_t sLegacyCursor = 0;
    return AudioInputCaptureRead(out, frames, outCount, sLegacyCursor, 0, false);
}

} // namespace Platform
