// "demo": what the layer can do today, on the bundled plug-ins.
#include "Commands.h"

#include "platform/Platform.h"
#include "platform/vst3/VST3.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <thread>

namespace Morvanta::Cli {
namespace {

// Keeps the names ending in ".vst3" that have something before the suffix, so a bare ".vst3" is
// left out. Sorting makes the output independent of the order in which the folder lists its
// entries.
std::vector<std::string> BundlesIn(const std::string& folder) {
    std::vector<std::string> out;
    for (const std::string& name : FolderEntries(folder))
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".vst3") == 0) out.push_back(folder + "/" + name);
    std::sort(out.begin(), out.end());
    return out;
}

constexpr double kRate = 48000.0;
// Both the block size promised to PluginCreate and the size of the render buffers, so no render
// call may ask for more frames.
constexpr int kBlock = 512;
constexpr int kSeconds = 2;

// Waits for an instance, serving the main queue that runs its creation stage.
Platform::PluginHandle* CreateInstance(const Platform::PluginDesc& desc) {
    // The caller owns the returned handle and must destroy it; null means that the failure has
    // been printed and nothing is left to release.
    Platform::PluginHandle* h = Platform::PluginCreate(desc, kRate, kBlock);
    std::string error;
    int status = Platform::kPluginStatusInstantiating;
    // The pump in the body is what lets creation move on: polling alone would keep seeing the
    // instantiating status. The loop has no time limit and ends only when the status changes.
    while ((status = Platform::PluginPoll(h, error)) == Platform::kPluginStatusInstantiating)
        Platform::PumpPluginEditorEvents();
    if (status != Platform::kPluginStatusReady) {
        std::fprintf(stderr, "demo: %s: %s\n", desc.name.c_str(), error.c_str());
        Platform::PluginDestroy(h);
        return nullptr;
    }
    return h;
}

// A short phrase: (start in seconds, length in seconds, MIDI note, velocity).
struct PhraseNote {
    double start, length;
    uint8_t pitch, velocity;
};
// Notes may overlap, as 60 and 64 do from 0.25 s, but no pitch sounds twice at once. The order
// doesn't matter, because every block scans the whole table. The last note ends at 1.90 s, inside
// the kSeconds that are rendered, so each one gets its note-off.
constexpr PhraseNote kPhrase[] = {
    {0.00, 0.40, 60, 100}, {0.25, 0.40, 64, 90}, {0.50, 0.40, 67, 90},  {0.75, 0.60, 72, 110},
    {1.25, 0.50, 71, 80},  {1.25, 0.50, 55, 80}, {1.50, 0.40, 67, 70},  {1.50, 0.40, 48, 90},
};

// Renders the phrase through the synthesizer and then the gain; writes a WAV
// file and prints its level.
bool RecordPhrase(const std::string& wavPath, const std::vector<float>& wav);

// Finds the two plug-ins by scanning, creates them, renders block by block, measures the result,
// writes the WAV file and passes the samples on to RecordPhrase. Returns the exit code of the
// command.
int RenderPhrase(const std::string& folder, const std::string& wavPath) {
    std::vector<std::string> bundles = {folder + "/MorvantaSynth.vst3", folder + "/MorvantaGain.vst3"};
    std::printf("\nScanning the example plug-ins out of process:\n\n");
    std::vector<Platform::PluginDesc> found;
    std::vector<std::string> pending = bundles;
    Platform::ProbeVST3BundlesBatch(pending, found);
    std::vector<std::vector<std::string>> rows;
    // These point into found, which must not grow or go away while they are in use.
    const Platform::PluginDesc* synthDesc = nullptr;
    const Platform::PluginDesc* gainDesc = nullptr;
    for (const auto& d : found) {
        rows.push_back({d.name, d.vendor, d.identifier, d.isInstrument ? "instrument" : "effect"});
        if (d.name == "Morvanta Synth") synthDesc = &d;
        if (d.name == "Morvanta Gain") gainDesc = &d;
    }
    PrintTable({"class", "vendor", "identifier", "kind"}, rows);
    if (!synthDesc || !gainDesc) {
        std::fprintf(stderr, "demo: the example plug-ins were not found in %s\n", folder.c_str());
        return 1;
    }

    Platform::PluginHandle* synth = CreateInstance(*synthDesc);
    // The gain is created only if the synthesizer came up. In the failure branch below it is
    // therefore null in both cases, and only the synthesizer is left to destroy.
    Platform::PluginHandle* gain = synth ? CreateInstance(*gainDesc) : nullptr;
    if (!synth || !gain) {
        Platform::PluginDestroy(synth);
        return 1;
    }
    std::printf("\nInstances ready:\n");
    for (Platform::PluginHandle* h : {synth, gain}) {
        for (int i = 0, n = Platform::PluginParameterCount(h); i < n; ++i) {
            Platform::PluginParamInfo info;
            if (Platform::PluginParameterInfo(h, i, info))
                std::printf("  %-16s parameter %llu %-8s default %.3f %s\n", (h == synth ? synthDesc : gainDesc)->name.c_str(),
                            static_cast<unsigned long long>(info.address), info.name.c_str(), info.value, info.unit.c_str());
        }
    }
    // Set before the first block, so that the whole phrase passes through the changed gain.
    Platform::PluginSetParameter(gain, 0, 0.6f); // 1.2 times

    // 96000 frames, or 187 full blocks and a last one of 256. The interleaved recording reserves
    // two floats for each frame.
    const int total = static_cast<int>(kRate) * kSeconds;
    std::vector<float> synthL(kBlock), synthR(kBlock), outL(kBlock), outR(kBlock);
    std::vector<float> wav;
    wav.reserve(static_cast<size_t>(total) * 2);
    for (int pos = 0; pos < total; pos += kBlock) {
        const int n = std::min(kBlock, total - pos);
        // The block's notes, at their sample offsets.
        for (const PhraseNote& note : kPhrase) {
            // Absolute frame of the note within the phrase. A start of 0.25 s is frame 12000,
            // which falls into the block at 11776 and is sent with offset 224.
            const int on = static_cast<int>(note.start * kRate);
            const int off = static_cast<int>((note.start + note.length) * kRate);
            // The range includes pos and excludes pos + n, so each event lands in exactly one
            // block. Note-on and note-off are tested apart, since they usually fall into different
            // blocks.
            if (on >= pos && on < pos + n) {
                // 0x90 is note-on and 0x80 further down is note-off, both on the first MIDI
                // channel.
                const uint8_t msg[3] = {0x90, note.pitch, note.velocity};
                Platform::PluginScheduleMIDIEvent(synth, on - pos, msg, 3);
            }
            if (off >= pos && off < pos + n) {
                const uint8_t msg[3] = {0x80, note.pitch, 0};
                Platform::PluginScheduleMIDIEvent(synth, off - pos, msg, 3);
            }
        }
        float* synthOut[] = {synthL.data(), synthR.data()};
        // The block's events have to be scheduled before this call. The synthesizer gets no input,
        // and the gain then reads the very buffers filled here, so the two calls can't be swapped.
        Platform::PluginRender(synth, nullptr, 0, synthOut, 2, n);
        const float* gainIn[] = {synthL.data(), synthR.data()};
        float* gainOut[] = {outL.data(), outR.data()};
        Platform::PluginRender(gain, gainIn, 2, gainOut, 2, n);
        for (int i = 0; i < n; ++i) {
            wav.push_back(outL[static_cast<size_t>(i)]);
            wav.push_back(outR[static_cast<size_t>(i)]);
        }
    }
    Platform::PluginDestroy(gain);
    Platform::PluginDestroy(synth);

    // Both channels go into one peak and one RMS. A value of 0.5 shows as -6.0 dBFS, and silence
    // as minus infinity, since log10 isn't called on 0.
    double peak = 0.0, sum = 0.0;
    for (float s : wav) {
        peak = std::max(peak, static_cast<double>(std::fabs(s)));
        sum += static_cast<double>(s) * s;
    }
    const double rms = wav.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(wav.size()));
    auto dbfs = [](double v) { return v > 0 ? 20.0 * std::log10(v) : -INFINITY; };
    if (!WriteWavFloat(wavPath, wav, 2, static_cast<int>(kRate))) {
        std::fprintf(stderr, "demo: cannot write %s\n", wavPath.c_str());
        return 1;
    }
    std::printf("\nRendered %d s of the phrase (synthesizer -> gain) at %.0f Hz into %s\n", kSeconds, kRate,
                wavPath.c_str());
    std::printf("  peak %.4f (%.1f dBFS), RMS %.4f (%.1f dBFS)\n", peak, dbfs(peak), rms, dbfs(rms));
    // The WAV file is complete by now and stays on disk even if the movie fails, though the exit
    // code is then 1.
    return RecordPhrase(wavPath, wav) ? 0 : 1;
}

// Records the rendered phrase with a generated picture per frame (a level
// meter over a moving gradient) into a movie beside the WAV file.
bool RecordPhrase(const std::string& wavPath, const std::vector<float>& wav) {
    constexpr int kW = 320, kH = 180, kFps = 30;
    // Swaps the extension: "morvanta-demo.wav" gives "morvanta-demo.mp4". When there is no dot,
    // substr keeps the whole name and the extension is added.
    const std::string moviePath = wavPath.substr(0, wavPath.find_last_of('.')) + ".mp4";
    std::string error;
    Platform::RecorderHandle* rec = Platform::RecorderStart(moviePath, kW, kH, kFps, error, {}, false, kRate, 2);
    if (!rec) {
        std::fprintf(stderr, "demo: cannot record %s: %s\n", moviePath.c_str(), error.c_str());
        return false;
    }
    // 48000 / 30 is exactly 1600 audio frames per picture, so sound and picture stay together; a
    // rate that doesn't divide evenly would be cut and drift. The 96000 frames make 60 pictures.
    const int framesPerPicture = static_cast<int>(kRate) / kFps;
    const int pictures = static_cast<int>(wav.size() / 2) / framesPerPicture;
    for (int p = 0; p < pictures; ++p) {
        // Start of this picture's stretch of sound. The factor 2 is for the interleaved channels,
        // so picture 1 begins at float 3200.
        const float* chunk = wav.data() + static_cast<size_t>(p) * framesPerPicture * 2;
        Platform::RecorderAppendAudio(rec, chunk, framesPerPicture);
        float level = 0;
        for (int i = 0; i < framesPerPicture * 2; ++i) level = std::max(level, std::fabs(chunk[i]));
        // The buffer comes from the recorder and may have any size or content. It is resized to
        // 230400 bytes, and the loops below set all four bytes of each pixel, so nothing old shows
        // through.
        std::vector<uint8_t> picture = Platform::RecorderAcquireFrameBuffer(rec);
        picture.resize(static_cast<size_t>(kW) * kH * 4);
        // The louder channel's peak sets the length: a level of 0.5 gives 160 of 320 pixels. The
        // limit of 1.0 keeps the bar within the picture when the sound goes over full scale.
        const int bar = static_cast<int>(std::min(level, 1.0f) * kW);
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                uint8_t* px = &picture[(static_cast<size_t>(y) * kW + x) * 4];
                // The lowest 30 of the 180 rows, up to the bar's length, are drawn white.
                const bool meter = y < kH / 6 && x < bar; // rows are stored bottom-up
                // The gradient moves 4 pixels with each picture and wraps at 256.
                const uint8_t g = static_cast<uint8_t>((x + p * 4) % 256);
                px[0] = meter ? 255 : g;
                px[1] = meter ? 255 : static_cast<uint8_t>(y * 255 / kH);
                px[2] = meter ? 255 : static_cast<uint8_t>(255 - g);
                px[3] = 255;
            }
        // The render loop never waits for the encoder; the demo has time to.
        while (!Platform::RecorderQueueHasRoom(rec, picture.size()))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // The picture is moved out, so its size has to be read before this, as the wait above
        // does. The next round gets a buffer of its own.
        Platform::RecorderAppend(rec, std::move(picture), 1);
    }
    int written = 0, dropped = 0;
    // Finishes the movie and fills in both counts. rec is not used after this call, whether it
    // succeeds or not.
    if (!Platform::RecorderStop(rec, error, &written, &dropped)) {
        std::fprintf(stderr, "demo: recording %s failed: %s\n", moviePath.c_str(), error.c_str());
        return false;
    }
    std::printf("Recorded it with a level meter into %s: %d frames at %d fps (%d dropped), %dx%d H.264 + AAC\n",
                moviePath.c_str(), written, kFps, dropped, kW, kH);
    return true;
}

int RunDemo(const std::vector<std::string>& args) {
    ParsedArgs parsed;
    if (!ParseArgs("demo", args, {}, {}, 1, parsed)) return 2;
    std::printf("Morvanta platform layer demo\n\n");
    std::vector<std::string> folders = BundledPluginFolders();
    if (folders.empty()) {
        std::fprintf(stderr, "demo: no bundled plug-in folder beside this program\n");
        return 1;
    }
    std::printf("Describing the bundled VST3 bundles in process (%s):\n\n", folders[0].c_str());
    std::vector<std::vector<std::string>> rows;
    // Only the first bundled folder is described, and the same one supplies the two plug-ins for
    // the phrase.
    for (const std::string& bundle : BundlesIn(folders[0])) {
        // Bundles that would crash or hang the describing process are only
        // ever looked at by the scanner tool in a child process.
        std::string name = bundle.substr(bundle.find_last_of('/') + 1);
        // rfind with position 0 tests for a prefix and doesn't search the rest of the name. Such
        // bundles still get a row, so the table shows them as skipped.
        if (name.rfind("crash", 0) == 0 || name.rfind("hang", 0) == 0) {
            rows.push_back({name, "(skipped: only probed out of process)", "", "", ""});
            continue;
        }
        std::vector<Platform::PluginDesc> found;
        // A bundle that can't be described gets a row saying so and the loop goes on, so one
        // failure doesn't end the demo.
        if (!Platform::DescribeVST3Bundle(bundle, found)) {
            rows.push_back({name, "(no audio class / failed to load)", "", "", ""});
            continue;
        }
        for (const auto& d : found)
            rows.push_back({name, d.name, d.vendor, d.identifier, d.isInstrument ? "instrument" : "effect"});
    }
    PrintTable({"bundle", "class", "vendor", "identifier", "kind"}, rows);
    return RenderPhrase(folders[0], parsed.operands.empty() ? std::string("morvanta-demo.wav") : parsed.operands[0]);
}

RegisterCommand sDemo({"demo", "demo [out.wav]",
                       "describe the bundled plug-ins, play a phrase on the example synthesizer into a WAV file and record it into a movie",
                       RunDemo});

} // namespace
} // namespace Morvanta::Cli
