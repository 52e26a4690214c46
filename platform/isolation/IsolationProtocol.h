#pragma once
// What an isolated instance's two processes share: the layout of the shared
// memory that carries each audio block, and the control messages on the
// socket between them. Each control message is a header (payload length,
// type) and a payload of fixed-width native-endian fields and strings (a
// length, then the bytes); both processes run the same build, so the byte
// order is theirs. Every message is read through a bounds-checked reader and
// a message that does not parse exactly is an error, never a guess.
#include "platform/os/window/Windows.h"
#include "platform/plugins/Plugins.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

namespace Platform::isolation {

constexpr int kMaxChannels = 16;
constexpr int kMaxFrames = 8192;
constexpr int kMaxMidiEvents = 256;
constexpr int kMaxMidiBytes = 12;
constexpr uint32_t kParamSlots = 1024; // a power of two
constexpr uint32_t kSharedMagic = 0x4d4f5249; // changes with the layout

struct MidiEvent {
    int32_t offset;
    int32_t length;
    uint8_t bytes[kMaxMidiBytes];
};

// The latest value of one parameter. A slot is claimed for an address once
// (state 0 -> 1 -> 2) and then only its value and dirty flag change.
struct ParamSlot {
    std::atomic<uint32_t> state;
    std::atomic<uint32_t> dirty;
    std::atomic<uint32_t> valueBits;
    uint32_t pad;
    std::atomic<uint64_t> address;
};

// Lives in a shared-memory file mapped by both processes. The words are
// lock-free atomics (address-free, so they work across processes); the block
// data is plain memory handed over by the request/answer sequence numbers:
// the application writes inputs and MIDI, then stores `request` (release);
// the host reads them after loading `request` (acquire), writes the outputs,
// then stores `answer`.
struct Shared {
    uint32_t magic;
    alignas(64) std::atomic<uint32_t> request;
    alignas(64) std::atomic<uint32_t> answer;
    alignas(64) int32_t frames;
    int32_t inputChannels;  // 0 when the caller gave no inputs
    int32_t outputChannels;
    int32_t midiCount;
    MidiEvent midi[kMaxMidiEvents];
    // Parameter changes from any thread of the application: the latest value
    // per address in a lock-free table, applied by the host's control side.
    // A change sets the slot's dirty flag and counts in `paramChanges`; the
    // host sleeps on that count while `paramWaiting` is raised.
    alignas(64) std::atomic<uint32_t> paramChanges;
    alignas(64) std::atomic<uint32_t> paramWaiting;
    ParamSlot params[kParamSlots];
    alignas(64) float audio[2 * kMaxChannels * kMaxFrames]; // inputs, then outputs

    float* input(int channel) { return audio + static_cast<size_t>(channel) * kMaxFrames; }
    float* output(int channel) { return audio + static_cast<size_t>(kMaxChannels + channel) * kMaxFrames; }
};
static_assert(std::atomic<uint32_t>::is_always_lock_free);

// Called by the side that creates the memory, before the host starts.
void InitShared(Shared& shared);
// Records the latest value of a parameter. False when the table is full or
// damaged; the number of attempts is bounded either way, so a host that
// scribbles on the memory cannot make a caller spin.
bool StoreParam(Shared& shared, uint64_t address, float value);
// Calls `apply(address, value)` for every changed parameter.
template <class Apply> void TakeParams(Shared& shared, Apply&& apply) {
    for (uint32_t i = 0; i < kParamSlots; ++i) {
        ParamSlot& slot = shared.params[i];
        if (slot.state.load(std::memory_order_acquire) != 2) continue;
        if (slot.dirty.exchange(0, std::memory_order_acquire) == 0) continue;
        const uint32_t bits = slot.valueBits.load(std::memory_order_relaxed);
        float value;
        std::memcpy(&value, &bits, sizeof value);
        apply(slot.address.load(std::memory_order_relaxed), value);
    }
}

enum class Message : uint32_t {
    Create = 1,       // desc, sampleRate, maxFrames -> status, error
    Configure,        // sampleRate, maxFrames -> ok, error, renderFrames, latency
    ParameterCount,   // -> count
    ParameterInfo,    // index -> ok, info
    ParameterInfoByAddress, // address -> ok, info
    GetParameter,     // address -> ok, value
    BeginLearn,       // -> (empty)
    EndLearn,         // -> (empty)
    PollLearned,      // -> ok, address
    SaveState,        // -> ok, state
    RestoreState,     // state -> ok
    OpenEditor,       // parent window -> ok, error, editor window
    CloseEditor,      // -> state saved, state
    EditorIsOpen,     // -> open, state saved when the user closed it since, state
};
constexpr uint32_t kMessageLast = static_cast<uint32_t>(Message::EditorIsOpen);
// Window ids in messages are the window system's own.
constexpr uint64_t kMaxWindowId = os::kMaxWindowId;
// States and descriptions are small; anything larger is not ours.
constexpr uint32_t kMaxPayload = 64u << 20;

struct Header {
    uint32_t length; // payload bytes after the header
    uint32_t type;
};

class Writer {
public:
    void u32(uint32_t v) { raw(&v, sizeof v); }
    void i32(int32_t v) { raw(&v, sizeof v); }
    void u64(uint64_t v) { raw(&v, sizeof v); }
    void f32(float v) { raw(&v, sizeof v); }
    void f64(double v) { raw(&v, sizeof v); }
    void str(const std::string& s) {
        u32(static_cast<uint32_t>(s.size()));
        bytes_.append(s);
    }
    const std::string& bytes() const { return bytes_; }

private:
    void raw(const void* p, size_t n) { bytes_.append(static_cast<const char*>(p), n); }
    std::string bytes_;
};

class Reader {
public:
    explicit Reader(const std::string& bytes) : bytes_(bytes) {}
    bool u32(uint32_t& v) { return raw(&v, sizeof v); }
    bool i32(int32_t& v) { return raw(&v, sizeof v); }
    bool u64(uint64_t& v) { return raw(&v, sizeof v); }
    bool f32(float& v) { return raw(&v, sizeof v); }
    bool f64(double& v) { return raw(&v, sizeof v); }
    bool boolean(bool& v) {
        uint32_t x = 0;
        if (!u32(x) || x > 1) return false;
        v = x == 1;
        return true;
    }
    bool str(std::string& s) {
        uint32_t n = 0;
        if (!u32(n) || n > bytes_.size() - at_) return false;
        s.assign(bytes_, at_, n);
        at_ += n;
        return true;
    }
    bool done() const { return at_ == bytes_.size(); }

private:
    bool raw(void* p, size_t n) {
        if (n > bytes_.size() - at_) return false;
        std::memcpy(p, bytes_.data() + at_, n);
        at_ += n;
        return true;
    }
    const std::string& bytes_;
    size_t at_ = 0;
};

void WriteDesc(Writer& w, const PluginDesc& desc);
bool ReadDesc(Reader& r, PluginDesc& desc);
void WriteParamInfo(Writer& w, const PluginParamInfo& info);
bool ReadParamInfo(Reader& r, PluginParamInfo& info);

// One message on a control socket. Send gives up after `timeoutMs` without
// progress; Receive waits at most `timeoutMs` for the whole message (-1: no
// limit). Receive fails on the end of data, a time-out, a length above
// kMaxPayload or a type outside the protocol.
bool SendMessage(int fd, Message type, const std::string& payload, int timeoutMs);
enum class Received { Message, Closed, TimedOut, Malformed };
Received ReceiveMessage(int fd, Message& type, std::string& payload, int timeoutMs);

} // namespace Platform::isolation
