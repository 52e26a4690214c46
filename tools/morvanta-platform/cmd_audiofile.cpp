// "audio-decode": decodes a sound file (or a movie's sound track) into memory,
// prints what it holds and can write it as a 32-bit float WAV file.
#include "Commands.h"

#include "platform/audio/AudioFile.h"

#include <cmath>
#include <cstdio>
#include <fstream>

namespace Morvanta::Cli {
namespace {

const char* kUsage = "usage: morvanta-platform audio-decode <file> [-o out.wav] [--track]\n"
                     "  -o out.wav  write the decoded clip as a 32-bit float WAV file\n"
                     "  --track     read the first audio track of a movie (at most 8 channels)\n";

// Turns the buffer's planar samples into the interleaved order of a WAV file. b.samples must hold
// channels times frames values. False means that the file could not be opened, the clip is too
// long or a write failed.
bool WriteWavFloat(const std::string& path, const Platform::SampleBuffer& b) {
    std::ofstream out(path, std::ios::binary);
    if (!out) return false;
    // Writes the lowest byte first, as RIFF requires, whatever the byte order of the host:
    // 0x01020304 goes out as 04 03 02 01.
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out.put(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    auto u16 = [&](uint16_t v) {
        out.put(static_cast<char>(v & 0xFF));
        out.put(static_cast<char>(v >> 8));
    };
    // Widened before multiplying, because frames times channels times 4 can exceed 32 bits on a
    // long clip.
    const uint64_t bytes = static_cast<uint64_t>(b.frames) * static_cast<uint64_t>(b.channels) * 4;
    // The 50 is the header overhead added to the RIFF size below, so that sum still fits in its
    // 32-bit field.
    if (bytes > 0xFFFFFFFFull - 50) return false; // a RIFF file ends at 4 GiB
    const uint32_t rate = static_cast<uint32_t>(std::lround(b.sampleRate));
    out.write("RIFF", 4);
    // 4 for "WAVE", 26 for the format chunk, 12 for the fact chunk and 8 for the data header. One
    // second of stereo at 48000 Hz has 384000 data bytes and stores 384050.
    u32(static_cast<uint32_t>(4 + 26 + 12 + 8 + bytes));
    out.write("WAVEfmt ", 8);
    // Two bytes more than the PCM form of this chunk: the zero written last is the length of an
    // extension that isn't there.
    u32(18);
    u16(3); // IEEE float
    u16(static_cast<uint16_t>(b.channels));
    u32(rate);
    u32(rate * static_cast<uint32_t>(b.channels) * 4);
    u16(static_cast<uint16_t>(b.channels * 4));
    u16(32);
    u16(0);
    // Goes with formats other than PCM and holds the number of samples per channel, not the total
    // over all channels.
    out.write("fact", 4);
    u32(4);
    u32(static_cast<uint32_t>(b.frames));
    out.write("data", 4);
    u32(static_cast<uint32_t>(bytes));
    std::vector<float> row(static_cast<size_t>(b.channels));
    const size_t frames = static_cast<size_t>(b.frames);
    // Gathers one frame across the channels at a time. With 3 frames in stereo the buffer holds L0
    // L1 L2 R0 R1 R2, and frame 1 takes indexes 1 and 4.
    for (size_t f = 0; f < frames; ++f) {
        for (size_t c = 0; c < row.size(); ++c)
            row[c] = b.samples[c * frames + f];
        out.write(reinterpret_cast<const char*>(row.data()),
                  static_cast<std::streamsize>(row.size() * 4));
    }
    // The last bytes leave the stream's buffer only when it closes, and a full
    // disk says so only then.
    out.close();
    return !out.fail();
}

// Starts at args[0], as no subcommand word comes first, whether it is run as "audio-decode" or
// through "audio decode". Returns 0, 1 for a failed decode or write, or 2 for a wrong command
// line.
int RunAudioDecode(const std::vector<std::string>& args) {
    std::string path, out;
    bool track = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            std::printf("%s", kUsage);
            return 0;
        } else if (a == "-o" && i + 1 < args.size()) {
            out = args[++i];
        } else if (a == "--track") {
            track = true;
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "audio-decode: unknown option '%s'\n%s", a.c_str(), kUsage);
            return 2;
        } else if (path.empty()) {
            path = a;
        } else {
            std::fprintf(stderr, "audio-decode: one file at a time\n%s", kUsage);
            return 2;
        }
    }
    if (path.empty()) {
        std::fprintf(stderr, "%s", kUsage);
        return 2;
    }
    Platform::SampleBuffer b;
    std::string err;
    // Both decoders fill the same buffer and error text, so everything after this point is the
    // same for a sound file and a movie.
    const bool ok = track ? Platform::DecodeVideoAudioTrackToBuffer(path, b, err)
                          : Platform::DecodeAudioFileToBuffer(path, b, err);
    if (!ok) {
        std::fprintf(stderr, "audio-decode: %s: %s\n", path.c_str(), err.c_str());
        return 1;
    }
    std::printf("%s\n", path.c_str());
    std::printf("channels     %d\n", b.channels);
    std::printf("sample rate  %.0f Hz\n", b.sampleRate);
    std::printf("frames       %d (%.3f s)\n", b.frames,
                b.sampleRate > 0 ? b.frames / b.sampleRate : 0.0);
    const size_t frames = static_cast<size_t>(b.frames);
    for (int c = 0; c < b.channels; ++c) {
        // Levels are taken per channel over its own stretch of the planar buffer. Samples 0.5 and
        // -0.5 give a peak of 0.5, shown as -6.0 dBFS, and an RMS of 0.5. The sum is a double so
        // that small squares aren't lost on long clips.
        float peak = 0;
        double sum = 0;
        for (size_t f = 0; f < frames; ++f) {
            const float s = b.samples[static_cast<size_t>(c) * frames + f];
            peak = std::max(peak, std::fabs(s));
            sum += static_cast<double>(s) * s;
        }
        // A clip without frames reports 0 and avoids a division by zero. In the line below, a
        // silent channel prints minus infinity without calling log10 on 0.
        const double rms = frames ? std::sqrt(sum / static_cast<double>(frames)) : 0.0;
        std::printf("channel %-4d peak %.4f (%.1f dBFS)  rms %.4f\n", c, peak,
                    peak > 0 ? 20 * std::log10(peak) : -INFINITY, rms);
    }
    // Writing comes after the report, so the levels have been printed even if the file can't be
    // written.
    if (!out.empty()) {
        if (!WriteWavFloat(out, b)) {
            std::fprintf(stderr, "audio-decode: could not write %s\n", out.c_str());
            return 1;
        }
        std::printf("wrote        %s\n", out.c_str());
    }
    return 0;
}

RegisterCommand sAudioDecode({"audio-decode", "audio-decode <file> [-o out.wav] [--track]",
                              "decode a sound file (or a movie's sound track) and show its levels",
                              RunAudioDecode});

} // namespace
} // namespace Morvanta::Cli
