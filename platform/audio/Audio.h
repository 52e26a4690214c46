#pragma once
// Live audio: analysis of the default input, device inventory and latency,
// the output device that calls the application's render callback, shared
// input capture, and the render-timing spike monitor.
#include <cstdint>
#include <string>
#include <vector>

namespace Platform {

// ---- Live analysis of the default input ------------------------------------

struct AudioLevels {
    float level = 0;     // smoothed loudness, min(1, 3 x RMS)
    float peak = 0;      // smoothed largest absolute sample
    float bass = 0;      // 20-250 Hz
    float mid = 0;       // 250-2000 Hz
    float high = 0;      // 2000-16000 Hz
    float bands[16] = {}; // logarithmic bands from 20 Hz to Nyquist, lowest first
    bool onset = false;  // an onset since the previous successful AudioRead
};

bool AudioStart(std::string& error);
void AudioStop();
bool AudioIsRunning();
std::string AudioDeviceName();
void AudioSetSmoothing(float attack, float release);
void AudioSetGain(float gain);
bool AudioRead(AudioLevels& out);

// ---- Devices, latency, power and configuration events ----------------------

struct AudioDeviceInfo {
    std::string name; // UTF-8, at most 255 bytes, or "Unknown device"
    uint32_t id = 0;
    bool hasInput = false;
    bool hasOutput = false;
    uint32_t inputChannels = 0;
    uint32_t outputChannels = 0;
};

std::vector<AudioDeviceInfo> AudioListDevices();
// I/O buffer size in frames (0 = default output device); 0 when unknown.
uint32_t AudioDeviceBufferFrames(uint32_t deviceId);
// Output plus input latency in frames of the output device's rate.
uint32_t AudioRoundTripLatencyFrames(uint32_t outputDeviceId);
// True when no real audio backend works and the layer runs on its silent
// virtual device: output goes nowhere and input is silence. `reason` (may be
// null) then receives what each real backend answered.
bool AudioUsingSilentDevice(std::string* reason = nullptr);
// The audio host's backend: "jack", "alsa" or "virtual"; empty when none works.
std::string AudioBackendName();
// The backends to try, first that works ("jack", "alsa", "virtual"); names
// this build does not have are dropped. Takes effect when no engine runs.
void AudioSetBackendOrder(const std::vector<std::string>& names);
// A device's nominal sample rate in Hz; 0 when unknown.
double AudioDeviceNominalRate(uint32_t deviceId);
// One-shot flags: each returns true once per burst of events.
bool AudioDeviceConfigDidChange();
bool AudioWillSleep();
bool AudioDidWake();
void AudioDeviceDebugSimulateConfigChange();

// ---- Output device ----------------------------------------------------------

// Fills frameCount samples in each of channelCount non-interleaved buffers.
// Runs on the real-time thread: allocate nothing, lock nothing.
using AudioRenderCallback = void (*)(float** channels, int channelCount, int frameCount, void* user);

// A requested rate or buffer size of 0 (or less) keeps the device's own; a
// NaN rate, a rate outside 1 kHz..1 MHz or more than 65536 frames is refused.
bool AudioDeviceOpen(AudioRenderCallback callback, void* user, double& sampleRate, std::string& error,
                     uint32_t deviceId = 0, double requestedSampleRate = 0, int requestedBufferFrames = 0);
void AudioDeviceClose();
void AudioSetOutputMode(int mode);
bool AudioOutputModeActive();
bool AudioPcmConversionSelfTest();

// ---- Shared input capture ---------------------------------------------------

void AudioInputCaptureAddRef();
void AudioInputCaptureRemoveRef();
void AudioInputCaptureSetDevice(uint32_t deviceId);
uint32_t AudioInputCaptureGetDevice();
void AudioInputCapturePump(std::string& error);
void AudioInputCaptureTeardown();
bool AudioInputCaptureIsRunning();
// Real-time safe. Returns the number of distinct source channels read (0-2).
int AudioInputCaptureRead(float** out, int frames, int outCount, uint64_t& cursor, int sourceChannel,
                          bool duplicateMono);
int AudioInputCaptureRead(float** out, int frames, int outCount);

// ---- Spike monitor ----------------------------------------------------------

struct AudioSpikeStats {
    double sampleRate = 0;
    uint32_t lastFrameCount = 0;
    double maxJitterMs = 0;
    uint64_t callbackCount = 0;
};

bool AudioSpikeStart(std::string& error);
void AudioSpikeStop();
AudioSpikeStats AudioSpikeGetStats();

} // namespace Platform
