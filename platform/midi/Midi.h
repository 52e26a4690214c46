#pragma once
// MIDI input from every source of the system: controller values with 14-bit
// pairing, pitch bend and pressure, MPE copies, notes with hit counts and a
// multi-reader note stream, last-touched learn, and the tempo of an incoming
// clock. The service is written by its receive thread (or MidiInjectBytes)
// and polled by the application from any thread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Platform {

// A controller-like event: a controller (0-127), a pseudo-controller (128 pitch
// bend, 129 channel pressure, 130 MPE pressure, 131 MPE timbre) or a note.
struct MidiCCValue {
    uint32_t device = 0;
    int channel = -1;
    int number = -1;
    bool isNote = false;
    float value = 0.0f;
};

// The latest note-on of a device and channel.
struct MidiLastNote {
    int note = 0;
    float velocity = 0.0f;
    uint32_t count = 0; // note-ons seen on this device and channel
};

// One entry of the note stream.
struct MidiNoteMessage {
    uint32_t device = 0;
    int channel = 0;
    int note = 0;
    float velocity = 0.0f; // note-on velocity, release velocity, or 0 for a note-on with velocity 0
    bool on = false;       // a note-on with velocity above 0
};

// ---- Service --------------------------------------------------------------

// Starts listening to every source. True when running afterwards.
bool MidiStart(std::string& error);
// Stops and forgets the tables, device names and clock ticks. The note stream
// and the MPE slots stay.
void MidiStop();
bool MidiIsRunning();
// Which host backend runs: "alsa", "jack", "virtual", or empty when stopped.
std::string MidiBackendName();
// The backends MidiStart tries, first that works ("alsa", "jack", "virtual");
// names this build does not have are dropped.
void MidiSetBackendOrder(const std::vector<std::string>& names);
// Names of the connected sources joined by ", ".
std::string MidiDeviceSummary();
// Name of a connected source; empty for an unknown id.
std::string MidiDeviceName(uint32_t device);
// Feeds one message as if it came from `device`, running or not.
void MidiInjectBytes(const uint8_t* bytes, size_t size, uint32_t device);

// The application raises this count while it wants MPE handling; the layer
// only tests whether it is above 0.
inline int& MidiMpeEnabledCount() {
    static int sCount = 0;
    return sCount;
}
// Latest pitch bend of each channel (-1 .. +8191/8192), from any device.
// The channel is taken modulo 16 so that no caller can index past the table.
inline float& MidiChannelBendSlot(int channel) {
    static float sBend[16] = {};
    return sBend[channel & 0x0F];
}

// ---- Controller values ----------------------------------------------------

// The latest value of a controller (isNote false) or a note's velocity
// (isNote true). False with 0 when unknown or when the service is stopped.
bool MidiRead(uint32_t device, int channel, int number, bool isNote, float& value);
// Moves a binding made on a vanished device to a connected device that sent
// the same control (any number when `number` is negative).
bool MidiRebindStaleDevice(uint32_t& device, int channel, int number, bool isNote);
// The most recent controller-like event or note-on, reported once.
bool MidiPollLastTouched(MidiCCValue& out);

// ---- Notes and clock ------------------------------------------------------

// Count of note messages ever written; a fresh reader starts here.
uint64_t MidiNoteStreamPosition();
// Copies the messages from `cursor` on (at most `capacity`) and advances it.
// A reader that fell more than 512 messages behind loses the oldest ones.
int MidiReadNotesSince(uint64_t& cursor, MidiNoteMessage* out, int capacity);
uint32_t MidiNoteHitCount(uint32_t device, int channel, int note);
bool MidiChannelLastNote(uint32_t device, int channel, MidiLastNote& out);
// A clock tick arrived less than 2 seconds ago.
bool MidiClockIsPresent();
// Quarter notes per minute from the held ticks; 0 when fewer than two.
float MidiClockBpm();

// ---- Time source ----------------------------------------------------------

// The steady clock the service reads, in nanoseconds. Tests install their own
// to step time without sleeping; null restores the system's steady clock.
using MidiClockFn = int64_t (*)();
void MidiSetClock(MidiClockFn now);

} // namespace Platform

// ---- 14-bit controller pairing ------------------------------------------------

namespace MidiCC14 {

// Decides per device, channel and controller pair whether controllers n and
// n + 32 (n < 32) carry one 14-bit value, by watching whether the LSB follows
// its MSB within 25 ms. Not thread-safe: the MIDI service calls it under its lock.
class Tracker {
public:
    // The controller number to store under and the normalised value.
    std::pair<int, float> OnCC(uint64_t device, int channel, int controller, int value, int64_t nowMs);
    // The controller number under which `controller`'s value is stored.
    int Resolve(uint64_t device, int channel, int controller) const;
    void Clear();

private:
    struct Slot {
        int msb = 0;
        int lsb = 0;
        int64_t msbTimeMs = -1000000;
        bool paired = false;
    };
    static uint64_t PairKey(uint64_t device, int channel, int msbController);
    std::unordered_map<uint64_t, Slot> slots_;
};

} // namespace MidiCC14
