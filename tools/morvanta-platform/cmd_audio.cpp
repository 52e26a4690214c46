// "audio": lists audio devices, plays a test tone through the output device,
// runs the spike monitor, and shows the live input analysis.
#include "Commands.h"


#include "platform/audio/Audio.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace Morvanta::Cli {
namespace {

using Clock = std::chrono::steady_clock;

// Set by the SIGINT handler that RunAudio installs and read by Running. The handler does nothing
// else, so the loops end at their next check and the code after them still closes the device and
// writes the WAV file.
volatile std::sig_atomic_t sInterrupted = 0;

constexpr const char* kUsage =
    "usage: morvanta-platform audio <subcommand> [options]\n"
    "\n"
    "  devices                          list devices: backend, id, name, channels, rate, buffer, latency\n"
    "  tone [seconds] [--device id] [--freq hz] [--wav file]\n"
    "                                   play a test tone through the output device, print callback timing\n"
    "  spikes [seconds]                 run the spike monitor and print its statistics\n"
    "  analyse [seconds]                show live level, peak, sixteen bands and onsets of the default input\n"
    "  decode <file> [-o out.wav]       decode an audio file (when built in)\n"
    "\n"
    "options for every subcommand:\n"
    "  --backend jack|alsa|virtual      use only this backend\n";

// The defaults apply to whatever the command line leaves out. Only Tone reads device, freq and
// wav; Spikes and Analyse read just seconds, and Devices takes no options at all.
struct Options {
    double seconds = 5;
    uint32_t device = 0;
    double freq = 440;
    std::string wav;
};

// The whole text must be a number: "5s" stops strtod at the "s" and fails, while "1e3" passes as
// 1000. Empty text, negative values, infinity and NaN are refused too. The out value is
// overwritten even when the result is false, so callers may use it only after true.
bool ParseNumber(const std::string& text, double& out) {
    char* end = nullptr;
    out = std::strtod(text.c_str(), &end);
    return end && !*end && !text.empty() && std::isfinite(out) && out >= 0;
}

// Parses the options a subcommand accepts; false (after a message) on anything else.
bool Parse(const std::string& sub, const std::vector<std::string>& args, bool allowTone, Options& o) {
    // Starts at 1 because args[0] is the subcommand's own name.
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        // An option that needs a value but stands last matches no branch that takes one, and so
        // ends in the unknown option message.
        const bool hasValue = i + 1 < args.size();
        double v = 0;
        if (a == "--backend" && hasValue) {
            const std::string b = args[++i];
            if (b != "jack" && b != "alsa" && b != "virtual") {
                std::fprintf(stderr, "audio %s: unknown backend '%s'\n", sub.c_str(), b.c_str());
                return false;
            }
            // Takes effect at once, during parsing, so the choice is in place before any
            // subcommand lists or opens a device.
            Platform::AudioSetBackendOrder({b});
        } else if (allowTone && a == "--device" && hasValue && ParseNumber(args[i + 1], v)) {
            // A fraction is cut off, so 2.7 selects device 2. The condition only peeked at args[i
            // + 1]; the index moves on here, after the number has proved valid.
            o.device = static_cast<uint32_t>(v);
            ++i;
        } else if (allowTone && a == "--freq" && hasValue && ParseNumber(args[i + 1], v) && v > 0) {
            // Zero is refused in the condition because RenderTone's phase would then never advance
            // and the tone would be silent.
            o.freq = v;
            ++i;
        } else if (allowTone && a == "--wav" && hasValue) {
            o.wav = args[++i];
        } else if (a[0] != '-' && ParseNumber(a, v)) {
            // A bare number is the duration, and the last one given wins. Text with a leading
            // minus never gets here, so "-3" is reported as an unknown option.
            o.seconds = v;
        } else {
            std::fprintf(stderr, "audio %s: unknown option '%s'\n%s", sub.c_str(), a.c_str(), kUsage);
            return false;
        }
    }
    return true;
}

// Writes mono 16-bit PCM. The length comes from frames and not from samples.size(), since Tone's
// buffer has room for more than was played; frames must not exceed that size. One second at 48000
// Hz makes 96000 bytes of sample data.
bool WriteWav(const std::string& path, const std::vector<float>& samples, size_t frames, int rate) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    auto u32 = [&](uint32_t v) { std::fwrite(&v, 4, 1, f); };
    auto u16 = [&](uint16_t v) { std::fwrite(&v, 2, 1, f); };
    const uint32_t bytes = static_cast<uint32_t>(frames * 2);
    std::fwrite("RIFF", 1, 4, f);
    // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the format chunk with
    // its header and 8 for the data header make 36. With 96000 data bytes the field holds 96036.
    u32(36 + bytes);
    std::fwrite("WAVEfmt ", 1, 8, f);
    u32(16);
    // Format 1 is integer PCM, and the 1 after it is the channel count. The byte rate, the 2-byte
    // frame size and the 16 bits that follow all depend on that mono layout and must change
    // together.
    u16(1);
    u16(1);
    u32(static_cast<uint32_t>(rate));
    u32(static_cast<uint32_t>(rate) * 2);
    u16(2);
    u16(16);
    std::fwrite("data", 1, 4, f);
    u32(bytes);
    // Clamping comes before scaling, as a sample above 1.0 would not fit in 16 bits. A sample of
    // 0.2 becomes 6553. Going through int16_t first keeps the two's complement bits of negative
    // samples.
    for (size_t i = 0; i < frames; ++i) u16(static_cast<uint16_t>(static_cast<int16_t>(std::lrint(std::fmax(-1.0, std::fmin(1.0, samples[i])) * 32767))));
    return std::fclose(f) == 0;
}

// Shared condition of the timed loops. The steady clock keeps a change of the system time from
// stretching or cutting a run.
bool Running(Clock::time_point end) { return Clock::now() < end && !sInterrupted; }

// Converts fractional seconds to the clock's own ticks, so 2.5 works. With 0 the end has already
// been reached and the loops don't run.
Clock::time_point EndAfter(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

int Devices() {
    const std::vector<Platform::AudioDeviceInfo> devices = Platform::AudioListDevices();
    const std::string backend = Platform::AudioBackendName();
    std::string why;
    if (Platform::AudioUsingSilentDevice(&why))
        std::printf("no real audio device works (%s): the silent virtual device stands in\n", why.c_str());
    std::vector<std::vector<std::string>> rows;
    for (const Platform::AudioDeviceInfo& d : devices) {
        // A rate or buffer size of zero means there is nothing to show and prints as "-". The
        // round trip is asked for only when the device has an output.
        const double rate = Platform::AudioDeviceNominalRate(d.id);
        const uint32_t buffer = Platform::AudioDeviceBufferFrames(d.id);
        rows.push_back({backend, std::to_string(d.id), d.name, std::to_string(d.inputChannels),
                        std::to_string(d.outputChannels), rate > 0 ? std::to_string(static_cast<int>(rate)) : "-",
                        buffer ? std::to_string(buffer) : "-",
                        d.hasOutput ? std::to_string(Platform::AudioRoundTripLatencyFrames(d.id)) : "-"});
    }
    // Finding no device is a valid answer and not a failure, hence the message with exit code 0.
    if (rows.empty()) {
        std::printf("no audio devices (backend: %s)\n", backend.empty() ? "none" : backend.c_str());
        return 0;
    }
    PrintTable({"backend", "id", "name", "in", "out", "rate", "buffer", "round trip"}, rows);
    return 0;
}

// Shared by Tone, which owns it on its stack, and RenderTone, which gets it as the user pointer.
// Fields that both sides touch while the device runs are atomic. freq and record are set before
// the device opens, and phase belongs to the callback alone, so these can stay plain.
struct ToneState {
    // Zero means the rate is not known yet, and RenderTone then writes no samples.
    std::atomic<double> rate{0};
    double freq = 440;
    double phase = 0;
    std::vector<float>* record = nullptr; // preallocated; never grows on the render thread
    std::atomic<size_t> recorded{0};
    std::atomic<uint64_t> callbacks{0};
    std::atomic<int> lastFrames{0};
    // Negative until the first callback, which has no predecessor to measure a gap from.
    std::atomic<double> lastMs{-1};
    // Starts far above any real gap so that the first one replaces it. Tone prints 0.00 for as
    // long as the value is still above 1e8.
    std::atomic<double> minGapMs{1e9};
    std::atomic<double> maxGapMs{0};
};

// Runs on the render thread, so it neither allocates, locks nor prints. Relaxed ordering is enough
// while the device runs, because Tone only prints the counters and draws no conclusion from one
// about another.
void RenderTone(float** channels, int channelCount, int frames, void* user) {
    auto* t = static_cast<ToneState*>(user);
    const double now = std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count();
    // The exchange stores this call's time and returns the previous one in a single step. Calls at
    // 100.0 and 110.7 ms give a gap of 10.7. This happens before the rate check, so silent
    // callbacks count towards the gaps though not towards callbacks.
    const double last = t->lastMs.exchange(now, std::memory_order_relaxed);
    if (last >= 0) {
        const double gap = now - last;
        // The load and the store are separate steps, which is correct only as long as one thread
        // at a time runs this callback.
        if (gap < t->minGapMs.load(std::memory_order_relaxed)) t->minGapMs.store(gap, std::memory_order_relaxed);
        if (gap > t->maxGapMs.load(std::memory_order_relaxed)) t->maxGapMs.store(gap, std::memory_order_relaxed);
    }
    const double rate = t->rate.load(std::memory_order_relaxed);
    if (rate <= 0) return; // the buffers arrive silent
    // Phase advance per sample in radians: 440 Hz at 48000 Hz gives about 0.0576, or some 109
    // samples per cycle.
    const double step = 2 * M_PI * t->freq / rate;
    size_t at = t->recorded.load(std::memory_order_relaxed);
    for (int i = 0; i < frames; ++i) {
        const float s = static_cast<float>(0.2 * std::sin(t->phase));
        for (int c = 0; c < channelCount; ++c) channels[c][i] = s;
        // Once the recording is full the tone plays on and further samples are just not kept.
        if (t->record && at < t->record->size()) (*t->record)[at++] = s;
        // The phase carries over to the next callback, so blocks join without a click. Wrapping it
        // at a full turn keeps the value small and sin precise on long runs.
        t->phase = std::fmod(t->phase + step, 2 * M_PI);
    }
    t->recorded.store(at, std::memory_order_relaxed);
    t->lastFrames.store(frames, std::memory_order_relaxed);
    t->callbacks.fetch_add(1, std::memory_order_relaxed);
}

int Tone(const Options& o) {
    ToneState tone;
    tone.freq = o.freq;
    std::vector<float> record;
    // Room for the recording is made before the device runs; the render thread only fills it.
    if (!o.wav.empty()) {
        // Sized for rates up to 192000 Hz and at most 60 seconds at that rate, as the real rate is
        // still unknown here. Five seconds reserve 960000 samples. The cap is 11520000, which
        // lasts 240 seconds at 48000 Hz.
        record.assign(static_cast<size_t>(std::min(o.seconds, 60.0) * 192000), 0.0f);
        tone.record = &record;
    }
    double rate = 0;
    std::string error;
    // The device may call RenderTone before this returns, so rate can't be read from there; it is
    // copied into the atomic afterwards.
    if (!Platform::AudioDeviceOpen(RenderTone, &tone, rate, error, o.device)) {
        std::fprintf(stderr, "audio tone: %s\n", error.c_str());
        return 1;
    }
    tone.rate.store(rate, std::memory_order_relaxed); // silence until the rate is known
    std::printf("backend %s, %.0f Hz tone at %.0f Hz, buffer %u frames\n", Platform::AudioBackendName().c_str(),
                o.freq, rate, Platform::AudioDeviceBufferFrames(o.device));
    std::fflush(stdout);
    // Counted from after the open, so a slow device start doesn't shorten the tone.
    const auto end = EndAfter(o.seconds);
    auto next = Clock::now() + std::chrono::seconds(1);
    while (Running(end)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Prints once a second, and once more when the run is over, so even a run shorter than a
        // second reports its figures. The 20 ms sleep bounds how long Ctrl-C waits.
        if (Clock::now() >= next || !Running(end)) {
            // Stepping from the previous mark and not from the current time keeps the sleeps from
            // adding up to a drift.
            next += std::chrono::seconds(1);
            std::printf("callbacks %llu  frames %d  interval %.2f..%.2f ms\n",
                        static_cast<unsigned long long>(tone.callbacks.load()), tone.lastFrames.load(),
                        tone.minGapMs.load() > 1e8 ? 0.0 : tone.minGapMs.load(), tone.maxGapMs.load());
            std::fflush(stdout);
        }
        if (Platform::AudioDeviceConfigDidChange()) std::printf("configuration changed\n");
    }
    // Must come before the recording is read and before this function returns: the callback writes
    // into tone and record, which are both locals here.
    Platform::AudioDeviceClose();
    if (!o.wav.empty()) {
        if (!WriteWav(o.wav, record, tone.recorded.load(), static_cast<int>(rate))) {
            std::fprintf(stderr, "audio tone: cannot write %s\n", o.wav.c_str());
            return 1;
        }
        std::printf("wrote %s\n", o.wav.c_str());
    }
    return 0;
}

int Spikes(const Options& o) {
    std::string error;
    if (!Platform::AudioSpikeStart(error)) {
        std::fprintf(stderr, "audio spikes: %s\n", error.c_str());
        return 1;
    }
    std::printf("backend %s\n", Platform::AudioBackendName().c_str());
    const auto end = EndAfter(o.seconds);
    while (Running(end)) {
        // Sleeps a second, or the whole run if that is shorter, but at least 1 ms: 0.3 seconds
        // gives 300 ms, 5 gives 1000. The statistics are read after the sleep, so a short run
        // still covers its full length.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long>(1000, std::max<long>(1, static_cast<long>(o.seconds * 1000)))));
        const Platform::AudioSpikeStats s = Platform::AudioSpikeGetStats();
        std::printf("rate %.0f Hz  frames %u  callbacks %llu  max jitter %.3f ms\n", s.sampleRate, s.lastFrameCount,
                    static_cast<unsigned long long>(s.callbackCount), s.maxJitterMs);
        std::fflush(stdout);
    }
    Platform::AudioSpikeStop();
    return 0;
}

// At width 40 a value of 0.5 draws 20 "#" and 20 ".". The clamp keeps n between 0 and width;
// without it width - n could go negative and turn into a huge string length. NaN draws an empty
// bar, since fmax returns its other argument.
std::string Bar(float v, int width) {
    const int n = static_cast<int>(std::lrint(std::fmin(1.0f, std::fmax(0.0f, v)) * width));
    return std::string(static_cast<size_t>(n), '#') + std::string(static_cast<size_t>(width - n), '.');
}

int Analyse(const Options& o) {
    std::string error;
    if (!Platform::AudioStart(error)) {
        std::fprintf(stderr, "audio analyse: %s\n", error.c_str());
        return 1;
    }
    std::printf("backend %s, %s\n", Platform::AudioBackendName().c_str(), Platform::AudioDeviceName().c_str());
    // Descriptor 1 is standard output. A terminal gets a display redrawn in place every 50 ms; a
    // pipe or file gets a plain line every 500 ms, free of escape codes.
    const bool tty = IsTerminal(1);
    const auto end = EndAfter(o.seconds);
    bool drawn = false;
    int onsets = 0;
    while (Running(end)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(tty ? 50 : 500));
        Platform::AudioLevels l;
        Platform::AudioRead(l);
        // Counts the reads that reported an onset, so the total depends on the polling interval
        // too.
        if (l.onset) ++onsets;
        if (tty) {
            // The 19 is the number of lines printed below: level, peak, sixteen bands and the
            // summary. Adding or removing a line means changing it. The first pass skips the move
            // because nothing has been drawn yet.
            if (drawn) std::printf("\x1b[19A"); // back to the top of the display
            drawn = true;
            std::printf("level %s %.2f\x1b[K\npeak  %s %.2f\x1b[K\n", Bar(l.level, 40).c_str(), l.level,
                        Bar(l.peak, 40).c_str(), l.peak);
            // Band 15 is at the top and band 0 at the bottom. The label is two characters longer
            // than "level ", so a width of 38 ends these bars in the same column as the 40 above.
            for (int k = 15; k >= 0; --k) std::printf("band %2d %s\x1b[K\n", k, Bar(l.bands[k], 38).c_str());
            std::printf("bass %.2f mid %.2f high %.2f  onsets %d %s\x1b[K\n", l.bass, l.mid, l.high, onsets,
                        l.onset ? "*" : " ");
        } else {
            std::printf("level %.3f peak %.3f bass %.3f mid %.3f high %.3f onset %d\n", l.level, l.peak, l.bass, l.mid,
                        l.high, l.onset ? 1 : 0);
        }
        std::fflush(stdout);
    }
    Platform::AudioStop();
    return 0;
}

// Returns the exit code: 0 for success or requested help, 1 when a device or file fails, 2 for a
// wrong command line. An empty command line prints the same help but counts as wrong.
int RunAudio(const std::vector<std::string>& args) {
    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
        std::printf("%s", kUsage);
        return args.empty() ? 2 : 0;
    }
    const std::string& sub = args[0];
    // Help is looked for in every position before any subcommand runs, so "decode --help" shows
    // this usage and not the one of audio-decode.
    for (const std::string& a : args)
        if (a == "--help" || a == "-h") {
            std::printf("%s", kUsage);
            return 0;
        }
    // The command is found by name at run time, so this file needs no link to the decoder and can
    // say when it is absent. The subcommand word is dropped: "decode a.wav -o b.wav" passes on
    // "a.wav -o b.wav".
    if (sub == "decode") {
        // Audio file decoding registers a command of its own.
        for (const Command& c : AllCommands())
            if (std::string(c.name) == "audio-decode") return c.run(std::vector<std::string>(args.begin() + 1, args.end()));
        std::fprintf(stderr, "audio decode: not built into this program\n");
        return 2;
    }
    // Installed after the decode branch, which therefore keeps the normal Ctrl-C behaviour. From
    // here on Ctrl-C only sets the flag, so any new long-running subcommand has to check Running.
    std::signal(SIGINT, [](int) { sInterrupted = 1; });
    Options o;
    if (sub == "devices") {
        if (!Parse(sub, args, false, o)) return 2;
        return Devices();
    }
    if (sub == "tone") {
        if (!Parse(sub, args, true, o)) return 2;
        return Tone(o);
    }
    if (sub == "spikes") {
        if (!Parse(sub, args, false, o)) return 2;
        return Spikes(o);
    }
    if (sub == "analyse" || sub == "analyze") {
        if (!Parse(sub, args, false, o)) return 2;
        return Analyse(o);
    }
    std::fprintf(stderr, "audio: unknown subcommand '%s'\n%s", sub.c_str(), kUsage);
    return 2;
}

// Constructed during static initialisation, before main, and not referred to by name anywhere in
// this file.
RegisterCommand sAudio({"audio", "audio devices|tone|spikes|analyse|decode ...",
                        "list audio devices, play a tone, watch render timing or live input levels", RunAudio});

} // namespace
} // namespace Morvanta::Cli
