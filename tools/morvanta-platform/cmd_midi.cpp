// "midi": lists the MIDI sources, then prints notes, controller changes and
// the clock tempo as they arrive.
#include "Commands.h"

#include "platform/midi/Midi.h"

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace Morvanta::Cli {
namespace {

// Watches MIDI input for a set time, 10 seconds by default, and prints what changes. RunMidi
// starts the service, then polls about every 10 ms for sources, notes, the last control touched
// and the clock, remembering what it last printed so that steady state stays quiet. This flag is
// set by the SIGINT handler and ends the loop early, so Ctrl-C still passes through MidiStop.
volatile std::sig_atomic_t sInterrupted = 0;

// The identifier is padded to eight hex digits, so 0x1a reads 0000001a; it stands alone when the
// device has no name.
std::string DeviceLabel(uint32_t device) {
    std::string name = Platform::MidiDeviceName(device);
    char id[16];
    std::snprintf(id, sizeof id, "%08x", device);
    return name.empty() ? std::string(id) : name + " (" + id + ")";
}

// Controller numbers in MIDI end at 127, so the values from 128 up are free to stand for other
// kinds of message.
std::string ControlLabel(const Platform::MidiCCValue& v) {
    if (v.isNote) return "note " + std::to_string(v.number);
    switch (v.number) {
    case 128: return "pitch bend";
    case 129: return "channel pressure";
    case 130: return "MPE pressure";
    case 131: return "MPE timbre";
    default: return "controller " + std::to_string(v.number);
    }
}

int RunMidi(const std::vector<std::string>& args) {
    ParsedArgs parsed;
    if (!ParseArgs("midi", args, {"--backend"}, {}, 1, parsed)) return 2;
    // Has to come before MidiStart, which opens the input.
    if (parsed.Has("--backend")) Platform::MidiSetBackendOrder({parsed.Get("--backend")});
    double seconds = 10.0;
    if (!parsed.operands.empty()) {
        char* end = nullptr;
        seconds = std::strtod(parsed.operands[0].c_str(), &end);
        // strtod stops at the first character it cannot use, so "10s" leaves text at end and is
        // refused.
        if (!end || *end || seconds < 0) {
            std::fprintf(stderr, "midi: expected a number of seconds, got '%s'\n", parsed.operands[0].c_str());
            return 2;
        }
    }
    std::string error;
    if (!Platform::MidiStart(error)) {
        std::fprintf(stderr, "midi: %s\n", error.c_str());
        return 1;
    }
    std::string sources = Platform::MidiDeviceSummary();
    std::printf("backend: %s\nsources: %s\n", Platform::MidiBackendName().c_str(),
                sources.empty() ? "(none)" : sources.c_str());
    std::fflush(stdout);

    std::signal(SIGINT, [](int) { sInterrupted = 1; });
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    // The cast is needed because fractional seconds do not convert implicitly to the clock's whole
    // ticks.
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    uint64_t cursor = Platform::MidiNoteStreamPosition();
    Platform::MidiNoteMessage notes[64];
    float shownBpm = 0.0f;
    bool clockShown = false;
    auto stamp = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    while (Clock::now() < end && !sInterrupted) {
        const std::string now = Platform::MidiDeviceSummary();
        if (now != sources) {
            sources = now;
            std::printf("%8.3f  sources: %s\n", stamp(), sources.empty() ? "(none)" : sources.c_str());
        }
        // Reads in batches until none are left: 150 waiting notes come as 64, 64 and 22.
        while (int n = Platform::MidiReadNotesSince(cursor, notes, 64))
            for (int i = 0; i < n; ++i)
                std::printf("%8.3f  %-4s ch %2d note %3d vel %5.3f  %s\n", stamp(), notes[i].on ? "on" : "off",
                            notes[i].channel + 1, notes[i].note, notes[i].velocity, DeviceLabel(notes[i].device).c_str());
        Platform::MidiCCValue touched;
        // Notes are skipped here because the loop above has already printed them.
        if (Platform::MidiPollLastTouched(touched) && !touched.isNote)
            std::printf("%8.3f  ch %2d %-20s %5.3f  %s\n", stamp(), touched.channel + 1, ControlLabel(touched).c_str(),
                        touched.value, DeviceLabel(touched.device).c_str());
        const bool present = Platform::MidiClockIsPresent();
        const float bpm = Platform::MidiClockBpm();
        // Compares with the last printed tempo, not the last read: after 120.0, a reading of 120.3
        // is silent and 120.5 prints. Slow drift therefore still shows up.
        if (present && bpm > 0 && (!clockShown || std::fabs(bpm - shownBpm) >= 0.5f)) {
            std::printf("%8.3f  clock %.1f bpm\n", stamp(), bpm);
            shownBpm = bpm;
            clockShown = true;
        } else if (!present && clockShown) {
            std::printf("%8.3f  clock stopped\n", stamp());
            // Clearing this makes a returning clock print its tempo even if it is the same as
            // before.
            clockShown = false;
        }
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Platform::MidiStop();
    return 0;
}

RegisterCommand sMidi({"midi", "midi [seconds] [--backend alsa|jack|virtual]",
                       "list MIDI sources, then print notes, controllers and clock tempo as they arrive", RunMidi});

} // namespace
} // namespace Morvanta::Cli
