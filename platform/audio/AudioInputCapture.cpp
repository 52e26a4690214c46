// Shared input capture: one input device, converted to the output device's
// rate, the newest samples of up to 16 channels in lock-free rings that any
// number of readers follow with cursors of their own.
#include "platform/audio/Audio.h"
#include "platform/audio/AudioInternal.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Platform {
namespace {

constexpr int kMaxChannels = 16;
constexpr uint64_t kRingFrames = 32768;
constexpr uint64_t kRingMask = kRingFrames - 1;
constexpr int kScratchFrames = 8192;

struct InputRingChannel {
    float samples[kRingFrames];
    std::atomic<uint64_t> written{0};
};

os::AudioEngine* gInputEngine = nullptr;
int gInputCaptureWantCount = 0;
// Read by the render thread's reads; written by the control thread.
std::atomic<bool> gInputTapInstalled{false};
std::atomic<int> gInputChannelCount{0};
uint32_t gActiveInputDeviceId = 0;
InputRingChannel gInputRing[kMaxChannels];
double gInputResamplePos = 0;
float gInputResampleScratch[kMaxChannels][kScratchFrames];
std::atomic<double> gInputRate{0}; // the rate the running tap was installed with

void ResetRings() {
    for (InputRingChannel& ring : gInputRing) ring.written.store(0, std::memory_order_release);
}

// A reader may still be copying a slot when the writer laps the ring and
// overwrites it (its validity check then discards nothing it trusts); relaxed
// atomic element access keeps that overlap defined. It compiles to plain moves.
void StoreSamples(float* dst, const float* src, size_t n) {
    for (size_t i = 0; i < n; ++i) std::atomic_ref<float>(dst[i]).store(src[i], std::memory_order_relaxed);
}

void LoadSamples(float* dst, float* src, size_t n) {
    for (size_t i = 0; i < n; ++i) dst[i] = std::atomic_ref<float>(src[i]).load(std::memory_order_relaxed);
}

// Appends `frames` samples per channel; samples first, then the count.
void Append(const float* const* channels, int channelCount, int frames) {
    for (int c = 0; c < channelCount; ++c) {
        InputRingChannel& ring = gInputRing[c];
        const uint64_t w = ring.written.load(std::memory_order_relaxed);
        int done = 0;
        while (done < frames) {
            const uint64_t pos = (w + static_cast<uint64_t>(done)) & kRingMask;
            const int span = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(frames - done), kRingFrames - pos));
            StoreSamples(ring.samples + pos, channels[c] + done, static_cast<size_t>(span));
            done += span;
        }
        ring.written.store(w + static_cast<uint64_t>(frames), std::memory_order_release);
    }
}

void FlushScratch(int channelCount, int frames) {
    if (frames <= 0) return;
    const float* ptrs[kMaxChannels];
    for (int c = 0; c < channelCount; ++c) ptrs[c] = gInputResampleScratch[c];
    Append(ptrs, channelCount, frames);
}

void CaptureTap(const float* const* x, int channelCount, int frames, void*) {
    if (!x || frames <= 0) return;
    const int channels = std::min(channelCount, kMaxChannels);
    const double R = gRenderSampleRate.load(std::memory_order_relaxed);
    const double I = gInputRate.load(std::memory_order_relaxed);
    if (R <= 0 || std::fabs(R - I) < 1.0) {
        Append(x, channels, frames);
        gInputResamplePos = 0;
        return;
    }
    const double step = I / R;
    double p = gInputResamplePos;
    if (p >= frames) {
        gInputResamplePos = p - frames;
        return;
    }
    int j = 0;
    while (p < frames) {
        const int idx = p < 1 ? 0 : static_cast<int>(p);
        const int next = std::min(idx + 1, frames - 1);
        const float frac = static_cast<float>(p - idx);
        for (int c = 0; c < channels; ++c)
            gInputResampleScratch[c][j] = x[c][idx] + (x[c][next] - x[c][idx]) * frac;
        p += step;
        // A full scratch goes into the rings and the pass continues, so no frame is lost.
        if (++j == kScratchFrames) {
            FlushScratch(channels, j);
            j = 0;
        }
    }
    gInputResamplePos = p - frames;
    FlushScratch(channels, j);
}

// Reads channel `ch` from cursor `k` into `out`; returns the frames read and
// sets `start` to where they began (the cursor after resynchronising).
int ReadChannel(int ch, uint64_t k, float* out, int frames, uint64_t& start) {
    const uint64_t n = static_cast<uint64_t>(frames);
    InputRingChannel& ring = gInputRing[ch];
    start = k;
    // A reader held up in the middle of its copy can be lapped by the writer; the
    // count read again afterwards tells, and the read starts over at the newest frames.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const uint64_t w = ring.written.load(std::memory_order_acquire);
        if (w == 0) break;
        start = (attempt == 0 && k >= 1 && k <= w && w - k <= kRingFrames) ? k : (w > n ? w - n : 0);
        const uint64_t count = std::min(w - start, n);
        uint64_t done = 0;
        while (done < count) {
            const uint64_t pos = (start + done) & kRingMask;
            const uint64_t span = std::min(count - done, kRingFrames - pos);
            LoadSamples(out + done, ring.samples + pos, span);
            done += span;
        }
        // A release read-modify-write keeps the sample loads before this second look
        // (a fence would do the same, but the race detector cannot follow fences).
        if (ring.written.fetch_add(0, std::memory_order_acq_rel) - start > kRingFrames) continue;
        if (count < n) std::memset(out + count, 0, (n - count) * sizeof(float));
        return static_cast<int>(count);
    }
    // Nothing captured since the last reset (or lapped every time): silence, never
    // what an earlier capture left in the buffer.
    std::memset(out, 0, n * sizeof(float));
    return 0;
}

} // namespace

void AudioInputCaptureAddRef() { ++gInputCaptureWantCount; }

void AudioInputCaptureRemoveRef() {
    if (gInputCaptureWantCount > 0) --gInputCaptureWantCount;
}

void AudioInputCaptureSetDevice(uint32_t deviceId) { gRequestedInputDeviceId.store(deviceId, std::memory_order_relaxed); }

uint32_t AudioInputCaptureGetDevice() { return gRequestedInputDeviceId.load(std::memory_order_relaxed); }

bool AudioInputCaptureIsRunning() { return gInputTapInstalled.load(std::memory_order_relaxed); }

void AudioInputCaptureTeardown() {
    if (gInputEngine) {
        os::AudioEngineRemoveTap(gInputEngine);
        os::AudioEngineDestroy(gInputEngine);
        gInputEngine = nullptr;
        ResetRings();
    }
    gInputTapInstalled.store(false, std::memory_order_relaxed);
    gActiveInputDeviceId = 0;
    gInputChannelCount.store(0, std::memory_order_relaxed);
}

void AudioInputCapturePump(std::string& error) {
    static bool sRequested = false;
    if (gInputCaptureWantCount <= 0) {
        AudioInputCaptureTeardown();
        return;
    }
    const uint32_t id = gRequestedInputDeviceId.load(std::memory_order_relaxed);
    const bool running = AudioInputCaptureIsRunning();
    if (running && gActiveInputDeviceId == id) return;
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

    os::AudioEngineDestroy(gInputEngine);
    std::string why;
    gInputEngine = os::AudioEngineCreate(why);
    if (!gInputEngine) {
        error = "no audio input device available";
        return;
    }
    uint32_t channels = 0;
    if (id != 0 && DeviceHasScope(id, AudioScope::Input, channels)) os::AudioEngineSetInputDevice(gInputEngine, id);
    os::AudioFormat format;
    if (!os::AudioEngineInputFormat(gInputEngine, format) || format.rate <= 0 || format.channels <= 0) {
        error = "no audio input device available";
        os::AudioEngineDestroy(gInputEngine);
        gInputEngine = nullptr;
        return;
    }
    gInputChannelCount.store(std::min(format.channels, kMaxChannels), std::memory_order_relaxed);
    gActiveInputDeviceId = id;
    ResetRings();
    gInputResamplePos = 0;
    gInputRate.store(format.rate, std::memory_order_relaxed);
    os::AudioEngineInstallTap(gInputEngine, 1024, CaptureTap, nullptr);
    if (!os::AudioEngineStart(gInputEngine, why)) {
        error = why.empty() ? "input engine failed to start" : why;
        os::AudioEngineRemoveTap(gInputEngine);
        os::AudioEngineDestroy(gInputEngine);
        gInputEngine = nullptr;
        return;
    }
    gInputTapInstalled.store(true, std::memory_order_relaxed);
    error.clear();
}

int AudioInputCaptureRead(float** out, int frames, int outCount, uint64_t& cursor, int sourceChannel,
                          bool duplicateMono) {
    const int channels = gInputChannelCount.load(std::memory_order_relaxed);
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
    const int s1 = (sourceChannel + 1 >= 0 && sourceChannel + 1 <= channels - 1) ? sourceChannel + 1 : s0;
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
