// Reading the note stream, hit counts, last notes and the clock.
#include "platform/midi/MidiInternal.h"

#include <algorithm>

namespace Platform {
using namespace midi;

uint64_t MidiNoteStreamPosition() { return Service().notePosition.load(std::memory_order_acquire); }

int MidiReadNotesSince(uint64_t& cursor, MidiNoteMessage* out, int capacity) {
    const uint64_t p = Service().notePosition.load(std::memory_order_acquire);
    uint64_t c = cursor;
    // Written so that cursors near 2^64 cannot wrap: "c + 512 < p".
    if (p > kNoteRingSize && c < p - kNoteRingSize) {
        c = p - kNoteRingSize;
        cursor = c;
    }
    if (c > p) {
        cursor = p;
        return 0;
    }
    if (c == p || capacity <= 0 || !out) return 0;
    const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(capacity), p - c);
    for (uint64_t i = 0; i < n; ++i)
        out[i] = UnpackNote(Service().noteRing[(c + i) % kNoteRingSize].load(std::memory_order_acquire));
    if (void (*hook)() = Service().afterNoteCopyHook.load(std::memory_order_relaxed)) hook();
    // A writer may have lapped us while we copied. Entry x is overwritten by
    // the append of x + 512, which claims position x + 513 before it touches
    // the slot; entries below (claim - 512) may hold newer ones, so drop them.
    const uint64_t claim = Service().noteClaim.load(std::memory_order_acquire);
    uint64_t dropped = 0;
    if (claim > kNoteRingSize && c < claim - kNoteRingSize) dropped = std::min<uint64_t>(n, claim - kNoteRingSize - c);
    if (dropped) {
        for (uint64_t i = dropped; i < n; ++i) out[i - dropped] = out[i];
    }
    cursor = c + n;
    return static_cast<int>(n - dropped);
}

uint32_t MidiNoteHitCount(uint32_t device, int channel, int note) {
    std::lock_guard<std::mutex> lock(Service().state.mutex);
    auto it = Service().state.hitCounts.find(MidiKey{device, channel, note, true});
    return it != Service().state.hitCounts.end() ? it->second : 0;
}

bool MidiChannelLastNote(uint32_t device, int channel, MidiLastNote& out) {
    std::lock_guard<std::mutex> lock(Service().state.mutex);
    auto it = Service().state.lastNotes.find(MidiDeviceChannelKey{device, channel});
    if (it == Service().state.lastNotes.end()) return false;
    out = it->second;
    return true;
}

bool MidiClockIsPresent() {
    const int64_t now = NowNs();
    std::lock_guard<std::mutex> lock(Service().clock.mutex);
    if (Service().clock.count == 0) return false;
    return now - Service().clock.lastTick < 2000000000;
}

float MidiClockBpm() {
    std::lock_guard<std::mutex> lock(Service().clock.mutex);
    const MidiClockState& cs = Service().clock;
    const int n = cs.count;
    if (n < 2) return 0.0f;
    const int64_t oldest = cs.ticks[cs.first];
    const int64_t newest = cs.ticks[(cs.first + n - 1) % kMaxClockTicks];
    const double span = static_cast<double>(newest - oldest) / 1e9;
    if (span <= 0.0) return 0.0f;
    const double interval = span / (n - 1);
    return static_cast<float>(60.0 / (interval * 24.0));
}

} // namespace Platform
