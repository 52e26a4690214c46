/*
 * Prepares the shared block, files parameter changes in it, and turns descriptions and messages
 * into bytes and back. Parameter values bypass the socket: StoreParam leaves them in a hash table
 * that TakeParams empties in the host. Everything else is built with a Writer, framed by
 * SendMessage, taken in by ReceiveMessage and picked apart with a Reader. InitShared has to run
 * before the host starts, since the host checks the magic and counts requests from 0.
 */
#include "platform/isolation/IsolationProtocol.h"

#include "platform/os/isolation/IsolationChannel.h"

namespace Platform::isolation {

void InitShared(Shared& shared) {
    shared.magic = kSharedMagic;
    shared.request.store(0, std::memory_order_relaxed);
    shared.answer.store(0, std::memory_order_relaxed);
    shared.frames = shared.inputChannels = shared.outputChannels = shared.midiCount = 0;
    shared.paramChanges.store(0, std::memory_order_relaxed);
    shared.paramWaiting.store(0, std::memory_order_relaxed);
    for (ParamSlot& slot : shared.params) {
        slot.state.store(0, std::memory_order_relaxed);
        slot.dirty.store(0, std::memory_order_relaxed);
    }
    // No fence: the host is started after this, and starting it orders it.
}

bool StoreParam(Shared& shared, uint64_t address, float value) {
    // The multiplication wraps, and bits 40 to 49 of the product pick the first slot: address 1
    // starts at slot 889. Later probes step on by one and wrap at the table's end.
    const uint64_t hash = address * 0x9E3779B97F4A7C15ull;
    uint32_t index = static_cast<uint32_t>(hash >> 40);
    for (uint32_t probe = 0; probe < kParamSlots; ++probe, ++index) {
        ParamSlot& slot = shared.params[index & (kParamSlots - 1)];
        uint32_t state = slot.state.load(std::memory_order_acquire);
        if (state == 0) {
            if (slot.state.compare_exchange_strong(state, 1, std::memory_order_acq_rel)) {
                slot.address.store(address, std::memory_order_relaxed);
                // Release publishes the address, so whoever loads state 2 with acquire can read
                // it.
                slot.state.store(2, std::memory_order_release);
                state = 2;
            }
        }
        // Another thread is claiming this slot: wait for it, briefly.
        for (int spin = 0; state == 1 && spin < 1000; ++spin) state = slot.state.load(std::memory_order_acquire);
        if (state != 2) {
            if (state == 1) continue; // stuck claim: not ours to wait for
            if (state != 0) return false; // damaged
            continue;
        }
        if (slot.address.load(std::memory_order_relaxed) != address) continue;
        uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        slot.valueBits.store(bits, std::memory_order_relaxed);
        // Set after the value, so that TakeParams, which clears the flag before reading, cannot
        // miss the latest one.
        slot.dirty.store(1, std::memory_order_release);
        // ParamLoop compares this count before sleeping; a change made while it was applying
        // others sends it round again.
        shared.paramChanges.fetch_add(1, std::memory_order_seq_cst);
        return true;
    }
    return false;
}

// Fields carry no tags, so ReadDesc must read them in exactly this order.
void WriteDesc(Writer& w, const PluginDesc& d) {
    w.str(d.format);
    w.str(d.name);
    w.str(d.vendor);
    w.str(d.identifier);
    w.str(d.path);
    w.u32(d.isInstrument ? 1 : 0);
    w.i32(d.audioInputs);
    w.i32(d.audioOutputs);
}

bool ReadDesc(Reader& r, PluginDesc& d) {
    return r.str(d.format) && r.str(d.name) && r.str(d.vendor) && r.str(d.identifier) && r.str(d.path) &&
           r.boolean(d.isInstrument) && r.i32(d.audioInputs) && r.i32(d.audioOutputs);
}

void WriteParamInfo(Writer& w, const PluginParamInfo& p) {
    w.u64(p.address);
    w.str(p.name);
    w.f32(p.minValue);
    w.f32(p.maxValue);
    w.f32(p.value);
    w.str(p.unit);
    w.f32(p.defaultValue);
    w.u32(p.isInteger ? 1 : 0);
    w.u32(p.isToggle ? 1 : 0);
    w.u32(static_cast<uint32_t>(p.valueNames.size()));
    for (const auto& n : p.valueNames) w.str(n);
}

// May leave `p` partly filled on failure. Leftover bytes are not checked here; that takes the
// reader's done().
bool ReadParamInfo(Reader& r, PluginParamInfo& p) {
    uint32_t names = 0;
    if (!(r.u64(p.address) && r.str(p.name) && r.f32(p.minValue) && r.f32(p.maxValue) && r.f32(p.value) &&
          r.str(p.unit) && r.f32(p.defaultValue) && r.boolean(p.isInteger) && r.boolean(p.isToggle) && r.u32(names)))
        return false;
    p.valueNames.clear();
    for (uint32_t i = 0; i < names; ++i) {
        std::string n;
        if (!r.str(n)) return false; // a count beyond the payload fails here
        p.valueNames.push_back(std::move(n));
    }
    return true;
}

bool SendMessage(int fd, Message type, const std::string& payload, int timeoutMs) {
    // Refused before anything is sent, so the stream stays in step.
    if (payload.size() > kMaxPayload) return false;
    std::string bytes(sizeof(Header), '\0');
    const Header h{static_cast<uint32_t>(payload.size()), static_cast<uint32_t>(type)};
    std::memcpy(bytes.data(), &h, sizeof h);
    bytes += payload;
    return os::SendAll(fd, bytes.data(), bytes.size(), timeoutMs);
}

// After TimedOut or Malformed, part of a message may already be consumed, so the next read could
// start mid-message; RunPluginHost ends its loop then.
Received ReceiveMessage(int fd, Message& type, std::string& payload, int timeoutMs) {
    const int64_t start = os::MonotonicNanoseconds();
    Header h{};
    int rc = os::ReceiveExactly(fd, &h, sizeof h, timeoutMs);
    if (rc == 0) return Received::Closed;
    if (rc < 0) return Received::TimedOut;
    // Checked before the length sizes the buffer below.
    if (h.length > kMaxPayload || h.type == 0 || h.type > kMessageLast) return Received::Malformed;
    type = static_cast<Message>(h.type);
    payload.assign(h.length, '\0');
    if (h.length == 0) return Received::Message;
    int left = timeoutMs;
    if (timeoutMs >= 0) {
        const int64_t spent = (os::MonotonicNanoseconds() - start) / 1000000;
        // Header and payload share one limit: with 10000 ms, a header that took 2500 leaves 7500.
        left = spent >= timeoutMs ? 0 : timeoutMs - static_cast<int>(spent);
    }
    rc = os::ReceiveExactly(fd, payload.data(), h.length, left);
    if (rc == 0) return Received::Closed;
    if (rc < 0) return Received::TimedOut;
    return Received::Message;
}

} // namespace Platform::isolation
