// Video playback speed, on a 10 s 1080p H.264 clip made by the ffmpeg command
// (cached beside the build's programs), against the ffmpeg command decoding
// the same clip to nothing (no conversion at all), in the same run: the two
// alternate, and the medians are compared. Processor time is reported beside
// wall time, since on a loaded machine the wall-time ratio follows the
// processor time each side needs.
//
//   bench_video [--threads N] [--clip path] [--runs N] [--4k] [--throughput-only]
//
// --4k also measures a 5 s 3840x2160 clip (made on first use).
#include "platform/os/video/MovieReader.h"
#include "platform/video/VideoInternal.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sys/resource.h>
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
    // readlink writes no terminating zero, so the string below is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string exe(buf, static_cast<size_t>(n));
    return exe.substr(0, exe.find_last_of('/'));
}

bool Exists(const std::string& p) { return access(p.c_str(), R_OK) == 0; }

long PeakRssKb() {
    // Linux reports the peak resident size as a line such as "VmHWM:   123456 kB"; atol skips the
    // blanks after the six-character label and stops at the unit.
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// Takes its own copy to sort, so callers keep their order. The index is rounded to the nearest:
// five values at p = 0.5 give index 2, the middle one, and four values also give 2, the upper of
// the two middle ones.
double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(std::min<double>(v.size() - 1, std::floor(p * (v.size() - 1) + 0.5)));
    return v[i];
}

// User plus system time. With RUSAGE_CHILDREN the kernel counts children that have ended and been
// waited for, so a difference is meaningful once std::system has returned.
double CpuSeconds(int who) {
    rusage u = {};
    getrusage(who, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The result of one pass over a clip, either ours or the peer's.
struct Run {
    double fps = 0;
    double cpuMsPerFrame = 0;
};

// Frames per second of our path: the playhead moves to the next frame as soon
// as the current one has arrived, until the end of the clip.
Run OurThroughput(const std::string& clip, int& frames, double& convertMs) {
    std::string err;
    const double cpu0 = CpuSeconds(RUSAGE_SELF);
    auto start = Clock::now();
    VideoHandle* h = VideoOpen(clip, err);
    if (!h) {
        std::fprintf(stderr, "bench_video: %s\n", err.c_str());
        std::exit(1);
    }
    std::vector<uint8_t> rgba;
    frames = 0;
    double t = 0;
    const double step = 1.0 / 30;
    for (;;) {
        if (VideoFrameAt(h, t, rgba)) {
            ++frames;
            // Stepping from the time of the frame that really arrived, not from the time asked
            // for, keeps the playhead aligned with the clip's own timestamps.
            t = h->lastDeliveredTime + step;
            continue;
        }
        // Sleep until the decoder publishes something: polling would take
        // CPU time from the decoder on a small machine.
        std::unique_lock<std::mutex> lock(h->mutex);
        // Both conditions are needed: at the end of the stream the decoder may still have
        // published frames waiting to be taken.
        if (h->endOfStream && h->readyFrames.empty()) break;
        // The lock is held from the check above into the wait, so a frame published in between is
        // not missed; the 5 ms limit bounds the sleep in any case.
        h->wake.wait_for(lock, std::chrono::milliseconds(5),
                         [h] { return !h->readyFrames.empty() || h->endOfStream; });
    }
    double s = Ms(Clock::now() - start) / 1000;
    const VideoStatsRing& ring = VideoBenchStats(h)->convertMs;
    // The ring keeps at most 16384 samples while count goes on growing, so the copy is cut to what
    // the array holds.
    std::vector<double> conv(ring.values, ring.values + std::min<uint64_t>(ring.count, 16384));
    convertMs = Percentile(conv, 0.5);
    VideoClose(h);
    // Wall time stopped before VideoClose, while processor time includes it. The maximum with 1
    // avoids a division by zero when no frame arrived.
    return Run{frames / s, (CpuSeconds(RUSAGE_SELF) - cpu0) * 1000 / std::max(frames, 1)};
}

// The peer: the ffmpeg command decoding the clip with the same number of
// threads and throwing the pictures away unconverted.
Run FfmpegThroughput(const std::string& clip, int threads, int frames) {
    std::string cmd = "ffmpeg -nostdin -loglevel error -threads " + std::to_string(threads) + " -i '" + clip +
                      "' -f null -";
    // std::system waits for the shell, which waits for ffmpeg, so the whole cost of the command
    // shows up in the children's figure.
    const double cpu0 = CpuSeconds(RUSAGE_CHILDREN);
    auto start = Clock::now();
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "bench_video: the ffmpeg command failed\n");
        std::exit(1);
    }
    const double s = Ms(Clock::now() - start) / 1000;
    // The frame count comes from our own pass over the same clip, since the command's output is
    // not parsed. Its wall time includes starting the process.
    return Run{frames / s, (CpuSeconds(RUSAGE_CHILDREN) - cpu0) * 1000 / std::max(frames, 1)};
}

void Throughput(const std::string& clip, int threads, int runs) {
    int frames = 0;
    std::vector<double> ours, peer, ratio, ourCpu, peerCpu, convert;
    for (int run = 0; run < runs; ++run) {
        double c = 0;
        const Run a = OurThroughput(clip, frames, c);
        const Run b = FfmpegThroughput(clip, threads, frames);
        ours.push_back(a.fps);
        peer.push_back(b.fps);
        // The ratio is formed within each run, so a change in machine load between runs affects
        // both of its sides alike. The median is taken over these ratios, not computed from the
        // two median rates.
        ratio.push_back(a.fps / b.fps);
        ourCpu.push_back(a.cpuMsPerFrame);
        peerCpu.push_back(b.cpuMsPerFrame);
        convert.push_back(c);
    }
    std::printf("throughput of %s (%d frames, median of %d alternating runs):\n", clip.c_str(), frames, runs);
    std::printf("  VideoFrameAt %.1f fps, ffmpeg -threads %d -i clip -f null - %.1f fps: ratio %.2fx "
                "(runs %.2fx to %.2fx; target >= 0.9x)\n",
                Percentile(ours, 0.5), threads, Percentile(peer, 0.5), Percentile(ratio, 0.5),
                *std::min_element(ratio.begin(), ratio.end()), *std::max_element(ratio.begin(), ratio.end()));
    // The ratio at the end is peer over ours, so a value above 1 means that our path needs less
    // processor time per frame.
    std::printf("  processor time per frame: ours %.2f ms (conversion %.2f ms of it), peer %.2f ms: %.2fx\n",
                Percentile(ourCpu, 0.5), Percentile(convert, 0.5), Percentile(peerCpu, 0.5),
                Percentile(peerCpu, 0.5) / Percentile(ourCpu, 0.5));
}

bool MakeClip(const std::string& clip, const char* size, int seconds) {
    if (Exists(clip)) return true;
    std::printf("generating %s with the ffmpeg command...\n", clip.c_str());
    std::string dir = clip.substr(0, clip.find_last_of('/'));
    // The clip is written under a temporary name and renamed when ffmpeg succeeds. An interrupted
    // run therefore leaves no half-written file that Exists would accept next time. The temporary
    // name still ends in .mp4, from which ffmpeg picks the container.
    std::string cmd = "mkdir -p '" + dir + "' && ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=" + size +
                      ":rate=30 -t " + std::to_string(seconds) + " -c:v libx264 -preset veryfast -pix_fmt yuv420p '" +
                      clip + ".part.mp4' && mv '" + clip + ".part.mp4' '" + clip + "'";
    return std::system(cmd.c_str()) == 0;
}

void Simulate60Hz(const std::string& clip, double speed) {
    std::string err;
    VideoHandle* h = VideoOpen(clip, err);
    const double duration = VideoDuration(h);
    // One tick per simulated screen refresh: a 10 s clip at 2x takes 5 s, hence 300 ticks.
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
        // Deadlines advance by a fixed amount from the start, so one slow call shortens the next
        // sleep instead of shifting all later ticks.
        next += std::chrono::nanoseconds(16666667);
        std::this_thread::sleep_until(next);
    }
    VideoDecodeStats* st = VideoBenchStats(h);
    // What could be shown is bounded by both the clip's 30 frames per second and the 60 ticks: for
    // 10 s at 4x that is min(300, 150) = 150.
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
            // Targets step back by 1.2 s from 9.5 s to 3.5 s. The second movie aims 0.2 s earlier
            // than the others, so its requests differ from theirs.
            double target = 9.5 - k * 1.2 - (h == hs[1] ? 0.2 : 0);
            auto deadline = Clock::now() + std::chrono::seconds(10);
            // The deadline keeps a frame that does not arrive from hanging the benchmark; the seek
            // is counted either way.
            while (!VideoFrameAt(h, target, rgba) && Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            ++seeks;
            // The byte count is shared by all movies and guarded by this mutex. It is sampled once
            // after each seek, so the peak is that of the samples.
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
    int runs = 5;
    bool fourK = false, throughputOnly = false;
    std::string clip;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        // An option that takes a value is recognised when another argument follows it; otherwise
        // it is ignored, like unknown arguments. Runs are kept at 1 or more because Throughput
        // dereferences the minimum and maximum of its lists.
        if (a == "--threads" && hasValue) threads = std::atoi(argv[++i]);
        else if (a == "--clip" && hasValue) clip = argv[++i];
        else if (a == "--runs" && hasValue) runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--4k") fourK = true;
        else if (a == "--throughput-only") throughputOnly = true;
    }
    const std::string media = BinDir() + "/../bench-media";
    if (clip.empty()) {
        clip = media + "/h264-1080p-10s.mp4";
        if (!MakeClip(clip, "1920x1080", 10)) {
            std::fprintf(stderr, "bench_video: cannot generate the clip\n");
            return 1;
        }
    }
    // Set before the first VideoOpen, and the same number goes to ffmpeg, so both sides decode
    // with equal thread counts.
    os::SetMovieDecoderThreads(threads);
    Bench::MediaIoEnabled = 1;
    std::printf("%d decoder threads; the machine may be loaded: compare the ratios, not the times\n", threads);

    Throughput(clip, threads, runs);
    if (fourK) {
        const std::string big = media + "/h264-2160p-5s.mp4";
        // A 4K clip that cannot be made skips this measurement, whereas a missing default clip
        // ends the program with an error.
        if (MakeClip(big, "3840x2160", 5)) Throughput(big, threads, runs);
    }
    if (throughputOnly) return 0;

    std::printf("simulated 60 Hz playback:\n");
    for (double speed : {1.0, 2.0, 4.0}) Simulate60Hz(clip, speed);
    std::printf("cache under load:\n");
    FourMovies(clip);
    return 0;
}
