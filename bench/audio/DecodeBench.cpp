// Decoding a 10-minute stereo AAC file whole into memory against
// `ffmpeg -i f -f f32le -` on the same file in the same run (median of three).
//
//   bench_audio_decode
#include "platform/audio/AudioFile.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Takes a copy, so sorting leaves the caller's list alone. The list must not be empty; with an
// even count this gives the upper of the two middle values.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void DecodeBench() {
    // The process id keeps runs at the same time out of each other's directory.
    const std::string dir = "/tmp/morvanta-bench-decode-" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    const std::string file = dir + "/ten-minutes.m4a";
    std::printf("Decoding a 10-minute stereo AAC file (48 kHz, 192 kb/s) whole into memory:\n");
    // Shows the heading before the slow encoding starts.
    std::fflush(stdout);
    // Merges a mono sine and mono pink noise into the two channels, 600 seconds long.
    const std::string make = "ffmpeg -nostdin -v error -y -f lavfi -i 'sine=frequency=440:sample_rate=48000:duration=600' "
                             "-f lavfi -i 'anoisesrc=color=pink:sample_rate=48000:duration=600:amplitude=0.2' "
                             "-filter_complex '[0:a][1:a]amerge=inputs=2[a]' -map '[a]' -c:a aac -b:a 192k '" + file + "'";
    if (std::system(make.c_str()) != 0) {
        std::printf("  could not make the file with ffmpeg\n");
        std::filesystem::remove_all(dir);
        return;
    }
    std::vector<double> ours, theirs;
    long frames = 0;
    for (int round = 0; round < 3; ++round) {
        double t = Now();
        Platform::SampleBuffer buffer;
        std::string error;
        if (!Platform::DecodeAudioFileToBuffer(file, buffer, error)) {
            std::printf("  decode failed: %s\n", error.c_str());
            break;
        }
        // Taken while the buffer is still alive, so freeing it isn't counted.
        ours.push_back(Now() - t);
        frames = static_cast<long>(buffer.frames);
        t = Now();
        // This time includes starting the shell and the ffmpeg process.
        const std::string cmd = "ffmpeg -nostdin -v error -i '" + file + "' -f f32le - > /dev/null";
        if (std::system(cmd.c_str()) != 0) break;
        theirs.push_back(Now() - t);
    }
    // A failed decode leaves both lists equally long, so the finished rounds still count. A failed
    // ffmpeg run leaves one more entry in ours, and nothing is printed.
    if (!ours.empty() && ours.size() == theirs.size()) {
        const double o = Median(ours), f = Median(theirs);
        // With 2 s for the layer and 3 s for ffmpeg this prints 300x real time and 1.50x ffmpeg's
        // throughput.
        std::printf("  layer %.2f s (%.0fx real time, %ld frames), ffmpeg %.2f s: throughput %.2fx ffmpeg's (median of %zu)\n", o,
                    600.0 / o, frames, f, f / o, ours.size());
    }
    std::filesystem::remove_all(dir);
}

} // namespace

int main() {
    DecodeBench();
    return 0;
}
