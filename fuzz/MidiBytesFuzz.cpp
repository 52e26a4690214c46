// MIDI bytes from any device: running status, system messages in the middle
// of others, truncated messages, clock ticks at any pace. Input: a device
// byte, then packets of [length][time step in ms][bytes...].
#include "platform/midi/Midi.h"

#include <cstdint>
#include <cstdlib>

namespace {

int64_t gNowNs = 0;
int64_t Now() { return gNowNs; }

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Platform::MidiSetClock(&Now);
    Platform::MidiMpeEnabledCount() = 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint32_t device = 1 + (data[0] & 3);
    size_t i = 1;
    while (i + 2 <= size) {
        const size_t length = data[i];
        gNowNs += int64_t(data[i + 1]) * 1000000;
        i += 2;
        const size_t n = length < size - i ? length : size - i;
        Platform::MidiInjectBytes(data + i, n, device);
        i += n;
    }

    static uint64_t sCursor = 0;
    Platform::MidiNoteMessage notes[64];
    for (int n; (n = Platform::MidiReadNotesSince(sCursor, notes, 64)) > 0;) {
        for (int k = 0; k < n; ++k)
            if (notes[k].channel < 0 || notes[k].channel > 15 || notes[k].note < 0 || notes[k].note > 127) std::abort();
    }
    Platform::MidiCCValue touched;
    if (Platform::MidiPollLastTouched(touched) && (touched.channel < 0 || touched.channel > 15)) std::abort();
    const float bpm = Platform::MidiClockBpm();
    if (!(bpm >= 0.0f) || bpm > 1e9f) std::abort(); // NaN fails the first test
    float value = 0;
    for (int number : {0, 1, 32, 128, 129, 130, 131}) Platform::MidiRead(device, 0, number, false, value);
    return 0;
}
