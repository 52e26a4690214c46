// Video playback speed, on a 10 s 1080p H.264 clip made by the ffmpeg command
// (cached beside the build's programs), against the ffmpeg command itself.
//
//   bench_video [--threads N] [--clip path]
#include "platform/os/video/MovieReader.h"
#include "platform/video/VideoInternal.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Platform;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string BinDir() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string exe(buf, static_cast<size_t>(n));
    return exe.substr(0, exe.find_last_of('/'));
}

bool Exists(const std::string& p) { return access(p.c_str(), R_OK) == 0; }

long PeakRssKb() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(std::min<double>(v.size() - 1, std::floor(p * (v.size() - 1) + 0.5)));
    return v[i];
}

// Frames per second of our path: the playhead moves to the next frame as soon
// as the current one has arrived, until the end of the clip.
double OurThroughput(const std::string& clip, int& frames) {
    std::string err;
    VideoHandle* h = VideoOpen(clip, err);
    if (!h) {
        std::fprintf(stderr, "bench_video: %s\n", err.c_str());
        std::exit(1);
    }
    std::vector<uint8_t> rgba;
    frames = 0;
    double t = 0;
    const double step = 1.0 / 30;
    auto start = Clock::now();
    for (;;) {
        if (VideoFrameAt(h, t, rgba)) {
            ++frames;
            t = h->lastDeliveredTime + step;
            continue;
        }
        // Sleep until the decoder publishes something: polling would take
        // CPU time from the decoder on a small machine.
        std::unique_lock<std::mutex> lock(h->mutex);
        if (h->endOfStream && h->readyFrames.empty()) break;
        h->wake.wait_for(lock, std::chrono::milliseconds(5),
                         [h] { return !h->readyFrames.empty() || h->endOfStream; });
    }
    double s = Ms(Clock::now() - start) / 1000;
    VideoClose(h);
    return frames / s;
}

double FfmpegThroughput(const std::string& clip, int threads, int frames) {
    std::string cmd = "ffmpeg -nostdin -loglevel error -threads " + std::to_string(threads) + " -i '" + clip +
                      "' -vf vflip -pix_fmt rgba -f null -";
    auto start = Clock::now();
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "bench_video: the ffmpeg command failed\n");
        std::exit(1);
    }
    return frames / (Ms(Clock::now() - start) / 1000);
}

void Simulate60Hz(const std::string& clip, double speed) {
    std::string err;
    VideoHandle* h = VideoOpen(clip, err);
    const double duration = VideoDuration(h);
    const int ticks = static_cast<int>(duration / speed * 60);
    std::vector<uint8_t> rgba;
    std::vector<double> callMs;
    int delivered = 0, catching = 0;
    auto next = Clock::now();
    for (int i = 0; i < ticks; ++i) {
        double t = i / 60.0 * speed;
        auto c0 = Clock::now();
        if (VideoFrameAt(h, t, rgba)) ++delivered;
        callMs.push_back(Ms(Clock::now() - c0));
        if (VideoDecodeIsCatchingUp(h)) ++catching;
        next += std::chrono::nanoseconds(16666667);
        std::this_thread::sleep_until(next);
    }
    VideoDecodeStats* st = VideoBenchStats(h);
    int shown = static_cast<int>(std::min(duration * 30, duration / speed * 60));
    std::printf("  %.0fx: delivered %4d of %4d possible, dropped %4d, catching up %6.0f ms, "
                "VideoFrameAt p50 %.3f ms p99 %.3f ms max %.3f ms\n",
                speed, delivered, shown, st->dropped.load(), catching * 1000.0 / 60, Percentile(callMs, 0.5),
                Percentile(callMs, 0.99), Percentile(callMs, 1.0));
    VideoClose(h);
}

void FourMovies(const std::string& clip) {
    std::vector<VideoHandle*> hs;
    for (int i = 0; i < 4; ++i) {
        std::string err;
        hs.push_back(VideoOpen(clip, err));
    }
    std::vector<uint8_t> rgba;
    uint64_t peakCache = 0;
    int seeks = 0;
    auto start = Clock::now();
    // Backward jumps: each decodes up to 0.5 s of frames into the cache.
    for (int k = 0; k < 6; ++k) {
        for (VideoHandle* h : hs) {
            double target = 9.5 - k * 1.2 - (h == hs[1] ? 0.2 : 0);
            auto deadline = Clock::now() + std::chrono::seconds(10);
            while (!VideoFrameAt(h, target, rgba) && Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            ++seeks;
            std::lock_guard<std::mutex> lock(gVideoCacheMutex);
            peakCache = std::max(peakCache, gVideoCacheBytes);
        }
    }
    size_t entries = 0;
    {
        std::lock_guard<std::mutex> lock(gVideoCacheMutex);
        for (VideoHandle* h : hs) entries += h->cache.size();
    }
    std::printf("  4 movies, %d backward seeks in %.1f s: peak cache %.1f MiB of %.0f MiB budget, "
                "%zu frames cached at the end, peak resident memory %.0f MiB\n",
                seeks, Ms(Clock::now() - start) / 1000, peakCache / 1048576.0, kVideoCacheBudgetBytes / 1048576.0,
                entries, PeakRssKb() / 1024.0);
    for (VideoHandle* h : hs) VideoClose(h);
}

} // namespace

int main(int argc, char** argv) {
    int threads = static_cast<int>(std::thread::hardware_concurrency());
    std::string clip;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--threads") threads = std::atoi(argv[i + 1]);
        if (a == "--clip") clip = argv[i + 1];
    }
    if (clip.empty()) {
        std::string dir = BinDir() + "/../bench-media";
        clip = dir + "/h264-1080p-10s.mp4";
        if (!Exists(clip)) {
            std::printf("generating %s with the ffmpeg command...\n", clip.c_str());
            std::string cmd = "mkdir -p '" + dir +
                              "' && ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 "
                              "-t 10 -c:v libx264 -preset veryfast -pix_fmt yuv420p '" + clip + ".part.mp4' && mv '" +
                              clip + ".part.mp4' '" + clip + "'";
            if (std::system(cmd.c_str()) != 0) {
                std::fprintf(stderr, "bench_video: cannot generate the clip\n");
                return 1;
            }
        }
    }
    os::SetMovieDecoderThreads(threads);
    Bench::MediaIoEnabled = 1;
    std::printf("clip %s, %d decoder threads\n", clip.c_str(), threads);

    int frames = 0;
    double ours = 0, peer = 0;
    for (int run = 0; run < 2; ++run) {
        ours = std::max(ours, OurThroughput(clip, frames));
        peer = std::max(peer, FfmpegThroughput(clip, threads, frames));
    }
    std::printf("throughput (%d frames, best of 2): VideoFrameAt %.1f fps, ffmpeg -vf vflip -pix_fmt rgba %.1f fps, "
                "ratio %.2fx (target >= 0.9x)\n", frames, ours, peer, ours / peer);

    std::printf("simulated 60 Hz playback:\n");
    for (double speed : {1.0, 2.0, 4.0}) Simulate60Hz(clip, speed);
    std::printf("cache under load:\n");
    FourMovies(clip);
    return 0;
}
