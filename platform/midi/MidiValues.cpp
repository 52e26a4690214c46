// Reading controller values, rebinding stale devices and MIDI learn.
#include "platform/midi/MidiInternal.h"

namespace Platform {
using namespace midi;

// Reads stored controller and note values, finds a present device to replace a missing one, and
// hands out the last touched control. The lookups share the state mutex with the input handlers
// that write these maps.
bool MidiRead(uint32_t device, int channel, int number, bool isNote, float& value) {
    value = 0.0f;
    if (!Service().running.load()) return false;
    std::lock_guard<std::mutex> lock(Service().state.mutex);
    // Asking for the LSB controller of a 14-bit pair reads the merged value.
    if (!isNote) number = Service().state.tracker.Resolve(device, channel, number);
    auto it = Service().state.values.find(MidiKey{device, channel, number, isNote});
    if (it == Service().state.values.end()) return false;
    value = it->second;
    return true;
}

bool MidiRebindStaleDevice(uint32_t& device, int channel, int number, bool isNote) {
    if (device == 0 || !Service().running.load()) return false;
    std::lock_guard<std::mutex> lock(Service().state.mutex);
    const auto& names = Service().state.deviceNames;
    // A device that is still listed is not stale, even if it has sent nothing yet.
    if (names.count(device)) return false;
    for (const auto& [key, v] : Service().state.values) {
        (void)v;
        if (key.channel != channel || key.isNote != isNote) continue;
        // A negative number matches any number on that channel.
        if (number >= 0 && key.number != number) continue;
        if (!names.count(key.device)) continue;
        device = key.device;
        return true;
    }
    return false;
}

bool MidiPollLastTouched(MidiCCValue& out) {
    std::lock_guard<std::mutex> lock(Service().state.mutex);
    if (!Service().state.lastTouchedPending) return false;
    out = Service().state.lastTouched;
    // Each touch is reported at most once; of several between two polls, only the latest survives.
    Service().state.lastTouchedPending = false;
    return true;
}

} // namespace Platform
