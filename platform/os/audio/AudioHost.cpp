// The audio host: picks a backend from the table, keeps it while an engine
// runs on it, and wraps the backend's engine with the tap pipe.
#include "platform/os/audio/AudioDriver.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <semaphore.h>
#include <time.h>

namespace Platform::os {

namespace {

struct BackendEntry {
    const char* name;
    std::unique_ptr<AudioBackend> (*create)();
};

constexpr BackendEntry kBackends[] = {
#if MORVANTA_WITH_JACK
    {"jack", MakeJackAudioBackend},
#endif
#if MORVANTA_WITH_ALSA
    {"alsa", MakeAlsaAudioBackend},
#endif
    {"virtual", MakeVirtualAudioBackend},
};

std::mutex gHostMutex;
std::vector<std::string> gOrder = [] {
    std::vector<std::string> names; // every backend this build has, in the table's order
    for (const BackendEntry& entry : kBackends) names.emplace_back(entry.name);
    return names;
}();
std::unique_ptr<AudioBackend> gBackend;
int gLiveEngines = 0; // engines created and not yet destroyed
// Why the real backends before the virtual one were passed over, when the
// virtual one was chosen.
std::string gPassedOver;

// Chooses the first backend of the order that works, keeping the current one
// while engines live on it (their device ids belong to it).
AudioBackend* CurrentLocked(std::string* error = nullptr) {
    if (gBackend && gLiveEngines > 0) return gBackend.get();
    std::string why = "no audio backend";
    std::string passedOver;
    for (const std::string& name : gOrder) {
        if (gBackend && name == gBackend->Name() && gBackend->Healthy()) {
            if (name == "virtual") gPassedOver = passedOver;
            return gBackend.get();
        }
        for (const BackendEntry& entry : kBackends) {
            if (name != entry.name) continue;
            std::unique_ptr<AudioBackend> backend = entry.create();
            std::string reason;
            if (backend && backend->Open(reason)) {
                gBackend = std::move(backend);
                if (name == "virtual") gPassedOver = passedOver;
                return gBackend.get();
            }
            why = name + ": " + reason;
            passedOver += (passedOver.empty() ? "" : "; ") + why;
        }
    }
    gBackend.reset();
    if (error) *error = why;
    return nullptr;
}

std::mutex gIdMutex;
std::map<std::string, uint32_t> gIds;

} // namespace

uint32_t AudioDeviceIdFor(const std::string& key) {
    std::lock_guard<std::mutex> lock(gIdMutex);
    auto it = gIds.find(key);
    if (it != gIds.end()) return it->second;
    const uint32_t id = static_cast<uint32_t>(gIds.size() + 1);
    gIds.emplace(key, id);
    return id;
}

double AudioSteadyNowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts); // what std::chrono::steady_clock reads, without a call through libstdc++
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1000000.0;
}

void AudioHostSetBackendOrder(const std::vector<std::string>& names) {
    std::lock_guard<std::mutex> lock(gHostMutex);
    gOrder.clear();
    for (const std::string& n : names)
        for (const BackendEntry& entry : kBackends)
            if (n == entry.name) gOrder.push_back(n);
}

std::vector<std::string> AudioHostBackendOrder() {
    std::lock_guard<std::mutex> lock(gHostMutex);
    return gOrder;
}

std::string AudioHostBackendName() {
    std::lock_guard<std::mutex> lock(gHostMutex);
    AudioBackend* b = CurrentLocked();
    return b ? b->Name() : "";
}

bool AudioHostOnVirtualFallback(std::string& reason) {
    std::lock_guard<std::mutex> lock(gHostMutex);
    AudioBackend* b = CurrentLocked();
    if (!b || std::string(b->Name()) != "virtual") return false;
    reason = gPassedOver.empty() ? "no real audio backend is enabled" : gPassedOver;
    return true;
}

bool AudioHostDevices(std::vector<uint32_t>& ids) {
    std::lock_guard<std::mutex> lock(gHostMutex);
    ids.clear();
    AudioBackend* b = CurrentLocked();
    return b && b->Devices(ids);
}

bool AudioHostStreamChannels(uint32_t id, AudioScope scope, std::vector<uint32_t>& channels) {
    std::lock_guard<std::mutex> lock(gHostMutex);
    channels.clear();
    AudioBackend* b = CurrentLocked();
    return b && b->StreamChannels(id, scope, channels);
}

bool AudioHostDeviceName(uint32_t id, std::string& name) {
    std::lock_guard<std::mutex> lock(gHostMutex);
    AudioBackend* b = CurrentLocked();
    return b && b->DeviceName(id, name);
}

bool AudioHostDefaultDevice(AudioScope scope, uint32_t& id) {
    std::lock_guard<std::mutex> lock(gHostMutex);
    id = 0;
    AudioBackend* b = CurrentLocked();
    return b && b->DefaultDevice(scope, id) && id != 0;
}

bool AudioHostGetProperty(uint32_t id, AudioDeviceProperty property, AudioScope scope, double& value) {
    std::lock_guard<std::mutex> lock(gHostMutex);
    value = 0;
    AudioBackend* b = CurrentLocked();
    return b && b->GetProperty(id, property, scope, value);
}

bool AudioHostSetProperty(uint32_t id, AudioDeviceProperty property, double value) {
    std::lock_guard<std::mutex> lock(gHostMutex);
    AudioBackend* b = CurrentLocked();
    return b && b->SetProperty(id, property, value);
}

// ---- Microphone permission -----------------------------------------------------

namespace {
std::atomic<MicrophoneAccess> gVirtualAccess{MicrophoneAccess::Authorized};
std::atomic<bool> gGrantOnRequest{false};
std::atomic<int> gAccessRequests{0};

bool OnVirtualHost() {
    std::lock_guard<std::mutex> lock(gHostMutex);
    AudioBackend* b = CurrentLocked();
    return b && std::string(b->Name()) == "virtual";
}
} // namespace

MicrophoneAccess AudioHostMicrophoneAccess() {
    return OnVirtualHost() ? gVirtualAccess.load() : MicrophoneAccess::Authorized;
}

void AudioHostRequestMicrophoneAccess() {
    if (!OnVirtualHost()) return;
    gAccessRequests.fetch_add(1);
    if (gGrantOnRequest.load() && gVirtualAccess.load() == MicrophoneAccess::NotDetermined)
        gVirtualAccess.store(MicrophoneAccess::Authorized);
}

void VirtualAudioSetMicrophoneAccess(MicrophoneAccess access, bool grantOnRequest) {
    gVirtualAccess.store(access);
    gGrantOnRequest.store(grantOnRequest);
}

int VirtualAudioMicrophoneRequests() { return gAccessRequests.load(); }

// ---- Power events -------------------------------------------------------------

namespace {
std::atomic<AudioNotifyProc> gWillSleep{nullptr};
std::atomic<AudioNotifyProc> gDidWake{nullptr};
std::atomic<void*> gPowerUser{nullptr};
} // namespace

void AudioHostInstallPowerObservers(AudioNotifyProc willSleep, AudioNotifyProc didWake, void* user) {
    gPowerUser.store(user);
    gWillSleep.store(willSleep);
    gDidWake.store(didWake);
    AudioHostStartPowerWatch();
}

void AudioHostReportPower(bool sleep) {
    if (AudioNotifyProc p = (sleep ? gWillSleep : gDidWake).load()) p(gPowerUser.load());
}

void VirtualAudioSimulatePower(bool sleep) { AudioHostReportPower(sleep); }

// ---- Tap pipe ---------------------------------------------------------------

TapPipe::TapPipe(int channels, int blockFrames, AudioTapProc tap, void* user)
    : channels_(std::clamp(channels, 1, kMaxChannels)), blockFrames_(std::clamp(blockFrames, 16, 16384)), tap_(tap),
      user_(user), ring_(static_cast<size_t>(channels_) * kFrames, 0.0f),
      block_(static_cast<size_t>(channels_) * static_cast<size_t>(blockFrames_), 0.0f) {
    auto* sem = new sem_t;
    sem_init(sem, 0, 0);
    semaphore_ = sem;
}

TapPipe::~TapPipe() {
    StopWorker();
    auto* sem = static_cast<sem_t*>(semaphore_);
    sem_destroy(sem);
    delete sem;
}

void TapPipe::Push(const float* const* channels, int channelCount, int frames) {
    if (frames <= 0) return;
    const uint64_t w = written_.load(std::memory_order_relaxed);
    // Only the newest ring's worth can be kept.
    const int keep = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(frames), kFrames));
    const int skip = frames - keep;
    const uint64_t start = w + static_cast<uint64_t>(skip);
    for (int c = 0; c < channels_; ++c) {
        float* dst = ring_.data() + static_cast<size_t>(c) * kFrames;
        const float* src = (channels && c < channelCount) ? channels[c] : nullptr;
        int done = 0;
        while (done < keep) {
            const uint64_t pos = (start + static_cast<uint64_t>(done)) & (kFrames - 1);
            const int span = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(keep - done), kFrames - pos));
            // Relaxed atomic stores: the worker may be copying a slot this lap overwrites.
            for (int i = 0; i < span; ++i)
                std::atomic_ref<float>(dst[pos + static_cast<uint64_t>(i)])
                    .store(src ? src[skip + done + i] : 0.0f, std::memory_order_relaxed);
            done += span;
        }
    }
    written_.store(w + static_cast<uint64_t>(frames), std::memory_order_release);
    sem_post(static_cast<sem_t*>(semaphore_));
}

void TapPipe::StartWorker() {
    if (worker_.joinable()) return;
    quit_.store(false);
    consumed_.store(written_.load());
    worker_ = std::thread([this] { Run(); });
}

void TapPipe::StopWorker() {
    if (!worker_.joinable()) return;
    quit_.store(true);
    sem_post(static_cast<sem_t*>(semaphore_));
    worker_.join();
}

void TapPipe::Run() {
    auto* sem = static_cast<sem_t*>(semaphore_);
    std::vector<const float*> ptrs(static_cast<size_t>(channels_));
    for (int c = 0; c < channels_; ++c) ptrs[static_cast<size_t>(c)] = block_.data() + static_cast<size_t>(c) * blockFrames_;
    uint64_t r = consumed_.load();
    while (!quit_.load()) {
        timespec deadline{};
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_nsec += 50 * 1000000;
        if (deadline.tv_nsec >= 1000000000) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000;
        }
        sem_timedwait(sem, &deadline);
        for (;;) {
            if (quit_.load()) return;
            const uint64_t w = written_.load(std::memory_order_acquire);
            if (w - r > kFrames) r = w - kFrames + static_cast<uint64_t>(blockFrames_); // lost the oldest
            if (r >= w) break;
            const int n = static_cast<int>(std::min<uint64_t>(w - r, static_cast<uint64_t>(blockFrames_)));
            for (int c = 0; c < channels_; ++c) {
                float* src = ring_.data() + static_cast<size_t>(c) * kFrames;
                float* dst = block_.data() + static_cast<size_t>(c) * blockFrames_;
                for (int k = 0; k < n; ++k)
                    dst[k] = std::atomic_ref<float>(src[(r + static_cast<uint64_t>(k)) & (kFrames - 1)])
                                 .load(std::memory_order_relaxed);
            }
            // Overwritten while copying: drop the block, resynchronise.
            if (written_.load(std::memory_order_acquire) - r > kFrames) continue;
            tap_(ptrs.data(), channels_, n, user_);
            r += static_cast<uint64_t>(n);
            consumed_.store(r, std::memory_order_release);
        }
    }
}

// ---- Engine -----------------------------------------------------------------

namespace {
std::atomic<int> gVirtualTapBlock{0};
} // namespace

void VirtualAudioSetTapBlockFrames(int frames) { gVirtualTapBlock.store(frames); }

struct AudioEngine {
    std::unique_ptr<AudioBackendEngine> impl;
    std::string backend;
    EngineSetup setup;
    int tapFrames = 0;
    AudioTapProc tap = nullptr;
    void* tapUser = nullptr;
    std::unique_ptr<TapPipe> pipe;
    bool running = false;
};

AudioEngine* AudioEngineCreate(std::string& error) {
    std::lock_guard<std::mutex> lock(gHostMutex);
    AudioBackend* b = CurrentLocked(&error);
    if (!b) return nullptr;
    std::unique_ptr<AudioBackendEngine> impl = b->CreateEngine(error);
    if (!impl) return nullptr;
    ++gLiveEngines;
    auto* engine = new AudioEngine;
    engine->impl = std::move(impl);
    engine->backend = b->Name();
    return engine;
}

void AudioEngineDestroy(AudioEngine* engine) {
    if (!engine) return;
    AudioEngineStop(engine);
    engine->pipe.reset();
    engine->impl.reset();
    delete engine;
    std::lock_guard<std::mutex> lock(gHostMutex);
    --gLiveEngines;
}

const char* AudioEngineBackend(const AudioEngine* engine) { return engine ? engine->backend.c_str() : ""; }

bool AudioEngineSetOutputDevice(AudioEngine* engine, uint32_t id) {
    return engine && engine->impl->SelectDevice(AudioScope::Output, id);
}

bool AudioEngineSetInputDevice(AudioEngine* engine, uint32_t id) {
    return engine && engine->impl->SelectDevice(AudioScope::Input, id);
}

uint32_t AudioEngineOutputDevice(const AudioEngine* engine) {
    return engine ? engine->impl->Device(AudioScope::Output) : 0;
}

bool AudioEngineOutputFormat(AudioEngine* engine, AudioFormat& format) {
    format = {};
    return engine && engine->impl->Format(AudioScope::Output, format);
}

bool AudioEngineInputFormat(AudioEngine* engine, AudioFormat& format) {
    format = {};
    return engine && engine->impl->Format(AudioScope::Input, format);
}

void AudioEngineSetRenderer(AudioEngine* engine, const AudioFormat& format, AudioRenderProc render, void* user) {
    if (!engine || engine->running) return;
    engine->setup.outputFormat = format;
    engine->setup.render = render;
    engine->setup.renderUser = user;
}

void AudioEngineInstallTap(AudioEngine* engine, int bufferFrames, AudioTapProc tap, void* user) {
    if (!engine || engine->running) return;
    engine->tapFrames = bufferFrames;
    engine->tap = tap;
    engine->tapUser = user;
}

void AudioEngineRemoveTap(AudioEngine* engine) {
    if (!engine) return;
    if (engine->pipe) engine->pipe->StopWorker();
    engine->tap = nullptr;
}

void AudioEngineSetConfigObserver(AudioEngine* engine, AudioNotifyProc notify, void* user) {
    if (!engine || engine->running) return;
    engine->setup.notify = notify;
    engine->setup.notifyUser = user;
}

bool AudioEngineStart(AudioEngine* engine, std::string& error) {
    error.clear();
    if (!engine) return false;
    if (engine->running) return true;
    engine->setup.tap = nullptr;
    engine->pipe.reset();
    if (engine->tap) {
        AudioFormat in;
        if (!engine->impl->Format(AudioScope::Input, in) || in.channels <= 0) {
            error = "no input";
            return false;
        }
        int block = engine->tapFrames;
        if (engine->backend == "virtual" && gVirtualTapBlock.load() > 0) block = gVirtualTapBlock.load();
        engine->pipe = std::make_unique<TapPipe>(in.channels, block, engine->tap, engine->tapUser);
        engine->setup.tap = engine->pipe.get();
        engine->pipe->StartWorker();
    }
    if (!engine->impl->Start(engine->setup, error)) {
        engine->pipe.reset();
        engine->setup.tap = nullptr;
        return false;
    }
    engine->running = true;
    return true;
}

void AudioEngineStop(AudioEngine* engine) {
    if (!engine || !engine->running) return;
    engine->impl->Stop();
    if (engine->pipe) engine->pipe->StopWorker();
    engine->running = false;
}

} // namespace Platform::os
