#pragma once
// State shared by the MIDI input files: written by the receive thread and by
// MidiInjectBytes, read by the application's threads.
#include "platform/midi/Midi.h"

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

extern MidiState gMidiState;
extern MidiClockState gMidiClockState;
extern std::atomic<bool> gMidiRunning;

// The note ring. Each slot is one packed 64-bit word, so an entry can never be
// read half-written; a reader that was lapped detects it through the position.
constexpr uint64_t kNoteRingSize = 512;
extern std::atomic<uint64_t> gMidiNoteRing[kNoteRingSize];
extern std::atomic<uint64_t> gMidiNotePosition;
// Position + 1 while an append is writing its slot, else the position: what a
// reader checks to learn whether a slot it copied was being overwritten.
extern std::atomic<uint64_t> gMidiNoteClaim;

// Runs between a reader's copy and its check for overwritten entries, so that
// a test can lap the reader at exactly that moment. Null in normal use.
extern std::atomic<void (*)()> gMidiAfterNoteCopyHook;

uint64_t PackNote(uint32_t device, int channel, int note, int velocity7, bool on);
MidiNoteMessage UnpackNote(uint64_t packed);

// Steady clock of the service, in nanoseconds.
int64_t NowNs();

// Test seam: called inside every note append, between reading the stream
// position and publishing the entry, so that a test can widen that window.
using MidiNoteAppendHook = void (*)();
void MidiSetNoteAppendHook(MidiNoteAppendHook hook);

} // namespace Platform::midi
