// The MIDI input service: the host connection, the byte parser and every
// write to the controller, note and clock state.
#include "platform/midi/MidiInternal.h"
#include "platform/os/midi/MidiHost.h"

#include <chrono>
#include <vector>

namespace Platform {
namespace midi {

// Turns incoming MIDI bytes into shared state that other threads read. ReadPacket cuts packets
// into messages for HandleMidiBytes and single bytes for HandleMidiRealtimeByte; MidiInjectBytes
// calls those two handlers directly. Controller values and last notes sit under the state mutex,
// the note ring under its write mutex for appends, and clock ticks under the clock mutex.
// MidiStart creates the client, then the port, then scans the sources; MidiStop takes the port
// away before the client and then clears the state.
MidiService& Service() {
    static MidiService service;
    return service;
}

namespace {

// The value a data byte stands for, or -1 when the byte is a status byte.
inline int Data(uint8_t b) { return (b & 0x80) ? -1 : b; }

void AppendNote(uint32_t device, int channel, int note, int velocity7, bool on) {
    const uint64_t packed = PackNote(device, channel, note, velocity7, on);
    std::lock_guard<std::mutex> lock(Service().noteWriteMutex);
    const uint64_t p = Service().notePosition.load(std::memory_order_relaxed);
    // The hook runs with noteWriteMutex held, so it must not append a note itself: that would lock
    // the same mutex twice.
    if (MidiNoteAppendHook hook = Service().appendHook.load(std::memory_order_relaxed)) hook();
    // Claim first: a reader that sees the new slot content also sees the claim.
    Service().noteClaim.store(p + 1, std::memory_order_relaxed);
    Service().noteRing[p % kNoteRingSize].store(packed, std::memory_order_release);
    // Published last: a reader that acquires the new position also sees the slot's content. For p
    // = 512 the slot is 0, so entry 0 is overwritten and the position becomes 513, equal to the
    // claim again.
    Service().notePosition.store(p + 1, std::memory_order_release);
}

bool MpeOn() { return std::atomic_ref<int>(MidiMpeEnabledCount()).load(std::memory_order_relaxed) > 0; }

// Takes one message with its status byte first; anything after the third byte is ignored. Channels
// count from 0, and a status byte in a data position makes the message be dropped.
void HandleMidiBytes(const uint8_t* bytes, size_t size, uint32_t device) {
    if (size < 2) return;
    const uint8_t s = bytes[0];
    const int c = s & 0x0F;
    const int d1 = Data(bytes[1]);
    const int d2 = size >= 3 ? Data(bytes[2]) : -1;
    // Channels 0 and 15 are left out because they can be the master channels of MPE zones.
    const bool member = c >= 1 && c <= 14;
    MidiState& st = Service().state;
    switch (s & 0xF0) {
    case 0xB0: {
        if (size < 3 || d1 < 0 || d2 < 0) return;
        const int64_t nowMs = NowNs() / 1000000;
        const bool mpe = MpeOn();
        std::lock_guard<std::mutex> lock(st.mutex);
        // The tracker has no lock of its own and needs st.mutex. It may return another controller
        // number: controller 1 at 64, then 33 at 32 within 25 ms, gives n = 1 and v = (64 * 128 +
        // 32) / 16383, about 0.502.
        auto [n, v] = st.tracker.OnCC(device, c, d1, d2, nowMs);
        st.values[MidiKey{device, c, n, false}] = v;
        st.lastTouched = MidiCCValue{device, c, n, false, v};
        st.lastTouchedPending = true;
        // The value is stored a second time under channel 0, so one key follows whichever member
        // channel moved last. lastTouched is overwritten too, so a poll reports the shared key.
        // Numbers from 128 up cannot collide with 7-bit controller numbers.
        if (mpe && member && d1 == 74) {
            st.values[MidiKey{device, 0, 131, false}] = v;
            st.lastTouched = MidiCCValue{device, 0, 131, false, v};
        }
        return;
    }
    case 0xD0: {
        if (d1 < 0) return;
        const float v = d1 / 127.0f;
        const bool mpe = MpeOn();
        std::lock_guard<std::mutex> lock(st.mutex);
        st.values[MidiKey{device, c, 129, false}] = v;
        st.lastTouched = MidiCCValue{device, c, 129, false, v};
        st.lastTouchedPending = true;
        if (mpe && member) {
            st.values[MidiKey{device, 0, 130, false}] = v;
            st.lastTouched = MidiCCValue{device, 0, 130, false, v};
        }
        return;
    }
    case 0xE0: {
        if (size < 3 || d1 < 0 || d2 < 0) return;
        // The low seven bits come first. Bytes 0 and 64 give 8192, which is 0.0 in the bend slot
        // and about 0.5 in the values map; the slot runs from -1 to just under 1.
        const int b = d2 * 128 + d1;
        std::atomic_ref<float>(MidiChannelBendSlot(c)).store((b - 8192) / 8192.0f, std::memory_order_relaxed);
        const float v = b / 16383.0f;
        std::lock_guard<std::mutex> lock(st.mutex);
        st.values[MidiKey{device, c, 128, false}] = v;
        st.lastTouched = MidiCCValue{device, c, 128, false, v};
        st.lastTouchedPending = true;
        return;
    }
    case 0x90: {
        if (size < 3 || d1 < 0 || d2 < 0) return;
        // A note-on with velocity 0 counts as a note-off: it enters the ring but leaves the stored
        // velocity, hit count and last note alone.
        if (d2 == 0) {
            AppendNote(device, c, d1, 0, false);
            return;
        }
        AppendNote(device, c, d1, d2, true);
        const float v = d2 / 127.0f;
        // Locked only after AppendNote has released the ring's mutex, so the two are not nested. A
        // reader can therefore see the note in the stream before its hit count rises.
        std::lock_guard<std::mutex> lock(st.mutex);
        st.values[MidiKey{device, c, d1, true}] = v;
        ++st.hitCounts[MidiKey{device, c, d1, true}];
        MidiLastNote& last = st.lastNotes[MidiDeviceChannelKey{device, c}];
        last = MidiLastNote{d1, v, last.count + 1};
        st.lastTouched = MidiCCValue{device, c, d1, true, v};
        st.lastTouchedPending = true;
        return;
    }
    case 0x80:
        if (size < 3 || d1 < 0 || d2 < 0) return;
        AppendNote(device, c, d1, d2, false);
        return;
    default:
        return;
    }
}

// 0xF8 is a clock tick; start (0xFA) and stop (0xFC) empty the queue, so that the tempo is not
// measured across the break.
void HandleMidiRealtimeByte(uint8_t byte) {
    MidiClockState& cs = Service().clock;
    if (byte == 0xF8) {
        const int64_t now = NowNs();
        std::lock_guard<std::mutex> lock(cs.mutex);
        // A full queue gives up its oldest tick. With first = 5 and count = 24, first becomes 6
        // and count 23, and the new tick lands in slot (6 + 23) % 24 = 5, the one just freed.
        if (cs.count == kMaxClockTicks) {
            cs.first = (cs.first + 1) % kMaxClockTicks;
            --cs.count;
        }
        cs.ticks[(cs.first + cs.count) % kMaxClockTicks] = now;
        ++cs.count;
        cs.lastTick = now;
    } else if (byte == 0xFA || byte == 0xFC) {
        std::lock_guard<std::mutex> lock(cs.mutex);
        cs.first = 0;
        cs.count = 0;
    }
}

// The packet reader. Every message must start with a status byte; running
// status is not reassembled. A status byte where a data byte belongs ends the
// broken message, and parsing resumes at that status byte.
void ReadPacket(const uint8_t* bytes, size_t length, uint32_t device, void*) {
    if (length == 0 || !(bytes[0] & 0x80)) return;
    size_t at = 0;
    while (at < length) {
        const uint8_t s = bytes[at];
        if (!(s & 0x80)) return;
        if (s >= 0xF8) {
            HandleMidiRealtimeByte(s);
            ++at;
            continue;
        }
        const size_t size = (s >= 0xC0 && s <= 0xDF) ? 2 : 3;
        // Zero can mean "intact" because the search starts at 1. For 90 3C 80 3C 00 it becomes 2,
        // so the unfinished note-on is skipped and the note-off after it is still read.
        size_t broken = 0;
        for (size_t i = 1; i < size && at + i < length; ++i)
            if (bytes[at + i] & 0x80) {
                broken = i;
                break;
            }
        if (broken) {
            at += broken;
            continue;
        }
        // A message cut off by the end of the packet is dropped, not kept for the next packet.
        if (at + size > length) return;
        HandleMidiBytes(bytes + at, size, device);
        at += size;
    }
}

// Holds hostMutex for the whole scan, so MidiStop cannot take the port away midway. The names are
// built locally and replace the old map as a whole, which makes removed devices disappear from it.
void ConnectAllSources() {
    std::lock_guard<std::mutex> host(Service().hostMutex);
    if (!Service().client || !Service().inPort) return;
    std::unordered_map<uint32_t, std::string> names;
    std::string summary;
    for (const os::MidiSourceInfo& src : os::MidiClientSources(Service().client)) {
        if (src.endpoint == 0) continue;
        // The unique id is preferred; an absent or zero id falls back to the endpoint, which is
        // nonzero here. MidiRebindStaleDevice treats device 0 as no device.
        const uint32_t device =
            (src.hasUniqueId && src.uniqueId != 0) ? static_cast<uint32_t>(src.uniqueId) : src.endpoint;
        os::MidiPortConnectSource(Service().inPort, src.endpoint, device);
        std::string name = !src.displayName.empty() ? src.displayName
                           : !src.name.empty()      ? src.name
                                                    : std::string("unknown device");
        if (!summary.empty()) summary += ", ";
        summary += name;
        names[device] = std::move(name);
    }
    std::lock_guard<std::mutex> lock(Service().state.mutex);
    Service().state.deviceSummary = std::move(summary);
    Service().state.deviceNames = std::move(names);
}

// A notification that arrives before MidiStart has stored the client and port finds nothing to
// scan; MidiStart's own scan follows once they are stored.
void OnNotify(int messageId, void*) {
    if (messageId == os::kMidiNotifyObjectAdded || messageId == os::kMidiNotifyObjectRemoved) ConnectAllSources();
}

} // namespace

int64_t NowNs() {
    if (MidiClockFn fn = Service().clockFn.load(std::memory_order_acquire)) return fn();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Bits 0-31 hold the device, 32-35 the channel, 36-42 the note, 43-49 the velocity and bit 50 the
// on flag. The masks keep an oversized value out of its neighbour's bits; UnpackNote must use the
// same layout.
uint64_t PackNote(uint32_t device, int channel, int note, int velocity7, bool on) {
    return static_cast<uint64_t>(device) | (static_cast<uint64_t>(channel & 0x0F) << 32) |
           (static_cast<uint64_t>(note & 0x7F) << 36) | (static_cast<uint64_t>(velocity7 & 0x7F) << 43) |
           (static_cast<uint64_t>(on ? 1 : 0) << 50);
}

MidiNoteMessage UnpackNote(uint64_t packed) {
    MidiNoteMessage m;
    m.device = static_cast<uint32_t>(packed);
    m.channel = static_cast<int>((packed >> 32) & 0x0F);
    m.note = static_cast<int>((packed >> 36) & 0x7F);
    m.velocity = static_cast<float>((packed >> 43) & 0x7F) / 127.0f;
    m.on = ((packed >> 50) & 1) != 0;
    return m;
}

void MidiSetNoteAppendHook(MidiNoteAppendHook hook) { Service().appendHook.store(hook, std::memory_order_relaxed); }

} // namespace midi

using namespace midi;

void MidiSetClock(MidiClockFn now) { Service().clockFn.store(now, std::memory_order_release); }

// Calling it while running succeeds and leaves error untouched. A failure stores nothing in the
// service, so a later call can try again.
bool MidiStart(std::string& error) {
    std::lock_guard<std::mutex> lifecycle(Service().lifecycleMutex);
    if (Service().running.load()) return true;
    std::string why;
    os::MidiClient* client = os::MidiClientCreate("Morvanta", &OnNotify, nullptr, why);
    // The fixed text first, then what the backends said.
    if (!client) {
        error = "failed to create Core MIDI client";
        if (!why.empty()) error += ": " + why;
        return false;
    }
    why.clear();
    os::MidiInputPort* port = os::MidiInputPortCreate(client, "Morvanta Input", &ReadPacket, nullptr, why);
    if (!port) {
        error = "failed to create Core MIDI input port";
        if (!why.empty()) error += ": " + why;
        os::MidiClientDispose(client);
        return false;
    }
    {
        // This block must end before ConnectAllSources, which locks hostMutex again and needs both
        // pointers set.
        std::lock_guard<std::mutex> host(Service().hostMutex);
        Service().client = client;
        Service().inPort = port;
        Service().backend = os::MidiClientBackend(client);
    }
    ConnectAllSources();
    Service().running.store(true);
    error.clear();
    return true;
}

void MidiStop() {
    std::lock_guard<std::mutex> lifecycle(Service().lifecycleMutex);
    if (!Service().running.load()) return;
    os::MidiClient* client;
    os::MidiInputPort* port;
    {
        // A scan running on the service thread finishes with the port before
        // it is taken away; later scans find nothing to do.
        std::lock_guard<std::mutex> host(Service().hostMutex);
        client = Service().client;
        port = Service().inPort;
        Service().client = nullptr;
        Service().inPort = nullptr;
        Service().backend.clear();
    }
    // Disposed outside hostMutex, so that a notification waiting for that mutex can still finish.
    os::MidiInputPortDispose(port);
    os::MidiClientDispose(client);
    Service().running.store(false);
    {
        // Cleared after the disposals, since a packet arriving in between could fill the maps
        // again. The note ring and its position stay, so readers' cursors remain valid across a
        // restart.
        std::lock_guard<std::mutex> lock(Service().state.mutex);
        Service().state.deviceSummary.clear();
        Service().state.values.clear();
        Service().state.tracker.Clear();
        Service().state.hitCounts.clear();
        Service().state.lastNotes.clear();
        Service().state.deviceNames.clear();
        Service().state.lastTouchedPending = false;
    }
    std::lock_guard<std::mutex> lock(Service().clock.mutex);
    Service().clock.first = 0;
    Service().clock.count = 0;
}

bool MidiIsRunning() { return Service().running.load(); }

std::string MidiBackendName() {
    std::lock_guard<std::mutex> host(Service().hostMutex);
    return Service().backend;
}

std::string MidiDeviceSummary() {
    std::lock_guard<std::mutex> lock(Service().state.mutex);
    return Service().state.deviceSummary;
}

std::string MidiDeviceName(uint32_t device) {
    std::lock_guard<std::mutex> lock(Service().state.mutex);
    auto it = Service().state.deviceNames.find(device);
    return it != Service().state.deviceNames.end() ? it->second : std::string();
}

// Expects a single message and does not split longer input. It does not check whether the service
// is running.
void MidiInjectBytes(const uint8_t* bytes, size_t size, uint32_t device) {
    if (!bytes || size == 0) return;
    if (bytes[0] < 0xF8) HandleMidiBytes(bytes, size, device);
    else HandleMidiRealtimeByte(bytes[0]);
}

} // namespace Platform
