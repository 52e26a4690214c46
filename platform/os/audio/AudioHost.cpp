// The audio host: picks a backend from the table, keeps it while an engine
// runs on it, and wraps the backend's engine with the tap pipe.
#include "platform/os/audio/AudioDriver.h"
#include "platform/os/audio/SoundLibraryMessages.h"
#include "platform/os/queue/Thread.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <semaphore.h>
#include <time.h>

namespace Platform::os {

namespace {

// Answers device queries and runs engines through one shared backend, held in a process-wide
// service behind a mutex. A query takes the mutex, lets CurrentLocked choose or confirm the
// backend, and forwards to it. An engine counts as live from creation until its destruction ends,
// which pins the backend its device ids belong to. Input goes from the backend's real-time thread
// through TapPipe::Push into a ring, and a worker thread cuts it into blocks for the tap.
// Renderer, tap and config observer must be set before start; stopping silences the backend first
// and the worker second.
struct BackendEntry {
    const char* name;
    std::unique_ptr<AudioBackend> (*create)();
};

// The order here is the default order of preference. The virtual entry is outside the
// conditionals, so the table has at least one entry in any build.
constexpr BackendEntry kBackends[] = {
#if MORVANTA_WITH_JACK
    {"jack", MakeJackAudioBackend},
#endif
#if MORVANTA_WITH_ALSA
    {"alsa", MakeAlsaAudioBackend},
#endif
    {"virtual", MakeVirtualAudioBackend},
};

// The audio host service. Created on first use, never destroyed (an engine
// left running at exit may still report through it).
struct HostService {
    // Guards the four below; every call into the chosen backend holds it.
    std::mutex mutex;
    std::vector<std::string> order = [] {
        std::vector<std::string> names; // every backend this build has, in the table's order
        for (const BackendEntry& entry : kBackends) names.emplace_back(entry.name);
        return names;
    }();
    std::unique_ptr<AudioBackend> backend;
    // While above zero, CurrentLocked returns the present backend without asking whether it is
    // healthy or whether an earlier one in the order would open.
    int liveEngines = 0; // engines created and not yet destroyed
    // Why the real backends before the virtual one were passed over, when the
    // virtual one was chosen.
    std::string passedOver;

    // Guards `ids`: device keys to the ids handed out, from 1 up.
    std::mutex idMutex;
    std::map<std::string, uint32_t> ids;

    // The virtual host's microphone permission: set by tests, read by any thread.
    std::atomic<MicrophoneAccess> virtualAccess{MicrophoneAccess::Authorized};
    std::atomic<bool> grantOnRequest{false};
    std::atomic<int> accessRequests{0};

    // Power observers: set by the control thread, called on the power watch's thread.
    std::atomic<AudioNotifyProc> willSleep{nullptr};
    std::atomic<AudioNotifyProc> didWake{nullptr};
    std::atomic<void*> powerUser{nullptr};

    // Tap block length forced on virtual engines (0: as asked); set by tests,
    // read when an engine starts.
    std::atomic<int> virtualTapBlock{0};
};

// The static's initialisation is thread-safe, so threads racing on the first call get the same
// service.
HostService& Host() {
    static HostService* service = new HostService;
    return *service;
}

// Chooses the first backend of the order that works, keeping the current one
// while engines live on it (their device ids belong to it).
AudioBackend* CurrentLocked(std::string* error = nullptr) {
    // Replacing the backend here would leave live engines holding device ids and objects of a
    // backend that is gone.
    if (Host().backend && Host().liveEngines > 0) return Host().backend.get();
    std::string why = "no audio backend";
    std::string passedOver;
    for (const std::string& name : Host().order) {
        // Backends earlier in the order have been tried again by the time the current one is
        // reached. With the order jack, alsa, virtual and alsa in use, each query without live
        // engines first tries to open jack, and jack takes over once that succeeds.
        if (Host().backend && name == Host().backend->Name() && Host().backend->Healthy()) {
            if (name == "virtual") Host().passedOver = passedOver;
            return Host().backend.get();
        }
        for (const BackendEntry& entry : kBackends) {
            if (name != entry.name) continue;
            std::unique_ptr<AudioBackend> backend = entry.create();
            std::string reason;
            if (backend && backend->Open(reason)) {
                // Assigned only after Open succeeded, so a failed candidate is dropped and the
                // previous backend stays in place while the search goes on.
                Host().backend = std::move(backend);
                if (name == "virtual") Host().passedOver = passedOver;
                return Host().backend.get();
            }
            why = name + ": " + reason;
            // Collects every failure, as in "jack: reason; alsa: reason", whereas `why` keeps just
            // the latest one, which becomes the caller's error if nothing opens.
            passedOver += (passedOver.empty() ? "" : "; ") + why;
        }
    }
    Host().backend.reset();
    if (error) *error = why;
    return nullptr;
}


} // namespace

// Entries are not erased, so size plus one is an unused id: the third new key gets 3, and asking
// for it again returns 3. Id 0 stays free to mean no device. The separate mutex lets a backend
// call this from inside a host query, where the non-recursive Host().mutex is already held.
uint32_t AudioDeviceIdFor(const std::string& key) {
    std::lock_guard<std::mutex> lock(Host().idMutex);
    auto it = Host().ids.find(key);
    if (it != Host().ids.end()) return it->second;
    const uint32_t id = static_cast<uint32_t>(Host().ids.size() + 1);
    Host().ids.emplace(key, id);
    return id;
}

// Whole seconds and nanoseconds are scaled separately: 12 s and 345600000 ns give 12345.6.
double AudioSteadyNowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts); // what std::chrono::steady_clock reads, without a call through libstdc++
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1000000.0;
}

// Only stores the order; the next query applies it, and not before the last live engine is
// destroyed. Names are matched against the compiled table, so a backend left out of this build is
// dropped like an unknown name. If none match, the order is empty and no backend is chosen.
void AudioHostSetBackendOrder(const std::vector<std::string>& names) {
    SoundLibraryCall call;
    std::lock_guard<std::mutex> lock(Host().mutex);
    Host().order.clear();
    for (const std::string& n : names)
        for (const BackendEntry& entry : kBackends)
            if (n == entry.name) Host().order.push_back(n);
}

std::vector<std::string> AudioHostBackendOrder() {
    SoundLibraryCall call;
    std::lock_guard<std::mutex> lock(Host().mutex);
    return Host().order;
}

std::string AudioHostBackendName() {
    SoundLibraryCall call;
    std::lock_guard<std::mutex> lock(Host().mutex);
    AudioBackend* b = CurrentLocked();
    return b ? b->Name() : "";
}

bool AudioHostOnVirtualFallback(std::string& reason) {
    SoundLibraryCall call;
    std::lock_guard<std::mutex> lock(Host().mutex);
    AudioBackend* b = CurrentLocked();
    if (!b || std::string(b->Name()) != "virtual") return false;
    // Nothing was passed over when the virtual backend comes first in the order, so a fixed reason
    // stands in for the list.
    reason = Host().passedOver.empty() ? "no real audio backend is enabled" : Host().passedOver;
    return true;
}

bool AudioHostDevices(std::vector<uint32_t>& ids) {
    SoundLibraryCall call;
    std::lock_guard<std::mutex> lock(Host().mutex);
    ids.clear();
    AudioBackend* b = CurrentLocked();
    return b && b->Devices(ids);
}

bool AudioHostStreamChannels(uint32_t id, AudioScope scope, std::vector<uint32_t>& channels) {
    SoundLibraryCall call;
    std::lock_guard<std::mutex> lock(Host().mutex);
    channels.clear();
    AudioBackend* b = CurrentLocked();
    return b && b->StreamChannels(id, scope, channels);
}

bool AudioHostDeviceName(uint32_t id, std::string& name) {
    SoundLibraryCall call;
    std::lock_guard<std::mutex> lock(Host().mutex);
    AudioBackend* b = CurrentLocked();
    return b && b->DeviceName(id, name);
}

bool AudioHostDefaultDevice(AudioScope scope, uint32_t& id) {
    SoundLibraryCall call;
    std::lock_guard<std::mutex> lock(Host().mutex);
    id = 0;
    AudioBackend* b = CurrentLocked();
    // An id of 0 means no device, so it turns a backend's success into false.
    return b && b->DefaultDevice(scope, id) && id != 0;
}

bool AudioHostGetProperty(uint32_t id, AudioDeviceProperty property, AudioScope scope, double& value) {
    SoundLibraryCall call;
    std::lock_guard<std::mutex> lock(Host().mutex);
    value = 0;
    AudioBackend* b = CurrentLocked();
    return b && b->GetProperty(id, property, scope, value);
}

bool AudioHostSetProperty(uint32_t id, AudioDeviceProperty property, double value) {
    SoundLibraryCall call;
    std::lock_guard<std::mutex> lock(Host().mutex);
    AudioBackend* b = CurrentLocked();
    return b && b->SetProperty(id, property, value);
}

// ---- Microphone permission -----------------------------------------------------

namespace {

// Runs the full backend choice under the host mutex, so it can block while backends are opened and
// must not be called with that mutex held.
bool OnVirtualHost() {
    SoundLibraryCall call;
    std::lock_guard<std::mutex> lock(Host().mutex);
    AudioBackend* b = CurrentLocked();
    return b && std::string(b->Name()) == "virtual";
}
} // namespace

MicrophoneAccess AudioHostMicrophoneAccess() {
    return OnVirtualHost() ? Host().virtualAccess.load() : MicrophoneAccess::Authorized;
}

// Requests on a real backend are neither counted nor acted on. On the virtual one each is counted,
// but only NotDetermined can become Authorized; Denied and Restricted stay as they are.
void AudioHostRequestMicrophoneAccess() {
    if (!OnVirtualHost()) return;
    Host().accessRequests.fetch_add(1);
    if (Host().grantOnRequest.load() && Host().virtualAccess.load() == MicrophoneAccess::NotDetermined)
        Host().virtualAccess.store(MicrophoneAccess::Authorized);
}

void VirtualAudioSetMicrophoneAccess(MicrophoneAccess access, bool grantOnRequest) {
    Host().virtualAccess.store(access);
    Host().grantOnRequest.store(grantOnRequest);
}

int VirtualAudioMicrophoneRequests() { return Host().accessRequests.load(); }

// ---- Power events -------------------------------------------------------------

void AudioHostInstallPowerObservers(AudioNotifyProc willSleep, AudioNotifyProc didWake, void* user) {
    // Stored ahead of the callbacks, so that an event arriving during the first install cannot
    // find a callback whose user pointer is still null.
    Host().powerUser.store(user);
    Host().willSleep.store(willSleep);
    Host().didWake.store(didWake);
    AudioHostStartPowerWatch();
}

void AudioHostReportPower(bool sleep) {
    // The pointer is loaded once, so the null test and the call use the same value even if
    // observers are replaced in between.
    if (AudioNotifyProc p = (sleep ? Host().willSleep : Host().didWake).load()) p(Host().powerUser.load());
}

void VirtualAudioSimulatePower(bool sleep) { AudioHostReportPower(sleep); }

// ---- Tap pipe ---------------------------------------------------------------

TapPipe::TapPipe(int channels, int blockFrames, AudioTapProc tap, void* user)
    : channels_(std::clamp(channels, 1, kMaxChannels)), blockFrames_(std::clamp(blockFrames, 16, 16384)), tap_(tap),
      user_(user), ring_(channels_, kFrames),
      block_(static_cast<size_t>(channels_) * static_cast<size_t>(blockFrames_), 0.0f) {
    // The count starts at zero, so the worker sleeps until the first Push. The middle zero keeps
    // the semaphore private to this process.
    auto* sem = new sem_t;
    sem_init(sem, 0, 0);
    semaphore_ = sem;
}

TapPipe::~TapPipe() {
    // The worker waits on the semaphore and reads the ring, so it has to be joined before either
    // is destroyed.
    StopWorker();
    auto* sem = static_cast<sem_t*>(semaphore_);
    sem_destroy(sem);
    delete sem;
}

void TapPipe::Push(const float* const* channels, int channelCount, int frames) {
    if (frames <= 0) return;
    // The frames must be in the ring before the post, or the worker could wake, find nothing new
    // and go back to waiting.
    ring_.Write(channels, channelCount, frames);
    sem_post(static_cast<sem_t*>(semaphore_));
}

void TapPipe::StartWorker() {
    if (worker_.Joinable()) return;
    quit_.store(false);
    // Skips whatever was written before this start, so a restarted worker does not deliver old
    // frames. It has to precede the thread, because Run takes its read position from here.
    consumed_.store(ring_.Written());
    worker_ = Thread("mv-audio-tap", [this] { Run(); });
}

void TapPipe::StopWorker() {
    if (!worker_.Joinable()) return;
    quit_.store(true);
    // Wakes a sleeping worker at once instead of after its timeout; the flag is set first so that
    // the wake finds it. Frames still unread in the ring are not delivered.
    sem_post(static_cast<sem_t*>(semaphore_));
    worker_.Join();
}

void TapPipe::Run() {
    auto* sem = static_cast<sem_t*>(semaphore_);
    std::vector<const float*> ptrs(static_cast<size_t>(channels_));
    // Channel starts are a full block apart even when a block is short: with 2 channels and 512
    // frames they sit at offsets 0 and 512.
    for (int c = 0; c < channels_; ++c) ptrs[static_cast<size_t>(c)] = block_.data() + static_cast<size_t>(c) * blockFrames_;
    uint64_t r = consumed_.load();
    while (!quit_.load()) {
        timespec deadline{};
        clock_gettime(CLOCK_REALTIME, &deadline);
        // sem_timedwait takes an absolute CLOCK_REALTIME time and rejects nanoseconds of a full
        // second or more, hence the carry: 980000000 plus 50000000 becomes one more second and
        // 30000000.
        deadline.tv_nsec += 50 * 1000000;
        if (deadline.tv_nsec >= 1000000000) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000;
        }
        // The result is ignored because a post, a timeout and an interruption all lead to the same
        // check of the ring. One wake drains everything, so leftover posts just cause passes that
        // find no frames.
        sem_timedwait(sem, &deadline);
        for (;;) {
            if (quit_.load()) return;
            const uint64_t w = ring_.Written();
            // Resumes one block after the oldest frame kept, which gives the writer room before it
            // reaches the read position again. With w = 40000, r = 0 and blocks of 512, r becomes
            // 7744. Blocks are clamped to 16384, half the ring, so r cannot pass w.
            if (w - r > kFrames) r = w - kFrames + static_cast<uint64_t>(blockFrames_); // lost the oldest
            if (r >= w) break;
            // The last block may be short: 1200 unread frames with blocks of 512 arrive as 512,
            // 512 and 176.
            const int n = static_cast<int>(std::min<uint64_t>(w - r, static_cast<uint64_t>(blockFrames_)));
            bool intact = true;
            for (int c = 0; c < channels_; ++c)
                intact = ring_.Read(c, r, block_.data() + static_cast<size_t>(c) * blockFrames_, static_cast<uint64_t>(n)) && intact;
            // Overwritten while copying: drop the block, resynchronise.
            if (!intact) continue;
            tap_(ptrs.data(), channels_, n, user_);
            r += static_cast<uint64_t>(n);
            // Published after the tap returns, with release order, so a thread that sees this
            // count through Consumed also sees what the tap wrote.
            consumed_.store(r, std::memory_order_release);
        }
    }
}

// ---- Engine -----------------------------------------------------------------

void VirtualAudioSetTapBlockFrames(int frames) { Host().virtualTapBlock.store(frames); }

struct AudioEngine {
    std::unique_ptr<AudioBackendEngine> impl;
    // A copy of the backend's name, so that start can recognise the virtual backend without taking
    // the host mutex.
    std::string backend;
    EngineSetup setup;
    // The tap request is kept apart from `setup` because a pipe can be built only at start, when
    // the input's channel count is known.
    int tapFrames = 0;
    AudioTapProc tap = nullptr;
    void* tapUser = nullptr;
    // Outlives a stop and is replaced at the next start, since `setup.tap` may still point to it.
    std::unique_ptr<TapPipe> pipe;
    bool running = false;
};

AudioEngine* AudioEngineCreate(std::string& error) {
    SoundLibraryCall call;
    std::lock_guard<std::mutex> lock(Host().mutex);
    AudioBackend* b = CurrentLocked(&error);
    if (!b) return nullptr;
    std::unique_ptr<AudioBackendEngine> impl = b->CreateEngine(error);
    if (!impl) return nullptr;
    // Counted only once the backend has delivered an engine, and under the same lock as the
    // choice, so the backend cannot be swapped in between.
    ++Host().liveEngines;
    auto* engine = new AudioEngine;
    engine->impl = std::move(impl);
    engine->backend = b->Name();
    return engine;
}

void AudioEngineDestroy(AudioEngine* engine) {
    if (!engine) return;
    SoundLibraryCall call;
    AudioEngineStop(engine);
    engine->pipe.reset();
    engine->impl.reset();
    delete engine;
    std::lock_guard<std::mutex> lock(Host().mutex);
    // Lowered last: until the implementation is destroyed, the count keeps its backend from being
    // replaced.
    --Host().liveEngines;
}

const char* AudioEngineBackend(const AudioEngine* engine) { return engine ? engine->backend.c_str() : ""; }

bool AudioEngineSetOutputDevice(AudioEngine* engine, uint32_t id) {
    SoundLibraryCall call;
    return engine && engine->impl->SelectDevice(AudioScope::Output, id);
}

bool AudioEngineSetInputDevice(AudioEngine* engine, uint32_t id) {
    SoundLibraryCall call;
    return engine && engine->impl->SelectDevice(AudioScope::Input, id);
}

uint32_t AudioEngineOutputDevice(const AudioEngine* engine) {
    return engine ? engine->impl->Device(AudioScope::Output) : 0;
}

bool AudioEngineOutputFormat(AudioEngine* engine, AudioFormat& format) {
    SoundLibraryCall call;
    format = {};
    return engine && engine->impl->Format(AudioScope::Output, format);
}

bool AudioEngineInputFormat(AudioEngine* engine, AudioFormat& format) {
    SoundLibraryCall call;
    format = {};
    return engine && engine->impl->Format(AudioScope::Input, format);
}

void AudioEngineSetRenderer(AudioEngine* engine, const AudioFormat& format, AudioRenderProc render, void* user) {
    // Ignored without notice while running; a change takes effect only if made between a stop and
    // the next start.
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
    // Also works on a running engine. Just the worker ends; the pipe stays because the backend
    // still holds its pointer and may go on pushing into the ring.
    if (engine->pipe) engine->pipe->StopWorker();
    engine->tap = nullptr;
}

void AudioEngineSetConfigObserver(AudioEngine* engine, AudioNotifyProc notify, void* user) {
    if (!engine || engine->running) return;
    engine->setup.notify = notify;
    engine->setup.notifyUser = user;
}

bool AudioEngineStart(AudioEngine* engine, std::string& error) {
    SoundLibraryCall call;
    error.clear();
    if (!engine) return false;
    if (engine->running) return true;
    engine->setup.tap = nullptr;
    // Drops the pipe of an earlier run, after the pointer to it has been cleared.
    engine->pipe.reset();
    if (engine->tap) {
        AudioFormat in;
        if (!engine->impl->Format(AudioScope::Input, in) || in.channels <= 0) {
            error = "no input";
            return false;
        }
        int block = engine->tapFrames;
        // The forced length still passes through TapPipe's clamp, so 4 becomes 16.
        if (engine->backend == "virtual" && Host().virtualTapBlock.load() > 0) block = Host().virtualTapBlock.load();
        engine->pipe = std::make_unique<TapPipe>(in.channels, block, engine->tap, engine->tapUser);
        engine->setup.tap = engine->pipe.get();
        // Started before the backend, so the worker is there for the first pushed frames.
        engine->pipe->StartWorker();
    }
    if (!engine->impl->Start(engine->setup, error)) {
        // Destroying the pipe joins the worker already started, leaving the engine stopped and
        // ready for another attempt.
        engine->pipe.reset();
        engine->setup.tap = nullptr;
        return false;
    }
    engine->running = true;
    return true;
}

void AudioEngineStop(AudioEngine* engine) {
    if (!engine || !engine->running) return;
    SoundLibraryCall call;
    // The backend stops first, so nothing pushes into the pipe while its worker is being joined.
    engine->impl->Stop();
    if (engine->pipe) engine->pipe->StopWorker();
    engine->running = false;
}

} // namespace Platform::os
