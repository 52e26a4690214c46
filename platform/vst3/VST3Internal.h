#pragma once
// The state of a live VST3 instance, shared by creation, processing,
// parameters and (next) editors, state and teardown.
#include "platform/plugins/PluginHandle.h"
#include "platform/plugins/PluginsInternal.h"
#include "platform/vst3/HostObjects.h"

#include "pluginterfaces/base/ipluginbase.h"
#include "pluginterfaces/base/smartpointer.h"
#include "pluginterfaces/gui/iplugview.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivstcomponent.h"
#include "pluginterfaces/vst/ivstprocesscontext.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Platform {

namespace os {
struct Window;
}
namespace vst3 {
class HostPlugFrame;
}
class MorvantaPluginEditorDelegate;

// Parameter values travel from the thread that sets them (the main thread) to
// the render thread through this single-producer, single-consumer ring; render
// drains it into the block's parameter changes. Neither side locks or
// allocates. A full ring drops the value (the controller still has it).
class VST3ParamHandoff {
public:
    static constexpr uint32_t kCapacity = 1024; // power of two

    bool Push(uint32_t id, double value) {
        const uint32_t tail = tail_.load(std::memory_order_relaxed);
        if (tail - head_.load(std::memory_order_acquire) >= kCapacity) return false;
        slots_[tail & (kCapacity - 1)] = {id, value};
        tail_.store(tail + 1, std::memory_order_release);
        return true;
    }
    bool Pop(uint32_t& id, double& value) {
        const uint32_t head = head_.load(std::memory_order_relaxed);
        if (head == tail_.load(std::memory_order_acquire)) return false;
        id = slots_[head & (kCapacity - 1)].id;
        value = slots_[head & (kCapacity - 1)].value;
        head_.store(head + 1, std::memory_order_release);
        return true;
    }

private:
    struct Slot {
        uint32_t id;
        double value;
    };
    std::array<Slot, kCapacity> slots_{};
    alignas(64) std::atomic<uint32_t> head_{0}; // written by the consumer
    alignas(64) std::atomic<uint32_t> tail_{0}; // written by the producer
};

// Shared by a handle and its queued creation stage, so that a handle destroyed
// before the stage ran is noticed there: the stage then releases only what it
// loaded itself.
struct VST3CreationTicket {
    std::mutex mutex;
    PluginHandle* handle = nullptr; // cleared by destruction
};

struct PluginVST3State {
    PluginVST3State() = default;
    PluginVST3State(const PluginVST3State&) = delete;
    PluginVST3State& operator=(const PluginVST3State&) = delete;

    // Each holds one reference. Destruction resets them one by one in the
    // order plug-ins expect; the render thread reads them through get() and
    // never copies one (no reference counting on the audio thread).
    VST3BundleRef bundle = nullptr;
    Steinberg::IPtr<Steinberg::IPluginFactory> factory;
    Steinberg::IPtr<Steinberg::Vst::IComponent> component;
    Steinberg::IPtr<Steinberg::Vst::IEditController> controller;
    Steinberg::IPtr<Steinberg::Vst::IAudioProcessor> processor;
    Steinberg::IPtr<Steinberg::IPlugView> plugView;
    Steinberg::IPtr<vst3::HostComponentHandler> componentHandler;
    Steinberg::IPtr<vst3::HostConnectionProxy> componentProxy;
    Steinberg::IPtr<vst3::HostConnectionProxy> controllerProxy;

    std::mutex createMutex; // guards `error` while the creation stage hands over
    std::atomic<bool> createDone{false};
    std::string error;
    std::shared_ptr<VST3CreationTicket> ticket;

    // Whether initialize ran, so that teardown terminates only what was
    // initialised (a handle destroyed before its first ready poll).
    bool componentInitialized = false;
    bool controllerInitialized = false;

    // The block limit configuration derives from the handle's maxFrames; the
    // requested rate and frame count live in the handle only.
    int32_t maxFrames = 0;
    int32_t mainInputChannels = 0;
    int32_t mainOutputChannels = 0;
    bool active = false;
    bool processing = false;

    Steinberg::Vst::ProcessData processData{};
    std::vector<Steinberg::Vst::AudioBusBuffers> inputBuses, outputBuses;
    std::vector<float*> inputChannelPtrs, outputChannelPtrs;
    std::vector<float> outputScratch;
    std::vector<float> silentInput;
    std::vector<float> discardOutput;
    vst3::HostEventList inputEvents, outputEvents;
    vst3::HostParameterChanges inputParamChanges, outputParamChanges;
    Steinberg::Vst::ProcessContext processContext{};
    int64_t samplePosition = 0;
    double quarterNotesPerSample = 2.0 / 48000.0; // transport at 120 bpm, set by configuration

    VST3ParamHandoff paramHandoff;

    // Written by the controller's edit notifications on any thread, read by
    // the poll on the main thread.
    std::atomic<bool> learning{false};
    std::atomic<uint64_t> learnedParamId{0};
    std::atomic<bool> learnedPending{false};

    os::Window* editorWindow = nullptr;                  // owned
    MorvantaPluginEditorDelegate* editorDelegate = nullptr; // owned
    Steinberg::IPtr<vst3::HostPlugFrame> plugFrame;

    // Set by guarded editor and state calls that crashed; never cleared.
    bool stateCrashed = false;
    bool editorCrashed = false;
};

// Bus layout, processing setup, activation and the processing record.
bool PluginVST3Configure(PluginHandle* handle, std::string& error);

// The VST3 row's halves of the facade lifecycle (see PluginFormat.h).
void PluginVST3CreateInstance(PluginHandle* handle);
int PluginVST3PollInstance(PluginHandle* handle, std::string& error);
void PluginVST3RenderBlock(PluginHandle* handle, const float* const* inputs, int inputChannels, float* const* outputs,
                           int outputChannels, int frames);
void PluginVST3Detach(PluginHandle* handle);
void PluginVST3Release(PluginHandle* handle);

// Takes the editor apart: the view is told it is removed and released, the
// window closed and the editor marked closed. Used by closing and destruction.
void TearDownVST3Editor(PluginHandle* handle);

// Learn: a controller edit reported through the component handler.
void NoteVST3ParameterEdit(PluginHandle* handle, uint32_t paramId);

} // namespace Platform
