#pragma once
// The state of a live Audio Unit instance, shared by creation, processing,
// parameters, state and the editor.
#include "platform/audiounits/AudioUnits.h"
#include "platform/audiounits/EditorDelegate.h"
#include "platform/os/components/Components.h"
#include "platform/plugins/PluginHandle.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Platform {

namespace os {
struct Window;
}

// Learn fields, written by the parameter observer on whatever thread changed
// the value. Shared with the observer so that a notification already on its
// way when the handle is destroyed still lands in live memory.
struct AULearnState {
    std::atomic<bool> learning{false};
    std::atomic<uint64_t> learnedAddress{0};
    std::atomic<bool> learnedPending{false};
};

struct PluginAUState;

// Shared by a state and its instantiation's completion, which may run after
// the handle was destroyed: destruction clears `state` first.
struct AUCreationTicket {
    std::mutex mutex;
    PluginAUState* state = nullptr;
};

struct PluginAUState {
    PluginAUState() = default;
    PluginAUState(const PluginAUState&) = delete;
    PluginAUState& operator=(const PluginAUState&) = delete;

    std::shared_ptr<os::Unit> auUnit;

    std::mutex createMutex; // guards the three fields below
    std::shared_ptr<os::Unit> pendingAuUnit;
    std::optional<os::ComponentError> pendingAuError;
    bool createDone = false;
    std::shared_ptr<AUCreationTicket> ticket;

    // Configuration keeps the blocks; the audio thread calls them through the
    // raw pointers, which are null whenever the unit is not configured.
    os::RenderBlock renderBlock;
    const os::RenderBlock* renderBlockRaw = nullptr;
    os::MidiBlock midiBlock;
    const os::MidiBlock* midiBlockRaw = nullptr;

    bool renderResourcesAllocated = false;
    int32_t inputChannels = 0;
    int32_t outputChannels = 0;
    int32_t frameLimit = 0; // largest block rendered (1..4096), the scratch stride
    std::unique_ptr<os::AudioBufferList> bufferList;
    std::vector<float> inputScratch;  // frameLimit x 8 channels
    std::vector<float> outputScratch; // frameLimit x 8 channels
    double sampleTime = 0.0;

    os::ParameterObserverToken parameterObserverToken = 0;
    std::shared_ptr<AULearnState> learn = std::make_shared<AULearnState>();

    os::Window* editorWindow = nullptr; // owned
    std::shared_ptr<os::ViewController> editorViewController;
    std::unique_ptr<MorvantaPluginEditorDelegate> editorDelegate;
    bool editorOpenPending = false;
    bool editorFrameObserver = false; // the view reports frame changes to the window

    uint64_t serial = 0; // names the handle to answers that arrive later
};

constexpr int32_t kAUMaxFrameLimit = 4096;
constexpr int32_t kAUScratchChannels = 8;
constexpr double kAUFallbackRate = 48000.0;
// A latency beyond this (about six minutes at 48 kHz) is taken as nonsense.
constexpr double kAUMaxLatencySamples = 1 << 24;

// "au:" type ":" subtype ":" manufacturer; each code's text ends at its
// first zero byte.
std::string CodeText(uint32_t code);
std::string MakeAuIdentifier(const os::ComponentDescription& description);
// The reverse: false unless there are exactly four ':'-separated parts, the
// first "au", the others exactly four bytes each, giving non-zero codes.
bool ParseAuIdentifier(const std::string& identifier, os::ComponentDescription& description);

// Buses, formats, render resources and everything the audio thread needs.
bool PluginAUConfigure(PluginHandle* handle, std::string& error);
// Latency in seconds at `rate`, rounded half away from zero; nonsense is clamped.
int32_t LatencyToSamples(double seconds, double rate);

// Audio Unit sides of the facade (the row in AUFormat.cpp).
void PluginAUCreate(PluginHandle* handle);
int PluginAUPoll(PluginHandle* handle, std::string& error);
void PluginAUDetach(PluginHandle* handle);
void PluginAURelease(PluginHandle* handle);
void PluginAURender(PluginHandle* handle, const float* const* inputs, int inputChannels, float* const* outputs,
                    int outputChannels, int frames);
void PluginAUScheduleMIDIEvent(PluginHandle* handle, int sampleOffset, const uint8_t* bytes, int length);
int PluginAUParameterCount(PluginHandle* handle);
bool PluginAUParameterInfo(PluginHandle* handle, int index, PluginParamInfo& info);
bool PluginAUParameterInfoByAddress(PluginHandle* handle, uint64_t address, PluginParamInfo& info);
void PluginAUSetParameter(PluginHandle* handle, uint64_t address, float value);
bool PluginAUGetParameter(PluginHandle* handle, uint64_t address, float& value);
void PluginAUBeginLearn(PluginHandle* handle);
void PluginAUEndLearn(PluginHandle* handle);
bool PluginAUPollLearned(PluginHandle* handle, uint64_t& address);
bool PluginAUSaveState(PluginHandle* handle, std::string& state);
bool PluginAURestoreState(PluginHandle* handle, const std::string& state);
bool PluginAUOpenEditor(PluginHandle* handle, std::string& error);
void PluginAUCloseEditor(PluginHandle* handle);
bool PluginAUEditorIsOpen(PluginHandle* handle);
// Takes the editor apart with its handle: observer, delegate, window.
void TearDownAUEditor(PluginHandle* handle);
// Serial numbers of live Audio Unit handles (main thread).
uint64_t RegisterLiveAUHandle(PluginHandle* handle);
void UnregisterLiveAUHandle(uint64_t serial);
PluginHandle* LiveAUHandle(uint64_t serial);

} // namespace Platform
