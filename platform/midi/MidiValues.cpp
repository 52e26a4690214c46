// Reading controller values, rebinding stale devices and MIDI learn.
#include "platform/midi/MidiInternal.h"

namespace Platform {
using namespace midi;

bool MidiRead(uint32_t device, int channel, int number, bool isNote, float& value) {
    value = 0.0f;
    if (!gMidiRunning.load()) return false;
    std::lock_guard<std::mutex> lock(gMidiState.mutex);
    // Asking for the LSB controller of a 14-bit pair reads the merged value.
    if (!isNote) number = gMidiState.tracker.Resolve(device, channel, number);
    auto it = gMidiState.values.find(MidiKey{device, channel, number, isNote});
    if (it == gMidiState.values.end()) return false;
    value = it->second;
    return true;
}

bool MidiRebindStaleDevice(uint32_t& device, int channel, int number, bool isNote) {
    if (device == 0 || !gMidiRunning.load()) return false;
    std::lock_guard<std::mutex> lock(gMidiState.mutex);
    const auto& names = gMidiState.deviceNames;
    if (names.count(device)) return false;
    for (const auto& [key, v] : gMidiState.values) {
        (void)v;
        if (key.channel != channel || key.isNote != isNote) continue;
        if (number >= 0 && key.number != number) continue;
        if (!names.count(key.device)) continue;
        device = key.device;
        return true;
    }
    return false;
}

bool MidiPollLastTouched(MidiCCValue& out) {
    std::lock_guard<std::mutex> lock(gMidiState.mutex);
    if (!gMidiState.lastTouchedPending) return false;
    out = gMidiState.lastTouched;
    gMidiState.lastTouchedPending = false;
    return true;
}

} // namespace Platform
