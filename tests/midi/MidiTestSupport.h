#pragma once
// Shared pieces of the MIDI tests: a steppable clock and the virtual host.
#include "platform/midi/Midi.h"
#include "platform/os/midi/MidiHost.h"

#include <gtest/gtest.h>

#include <atomic>
#include <initializer_list>
#include <vector>

namespace Platform::test {

// Nanoseconds of the fake steady clock; starts far from 0 like a real one.
inline std::atomic<int64_t> gFakeNowNs{1000000000000};
inline int64_t FakeNow() { return gFakeNowNs.load(); }
inline void SetNowMs(double ms) { gFakeNowNs.store(static_cast<int64_t>(ms * 1e6)); }
inline void AdvanceMs(double ms) { gFakeNowNs.fetch_add(static_cast<int64_t>(ms * 1e6)); }

// Starts the service on the virtual host with the fake clock installed.
inline void StartVirtual() {
    MidiSetClock(&FakeNow);
    os::MidiHostSetBackendOrder({"virtual"});
    std::string error = "unset";
    ASSERT_TRUE(MidiStart(error)) << error;
    ASSERT_EQ(error, "");
    ASSERT_EQ(MidiBackendName(), "virtual");
}

inline void Inject(std::initializer_list<uint8_t> bytes, uint32_t device) {
    std::vector<uint8_t> b(bytes);
    MidiInjectBytes(b.data(), b.size(), device);
}

inline void Send(uint32_t endpoint, const std::vector<uint8_t>& bytes) {
    ASSERT_TRUE(os::VirtualMidiSend(endpoint, bytes.data(), bytes.size()));
    os::VirtualMidiSync();
}

// Every note message from `cursor` on.
inline std::vector<MidiNoteMessage> ReadAllNotes(uint64_t& cursor) {
    std::vector<MidiNoteMessage> out;
    MidiNoteMessage buf[64];
    while (int n = MidiReadNotesSince(cursor, buf, 64)) out.insert(out.end(), buf, buf + n);
    return out;
}

} // namespace Platform::test
