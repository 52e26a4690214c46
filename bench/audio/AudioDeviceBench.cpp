// The output device on real servers:
//  1. the layer's JACK callback against a bare JACK client making the same
//     copy: CPU time of the process thread per block and, with valgrind,
//     instructions per block (callgrind, from the process callback down);
//  2. the ALSA path's wake-up jitter at 128 and 1024 frames: the ALSA jack
//     PCM (libasound2-plugins) over a dummy-driver jackd gives the ALSA
//     backend a device with a real clock on a machine without a sound card.
// Each run starts its own jackd (dummy driver, a name of its own).
//
//   bench_audio_devices [seconds]                   everything (default 4 s a run)
//   bench_audio_devices --callback <layer|bare> <seconds>
//       one callback run (what callgrind is pointed at); prints the blocks
#include "bench/support/Callgrind.h"
#include "platform/audio/Audio.h"
#include "platform/os/audio/AudioHost.h"
#include "tests/support/Services.h"
#include "tests/support/TestSupport.h"

#include <jack/jack.h>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace Platform::test {
namespace {
// Filled by main before anything asks for it. TempRoot() returns a reference to this string, not a
// copy, so it has to stay unchanged once the runs begin.
std::string gTempRoot;
}
const std::string& TempRoot() { return gTempRoot; }
} // namespace Platform::test

namespace {

using Platform::test::JackServer;

// Period of the JACK servers in part 1: 256 frames at 48 kHz is about 5.33 ms, so a 4 second run
// gives some 750 blocks.
constexpr int kCallbackFrames = 256;
constexpr int kMaxFrames = 4096;
// Both copying callbacks read as many samples from here as the block has, without a check of their
// own, so a block may not be longer than kMaxFrames.
float gSource[2][kMaxFrames];

// Counts on across runs and is not reset: each run takes the difference of two readings. Relaxed
// increments are enough because no other data is published through it.
std::atomic<long> gBlocks{0};
// Guards gThreadClock: the callback thread writes the clock id and then sets this flag, and a
// reader touches the id only after seeing the flag set.
std::atomic<bool> gHaveClock{false};
clockid_t gThreadClock{};

// The thread the callback runs on: its CPU clock is read from outside.
void NoteThread() {
    // From the second block on, the cost inside the measured callback is this one load, and it is
    // the same for both clients.
    if (gHaveClock.load(std::memory_order_acquire)) return;
    clockid_t id;
    if (pthread_getcpuclockid(pthread_self(), &id) == 0) {
        gThreadClock = id;
        gHaveClock.store(true, std::memory_order_release);
    }
}

double ThreadCpuSeconds() {
    timespec ts{};
    // Gives 0 when no callback has run yet or the clock can't be read, so a caller can't tell this
    // from a thread that has used no time.
    if (!gHaveClock.load(std::memory_order_acquire) || clock_gettime(gThreadClock, &ts) != 0) return 0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// ---- The two clients ---------------------------------------------------------

void LayerCallback(float** channels, int channelCount, int frames, void*) {
    NoteThread();
    // gSource holds two channels; further device channels are left as they were handed in.
    for (int c = 0; c < channelCount && c < 2; ++c)
        std::memcpy(channels[c], gSource[c], static_cast<size_t>(frames) * sizeof(float));
    gBlocks.fetch_add(1, std::memory_order_relaxed);
}

jack_port_t* gBarePorts[2];

// C linkage and noinline keep a plain symbol of this name in the binary, which CallgrindPerBlock
// passes to callgrind as the function to count from.
extern "C" __attribute__((noinline)) int MorvantaBenchBareProcess(jack_nframes_t frames, void*) {
    NoteThread();
    for (int c = 0; c < 2; ++c) {
        // JACK may hand out a different buffer in each cycle, so the pointer is fetched every time
        // and not kept.
        auto* out = static_cast<float*>(jack_port_get_buffer(gBarePorts[c], frames));
        std::memcpy(out, gSource[c], frames * sizeof(float));
    }
    gBlocks.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// ok stays false on every early return, so blocks and cpuSeconds mean something only when it is
// true.
struct CallbackResult {
    long blocks = 0;
    double cpuSeconds = 0;
    bool ok = false;
};

// Opens the layer's output on the JACK backend, lets it settle, then measures by difference: block
// count and thread CPU time are read before and after a sleep of the wanted length, while the
// callback runs on its own thread.
CallbackResult RunLayer(double seconds) {
    CallbackResult r;
    Platform::os::AudioHostSetBackendOrder({"jack"});
    double rate = 0;
    std::string error;
    if (!Platform::AudioDeviceOpen(LayerCallback, nullptr, rate, error)) {
        std::fprintf(stderr, "bench: layer output: %s\n", error.c_str());
        return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // settle
    const long b0 = gBlocks.load();
    const double c0 = ThreadCpuSeconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    r.blocks = gBlocks.load() - b0;
    // Has to be read before the device closes: the clock belongs to the callback's thread, and
    // once that thread has ended the reading can fail and come back as 0.
    r.cpuSeconds = ThreadCpuSeconds() - c0;
    Platform::AudioDeviceClose();
    r.ok = r.blocks > 0;
    return r;
}

CallbackResult RunBare(double seconds) {
    CallbackResult r;
    jack_status_t status{};
    // JackNoStartServer makes the open fail when no server is running, instead of starting one
    // with settings this benchmark did not choose.
    jack_client_t* client = jack_client_open("bare-copy", JackNoStartServer, &status);
    if (!client) {
        std::fprintf(stderr, "bench: bare client: status 0x%x\n", static_cast<unsigned>(status));
        return r;
    }
    gBarePorts[0] = jack_port_register(client, "out_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    gBarePorts[1] = jack_port_register(client, "out_2", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    jack_set_process_callback(client, MorvantaBenchBareProcess, nullptr);
    // The process callback uses gBarePorts without a check, so both ports must exist before
    // jack_activate lets the first cycle run.
    if (!gBarePorts[0] || !gBarePorts[1] || jack_activate(client) != 0) {
        jack_client_close(client);
        return r;
    }
    // Connected like the layer's ports, so that both cycles do the same work.
    jack_connect(client, jack_port_name(gBarePorts[0]), "system:playback_1");
    jack_connect(client, jack_port_name(gBarePorts[1]), "system:playback_2");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long b0 = gBlocks.load();
    const double c0 = ThreadCpuSeconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    // Same order as in RunLayer, so that both clients are measured over the same kind of window,
    // with the client still active for both readings.
    r.blocks = gBlocks.load() - b0;
    r.cpuSeconds = ThreadCpuSeconds() - c0;
    jack_deactivate(client);
    jack_client_close(client);
    r.ok = r.blocks > 0;
    return r;
}

// Instructions per block of one client under callgrind, counted from its
// process callback down (libjack's own cycle wait is outside both).
double CallgrindPerBlock(const char* self, const std::string& which, double seconds) {
    // A run is limited by time, not by blocks, so the child process reports through this file how
    // many blocks it measured.
    const std::string blocksFile = Platform::test::TempRoot() + "/blocks." + which;
    // The child inherits the environment; main finds the file name there in its --callback branch.
    setenv("MORVANTA_BENCH_BLOCKS_FILE", blocksFile.c_str(), 1);
    const double total = Platform::bench::CallgrindInstructions(
        {self, "--callback", which, std::to_string(seconds)},
        which == "layer" ? "*JackEngine::Process*" : "MorvantaBenchBareProcess");
    // Stays 0 when the file is missing, which leads to the -1 below and also avoids a division by
    // zero. The caller takes only results above 0 as valid.
    long blocks = 0;
    std::ifstream(blocksFile) >> blocks;
    return total < 0 || blocks <= 0 ? -1 : total / static_cast<double>(blocks);
}

// ---- ALSA wake-up jitter -----------------------------------------------------

constexpr size_t kMaxWakeups = 1 << 16;
// Fixed storage, so the callback never allocates. At 128 frames and 48 kHz there are 375 wake-ups
// a second, which fills the 65536 slots after about 174 seconds; later wake-ups are dropped.
double gWakeups[kMaxWakeups];
std::atomic<size_t> gWakeupCount{0};

// The monotonic clock doesn't jump when the system time is set, so differences between two
// readings are true intervals.
double NowSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void WakeupCallback(float**, int, int, void*) {
    // Only the callback thread writes the count, so a plain load and store will do. The release
    // store comes after the time stamp is written, so a reader that sees the new count also sees
    // the entry.
    const size_t i = gWakeupCount.load(std::memory_order_relaxed);
    if (i < kMaxWakeups) {
        gWakeups[i] = NowSeconds();
        gWakeupCount.store(i + 1, std::memory_order_release);
    }
}

// periodMs is the nominal period and meanMs the measured one. stddevMs is the spread around the
// mean, while p99Ms and maxMs are absolute deviations from the nominal period.
struct Jitter {
    double periodMs = 0, meanMs = 0, stddevMs = 0, p99Ms = 0, maxMs = 0;
    size_t wakeups = 0;
    bool ok = false;
};

Jitter MeasureAlsaJitter(int frames, double seconds) {
    Jitter j;
    Platform::os::AudioHostSetBackendOrder({"alsa"});
    // 0 stands for "not found"; the name matched below is the PCM that main defines in .asoundrc.
    uint32_t id = 0;
    for (const Platform::AudioDeviceInfo& d : Platform::AudioListDevices())
        if (d.name == "morvanta_jack") id = d.id;
    if (!id) {
        std::fprintf(stderr, "bench: the ALSA jack PCM is not listed (libasound2-plugins installed?)\n");
        return j;
    }
    // Reset before the device opens, while no callback is running that could write to it.
    gWakeupCount.store(0);
    double rate = 0;
    std::string error;
    if (!Platform::AudioDeviceOpen(WakeupCallback, nullptr, rate, error, id, 48000, frames)) {
        std::fprintf(stderr, "bench: ALSA output: %s\n", error.c_str());
        return j;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    Platform::AudioDeviceClose();
    const size_t n = std::min(gWakeupCount.load(std::memory_order_acquire), kMaxWakeups);
    // The first periods fill the ring at once; skip the first half second.
    const size_t skip = std::min(n, static_cast<size_t>(0.5 * 48000 / frames) + 2);
    std::vector<double> dev;
    double sum = 0;
    // Each interval needs the wake-up before it, hence skip + 1. At 128 frames skip is 187 + 2 =
    // 189, at 1024 frames 23 + 2 = 25. In a run too short to get past that, the loop adds nothing.
    for (size_t i = skip + 1; i < n; ++i) {
        const double interval = (gWakeups[i] - gWakeups[i - 1]) * 1000.0;
        dev.push_back(interval);
        sum += interval;
    }
    // Too few intervals for a p99 to mean anything; ok is still false here.
    if (dev.size() < 10) return j;
    // Uses the rate the open call gave back: 128 frames at 48000 Hz are 2.667 ms.
    j.periodMs = frames * 1000.0 / rate;
    j.meanMs = sum / static_cast<double>(dev.size());
    double sq = 0;
    for (double& d : dev) {
        // The square needs the raw interval, so it is summed before the next line overwrites the
        // entry with its distance from the period.
        sq += (d - j.meanMs) * (d - j.meanMs);
        d = std::fabs(d - j.periodMs);
    }
    j.stddevMs = std::sqrt(sq / static_cast<double>(dev.size()));
    std::sort(dev.begin(), dev.end());
    // With 1000 sorted deviations this is entry 990. The index stays below the size for any
    // non-empty list.
    j.p99Ms = dev[dev.size() * 99 / 100];
    j.maxMs = dev.back();
    j.wakeups = dev.size();
    j.ok = true;
    return j;
}

} // namespace

int main(int argc, char** argv) {
    std::string tmpl = "/tmp/morvanta-bench-XXXXXX";
    // mkdtemp replaces the X characters in place, so from here on tmpl holds the real directory
    // name.
    if (!mkdtemp(tmpl.data())) return 2;
    Platform::test::gTempRoot = tmpl;
    // ALSA reads .asoundrc from the home directory, so the PCM written for part 2 is found here
    // and the user's own settings are left alone.
    setenv("HOME", tmpl.c_str(), 1);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < kMaxFrames; ++i) gSource[c][i] = 0.25f * std::sin(0.01f * static_cast<float>(i + c));

    if (argc == 4 && std::strcmp(argv[1], "--callback") == 0) {
        // Under callgrind: the server is the parent's (JACK_DEFAULT_SERVER).
        const double seconds = std::atof(argv[3]);
        const CallbackResult r = std::strcmp(argv[2], "layer") == 0 ? RunLayer(seconds) : RunBare(seconds);
        // Written for a failed run too: the count is then 0, which CallgrindPerBlock turns into
        // -1.
        if (const char* f = std::getenv("MORVANTA_BENCH_BLOCKS_FILE")) std::ofstream(f) << r.blocks << "\n";
        return r.ok ? 0 : 1;
    }
    const double seconds = argc > 1 ? std::atof(argv[1]) : 4.0;

    // 1. Callback overhead.
    {
        // Lives until the end of this block, so it still serves the callgrind children and is gone
        // before part 2 creates its own servers.
        JackServer server;
        std::string error;
        if (!server.Start(error, 48000, kCallbackFrames)) {
            std::fprintf(stderr, "bench: %s\n", error.c_str());
            return 1;
        }
        std::printf("JACK output callback, %d frames stereo at 48 kHz, copying a prepared signal:\n", kCallbackFrames);
        gHaveClock.store(false);
        const CallbackResult layer = RunLayer(seconds);
        // Clears the flag between the runs, when no callback is active; otherwise NoteThread would
        // keep the layer's thread and the bare client's time would be read from the wrong clock.
        gHaveClock.store(false);
        const CallbackResult bare = RunBare(seconds);
        if (layer.ok && bare.ok) {
            // Microseconds per block: 0.003 s of CPU time over 750 blocks is 4 us.
            const double l = layer.cpuSeconds / static_cast<double>(layer.blocks) * 1e6;
            const double b = bare.cpuSeconds / static_cast<double>(bare.blocks) * 1e6;
            std::printf("  process thread CPU per block: layer %.2f us, bare client %.2f us (%.2fx; %ld and %ld blocks)\n",
                        l, b, l / b, layer.blocks, bare.blocks);
        } else {
            std::printf("  time: a run failed\n");
        }
        if (Platform::bench::ValgrindAvailable()) {
            const double l = CallgrindPerBlock(argv[0], "layer", seconds);
            const double b = CallgrindPerBlock(argv[0], "bare", seconds);
            if (l > 0 && b > 0)
                std::printf("  instructions per block (callgrind): layer %.0f, bare client %.0f (%.2fx)\n", l, b, l / b);
            else
                std::printf("  instructions: a callgrind run failed\n");
        } else {
            std::printf("  instructions: valgrind not installed\n");
        }
    }

    // 2. ALSA wake-up jitter.
    std::ofstream(tmpl + "/.asoundrc") << "pcm.morvanta_jack {\n"
                                          "  type jack\n"
                                          "  playback_ports { 0 system:playback_1 1 system:playback_2 }\n"
                                          "  hint { show on description \"ALSA through JACK\" }\n"
                                          "}\n";
    std::printf("ALSA output wake-ups (the jack PCM over a dummy-driver jackd), deviation from the period:\n");
    for (int frames : {128, 1024}) {
        // A new server for each size, because the period is given when it starts.
        JackServer server;
        std::string error;
        if (!server.Start(error, 48000, frames)) {
            std::fprintf(stderr, "bench: %s\n", error.c_str());
            return 1;
        }
        const Jitter j = MeasureAlsaJitter(frames, seconds);
        if (j.ok)
            std::printf("  %4d frames (%.2f ms): %zu wake-ups, mean interval %.3f ms, stddev %.3f ms, p99 %.3f ms, max %.3f ms\n",
                        frames, j.periodMs, j.wakeups, j.meanMs, j.stddevMs, j.p99Ms, j.maxMs);
        else
            std::printf("  %4d frames: measurement failed\n", frames);
    }
    std::filesystem::remove_all(tmpl);
    return 0;
}
