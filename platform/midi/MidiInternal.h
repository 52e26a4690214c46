#pragma once
// State shared by the MIDI input files: written by the receive thread and by
// MidiInjectBytes, read by the application's threads.
#include "platform/midi/Midi.h"
#include "platform/os/midi/MidiHost.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace Platform::midi {

struct MidiKey {
    uint32_t device = 0;
    int channel = 0;
    int number = 0;
    bool isNote = false;
    bool operator==(const MidiKey&) const = default;
};

struct MidiKeyHash {
    size_t operator()(const MidiKey& k) const {
        uint64_t h = k.device;
        h = h * 0x9E3779B97F4A7C15ull ^ (static_cast<uint64_t>(k.channel & 0xFF) << 40) ^
            (static_cast<uint64_t>(static_cast<uint32_t>(k.number)) << 8) ^ (k.isNote ? 1u : 0u);
        h ^= h >> 29;
        h *= 0xBF58476D1CE4E5B9ull;
        return static_cast<size_t>(h ^ (h >> 32));
    }
};

struct MidiDeviceChannelKey {
    uint32_t device = 0;
    int channel = 0;
    bool operator==(const MidiDeviceChannelKey&) const = default;
};

struct MidiDeviceChannelKeyHash {
    size_t operator()(const MidiDeviceChannelKey& k) const {
        uint64_t h = (static_cast<uint64_t>(k.device) << 8) ^ static_cast<uint64_t>(k.channel & 0xFF);
        h *= 0x9E3779B97F4A7C15ull;
        return static_cast<size_t>(h ^ (h >> 31));
    }
};

struct MidiState {
    std::mutex mutex;
    std::unordered_map<MidiKey, float, MidiKeyHash> values;
    std::unordered_map<MidiKey, uint32_t, MidiKeyHash> hitCounts;
    std::unordered_map<MidiDeviceChannelKey, MidiLastNote, MidiDeviceChannelKeyHash> lastNotes;
    std::unordered_map<uint32_t, std::string> deviceNames;
    MidiCC14::Tracker tracker;
    MidiCCValue lastTouched;
    bool lastTouchedPending = false;
    // Written by the scan, which may run on a backend's service thread.
    std::string deviceSummary;
};

// Clock ticks: a fixed queue of the most recent 24, so that a tick never allocates.
constexpr int kMaxClockTicks = 24;
struct MidiClockState {
    std::mutex mutex;
    int64_t ticks[kMaxClockTicks] = {}; // steady-clock nanoseconds, oldest at `first`
    int first = 0;
    int count = 0;
    int64_t lastTick = 0;
};

// The note ring's length. Each slot is one packed 64-bit word, so an entry can
// never be read half-written; a reader that was lapped detects it through the position.
constexpr uint64_t kNoteRingSize = 512;

// The MIDI input service. Created on first use (without allocating: its
// members start empty), it lives until the process ends.
struct MidiService {
    // Controller, note and device state: under its own mutex (the receive
    // thread and MidiInjectBytes write, the application's threads read).
    MidiState state;
    // Clock ticks: under their own mutex, like `state`.
    MidiClockState clock;
    // Whether the input runs: written under `lifecycleMutex`, read by any thread.
    std::atomic<bool> running{false};

    // The note ring: appended under `noteWriteMutex` (the receive thread and
    // MidiInjectBytes), read by any thread without a lock.
    std::atomic<uint64_t> noteRing[kNoteRingSize] = {};
    std::atomic<uint64_t> notePosition{0};
    // Position + 1 while an append is writing its slot, else the position: what a
    // reader checks to learn whether a slot it copied was being overwritten.
    std::atomic<uint64_t> noteClaim{0};
    std::mutex noteWriteMutex;

    // Serialises MidiStart and MidiStop.
    std::mutex lifecycleMutex;
    // Guards the host references and the backend's name (start, stop and the
    // scan, which may run on the client's notification queue).
    std::mutex hostMutex;
    os::MidiClient* client = nullptr;
    os::MidiInputPort* inPort = nullptr;
    std::string backend;

    // Test seams, set by tests from any thread and null in normal use: the
    // service clock, a hook inside every note append (between reading the
    // position and publishing the entry), and one between a reader's copy and
    // its check for overwritten entries, to lap the reader at exactly that moment.
    std::atomic<MidiClockFn> clockFn{nullptr};
    std::atomic<void (*)()> appendHook{nullptr};
    std::atomic<void (*)()> afterNoteCopyHook{nullptr};
};
MidiService& Service();

uint64_t PackNote(uint32_t device, int channel, int note, int velocity7, bool on);
MidiNoteMessage UnpackNote(uint64_t packed);

// Steady clock of the service, in nanoseconds.
int64_t NowNs();

// Test seam: called inside every note append, between reading the stream
// position and publishing the entry, so that a test can widen that window.
using MidiNoteAppendHook = void (*)();
void MidiSetNoteAppendHook(MidiNoteAppendHook hook);

} // namespace Platform::midi
