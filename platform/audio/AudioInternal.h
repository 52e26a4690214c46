#pragma once
// State shared by the audio files: device queries, the render rate the input
// capture converts to, and the one-shot event flags.
#include "platform/os/audio/AudioHost.h"

#include <atomic>
#include <cstdint>

namespace Platform {

using AudioScope = os::AudioScope;

// Channels of a device in one direction; true when there is at least one.
bool DeviceHasScope(uint32_t deviceId, AudioScope scope, uint32_t& channels);
// Device latency + safety offset + buffer size + first stream's latency, in
// the device's own frames; each term 0 when it cannot be read.
uint32_t CoreAudioDirectionFrames(uint32_t deviceId, AudioScope scope);

// What the audio files share: set in one place, read in others.
struct AudioShared {
    // Written by the output device on the control thread (its rate while it
    // runs, 0 otherwise); read on audio threads by the input capture.
    std::atomic<double> renderSampleRate{0.0};
    // The device the shared input capture is asked to use (0 = default
    // input): written on the control thread, read there and by the latency query.
    std::atomic<uint32_t> requestedInputDeviceId{0};
    // One-shot flags: raised by the engine's notification thread or the power
    // watch's thread, taken (read and cleared) by the control thread.
    std::atomic<bool> configChanged{false};
    std::atomic<bool> willSleep{false};
    std::atomic<bool> didWake{false};
};
AudioShared& Shared();

// The analyser's spectrum of 1024 samples: Hann-windowed, packed real FFT
// (twice the DFT), magnitudes scaled by gain / 512; mag[0] joins DC and Nyquist.
void AnalyseSpectrum(const float* frame, float gain, float* mag);
// Bins lo..hi (inclusive) that a frequency region covers at a sample rate.
void AnalyserRegionBins(double sampleRate, double fLow, double fHigh, int& lo, int& hi);

// Cuts a UTF-8 string to at most maxBytes without splitting a code point.
std::string TruncateUtf8(const std::string& text, size_t maxBytes);

} // namespace Platform
