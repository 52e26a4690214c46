// LV2 instances behind the facade: creation, configuration, rendering, MIDI,
// parameters (the control input ports, addressed by port index) and state.
// The audio thread uses only what configuration prepared; it allocates
// nothing and locks nothing.
#include "platform/audiounits/EditorDelegate.h"
#include "platform/audiounits/PluginEditorsInternal.h"
#include "platform/core/Base64.h"
#include "platform/lv2/LV2.h"
#include "platform/os/lv2/LV2Host.h"
#include "platform/os/runloop/RunLoop.h"
#include "platform/os/window/Windows.h"
#include "platform/plugins/PluginFormat.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace Platform {

namespace lv2port = os::lv2;

// Adapts a hosted LV2 instance to the table of format operations at the end, with the state of
// each plug-in hung on its handle. Creation makes the instance; configuration sizes the buffers,
// connects the ports, activates it and measures latency, and must succeed before rendering.
// Parameter values from the host, an editor or a restored state land in `pending`, which render
// copies into the port values at the start of a block. Control outputs travel back through
// `outputShadow` to the editor's timer. Detaching takes down the editor and must come before
// release, which frees the instance and the state.
struct PluginLV2State {
    // Owned here: MakeInstance destroys the old one when it replaces it, ReleaseLV2 the last one.
    // Null after a failed creation.
    lv2port::Instance* instance = nullptr;
    // The rate and block bound the instance was made with; ConfigureLV2 compares them with the
    // handle's to decide whether a new instance is needed.
    double instanceRate = 0.0;
    int32_t instanceFrames = 0;

    // Position and port index are used interchangeably throughout, so ports[i].index must equal i.
    std::vector<lv2port::PortInfo> ports;
    std::vector<uint32_t> audioIns, audioOuts, controlIns, controlOuts; // port indices
    // Where each audio port (inputs, then outputs) is connected now: render
    // reconnects only ports whose buffer changed since the last block.
    std::vector<const float*> audioConnected;
    // What the plug-in reads and writes for its control ports (per port
    // index), and the values set from other threads that render copies in.
    std::vector<float> controlValues;
    // The authoritative parameter values, one per port index. Getters, saving and the editor read
    // these and not `controlValues`, so a value just set is visible before the next block runs.
    std::unique_ptr<std::atomic<float>[]> pending;

    int32_t frames = 0;
    // Shared by unfed audio inputs and CV inputs, so it must stay all zero.
    std::vector<float> silence; // inputs with nothing to read; frames long
    std::vector<float> scratch; // outputs the caller does not take; frames per output + one
    struct AtomBuffer {
        uint32_t port;
        bool input;
        std::vector<uint64_t> memory; // 8-byte aligned, as atoms need
    };
    // Filled only by ConfigureLV2, since the plug-in holds pointers into each buffer's memory.
    std::vector<AtomBuffer> atoms;
    int midiAtom = -1; // index into `atoms` of the input that takes MIDI

    static constexpr int kMaxEvents = 512;
    lv2port::MidiEvent events[kMaxEvents];
    // Events queued for the coming block, sorted by frame. The array is a fixed member so that
    // queuing on the audio thread needs no allocation.
    int eventCount = 0;

    // Restoring state stops render from entering the plug-in; see render.
    std::atomic<bool> restoring{false};

    std::atomic<bool> learning{false};
    // Meaningful only once `learnedPending` has been seen true; the flag publishes it.
    std::atomic<uint64_t> learnedAddress{0};
    std::atomic<bool> learnedPending{false};

    // The plug-in's own editor (main thread). While one is attached, render
    // copies the control outputs into `outputShadow` for it to show.
    lv2port::Ui* ui = nullptr;
    os::Window* editorWindow = nullptr;
    std::unique_ptr<MorvantaPluginEditorDelegate> editorDelegate;
    int editorTimer = 0;
    int uiWidth = 0, uiHeight = 0; // the content size the UI last heard of
    bool uiUnusable = false;       // none, or it failed or crashed: the generic editor
    std::vector<float> uiShown;    // per port index: the value the UI last heard
    // Lets the main thread read control outputs without touching `controlValues`, which the
    // plug-in writes during a block.
    std::unique_ptr<std::atomic<float>[]> outputShadow;
    std::atomic<bool> uiAttached{false};
};

namespace {

constexpr int32_t kMaxFrames = 4096;
constexpr double kFallbackRate = 48000.0;
// Must stay a multiple of 8, because the memory is allocated in 64-bit words: 16384 bytes make
// 2048 of them.
constexpr size_t kAtomBufferBytes = 16384;
// A state string past this is refused before decoding.
constexpr size_t kMaxStateText = 16u << 20;

PluginLV2State* StateOf(PluginHandle* handle) { return handle ? handle->lv2 : nullptr; }

// The prefix counts only at the very start: "lv2:urn:x" gives "urn:x", while any other identifier
// gives an empty string, which CreateLV2 treats as invalid.
std::string UriOf(const PluginDesc& desc) {
    return desc.identifier.rfind("lv2:", 0) == 0 ? desc.identifier.substr(4) : std::string();
}

// Guards each access by an address from outside. The range test comes first, so an address past
// the last port is refused before `ports` is indexed.
bool IsControlInput(const PluginLV2State* st, uint64_t address) {
    return address < st->ports.size() && st->ports[address].kind == lv2port::PortKind::Control &&
           st->ports[address].input;
}

// Adopts a new instance: ports, their defaults (values already set survive a
// re-instantiation), and the buffers sized for `frames`.
void Adopt(PluginLV2State* st, lv2port::Instance* instance) {
    const std::vector<lv2port::PortInfo>& ports = lv2port::Ports(instance);
    // Decided before `ports` is overwritten, since it compares the old port count with the new
    // one. Equal counts are taken to mean the same plug-in, so values carry over by index.
    const bool keep = st->pending && st->ports.size() == ports.size();
    std::unique_ptr<std::atomic<float>[]> pending(new std::atomic<float>[ports.size()]);
    for (size_t i = 0; i < ports.size(); ++i)
        pending[i].store(keep ? st->pending[i].load() : ports[i].defaultValue, std::memory_order_relaxed);
    // The state takes ownership here; the caller has already destroyed any earlier instance.
    st->instance = instance;
    st->ports = ports;
    st->pending = std::move(pending);
    st->audioIns.clear();
    st->audioOuts.clear();
    st->controlIns.clear();
    st->controlOuts.clear();
    for (const lv2port::PortInfo& p : st->ports) {
        if (p.kind == lv2port::PortKind::Audio) (p.input ? st->audioIns : st->audioOuts).push_back(p.index);
        if (p.kind == lv2port::PortKind::Control) (p.input ? st->controlIns : st->controlOuts).push_back(p.index);
    }
    // Kept when the ports match, so an editor goes on from the outputs it last saw; otherwise it
    // starts at zero with the new size.
    if (!st->outputShadow || !keep) {
        st->outputShadow.reset(new std::atomic<float>[ports.size()]);
        for (size_t i = 0; i < ports.size(); ++i) st->outputShadow[i].store(0.0f, std::memory_order_relaxed);
    }
}

// The new instance is made before the old one is destroyed, so a failure leaves the state's
// instance and ports as they were. The ports of a new instance are not connected yet; ConfigureLV2
// does that.
bool MakeInstance(PluginHandle* handle, PluginLV2State* st, double rate, int32_t frames, std::string& error) {
    lv2port::Instance* instance = lv2port::Instantiate(UriOf(handle->desc), rate, frames, error);
    if (!instance) return false;
    if (st->instance) lv2port::Destroy(st->instance);
    Adopt(st, instance);
    st->instanceRate = rate;
    st->instanceFrames = frames;
    return true;
}

// Null entries are outputs the caller does not want and are skipped.
void Silence(float* const* outputs, int count, int frames) {
    for (int i = 0; i < count; ++i)
        if (outputs[i]) std::memset(outputs[i], 0, sizeof(float) * static_cast<size_t>(frames));
}

void CreateLV2(PluginHandle* handle) {
    auto* st = new PluginLV2State;
    // Attached before anything can fail, so that ReleaseLV2 frees it after a failed creation too
    // and PollLV2 can see that the instance is missing.
    handle->lv2 = st;
    if (UriOf(handle->desc).empty()) {
        FailPluginHandle(handle, "invalid LV2 identifier: " + handle->desc.identifier);
        return;
    }
    const double rate = handle->sampleRate > 0.0 && std::isfinite(handle->sampleRate) ? handle->sampleRate
                                                                                        : kFallbackRate;
    std::string error;
    if (!MakeInstance(handle, st, rate, std::clamp<int32_t>(handle->maxFrames, 1, kMaxFrames), error))
        FailPluginHandle(handle, error);
}

// Creation finishes within CreateLV2, so there is no pending status: an instance exists or the
// plug-in failed.
int PollLV2(PluginHandle* handle, std::string& error) {
    if (!handle->lv2 || !handle->lv2->instance) {
        error = "LV2 plugin failed to instantiate";
        return kPluginStatusFailed;
    }
    return kPluginStatusReady;
}

// A plug-in reports its latency through a control output that run() writes:
// one block of silence tells, and the instance then starts again from a clean
// state. 0 when it has no such port, crashed or reported nonsense.
int32_t MeasureLatency(PluginLV2State* st, double rate) {
    const lv2port::PortInfo* port = nullptr;
    for (uint32_t index : st->controlOuts)
        if (st->ports[index].reportsLatency) port = &st->ports[index];
    if (!port) return 0;
    // Runs one full block into the buffers ConfigureLV2 has just connected, so it may be called
    // only after every port is connected and the instance activated.
    if (!lv2port::Run(st->instance, static_cast<uint32_t>(st->frames))) return 0;
    // Read before the restart, while the value is still the one this run wrote.
    const float v = st->controlValues[port->index];
    lv2port::Deactivate(st->instance);
    lv2port::Activate(st->instance);
    // The run may have left events in the output sequences; they are emptied so that nothing from
    // the measurement remains.
    for (PluginLV2State::AtomBuffer& a : st->atoms)
        if (!a.input) lv2port::ResetOutputSequence(a.memory.data(), kAtomBufferBytes);
    // At most a minute of delay; anything else is not a latency.
    if (!std::isfinite(v) || v < 0.0f || v > 60.0 * rate) return 0;
    // Ports carry floats while the handle keeps whole samples: 255.7 becomes 256. The bound above
    // is 2,880,000 samples at 48000 Hz, well within 32 bits.
    return static_cast<int32_t>(std::lround(v));
}

bool ConfigureLV2(PluginHandle* handle, std::string& error) {
    PluginLV2State* st = StateOf(handle);
    // Zero until the last step below, so each early return leaves the handle marked as not
    // configured.
    handle->renderFrames = 0;
    if (!st || !st->instance) {
        error = "no plugin instance";
        return false;
    }
    const double rate = handle->sampleRate > 0.0 ? handle->sampleRate : kFallbackRate;
    const int32_t frames = std::clamp<int32_t>(handle->maxFrames, 1, kMaxFrames);
    // Buffers are about to be reallocated under the connected ports, so the instance is stopped
    // first and activated again once they all point to new memory.
    lv2port::Deactivate(st->instance);
    // The rate and the block bound are fixed for an instance's life.
    if (std::fabs(rate - st->instanceRate) > 0.000001 || frames != st->instanceFrames)
        if (!MakeInstance(handle, st, rate, frames, error)) return false;

    lv2port::Instance* instance = st->instance;
    st->frames = frames;
    st->silence.assign(static_cast<size_t>(frames), 0.0f);
    // One slot per audio output plus a last one for discarded data. With 2 outputs and 512 frames
    // that is 1536 floats, and the discard slot starts at 1024.
    st->scratch.assign(static_cast<size_t>(frames) * (st->audioOuts.size() + 1), 0.0f);
    // Sized once here. The ports below receive addresses of its elements, so resizing it later
    // would leave the plug-in with dangling pointers.
    st->controlValues.assign(st->ports.size(), 0.0f);
    st->atoms.clear();
    st->midiAtom = -1;
    st->eventCount = 0;
    float* discard = st->scratch.data() + static_cast<size_t>(frames) * st->audioOuts.size();
    for (const lv2port::PortInfo& p : st->ports) {
        switch (p.kind) {
        case lv2port::PortKind::Control:
            // Inputs start from the values already set, so the latency run sees the current
            // parameters and not zeros.
            st->controlValues[p.index] = p.input ? st->pending[p.index].load() : 0.0f;
            lv2port::ConnectPort(instance, p.index, &st->controlValues[p.index]);
            break;
        case lv2port::PortKind::CV:
            lv2port::ConnectPort(instance, p.index, p.input ? st->silence.data() : discard);
            break;
        case lv2port::PortKind::Atom:
            st->atoms.push_back({p.index, p.input, std::vector<uint64_t>(kAtomBufferBytes / sizeof(uint64_t))});
            // The first MIDI input takes the events; further atom inputs receive empty sequences.
            if (p.input && p.midi && st->midiAtom < 0) st->midiAtom = static_cast<int>(st->atoms.size() - 1);
            break;
        case lv2port::PortKind::Audio:
            // Only a starting connection that is valid for the latency run; render moves the port
            // to the caller's buffers or to its own scratch slot.
            lv2port::ConnectPort(instance, p.index, p.input ? st->silence.data() : discard);
            break;
        case lv2port::PortKind::Other:
            lv2port::ConnectPort(instance, p.index, nullptr);
            break;
        }
    }
    st->audioConnected.assign(st->audioIns.size() + st->audioOuts.size(), nullptr);
    // Mirrors the connections made above. If the two differed, render could take a port for
    // already connected and leave it on the wrong buffer.
    for (size_t k = 0; k < st->audioConnected.size(); ++k)
        st->audioConnected[k] = k < st->audioIns.size() ? st->silence.data() : discard;
    for (PluginLV2State::AtomBuffer& a : st->atoms) {
        // Each buffer needs a valid sequence header before the plug-in sees it: an empty sequence
        // for inputs, the available space for outputs.
        if (a.input) lv2port::WriteMidiSequence(a.memory.data(), kAtomBufferBytes, nullptr, 0);
        else lv2port::ResetOutputSequence(a.memory.data(), kAtomBufferBytes);
        lv2port::ConnectPort(instance, a.port, a.memory.data());
    }
    // Activation comes after every port has been connected, and the latency run needs it.
    lv2port::Activate(instance);
    handle->latencySamples = MeasureLatency(st, rate);
    handle->renderFrames = frames;
    return true;
}

void RenderLV2(PluginHandle* handle, const float* const* inputs, int inputCount, float* const* outputs,
               int outputCount, int n) {
    PluginLV2State* st = handle->lv2;
    // The facade raised the handle's rendering flag before this look; a
    // restore raises `restoring` before it waits for that flag to clear.
    if (!st || !st->instance || st->restoring.load(std::memory_order_seq_cst)) {
        Silence(outputs, outputCount, n);
        return;
    }
    lv2port::Instance* instance = st->instance;
    // Taken once per block, so a parameter changed during the run takes effect in the next block.
    for (uint32_t index : st->controlIns)
        st->controlValues[index] = st->pending[index].load(std::memory_order_relaxed);

    // Ports are reconnected only when the caller's buffers moved; the usual
    // block compares pointers and nothing else.
    const float* silent = st->silence.data();
    const float** connected = st->audioConnected.data();
    const size_t ins = st->audioIns.size();
    const size_t given = inputs && inputCount > 0 ? static_cast<size_t>(inputCount) : 0;
    for (size_t k = 0; k < ins; ++k) {
        // Missing channels repeat the last one given: a mono source feeds both inputs of a stereo
        // plug-in. With no inputs, or a null channel, the port reads silence.
        const float* src = given ? inputs[k < given ? k : given - 1] : nullptr;
        if (!src) src = silent;
        if (connected[k] != src) {
            lv2port::ConnectPort(instance, st->audioIns[k], const_cast<float*>(src));
            connected[k] = src;
        }
    }
    const int outs = static_cast<int>(st->audioOuts.size());
    // The plug-in may write straight into the caller's buffers only when the counts match and none
    // is null. Otherwise it renders into scratch and the result is copied out below.
    bool direct = outs > 0 && outs == outputCount;
    const float** connectedOut = connected + ins;
    for (int k = 0; direct && k < outs; ++k) {
        float* dst = outputs[k];
        // Ports before this one may already point to the caller's buffers; the scratch loop below
        // moves them back.
        if (!dst) direct = false;
        else if (connectedOut[k] != dst) {
            lv2port::ConnectPort(instance, st->audioOuts[static_cast<size_t>(k)], dst);
            connectedOut[k] = dst;
        }
    }
    if (!direct)
        for (int k = 0; k < outs; ++k) {
            // Slots are `frames` apart, the configured bound, not `n`, so their addresses stay put
            // when block lengths vary and no reconnection is needed.
            float* dst = st->scratch.data() + static_cast<size_t>(k) * st->frames;
            if (connectedOut[k] != dst) {
                lv2port::ConnectPort(instance, st->audioOuts[static_cast<size_t>(k)], dst);
                connectedOut[k] = dst;
            }
        }

    for (size_t a = 0; a < st->atoms.size(); ++a) {
        PluginLV2State::AtomBuffer& buffer = st->atoms[a];
        if (!buffer.input) {
            // The plug-in overwrites the header with what it wrote, so the capacity has to be set
            // again before each block.
            lv2port::ResetOutputSequence(buffer.memory.data(), kAtomBufferBytes);
            continue;
        }
        const bool midi = static_cast<int>(a) == st->midiAtom;
        for (int e = 0; midi && e < st->eventCount; ++e)
            st->events[e].frame = std::min<uint32_t>(st->events[e].frame, static_cast<uint32_t>(n - 1));
        lv2port::WriteMidiSequence(buffer.memory.data(), kAtomBufferBytes, st->events, midi ? st->eventCount : 0);
    }
    // Cleared before the run, so a failed block does not replay its events in the next one.
    st->eventCount = 0;

    if (!lv2port::Run(instance, static_cast<uint32_t>(n))) {
        // A failed run may have left the caller's buffers partly written, so they are cleared
        // whole.
        Silence(outputs, outputCount, n);
        return;
    }
    if (st->uiAttached.load(std::memory_order_relaxed))
        for (uint32_t index : st->controlOuts)
            st->outputShadow[index].store(st->controlValues[index], std::memory_order_relaxed);
    if (direct) return;
    for (int i = 0; i < outputCount; ++i) {
        if (!outputs[i]) continue;
        // Extra caller channels repeat the plug-in's last output, so a mono plug-in fills both
        // sides of a stereo pair. A plug-in without audio outputs yields silence.
        if (outs > 0)
            std::memcpy(outputs[i], st->scratch.data() + static_cast<size_t>(std::min(i, outs - 1)) * st->frames,
                        sizeof(float) * static_cast<size_t>(n));
        else
            std::memset(outputs[i], 0, sizeof(float) * static_cast<size_t>(n));
    }
}

// Audio thread, before the render of the block: kept in frame order (stable
// for equal frames) until render writes them into the MIDI input sequence.
void ScheduleMIDILV2(PluginHandle* handle, int sampleOffset, const uint8_t* bytes, int length) {
    PluginLV2State* st = StateOf(handle);
    // Takes complete messages of one to three bytes that begin with a status byte. Data without a
    // status byte and longer messages, such as system exclusive, are ignored.
    if (!st || st->midiAtom < 0 || !bytes || length <= 0 || length > 3 || !(bytes[0] & 0x80)) return;
    // A full queue drops the newcomer, which keeps the events already accepted.
    if (st->eventCount >= PluginLV2State::kMaxEvents) return;
    lv2port::MidiEvent e;
    e.frame = static_cast<uint32_t>(std::max(sampleOffset, 0));
    e.size = static_cast<uint8_t>(length);
    std::memcpy(e.bytes, bytes, static_cast<size_t>(length));
    int at = st->eventCount;
    // Insertion from the back: with frames 0, 10, 20 queued, a new 10 moves only the 20 and lands
    // after the old 10. Events that arrive in order cost no moves.
    while (at > 0 && st->events[at - 1].frame > e.frame) {
        st->events[at] = st->events[at - 1];
        --at;
    }
    st->events[at] = e;
    ++st->eventCount;
}

int ParameterCountLV2(PluginHandle* handle) {
    PluginLV2State* st = StateOf(handle);
    return st ? static_cast<int>(st->controlIns.size()) : 0;
}

// The address is the port index, while the host lists parameters by position in `controlIns`. If
// ports 0 to 2 are audio and port 3 is the first control input, parameter 0 has address 3.
void FillInfo(const PluginLV2State* st, uint32_t index, PluginParamInfo& info) {
    const lv2port::PortInfo& p = st->ports[index];
    info.address = index;
    info.name = p.name;
    info.minValue = p.minValue;
    info.maxValue = p.maxValue;
    info.value = st->pending[index].load(std::memory_order_relaxed);
    info.unit = p.unit;
    info.defaultValue = p.defaultValue;
    info.isInteger = p.integer || p.enumeration;
    info.isToggle = p.toggle;
    info.valueNames.clear();
    // The names follow the order of the scale points; the points' values are not passed on.
    if (p.enumeration)
        for (const auto& point : p.scalePoints) info.valueNames.push_back(point.second);
}

bool ParameterInfoLV2(PluginHandle* handle, int index, PluginParamInfo& info) {
    PluginLV2State* st = StateOf(handle);
    if (!st || index < 0 || index >= static_cast<int>(st->controlIns.size())) return false;
    FillInfo(st, st->controlIns[static_cast<size_t>(index)], info);
    return true;
}

bool ParameterInfoByAddressLV2(PluginHandle* handle, uint64_t address, PluginParamInfo& info) {
    PluginLV2State* st = StateOf(handle);
    if (!st || !IsControlInput(st, address)) return false;
    FillInfo(st, static_cast<uint32_t>(address), info);
    return true;
}

// Values stay inside the port's range; toggles and integers snap.
float Conform(const lv2port::PortInfo& p, float value) {
    float v = std::clamp(value, p.minValue, p.maxValue);
    // The middle itself counts as off: in a range of 0 to 1, 0.5 gives 0 and 0.6 gives 1.
    if (p.toggle) v = v > (p.minValue + p.maxValue) * 0.5f ? p.maxValue : p.minValue;
    else if (p.integer || p.enumeration) v = std::clamp(std::round(v), p.minValue, p.maxValue);
    return v;
}

void SetParameterLV2(PluginHandle* handle, uint64_t address, float value) {
    PluginLV2State* st = StateOf(handle);
    // NaN and infinities are dropped here, since clamping would let a NaN through to the plug-in.
    if (!st || !IsControlInput(st, address) || !std::isfinite(value)) return;
    st->pending[address].store(Conform(st->ports[address], value), std::memory_order_relaxed);
}

bool GetParameterLV2(PluginHandle* handle, uint64_t address, float& value) {
    PluginLV2State* st = StateOf(handle);
    if (!st || !IsControlInput(st, address)) return false;
    value = st->pending[address].load(std::memory_order_relaxed);
    return true;
}

void BeginLearnLV2(PluginHandle* handle) {
    if (PluginLV2State* st = StateOf(handle)) {
        // An edit left from an earlier session is dropped before learning starts, so that it is
        // not reported as new.
        st->learnedPending.store(false);
        st->learning.store(true);
    }
}

void EndLearnLV2(PluginHandle* handle) {
    if (PluginLV2State* st = StateOf(handle)) {
        st->learning.store(false);
        st->learnedPending.store(false);
    }
}

bool PollLearnedLV2(PluginHandle* handle, uint64_t& address) {
    PluginLV2State* st = StateOf(handle);
    // The exchange hands out each noted edit once. Its acquire side pairs with the release in
    // NoteUserEdit, so the address read next belongs to an edit already published.
    if (!st || !st->learnedPending.exchange(false, std::memory_order_acq_rel)) return false;
    address = st->learnedAddress.load(std::memory_order_relaxed);
    return true;
}

// Called back while the state is saved. Only control inputs are found; for other symbols it
// returns false and leaves `value` alone.
bool PortValueBySymbol(void* context, const std::string& symbol, float& value) {
    auto* st = static_cast<PluginLV2State*>(context);
    for (uint32_t index : st->controlIns)
        if (st->ports[index].symbol == symbol) {
            value = st->pending[index].load(std::memory_order_relaxed);
            return true;
        }
    return false;
}

// Restored values are collected first and applied only when the whole
// restore succeeded.
struct RestoredValues {
    PluginLV2State* st;
    std::vector<std::pair<uint32_t, float>> values;
};

void CollectPortValue(void* context, const std::string& symbol, float value) {
    auto* restored = static_cast<RestoredValues*>(context);
    PluginLV2State* st = restored->st;
    // Symbols the plug-in does not have are ignored, and values are fitted to the port's present
    // range. If a symbol comes twice, the later value wins when the list is applied.
    for (uint32_t index : st->controlIns)
        if (st->ports[index].symbol == symbol) restored->values.emplace_back(index, Conform(st->ports[index], value));
}

bool SaveStateLV2(PluginHandle* handle, std::string& state) {
    PluginLV2State* st = StateOf(handle);
    if (!st || !st->instance) return false;
    std::string text;
    if (!lv2port::SaveState(st->instance, PortValueBySymbol, st, text)) return false;
    // The host layer's text is wrapped in Base64, which RestoreStateLV2 undoes. An empty result
    // counts as a failure.
    state = core::Base64Encode(text);
    return !state.empty();
}

// A render already inside the plug-in finishes first, bounded like destruction.
void WaitForRender(PluginHandle* handle) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (handle->rendering.load(std::memory_order_seq_cst) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
}

bool RestoreStateLV2(PluginHandle* handle, const std::string& state) {
    PluginLV2State* st = StateOf(handle);
    // The limit applies to the encoded text, before any memory is spent on decoding it.
    if (!st || !st->instance || state.size() > kMaxStateText) return false;
    std::string text;
    if (!core::Base64Decode(state, text)) return false;
    RestoredValues restored{st, {}};
    // Render raises its flag and then reads this one; here this one is raised and then render's is
    // read. Sequential consistency on both sides ensures that at least one sees the other; weaker
    // ordering could let both go on.
    st->restoring.store(true, std::memory_order_seq_cst);
    WaitForRender(handle);
    const bool ok = lv2port::RestoreState(st->instance, text, CollectPortValue, &restored);
    if (ok)
        for (const auto& [index, value] : restored.values) st->pending[index].store(value, std::memory_order_relaxed);
    // Lowered after the values are stored, so the first block rendered afterwards already uses
    // them.
    st->restoring.store(false, std::memory_order_seq_cst);
    return ok;
}

// ---- Editors --------------------------------------------------------------

constexpr int kUiIdleMs = 30;
constexpr int kFallbackEditorWidth = 480, kFallbackEditorHeight = 320;

// The user moved a control in an editor: learn hears of it.
void NoteUserEdit(PluginHandle* handle, uint64_t address) {
    PluginLV2State* st = StateOf(handle);
    if (!st || !st->learning.load(std::memory_order_acquire)) return;
    // The address goes first and the flag is released after it, so a poller that sees the flag
    // also sees the address. Several edits between polls leave the latest.
    st->learnedAddress.store(address, std::memory_order_relaxed);
    st->learnedPending.store(true, std::memory_order_release);
}

void UiWrote(void* context, uint32_t port, float value) {
    auto* handle = static_cast<PluginHandle*>(context);
    PluginLV2State* st = StateOf(handle);
    if (!st || !IsControlInput(st, port)) return;
    const float v = Conform(st->ports[port], value);
    st->pending[port].store(v, std::memory_order_relaxed);
    // Holds the raw value, not the conformed one. If an integer port gets 2.4, `pending` becomes
    // 2, and the next tick sees the difference and sends 2 back to the UI.
    if (port < st->uiShown.size()) st->uiShown[port] = value; // the UI knows what it wrote
    NoteUserEdit(handle, port);
}

void UiWantsSize(void* context, int width, int height) {
    auto* handle = static_cast<PluginHandle*>(context);
    PluginLV2State* st = StateOf(handle);
    // Recorded even when the window is not resized. After the user has chosen a size, the next
    // tick then finds the window different and tells the UI the size it really has.
    st->uiWidth = width;
    st->uiHeight = height;
    if (!st->editorWindow || handle->editorUserResized) return;
    // Raised only around the resize, to mark it as the host's own and not the user's.
    handle->editorApplyingSize = true;
    os::WindowSetContentSize(st->editorWindow, width, height);
    handle->editorApplyingSize = false;
}

// Values the UI has not seen yet: control inputs set from elsewhere (the
// host, automation, state) and the plug-in's control outputs.
void SendChangedValues(PluginLV2State* st) {
    for (uint32_t index : st->controlIns) {
        const float v = st->pending[index].load(std::memory_order_relaxed);
        if (v != st->uiShown[index]) {
            st->uiShown[index] = v;
            lv2port::UiPortEvent(st->ui, index, v);
        }
    }
    for (uint32_t index : st->controlOuts) {
        const float v = st->outputShadow[index].load(std::memory_order_relaxed);
        if (v != st->uiShown[index]) {
            st->uiShown[index] = v;
            lv2port::UiPortEvent(st->ui, index, v);
        }
    }
}

void CloseEditorLV2(PluginHandle* handle);

void UiTick(void* context) {
    auto* handle = static_cast<PluginHandle*>(context);
    PluginLV2State* st = StateOf(handle);
    if (!st || !st->ui) return;
    // Runs on each timer tick, so several changes between two ticks reach the UI as one event with
    // the latest value.
    SendChangedValues(st);
    if (st->editorWindow) {
        int w = 0, h = 0;
        os::WindowGetContentSize(st->editorWindow, w, h);
        if (w > 0 && h > 0 && (w != st->uiWidth || h != st->uiHeight)) {
            st->uiWidth = w;
            st->uiHeight = h;
            lv2port::UiParentResized(st->ui, w, h);
        }
    }
    // The UI asked to be closed, or crashed: the window goes away as if the
    // user closed it.
    if (!lv2port::UiIdle(st->ui) && handle->editorOpen.load()) CloseEditorLV2(handle);
}

void TearDownEditorLV2(PluginHandle* handle) {
    PluginLV2State* st = StateOf(handle);
    if (!st) return;
    // The timer goes first, so no tick can reach a UI that is being destroyed. The UI goes before
    // the window whose view it lives in, and the delegate last, once the window no longer refers
    // to it.
    if (st->editorTimer) os::RunLoopRemoveTimer(st->editorTimer);
    st->editorTimer = 0;
    st->uiAttached.store(false, std::memory_order_relaxed);
    if (st->ui) lv2port::UiDestroy(st->ui);
    st->ui = nullptr;
    if (st->editorWindow) {
        os::WindowSetDelegate(st->editorWindow, nullptr);
        SetPluginEditorOpen(handle, false);
        os::WindowDestroy(st->editorWindow);
        st->editorWindow = nullptr;
    }
    st->editorDelegate.reset();
}

bool OpenEditorLV2(PluginHandle* handle, std::string& error) {
    PluginLV2State* st = StateOf(handle);
    if (!st || !st->instance || handle->status != kPluginStatusReady) {
        error = "plugin not loaded";
        return false;
    }
    // The choice lasts as long as this state: after one failure the plug-in's own UI is not tried
    // again.
    if (st->uiUnusable) return OpenGenericPluginEditor(handle, error, NoteUserEdit);
    if (!os::WindowSystemAvailable(error)) return false;
    // Closing keeps the window and the UI, so reopening shows them again without creating a second
    // pair.
    if (st->editorWindow) {
        os::WindowShowAndFocus(st->editorWindow);
        SetPluginEditorOpen(handle, true);
        return true;
    }
    os::Window* window = os::WindowCreate(handle->desc.name, kFallbackEditorWidth, kFallbackEditorHeight, error);
    if (!window) return false;
    // Set before the UI is created, because the UI may ask for its size during creation and
    // UiWantsSize needs the window.
    st->editorWindow = window;
    // Zero means the UI has not asked for a size; the check after creation then falls back to the
    // window's initial 480 by 320.
    st->uiWidth = st->uiHeight = 0;
    // NaN compares unequal to every value, so the first SendChangedValues passes on all control
    // ports, even those at 0.
    st->uiShown.assign(st->ports.size(), std::nanf(""));
    lv2port::UiCallbacks callbacks;
    callbacks.context = handle;
    callbacks.portWrite = UiWrote;
    callbacks.resize = UiWantsSize;
    std::string uiError;
    st->ui = lv2port::UiCreate(st->instance, os::WindowContentViewId(window), st->instanceRate, callbacks, uiError);
    if (!st->ui) {
        // No UI we can show: the generic editor instead, from now on.
        st->editorWindow = nullptr;
        os::WindowDestroy(window);
        st->uiUnusable = true;
        return OpenGenericPluginEditor(handle, error, NoteUserEdit);
    }
    if (st->uiWidth <= 0 || st->uiHeight <= 0) {
        st->uiWidth = kFallbackEditorWidth;
        st->uiHeight = kFallbackEditorHeight;
    }
    st->editorDelegate = std::make_unique<MorvantaPluginEditorDelegate>(handle);
    os::WindowSetDelegate(window, st->editorDelegate.get());
    // The UI gets the current values before the window is shown, so it does not appear with its
    // own defaults.
    SendChangedValues(st);
    st->uiAttached.store(true, std::memory_order_relaxed);
    st->editorTimer = os::RunLoopAddTimer(kUiIdleMs, UiTick, handle);
    os::WindowCenter(window);
    os::WindowShowAndFocus(window);
    SetPluginEditorOpen(handle, true);
    return true;
}

// Hides without destroying; TearDownEditorLV2 does the real removal. Does nothing when the plug-in
// has no window of its own.
void CloseEditorLV2(PluginHandle* handle) {
    PluginLV2State* st = StateOf(handle);
    if (!st || !st->editorWindow) return;
    os::WindowHide(st->editorWindow);
    SetPluginEditorOpen(handle, false);
}

bool EditorIsOpenLV2(PluginHandle* handle) { return handle && handle->lv2 && handle->editorOpen.load(); }

void DetachLV2(PluginHandle* handle) { TearDownEditorLV2(handle); }

// Does not touch the editor, so DetachLV2 must have run before: the UI was created from this
// instance, and the timer callback reads this state.
void ReleaseLV2(PluginHandle* handle) {
    PluginLV2State* st = handle->lv2;
    if (!st) return;
    if (st->instance) lv2port::Destroy(st->instance);
    delete st;
    handle->lv2 = nullptr;
}

} // namespace

// Filled by position, so the entries must follow the field order of PluginFormatOps. Neighbours
// with the same signature, such as the learn functions, could be swapped without a compile error.
const PluginFormatOps kLV2FormatOps = {
    "lv2",
    CreateLV2,
    PollLV2,
    ConfigureLV2,
    RenderLV2,
    ScheduleMIDILV2,
    ParameterCountLV2,
    ParameterInfoLV2,
    ParameterInfoByAddressLV2,
    SetParameterLV2,
    GetParameterLV2,
    BeginLearnLV2,
    EndLearnLV2,
    PollLearnedLV2,
    SaveStateLV2,
    RestoreStateLV2,
    OpenEditorLV2,
    CloseEditorLV2,
    EditorIsOpenLV2,
    DetachLV2,
    ReleaseLV2,
};

} // namespace Platform
