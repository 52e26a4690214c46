#pragma once
// The audio host service: the machine's audio devices and an audio engine
// shaped like the one the layer expects (an output node that calls a render
// function, an input node with a tap, a configuration-change notification).
//
// Backends, tried in order whenever no engine is running: JACK (never starting
// a server), ALSA PCM through alsa-lib, and a virtual host with no hardware that
// tests drive by hand or that runs on a timer. Device ids are small numbers that
// stay the same for a device's name for the life of the process.
#include <cstdint>
#include <string>
#include <vector>

namespace Platform::os {

enum class AudioScope { Input, Output };
enum class AudioDeviceProperty { NominalRate, BufferFrames, Latency, SafetyOffset, StreamLatency };

// Backend order; names "jack", "alsa", "virtual" (the default is all three in
// that order). Unknown names are ignored.
void AudioHostSetBackendOrder(const std::vector<std::string>& names);
std::vector<std::string> AudioHostBackendOrder();
// The backend that answers device queries now (chosen anew when no engine
// runs); "" when none works.
std::string AudioHostBackendName();
// True when the virtual backend answers, whose devices are silent (output
// goes nowhere, input is silence); `reason` then says what each real backend
// before it in the order answered.
bool AudioHostOnVirtualFallback(std::string& reason);

// ---- Devices (blocking; the host's control thread) -------------------------

bool AudioHostDevices(std::vector<uint32_t>& ids);
// Channels of each stream of the device in one direction; false when the
// configuration cannot be read. An empty list is a successful read.
bool AudioHostStreamChannels(uint32_t id, AudioScope scope, std::vector<uint32_t>& channelsPerStream);
bool AudioHostDeviceName(uint32_t id, std::string& name);
// False when there is no such default device.
bool AudioHostDefaultDevice(AudioScope scope, uint32_t& id);
// NominalRate and BufferFrames ignore the scope; StreamLatency is the latency
// of the first stream in the scope (false when the scope has no stream).
bool AudioHostGetProperty(uint32_t id, AudioDeviceProperty property, AudioScope scope, double& value);
// NominalRate and BufferFrames only.
bool AudioHostSetProperty(uint32_t id, AudioDeviceProperty property, double value);

// ---- Engine ----------------------------------------------------------------

struct AudioFormat {
    double rate = 0;
    int channels = 0;
};

// Runs on the backend's real-time thread: fill `frames` samples in each of
// the non-interleaved buffers (they arrive zeroed). hostTimeMs is the steady
// clock in milliseconds when the cycle began (the virtual clock when stepped).
using AudioRenderProc = void (*)(float* const* channels, int channelCount, int frames, double hostTimeMs, void* user);
// Runs on the engine's tap worker thread, never on the real-time thread.
using AudioTapProc = void (*)(const float* const* channels, int channelCount, int frames, void* user);
using AudioNotifyProc = void (*)(void* user);

struct AudioEngine;

// An engine on the backend that works now; null with the reason when none does.
AudioEngine* AudioEngineCreate(std::string& error);
// Stops the engine first. Null is ignored.
void AudioEngineDestroy(AudioEngine* engine);
const char* AudioEngineBackend(const AudioEngine* engine);

// Route the output or input to a device; false when it cannot be selected
// (the engine then stays on the default device).
bool AudioEngineSetOutputDevice(AudioEngine* engine, uint32_t id);
bool AudioEngineSetInputDevice(AudioEngine* engine, uint32_t id);
// The device the output or input node is on now (0 when unknown).
uint32_t AudioEngineOutputDevice(const AudioEngine* engine);
// Formats the engine would run with now; false when there is none.
bool AudioEngineOutputFormat(AudioEngine* engine, AudioFormat& format);
bool AudioEngineInputFormat(AudioEngine* engine, AudioFormat& format);

// Before start: the output node renders `format` through `render`.
void AudioEngineSetRenderer(AudioEngine* engine, const AudioFormat& format, AudioRenderProc render, void* user);
// Before start: the input node's samples go to `tap` in blocks of about
// `bufferFrames` frames, on a worker thread. Removing the tap waits for a
// call in flight.
void AudioEngineInstallTap(AudioEngine* engine, int bufferFrames, AudioTapProc tap, void* user);
void AudioEngineRemoveTap(AudioEngine* engine);
// Buffer-size or rate changes, server shutdown. Runs on a backend thread.
void AudioEngineSetConfigObserver(AudioEngine* engine, AudioNotifyProc notify, void* user);

// On failure `error` holds the backend's reason, or stays empty when it gave none.
bool AudioEngineStart(AudioEngine* engine, std::string& error);
// No render, tap or notification runs once it returns.
void AudioEngineStop(AudioEngine* engine);

// ---- Power events ------------------------------------------------------------

// Observers for "the system is about to sleep" and "it has woken"; they run on
// whatever thread reports the event. Installing again replaces them. The first
// install starts a watch of logind's PrepareForSleep signal on the system bus
// (on a thread of its own: never waits for the bus); the virtual host can
// report events too.
void AudioHostInstallPowerObservers(AudioNotifyProc willSleep, AudioNotifyProc didWake, void* user);
// True once the logind watch is connected and subscribed; false while it
// connects and on machines without a system bus.
bool AudioHostPowerWatchActive();

// ---- Microphone permission ---------------------------------------------------

enum class MicrophoneAccess { NotDetermined, Restricted, Denied, Authorized };
// Linux asks no permission for audio input: always Authorized, except on the
// virtual host, which can play every state.
MicrophoneAccess AudioHostMicrophoneAccess();
// Asks the user; the answer shows in a later AudioHostMicrophoneAccess.
void AudioHostRequestMicrophoneAccess();

// ---- Packed real FFT -------------------------------------------------------

// Forward real FFT of 2^log2n samples in the packed layout of a split-complex
// real transform: re[0] = DC, im[0] = Nyquist, re[k]/im[k] the k-th bin for
// k = 1..n/2-1, every value twice the mathematical DFT.
struct RealFft;
RealFft* RealFftCreate(int log2n);
void RealFftDestroy(RealFft* fft);
// Real-time safe: no allocation. `re` and `im` hold n/2 values each.
void RealFftForward(RealFft* fft, const float* input, float* re, float* im);

// ---- Virtual host (tests and machines without audio) -----------------------

struct VirtualAudioDevice {
    std::string name;                      // empty: the name cannot be read
    std::vector<uint32_t> inputStreams;    // channels per input stream
    std::vector<uint32_t> outputStreams;   // channels per output stream
    double rate = 48000;                   // 0: cannot be read
    uint32_t bufferFrames = 512;           // 0: cannot be read
    uint32_t latency[2] = {0, 0};          // input, output
    uint32_t safetyOffset[2] = {0, 0};
    uint32_t streamLatency[2] = {0, 0};
    bool streamConfigReadable = true;
    bool selectable = true;                // an engine can be routed to it
};

// Replaces the virtual devices (ids 1, 2, ... in order) and the defaults
// (0: none). The embedded default is one device "Virtual Audio" with two
// channels each way, 48000 Hz, 512 frames.
void VirtualAudioSetDevices(const std::vector<VirtualAudioDevice>& devices, uint32_t defaultOutput,
                            uint32_t defaultInput);
void VirtualAudioReset();
// Reads back what engines set on a device.
VirtualAudioDevice VirtualAudioGetDevice(uint32_t id);
int VirtualAudioPropertySetCount();
// The engine's output format: {0, 0} means "none" (the device's own otherwise).
void VirtualAudioOverrideOutputFormat(bool override, AudioFormat format);
// The next engine start fails with `error` (empty: without a reason).
void VirtualAudioFailNextStart(const std::string& error);
// Manual clock (default on in tests that call it): cycles run only when
// VirtualAudioRunCycle is called. Off: a timer thread runs them in real time.
void VirtualAudioSetManualClock(bool manual);
// One render cycle of `frames` for every running virtual output, on the
// calling thread, with the given clock time.
void VirtualAudioRunCycle(int frames, double hostTimeMs);
// Called by a stepping thread (cycle, input, configuration change) each time
// it has taken hold of a running engine, before using it: lets a test stop
// the engine at exactly that moment (null: none).
void VirtualAudioSetHeldHook(void (*hook)());
// Sees every buffer a virtual output rendered, right after its render call
// (null: none).
void VirtualAudioSetOutputSpy(AudioRenderProc spy, void* user);
// Feeds input to every running virtual input tap (non-interleaved channels);
// returns once the taps have consumed it.
void VirtualAudioPushInput(const float* const* channels, int channelCount, int frames);
// Tap blocks of virtual engines started from now on hold up to `frames`
// frames, whatever the tap asked for (0: what it asked for); real engines
// choose their own lengths too.
void VirtualAudioSetTapBlockFrames(int frames);
// Makes every running engine report a configuration change.
void VirtualAudioSimulateConfigChange();
// Microphone permission as the virtual host reports it; `grantOnRequest`
// makes a request turn NotDetermined into Authorized.
void VirtualAudioSetMicrophoneAccess(MicrophoneAccess access, bool grantOnRequest = false);
int VirtualAudioMicrophoneRequests();
// Reports a sleep (true) or wake (false) to the power observers.
void VirtualAudioSimulatePower(bool sleep);

} // namespace Platform::os
