#pragma once
// The table every audio backend implements, and the tap pipe that carries
// input from a real-time thread to the tap's worker thread.
#include "platform/os/audio/AudioHost.h"
#include "platform/os/queue/OverwriteRing.h"
#include "platform/os/queue/Thread.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace Platform::os {

// Power events: the logind watch (started with the first observers) reports
// through AudioHostReportPower, as the virtual host's simulation does.
void AudioHostStartPowerWatch();
void AudioHostReportPower(bool sleep);

// Single writer (the real-time thread), single reader (the worker). The writer
// never waits: when the worker falls a whole ring behind it loses the oldest
// frames. Posting to the worker is a semaphore post (no lock, no allocation).
class TapPipe {
public:
    static constexpr int kMaxChannels = 16;
    static constexpr uint64_t kFrames = 32768; // per channel, a power of two

    TapPipe(int channels, int blockFrames, AudioTapProc tap, void* user);
    ~TapPipe();
    int Channels() const { return channels_; }
    // Real-time safe. Channels beyond Channels() are ignored, missing ones are silent.
    void Push(const float* const* channels, int channelCount, int frames);
    void StartWorker();
    // Waits for a call in flight; no tap call afterwards.
    void StopWorker();
    // Frames handed to the tap so far (after its call returned).
    uint64_t Consumed() const { return consumed_.load(std::memory_order_acquire); }
    uint64_t Written() const { return ring_.Written(); }

private:
    void Run();

    int channels_;
    int blockFrames_;
    AudioTapProc tap_;
    void* user_;
    OverwriteRing ring_;         // channels_ x kFrames
    std::vector<float> block_;   // channels_ x blockFrames_
    std::atomic<uint64_t> consumed_{0};
    std::atomic<bool> quit_{false};
    void* semaphore_ = nullptr; // sem_t, kept out of this header
    Thread worker_;
};

struct EngineSetup {
    AudioFormat outputFormat;          // channels 0: no output
    AudioRenderProc render = nullptr;
    void* renderUser = nullptr;
    TapPipe* tap = nullptr;            // null: no input
    AudioNotifyProc notify = nullptr;
    void* notifyUser = nullptr;
};

class AudioBackendEngine {
public:
    virtual ~AudioBackendEngine() = default;
    virtual bool SelectDevice(AudioScope scope, uint32_t id) = 0;
    virtual uint32_t Device(AudioScope scope) const = 0;
    virtual bool Format(AudioScope scope, AudioFormat& format) = 0;
    // On failure `error` holds the reason or stays empty.
    virtual bool Start(const EngineSetup& setup, std::string& error) = 0;
    // No render, tap push or notification once it returns.
    virtual void Stop() = 0;
};

class AudioBackend {
public:
    virtual ~AudioBackend() = default;
    virtual const char* Name() const = 0;
    // Whether the backend can serve now (a server answers, a device opens).
    virtual bool Open(std::string& error) = 0;
    // False once the backend has lost what it was serving with.
    virtual bool Healthy() { return true; }
    virtual bool Devices(std::vector<uint32_t>& ids) = 0;
    virtual bool StreamChannels(uint32_t id, AudioScope scope, std::vector<uint32_t>& channels) = 0;
    virtual bool DeviceName(uint32_t id, std::string& name) = 0;
    virtual bool DefaultDevice(AudioScope scope, uint32_t& id) = 0;
    virtual bool GetProperty(uint32_t id, AudioDeviceProperty property, AudioScope scope, double& value) = 0;
    virtual bool SetProperty(uint32_t id, AudioDeviceProperty property, double value) = 0;
    virtual std::unique_ptr<AudioBackendEngine> CreateEngine(std::string& error) = 0;
};

// A stable id for a device key (backend name plus device name), from 1 up.
uint32_t AudioDeviceIdFor(const std::string& key);
// Steady clock in milliseconds.
double AudioSteadyNowMs();

std::unique_ptr<AudioBackend> MakeJackAudioBackend();
std::unique_ptr<AudioBackend> MakeAlsaAudioBackend();
std::unique_ptr<AudioBackend> MakeVirtualAudioBackend();

} // namespace Platform::os
