// Device inventory, I/O buffer size, round-trip latency and the one-shot
// configuration, sleep and wake flags.
#include "platform/audio/Audio.h"
#include "platform/audio/AudioInternal.h"

#include <cmath>

namespace Platform {

namespace {
// Constant-initialized (atomics only) and trivially destroyed: there from the
// first instruction to the last, without a first-use allocation on an audio thread.
AudioShared sShared;
} // namespace

// The single set of atomics this layer's threads share. `CaptureTap` reads the render rate from
// it, and the latency sum below reads the input device last asked for.
AudioShared& Shared() { return sShared; }

namespace {

constexpr size_t kMaxNameBytes = 255;

// A property the host cannot report counts as 0, so one missing value drops out of a sum instead
// of voiding it.
double PropertyOrZero(uint32_t id, os::AudioDeviceProperty property, AudioScope scope) {
    double value = 0;
    return os::AudioHostGetProperty(id, property, scope, value) ? value : 0.0;
}

} // namespace

// The result may be shorter than `maxBytes`, since a code point is kept whole or dropped. With
// "aé" (61 C3 A9) and a limit of 2, `text[2]` is the continuation byte A9, so `cut` steps back to
// 1 and "a" remains. The early return guarantees that `text[cut]` is in range.
std::string TruncateUtf8(const std::string& text, size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    size_t cut = maxBytes;
    // Step back over continuation bytes (10xxxxxx) to the start of the code point that does not fit.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

// Sums the channels of the streams in one direction: streams of 2 and 2 give 4. `channels` is 0
// whenever this returns false, including when streams exist but carry no channels.
bool DeviceHasScope(uint32_t deviceId, AudioScope scope, uint32_t& channels) {
    channels = 0;
    std::vector<uint32_t> streams;
    if (!os::AudioHostStreamChannels(deviceId, scope, streams) || streams.empty()) return false;
    for (uint32_t c : streams) channels += c;
    return channels > 0;
}

// The result is in frames at the device's own rate for this direction, so two directions can be
// added only after conversion to one rate.
uint32_t CoreAudioDirectionFrames(uint32_t deviceId, AudioScope scope) {
    double sum = PropertyOrZero(deviceId, os::AudioDeviceProperty::Latency, scope);
    sum += PropertyOrZero(deviceId, os::AudioDeviceProperty::SafetyOffset, scope);
    sum += PropertyOrZero(deviceId, os::AudioDeviceProperty::BufferFrames, scope);
    sum += PropertyOrZero(deviceId, os::AudioDeviceProperty::StreamLatency, scope);
    return static_cast<uint32_t>(sum);
}

std::vector<AudioDeviceInfo> AudioListDevices() {
    std::vector<AudioDeviceInfo> devices;
    std::vector<uint32_t> ids;
    if (!os::AudioHostDevices(ids)) return devices;
    for (uint32_t id : ids) {
        AudioDeviceInfo info;
        info.id = id;
        info.hasInput = DeviceHasScope(id, AudioScope::Input, info.inputChannels);
        info.hasOutput = DeviceHasScope(id, AudioScope::Output, info.outputChannels);
        // A device with no channels either way is left out of the list.
        if (!info.hasInput && !info.hasOutput) continue;
        std::string name;
        info.name = os::AudioHostDeviceName(id, name) && !name.empty() ? TruncateUtf8(name, kMaxNameBytes)
                                                                        : "Unknown device";
        devices.push_back(std::move(info));
    }
    return devices;
}

uint32_t AudioDeviceBufferFrames(uint32_t deviceId) {
    if (deviceId == 0 && !os::AudioHostDefaultDevice(AudioScope::Output, deviceId)) return 0;
    double frames = 0;
    if (!os::AudioHostGetProperty(deviceId, os::AudioDeviceProperty::BufferFrames, AudioScope::Output, frames)) return 0;
    return static_cast<uint32_t>(frames);
}

uint32_t AudioRoundTripLatencyFrames(uint32_t outputDeviceId) {
    uint32_t out = outputDeviceId;
    if (out == 0 && !os::AudioHostDefaultDevice(AudioScope::Output, out)) return 0;
    // A lookup that succeeds but yields id 0 also counts as having no output device.
    if (out == 0) return 0;
    const double outRate = PropertyOrZero(out, os::AudioDeviceProperty::NominalRate, AudioScope::Output);
    const double outFrames = CoreAudioDirectionFrames(out, AudioScope::Output);

    // This is the requested device, which capture adopts only at its next `AudioInputCapturePump`;
    // 0 means the default input.
    uint32_t in = Shared().requestedInputDeviceId.load(std::memory_order_relaxed);
    if (in == 0 && !os::AudioHostDefaultDevice(AudioScope::Input, in)) in = 0;
    if (in == 0) return static_cast<uint32_t>(std::llround(outFrames));
    const double inRate = PropertyOrZero(in, os::AudioDeviceProperty::NominalRate, AudioScope::Input);
    double inFrames = CoreAudioDirectionFrames(in, AudioScope::Input);
    // Converts input frames to the output's rate: 441 frames at 44100 Hz become 480 at 48000 Hz.
    // If either rate is unknown, they are added unscaled.
    if (outRate > 0 && inRate > 0) inFrames = inFrames * outRate / inRate;
    return static_cast<uint32_t>(std::llround(outFrames + inFrames));
}

// `reason` is left untouched when the result is false.
bool AudioUsingSilentDevice(std::string* reason) {
    std::string why;
    if (!os::AudioHostOnVirtualFallback(why)) return false;
    if (reason) *reason = why;
    return true;
}

// The exchange reads and clears in one step, so an event landing between polls is kept for the
// next one. Several events before a poll merge into a single true, and only one caller receives
// it.
bool AudioDeviceConfigDidChange() { return Shared().configChanged.exchange(false); }
bool AudioWillSleep() { return Shared().willSleep.exchange(false); }
bool AudioDidWake() { return Shared().didWake.exchange(false); }
void AudioDeviceDebugSimulateConfigChange() { Shared().configChanged.store(true); }

} // namespace Platform
