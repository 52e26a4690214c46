// The virtual audio host: devices described by tests (or one embedded duplex
// device), engines that render when a test steps the clock or, with the
// manual clock off, on a timer thread of their own in real time.
#include "platform/os/audio/AudioDriver.h"
#include "platform/os/queue/Thread.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <numeric>
#include <thread>

namespace Platform::os {
namespace {

// Longest cycle in frames, and the room each channel has in the engine's buffers. Cycle clamps to
// it and RunTimer caps its silent input at it.
constexpr int kMaxCycleFrames = 8192;
// Limits the engines running at once, not those that exist: a slot is taken in Start and given
// back in Stop.
constexpr int kMaxEngines = 16;

VirtualAudioDevice DefaultDevice() {
    VirtualAudioDevice d;
    d.name = "Virtual Audio";
    d.inputStreams = {2};
    d.outputStreams = {2};
    return d;
}

// The settings shared by the test functions, the backend and the engines, all guarded by the
// mutex. A device's id is its index plus 1, so the first device is 1 and 0 means no device.
struct VirtualState {
    std::mutex mutex;
    std::vector<VirtualAudioDevice> devices{DefaultDevice()};
    uint32_t defaultOutput = 1;
    uint32_t defaultInput = 1;
    bool overrideFormat = false;
    AudioFormat format;
    bool failNext = false;
    std::string failError;
    bool manual = false;
    int propertySets = 0;
};

VirtualState& State() {
    static VirtualState* sState = new VirtualState; // outlives every engine, even at exit
    return *sState;
}

uint32_t Sum(const std::vector<uint32_t>& v) { return std::accumulate(v.begin(), v.end(), 0u); }

class VirtualEngine;
// A running engine, reached by the stepping threads without a lock. A thread
// raises `users` before it loads `engine` and lowers it when done; the
// engine's Stop clears `engine` and then waits for `users` to drop to 0. Both
// sides use sequentially consistent operations, so either the loader sees
// the cleared slot or Stop sees the raised count: an engine is never used
// after its Stop returned.
struct RunningSlot {
    std::atomic<VirtualEngine*> engine{nullptr};
    std::atomic<int> users{0};
};
RunningSlot gRunning[kMaxEngines];
std::atomic<AudioRenderProc> gSpy{nullptr};
std::atomic<void*> gSpyUser{nullptr};
std::atomic<void (*)()> gHeldHook{nullptr};

// Runs `use` on every running engine, each held for the call.
template <typename Use>
void ForEachRunning(Use use) {
    for (RunningSlot& slot : gRunning) {
        slot.users.fetch_add(1);
        if (VirtualEngine* e = slot.engine.load()) {
            // Runs while the slot's count is raised, which lets a test act at the moment an engine
            // is held. A hook that called Stop on this engine from the same thread would wait for
            // its own count forever.
            if (void (*hook)() = gHeldHook.load()) hook();
            use(*e);
        }
        slot.users.fetch_sub(1);
    }
}

// The engine keeps device ids rather than pointers and looks them up under the state's mutex each
// time, so the device list may be replaced while it exists. Start prepares the buffers and then
// publishes the engine in a slot, which opens it to Cycle, Input and Notify from other threads;
// Stop withdraws it.
class VirtualEngine final : public AudioBackendEngine {
public:
    // The defaults are copied when the engine is made; changing them later does not move it to
    // another device.
    VirtualEngine() {
        VirtualState& s = State();
        std::lock_guard<std::mutex> lock(s.mutex);
        out_ = s.defaultOutput;
        in_ = s.defaultInput;
    }
    ~VirtualEngine() override { Stop(); }

    bool SelectDevice(AudioScope scope, uint32_t id) override {
        VirtualState& s = State();
        std::lock_guard<std::mutex> lock(s.mutex);
        // The upper bound is inclusive because ids start at 1: with 2 devices, 1 and 2 are valid
        // and 3 is refused.
        if (id == 0 || id > s.devices.size()) return false;
        const VirtualAudioDevice& d = s.devices[id - 1];
        if (!d.selectable) return false;
        (scope == AudioScope::Output ? out_ : in_) = id;
        return true;
    }

    uint32_t Device(AudioScope scope) const override { return scope == AudioScope::Output ? out_ : in_; }

    bool Format(AudioScope scope, AudioFormat& format) override {
        VirtualState& s = State();
        std::lock_guard<std::mutex> lock(s.mutex);
        // The override answers for output whatever device is selected, and even when none is. A
        // zero rate or channel count in it makes the call fail.
        if (scope == AudioScope::Output && s.overrideFormat) {
            format = s.format;
            return format.rate > 0 && format.channels > 0;
        }
        const uint32_t id = scope == AudioScope::Output ? out_ : in_;
        if (id == 0 || id > s.devices.size()) return false;
        const VirtualAudioDevice& d = s.devices[id - 1];
        format.rate = d.rate;
        // All streams of a direction count together: streams of 2 and 4 channels make a 6-channel
        // format.
        format.channels = static_cast<int>(Sum(scope == AudioScope::Output ? d.outputStreams : d.inputStreams));
        return format.rate > 0 && format.channels > 0;
    }

    bool Start(const EngineSetup& setup, std::string& error) override {
        VirtualState& s = State();
        int period = 512;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            if (s.failNext) {
                // Cleared at once, so exactly one Start fails and the next goes through.
                s.failNext = false;
                error = s.failError;
                return false;
            }
            // The clock mode is fixed here for this run; a later change of the setting applies
            // from the next Start.
            manual_ = s.manual;
            // The period follows the output device; 512 remains when no output device is found or
            // its buffer size is 0.
            if (out_ >= 1 && out_ <= s.devices.size() && s.devices[out_ - 1].bufferFrames > 0)
                period = static_cast<int>(s.devices[out_ - 1].bufferFrames);
            if (in_ >= 1 && in_ <= s.devices.size()) inputRate_ = s.devices[in_ - 1].rate;
        }
        setup_ = setup;
        const int channels = std::max(setup.outputFormat.channels, 0);
        // One block holds the channels one after another, each kMaxCycleFrames long: channel 0
        // begins at sample 0, channel 1 at 8192. The pointers set below stay valid because the
        // block is not resized until the next Start.
        scratch_.assign(static_cast<size_t>(channels) * kMaxCycleFrames, 0.0f);
        ptrs_.assign(static_cast<size_t>(channels), nullptr);
        for (int c = 0; c < channels; ++c) ptrs_[static_cast<size_t>(c)] = scratch_.data() + static_cast<size_t>(c) * kMaxCycleFrames;
        silence_.assign(kMaxCycleFrames, 0.0f);
        for (RunningSlot& slot : gRunning) {
            VirtualEngine* expected = nullptr;
            // Takes the first empty slot in one atomic step, so two engines starting together
            // cannot share it. From here a stepping thread may call Cycle, which is why setup and
            // buffers are complete by now.
            if (slot.engine.compare_exchange_strong(expected, this)) {
                slot_ = &slot;
                break;
            }
        }
        if (!slot_) {
            error = "too many virtual engines";
            return false;
        }
        if (!manual_) {
            quit_.store(false);
            // The output format's rate comes first, then the input device's, then 48000, so the
            // division in RunTimer never meets a zero.
            const double rate = setup.outputFormat.rate > 0 ? setup.outputFormat.rate : (inputRate_ > 0 ? inputRate_ : 48000);
            timer_ = Thread("mv-vaudio-clock", [this, period, rate] { RunTimer(period, rate); });
        }
        return true;
    }

    void Stop() override {
        // With the manual clock no timer was started, so there is nothing to join. Stop may be
        // called again, or without a Start, as the timer and the slot are each checked first.
        if (timer_.Joinable()) {
            quit_.store(true);
            timer_.Join();
        }
        if (slot_) {
            slot_->engine.store(nullptr);
            // A stepping thread may still hold this engine.
            while (slot_->users.load() > 0) std::this_thread::yield();
            slot_ = nullptr;
        }
    }

    void Cycle(int frames, double timeMs) {
        // A request for 10000 frames renders 8192, and a negative one renders nothing.
        frames = std::clamp(frames, 0, kMaxCycleFrames);
        if (setup_.render && frames > 0) {
            // Cleared first, so channels that the render callback does not write come out silent.
            // The spy below sees the buffers after rendering.
            for (float* p : ptrs_) std::memset(p, 0, static_cast<size_t>(frames) * sizeof(float));
            setup_.render(ptrs_.data(), static_cast<int>(ptrs_.size()), frames, timeMs, setup_.renderUser);
            if (AudioRenderProc spy = gSpy.load()) spy(ptrs_.data(), static_cast<int>(ptrs_.size()), frames, timeMs, gSpyUser.load());
        }
    }

    void Input(const float* const* channels, int channelCount, int frames) {
        if (setup_.tap) {
            setup_.tap->Push(channels, channelCount, frames);
            // Read after the push, so the target includes these frames. Waiting for the consumer
            // to reach it lets a test check the outcome as soon as the call returns.
            const uint64_t target = setup_.tap->Written();
            // A removed tap consumes nothing more: give up after a while rather than hang.
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (setup_.tap->Consumed() < target && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    // Called through ForEachRunning with the slot held, so a notify handler must not stop this
    // engine on the same thread: Stop would wait for a count that cannot drop.
    void Notify() {
        if (setup_.notify) setup_.notify(setup_.notifyUser);
    }

private:
    void RunTimer(int period, double rate) {
        using Clock = std::chrono::steady_clock;
        // One period in clock ticks: 512 frames at 48000 Hz make about 10.67 ms.
        const auto step = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(period / rate));
        auto next = Clock::now();
        const float* silent[TapPipe::kMaxChannels];
        // Every channel pointer leads to the same block of zeros, which is enough because the
        // input is only read.
        for (auto& p : silent) p = silence_.data();
        const int inChannels = setup_.tap ? setup_.tap->Channels() : 0;
        while (!quit_.load()) {
            Cycle(period, AudioSteadyNowMs());
            // The silence block is kMaxCycleFrames long, so a longer period must not read past its
            // end.
            if (setup_.tap) setup_.tap->Push(silent, inChannels, std::min(period, kMaxCycleFrames));
            // The deadline advances from the previous deadline, not from the current time, so late
            // wake-ups do not add up. After a slow cycle sleep_until returns at once and the loop
            // catches up.
            next += step;
            std::this_thread::sleep_until(next);
        }
    }

    uint32_t out_ = 0;
    uint32_t in_ = 0;
    double inputRate_ = 0;
    bool manual_ = false;
    EngineSetup setup_;
    std::vector<float> scratch_;
    std::vector<float*> ptrs_;
    std::vector<float> silence_;
    // Null while the engine is not running.
    RunningSlot* slot_ = nullptr;
    std::atomic<bool> quit_{false};
    Thread timer_;
};

// Has no data of its own: each query reads the shared state under its mutex, so changes made by a
// test show at the next call.
class VirtualBackend final : public AudioBackend {
public:
    const char* Name() const override { return "virtual"; }
    bool Open(std::string&) override { return true; }

    bool Devices(std::vector<uint32_t>& ids) override {
        VirtualState& s = State();
        std::lock_guard<std::mutex> lock(s.mutex);
        for (uint32_t i = 1; i <= s.devices.size(); ++i) ids.push_back(i);
        return true;
    }

    bool StreamChannels(uint32_t id, AudioScope scope, std::vector<uint32_t>& channels) override {
        VirtualState& s = State();
        std::lock_guard<std::mutex> lock(s.mutex);
        const VirtualAudioDevice* d = Find(s, id);
        // A device can be set up to refuse this query, which gives tests the failure path of a
        // device that exists.
        if (!d || !d->streamConfigReadable) return false;
        channels = scope == AudioScope::Output ? d->outputStreams : d->inputStreams;
        return true;
    }

    bool DeviceName(uint32_t id, std::string& name) override {
        VirtualState& s = State();
        std::lock_guard<std::mutex> lock(s.mutex);
        const VirtualAudioDevice* d = Find(s, id);
        if (!d || d->name.empty()) return false;
        name = d->name;
        return true;
    }

    bool DefaultDevice(AudioScope scope, uint32_t& id) override {
        VirtualState& s = State();
        std::lock_guard<std::mutex> lock(s.mutex);
        id = scope == AudioScope::Output ? s.defaultOutput : s.defaultInput;
        return id != 0;
    }

    bool GetProperty(uint32_t id, AudioDeviceProperty property, AudioScope scope, double& value) override {
        VirtualState& s = State();
        std::lock_guard<std::mutex> lock(s.mutex);
        const VirtualAudioDevice* d = Find(s, id);
        if (!d) return false;
        // The per-direction arrays hold input at index 0 and output at index 1.
        const int dir = scope == AudioScope::Output ? 1 : 0;
        switch (property) {
        case AudioDeviceProperty::NominalRate: value = d->rate; return d->rate > 0;
        case AudioDeviceProperty::BufferFrames: value = d->bufferFrames; return d->bufferFrames > 0;
        case AudioDeviceProperty::Latency: value = d->latency[dir]; return true;
        case AudioDeviceProperty::SafetyOffset: value = d->safetyOffset[dir]; return true;
        case AudioDeviceProperty::StreamLatency:
            value = d->streamLatency[dir];
            // A direction without streams fails here, although its value has been written already.
            return !(dir ? d->outputStreams : d->inputStreams).empty();
        }
        return false;
    }

    bool SetProperty(uint32_t id, AudioDeviceProperty property, double value) override {
        VirtualState& s = State();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (id == 0 || id > s.devices.size()) return false;
        VirtualAudioDevice& d = s.devices[id - 1];
        // Counts each request for an existing device, including those refused below because of the
        // property or the value.
        ++s.propertySets;
        if (property == AudioDeviceProperty::NominalRate && value > 0) d.rate = value;
        else if (property == AudioDeviceProperty::BufferFrames && value > 0) d.bufferFrames = static_cast<uint32_t>(value);
        else return false;
        return true;
    }

    std::unique_ptr<AudioBackendEngine> CreateEngine(std::string&) override { return std::make_unique<VirtualEngine>(); }

private:
    // The caller must hold the state's mutex for as long as it uses the pointer, since replacing
    // the device list would invalidate it.
    static const VirtualAudioDevice* Find(VirtualState& s, uint32_t id) {
        return (id >= 1 && id <= s.devices.size()) ? &s.devices[id - 1] : nullptr;
    }
};

} // namespace

std::unique_ptr<AudioBackend> MakeVirtualAudioBackend() { return std::make_unique<VirtualBackend>(); }

void VirtualAudioSetDevices(const std::vector<VirtualAudioDevice>& devices, uint32_t defaultOutput,
                            uint32_t defaultInput) {
    VirtualState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.devices = devices;
    // A default beyond the list becomes 0, meaning none: with 2 devices, 3 turns into 0.
    s.defaultOutput = defaultOutput <= devices.size() ? defaultOutput : 0;
    s.defaultInput = defaultInput <= devices.size() ? defaultInput : 0;
}

// Restores the devices, defaults, format override, pending failure and counter. The clock mode,
// spy and hook are left as they are.
void VirtualAudioReset() {
    VirtualState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.devices = {DefaultDevice()};
    s.defaultOutput = s.defaultInput = 1;
    s.overrideFormat = false;
    s.failNext = false;
    s.propertySets = 0;
}

// Returns a copy, so it stays valid when the list changes; an unknown id gives a
// default-constructed device.
VirtualAudioDevice VirtualAudioGetDevice(uint32_t id) {
    VirtualState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    return (id >= 1 && id <= s.devices.size()) ? s.devices[id - 1] : VirtualAudioDevice{};
}

int VirtualAudioPropertySetCount() {
    VirtualState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.propertySets;
}

void VirtualAudioOverrideOutputFormat(bool override, AudioFormat format) {
    VirtualState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.overrideFormat = override;
    s.format = format;
}

void VirtualAudioFailNextStart(const std::string& error) {
    VirtualState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.failNext = true;
    s.failError = error;
}

void VirtualAudioSetManualClock(bool manual) {
    VirtualState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.manual = manual;
}

void VirtualAudioRunCycle(int frames, double hostTimeMs) {
    // The engines are stepped one after another on the calling thread, so their rendering is
    // complete when this returns.
    ForEachRunning([&](VirtualEngine& e) { e.Cycle(frames, hostTimeMs); });
}

void VirtualAudioSetHeldHook(void (*hook)()) { gHeldHook.store(hook); }

void VirtualAudioSetOutputSpy(AudioRenderProc spy, void* user) {
    // The user pointer is stored first, so a cycle that picks up the new spy does not pair it with
    // the old pointer.
    gSpyUser.store(user);
    gSpy.store(spy);
}

void VirtualAudioPushInput(const float* const* channels, int channelCount, int frames) {
    ForEachRunning([&](VirtualEngine& e) { e.Input(channels, channelCount, frames); });
}

void VirtualAudioSimulateConfigChange() {
    // Changes no setting; it only calls each running engine's notify callback, on the calling
    // thread.
    ForEachRunning([](VirtualEngine& e) { e.Notify(); });
}

} // namespace Platform::os
