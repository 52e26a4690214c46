// "render": one plug-in of either format through the format-independent API:
// a sine through an effect, a note through an instrument.
#include "Commands.h"

#include "platform/audiounits/AudioUnits.h"
#include "platform/isolation/Isolation.h"
#include "platform/lv2/LV2.h"
#include "platform/plugins/Plugins.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace Morvanta::Cli {
namespace {

// Hosts a single plug-in, runs it block by block on a 440 Hz sine and, for an instrument, a held
// note, then reports latency, levels and speed and can save the sound as a WAV file. RunRender
// turns the reference into a description, creates the plug-in from it and polls until it is ready,
// pumping editor events meanwhile. Rendering starts only after that. Peaks, sums and samples are
// gathered during the loop, so the final report no longer needs the plug-in, which is destroyed
// first.
constexpr double kRate = 48000.0;
// The plug-in is created for this block size and the buffers have the same length, so no render
// call may ask for more frames; the last one may ask for fewer.
constexpr int kBlock = 512;
constexpr double kTwoPi = 6.283185307179586;

const char* kUsage = "usage: morvanta-platform render <plugin> [--seconds s] [--midi-note n] [--isolated] [-o out.wav]\n"
                     "  <plugin>: a .vst3 or component bundle path, an identifier (vst3:..., au:... or lv2:<URI>), an LV2 URI,\n"
                     "            or a name among the platform's units, the bundled and standard VST3 folders\n"
                     "            and the LV2 plug-ins of LV2_PATH\n"
                     "  --isolated: host the plug-in in a process of its own\n";

// Returns the exit status for wrong usage so that callers can return its result directly. problem
// stays null where a message has already been printed.
int Usage(const char* problem = nullptr) {
    if (problem) std::fprintf(stderr, "render: %s\n", problem);
    std::fputs(kUsage, stderr);
    return 2;
}

// The factor 20 is for amplitudes: 0.5 gives about -6.0 dB. Silence is reported as minus infinity
// without calling log10 on 0.
double Db(double x) { return x > 0 ? 20.0 * std::log10(x) : -INFINITY; }

int RunRender(const std::vector<std::string>& args) {
    std::string reference, outPath;
    double seconds = 2.0;
    int note = 60;
    bool isolated = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Fetches the argument after the current option and moves i onto it, so the loop does not
        // read it again as an option or a plug-in. The pointer refers into args; null means the
        // complaint is already printed.
        auto value = [&](const char* name) -> const std::string* {
            if (i + 1 >= args.size()) {
                std::fprintf(stderr, "render: %s needs a value\n", name);
                return nullptr;
            }
            return &args[++i];
        };
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--seconds") {
            const std::string* v = value("--seconds");
            if (!v) return Usage();
            char* end = nullptr;
            seconds = std::strtod(v->c_str(), &end);
            // Text left after the number, as in "2x", makes *end non-zero, and an empty value
            // reads as 0 and fails the range. The upper limit keeps the frame count at 28,800,000
            // or less, which fits an int.
            if (*end || !(seconds > 0.0) || seconds > 600.0) return Usage("--seconds takes a number above 0, at most 600");
        } else if (a == "--midi-note") {
            const std::string* v = value("--midi-note");
            if (!v) return Usage();
            char* end = nullptr;
            const long n = std::strtol(v->c_str(), &end, 10);
            // The range is checked while the value is still a long, so a huge number cannot wrap
            // into 0 to 127 when narrowed.
            if (*end || n < 0 || n > 127) return Usage("--midi-note takes 0 to 127");
            note = static_cast<int>(n);
        } else if (a == "--isolated") {
            isolated = true;
        } else if (a == "-o") {
            const std::string* v = value("-o");
            if (!v) return Usage();
            outPath = *v;
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "render: unknown option %s\n", a.c_str());
            return Usage();
        } else if (reference.empty()) {
            reference = a;
        } else {
            return Usage("only one plug-in at a time");
        }
    }
    if (reference.empty()) return Usage("which plug-in?");

    // VST3 names and identifiers resolve through a scan; paths, units and
    // LV2 plug-ins do not need one.
    std::vector<Platform::PluginDesc> vst3;
    // rfind from position 0 can match only at the very start, so each comparison means "does not
    // begin with". A slash stands for a path or a URI. When no scan is needed, vst3 goes to the
    // lookup empty.
    const bool needsVST3 = reference.find('/') == std::string::npos && reference.rfind("au:", 0) != 0 &&
                           reference.rfind("lv2:", 0) != 0;
    if (needsVST3) {
        std::vector<std::string> folders = BundledPluginFolders();
        for (const auto& f : Platform::StandardVST3Folders()) folders.push_back(f);
        std::fprintf(stderr, "render: scanning VST3 folders...\n");
        Platform::EnumerateVST3Plugins(folders, vst3);
    }
    Platform::PluginDesc desc;
    std::string error;
    if (!Platform::FindPluginByReference(reference, vst3, desc, error)) {
        std::fprintf(stderr, "render: %s\n", error.c_str());
        return 1;
    }

    // The plug-in may still be starting up when this returns, so it is polled before use. From
    // here on each way out has to pass through PluginDestroy.
    Platform::PluginHandle* h = isolated ? Platform::PluginCreateIsolated(desc, kRate, kBlock)
                                         : Platform::PluginCreate(desc, kRate, kBlock);
    int status = Platform::kPluginStatusInstantiating;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The condition stores the latest status. After a timeout that is still "instantiating", so
    // the check below the loop handles it like any other failure, with the message set here.
    while ((status = Platform::PluginPoll(h, error)) == Platform::kPluginStatusInstantiating) {
        if (std::chrono::steady_clock::now() > deadline) {
            error = "still instantiating after 20 s";
            break;
        }
        if (!Platform::PumpPluginEditorEvents()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (status != Platform::kPluginStatusReady) {
        std::fprintf(stderr, "render: %s: %s\n", desc.name.c_str(), error.c_str());
        Platform::PluginDestroy(h);
        return 1;
    }
    // The string joined from the comma and the vendor is a temporary that lives until the end of
    // this call, so its c_str stays valid for printf.
    std::printf("%s (%s, %s%s)\n", desc.name.c_str(), desc.identifier.c_str(),
                desc.isInstrument ? "instrument" : "effect", desc.vendor.empty() ? "" : (", " + desc.vendor).c_str());
    std::printf("latency: %d samples\n", Platform::PluginLatencySamples(h));

    const int total = static_cast<int>(seconds * kRate);
    // Releasing the note at three quarters leaves the last quarter for its decay: 2 s are 96000
    // frames, with the release at 72000.
    const int noteOff = static_cast<int>(total * 0.75);
    std::vector<float> inL(kBlock), inR(kBlock), outL(kBlock), outR(kBlock), wav;
    wav.reserve(static_cast<size_t>(total) * 2);
    // These pointers are taken once for all blocks, so the four buffers must not be resized from
    // here on.
    const float* ins[] = {inL.data(), inR.data()};
    float* outs[] = {outL.data(), outR.data()};
    double peak[2] = {0, 0}, sum[2] = {0, 0}, worstUs = 0, totalUs = 0;
    int blocks = 0;
    for (int done = 0; done < total; done += kBlock) {
        // The last block may be short: 96000 frames make 187 full blocks and one of 256.
        const int n = std::min(kBlock, total - done);
        // The phase comes from the position in the whole run, not in the block, so the sine has no
        // jump at block borders. Instruments are given it as input as well.
        for (int i = 0; i < n; ++i) inL[i] = inR[i] = 0.5f * static_cast<float>(std::sin(kTwoPi * 440.0 * (done + i) / kRate));
        if (desc.isInstrument && done == 0) {
            const uint8_t on[3] = {0x90, static_cast<uint8_t>(note), 100};
            Platform::PluginScheduleMIDIEvent(h, 0, on, 3);
        }
        // The half-open range matches exactly one block, and the event time is relative to that
        // block: frame 72000 lies in the block starting at 71680, at offset 320.
        if (desc.isInstrument && noteOff >= done && noteOff < done + n) {
            const uint8_t off[3] = {0x80, static_cast<uint8_t>(note), 0};
            Platform::PluginScheduleMIDIEvent(h, noteOff - done, off, 3);
        }
        // Only the render call is timed; making the sine and measuring the output stay outside.
        const auto t0 = std::chrono::steady_clock::now();
        Platform::PluginRender(h, ins, 2, outs, 2, n);
        const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
        worstUs = std::max(worstUs, us);
        totalUs += us;
        ++blocks;
        // Levels and interleaved samples have to be taken now, because the next block writes to
        // the same output buffers.
        for (int i = 0; i < n; ++i) {
            for (int c = 0; c < 2; ++c) {
                const double x = outs[c][i];
                peak[c] = std::max(peak[c], std::fabs(x));
                sum[c] += x * x;
            }
            wav.push_back(outL[i]);
            wav.push_back(outR[i]);
        }
        if (blocks % 50 == 0) std::fprintf(stderr, "\rrender: %.1f / %.1f s", (done + n) / kRate, seconds);
    }
    std::fprintf(stderr, "\r%40s\r", "");
    // Both calls need the live handle, so this comes before PluginDestroy.
    if (isolated) {
        // A host that ended during the render left silence; say so.
        if (Platform::PluginPoll(h, error) != Platform::kPluginStatusReady)
            std::fprintf(stderr, "render: %s\n", error.c_str());
        std::printf("isolated: %llu late blocks\n",
                    static_cast<unsigned long long>(Platform::PluginIsolatedLateBlocks(h)));
    }
    Platform::PluginDestroy(h);

    for (int c = 0; c < 2; ++c)
        std::printf("%s: peak %.1f dBFS, rms %.1f dBFS\n", c ? "right" : "left", Db(peak[c]),
                    Db(std::sqrt(sum[c] / std::max(total, 1))));
    // A block lasts about 10667 us in real time, so an average of 100 us prints as 107x. The lower
    // limit on the divisor avoids dividing by zero when the clock measured nothing.
    const double blockUs = kBlock / kRate * 1e6;
    std::printf("render: %d blocks of %d frames, %.1f us average, %.1f us worst (%.0fx faster than real time)\n", blocks,
                kBlock, totalUs / blocks, worstUs, blockUs / std::max(totalUs / blocks, 1e-3));
    if (!outPath.empty()) {
        if (!WriteWavFloat(outPath, wav, 2, static_cast<int>(kRate))) {
            std::fprintf(stderr, "render: cannot write %s\n", outPath.c_str());
            return 1;
        }
        std::printf("wrote %s\n", outPath.c_str());
    }
    return 0;
}

const RegisterCommand kRegister({"render", "render <plugin> [--seconds s] [--midi-note n] [--isolated] [-o out.wav]",
                                 "renders a sine through an effect or a note through an instrument, either format",
                                 RunRender});

} // namespace
} // namespace Morvanta::Cli
