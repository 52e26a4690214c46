// Recording speed at 1080p: real-time recordings at 30 and 60 fps with live
// audio (frames accepted, encoded, dropped), and unpaced throughput against
// the ffmpeg command encoding the same raw BGRA frames with the same settings.
// At 4K and 30 fps, far beyond what the encoder keeps up with here: how long
// the render thread's calls (taking a frame buffer, appending) take.
//
//   bench_recorder [--seconds s] [--frames n] [--out folder] [--only realtime|4k|throughput]
#include "platform/recorder/Recorder.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <time.h>
#include <thread>
#include <vector>

using namespace Platform;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kW = 1920, kH = 1080;
constexpr int k4KW = 3840, k4KH = 2160;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Eight pictures of a scene that moves (drifting gradient, sweeping bar,
// some texture), cycled; generating them is outside every measurement.
std::vector<std::vector<uint8_t>> MakeFrames() {
    std::vector<std::vector<uint8_t>> frames(
        8, std::vector<uint8_t>(static_cast<size_t>(kW) * kH * 4));
    for (int i = 0; i < 8; ++i) {
        uint8_t* p = frames[static_cast<size_t>(i)].data();
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x, p += 4) {
                p[0] = static_cast<uint8_t>(x / 8 + i * 16);
                p[1] = static_cast<uint8_t>(y / 4 + ((x * 13 + y * 7) & 15));
                p[2] = std::abs(y - i * 120) < 20 ? 255 : static_cast<uint8_t>((x ^ y) >> 3);
                p[3] = 255;
            }
    }
    return frames;
}

struct Realtime {
    int fps, accepted, encoded, dropped;
    double seconds;
};

// The render loop of an application: one frame per period and the matching
// live audio, never waiting for the encoder.
Realtime RecordRealtime(const std::string& path, int fps, double seconds,
                        const std::vector<std::vector<uint8_t>>& frames) {
    std::string err;
    RecorderHandle* h = RecorderStart(path, kW, kH, fps, err, {}, false, 48000, 2);
    if (!h) {
        std::fprintf(stderr, "bench_recorder: %s\n", err.c_str());
        std::exit(1);
    }
    const int total = static_cast<int>(std::lround(seconds * fps));
    const int audioPerFrame = 48000 / fps;
    std::vector<float> audio(static_cast<size_t>(audioPerFrame) * 2);
    const auto start = Clock::now();
    const auto period = std::chrono::duration<double>(1.0 / fps);
    int accepted = 0;
    for (int i = 0; i < total; ++i) {
        std::this_thread::sleep_until(start +
                                      std::chrono::duration_cast<Clock::duration>(period * i));
        for (int k = 0; k < audioPerFrame; ++k)
            audio[2 * k] = audio[2 * k + 1] = 0.2f * std::sin((i * audioPerFrame + k) * 0.0576f);
        RecorderAppendAudio(h, audio.data(), audioPerFrame);
        std::vector<uint8_t> f = RecorderAcquireFrameBuffer(h);
        std::memcpy(f.data(), frames[static_cast<size_t>(i) % frames.size()].data(), f.size());
        if (RecorderAppend(h, std::move(f), 1)) ++accepted;
    }
    int written = 0, dropped = 0;
    if (!RecorderStop(h, err, &written, &dropped))
        std::fprintf(stderr, "bench_recorder: %s\n", err.c_str());
    return {fps, accepted, written, dropped, Seconds(Clock::now() - start)};
}

struct Percentiles {
    double p50, p99, max; // milliseconds
};

Percentiles Summary(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double q) { return ms[static_cast<size_t>(q * (ms.size() - 1))]; };
    return {at(0.5), at(0.99), ms.back()};
}

struct Latency {
    int submitted, accepted, dropped;
    Percentiles both, acquire, append;
};

// A render loop at 30 fps handing over 4K frames: the time of each frame's
// RecorderAcquireFrameBuffer and RecorderAppend together (drawing into the
// buffer is the application's and left out).
Latency AppendLatency4K(const std::string& path, double seconds) {
    std::string err;
    RecorderHandle* h = RecorderStart(path, k4KW, k4KH, 30, err);
    if (!h) {
        std::fprintf(stderr, "bench_recorder: %s\n", err.c_str());
        std::exit(1);
    }
    const int total = static_cast<int>(std::lround(seconds * 30));
    std::vector<double> both, acquire, append;
    const auto start = Clock::now();
    const auto period = std::chrono::duration<double>(1.0 / 30);
    int accepted = 0;
    for (int i = 0; i < total; ++i) {
        std::this_thread::sleep_until(start +
                                      std::chrono::duration_cast<Clock::duration>(period * i));
        const auto t0 = Clock::now();
        std::vector<uint8_t> f = RecorderAcquireFrameBuffer(h);
        const auto t1 = Clock::now();
        // A moving bar, so that no two frames are alike.
        std::memset(f.data() + (static_cast<size_t>(i) * 64 % k4KH) * k4KW * 4, 0xff,
                    static_cast<size_t>(k4KW) * 4 * 16);
        const auto t2 = Clock::now();
        if (RecorderAppend(h, std::move(f), 1)) ++accepted;
        const auto t3 = Clock::now();
        acquire.push_back(1000 * Seconds(t1 - t0));
        append.push_back(1000 * Seconds(t3 - t2));
        both.push_back(acquire.back() + append.back());
    }
    int written = 0, dropped = 0;
    RecorderStop(h, err, &written, &dropped);
    return {total, accepted, dropped, Summary(both), Summary(acquire), Summary(append)};
}

// CPU seconds used so far by this process, or by its waited-for children.
double CpuSeconds(bool children) {
    if (!children) {
        timespec t{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
    }
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Wall-clock rate, and the CPU time each frame costs: on a machine shared
// with other work the second compares like with like, and two cores divided
// by it is the rate an otherwise idle machine could keep up.
struct Throughput {
    double fps, cpuMsPerFrame;
};

// Frames per second with the producer waiting for room in the queue.
Throughput OurThroughput(const std::string& path, int count,
                         const std::vector<std::vector<uint8_t>>& frames) {
    std::string err;
    RecorderHandle* h = RecorderStart(path, kW, kH, 60, err);
    if (!h) std::exit(1);
    const auto start = Clock::now();
    const double cpu = CpuSeconds(false);
    for (int i = 0; i < count; ++i) {
        while (!RecorderQueueHasRoom(h, frames[0].size()))
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        std::vector<uint8_t> f = RecorderAcquireFrameBuffer(h);
        std::memcpy(f.data(), frames[static_cast<size_t>(i) % frames.size()].data(), f.size());
        RecorderAppend(h, std::move(f), 1);
    }
    int written = 0;
    RecorderStop(h, err, &written, nullptr);
    return {written / Seconds(Clock::now() - start), 1000 * (CpuSeconds(false) - cpu) / written};
}

// The same frames through the ffmpeg command: bottom-up BGRA flipped, H.264
// with the recorder's preset for 1080p60 ("ultrafast"), bit rate and colour
// tags.
Throughput PeerThroughput(const std::string& path, int count,
                          const std::vector<std::vector<uint8_t>>& frames) {
    const long long rate = static_cast<long long>(std::min(80000000.0, kW * kH * 60 * 0.3));
    const std::string cmd =
        "ffmpeg -loglevel error -y -f rawvideo -pix_fmt bgra -s 1920x1080 -r 60 -i - -vf vflip "
        "-c:v libx264 -preset ultrafast -profile:v high -b:v " +
        std::to_string(rate) +
        " -pix_fmt yuv420p -color_primaries bt709 -color_trc bt709 -colorspace bt709 '" + path +
        "'";
    const auto start = Clock::now();
    const double cpu = CpuSeconds(true);
    FILE* pipe = popen(cmd.c_str(), "w");
    if (!pipe) std::exit(1);
    for (int i = 0; i < count; ++i) {
        const auto& f = frames[static_cast<size_t>(i) % frames.size()];
        if (std::fwrite(f.data(), 1, f.size(), pipe) != f.size()) break;
    }
    if (pclose(pipe) != 0) std::fprintf(stderr, "bench_recorder: the ffmpeg command failed\n");
    return {count / Seconds(Clock::now() - start), 1000 * (CpuSeconds(true) - cpu) / count};
}

} // namespace

int main(int argc, char** argv) {
    double seconds = 5;
    int count = 240;
    std::string out = "/tmp";
    std::string only;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else if (!std::strcmp(argv[i], "--frames") && i + 1 < argc)
            count = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--out") && i + 1 < argc)
            out = argv[++i];
        else if (!std::strcmp(argv[i], "--only") && i + 1 < argc)
            only = argv[++i];
        else {
            std::fprintf(stderr, "usage: bench_recorder [--seconds s] [--frames n] [--out folder] "
                                 "[--only realtime|4k|throughput]\n");
            return 2;
        }
    }
    const auto frames = MakeFrames();
    const auto wanted = [&](const char* part) { return only.empty() || only == part; };
    for (int fps : {30, 60}) {
        if (!wanted("realtime")) break;
        Realtime r = RecordRealtime(out + "/bench-recorder-rt.mp4", fps, seconds, frames);
        std::printf(
            "1080p%d real time, live audio: %d submitted, %d accepted, %d encoded, %d dropped "
            "(%.1f encoded fps over %.2f s)\n",
            fps, static_cast<int>(std::lround(seconds * fps)), r.accepted, r.encoded, r.dropped,
            r.encoded / r.seconds, r.seconds);
    }
    if (wanted("4k")) {
        const Latency l = AppendLatency4K(out + "/bench-recorder-4k.mp4", seconds);
        std::printf("4K at 30 fps, encoder busy: acquire + append p50 %.3f ms, p99 %.3f ms, max "
                    "%.3f ms (acquire p99 %.3f, append p99 %.3f); %d submitted, %d accepted, %d "
                    "dropped\n",
                    l.both.p50, l.both.p99, l.both.max, l.acquire.p99, l.append.p99, l.submitted,
                    l.accepted, l.dropped);
    }
    if (wanted("throughput")) {
        const Throughput ours = OurThroughput(out + "/bench-recorder-ours.mp4", count, frames);
        const Throughput peer = PeerThroughput(out + "/bench-recorder-peer.mp4", count, frames);
        std::printf(
            "1080p H.264 throughput (%d frames): recorder %.1f fps, ffmpeg command %.1f fps, "
            "ratio %.2fx\n"
            "CPU per frame: recorder %.1f ms, ffmpeg command %.1f ms (ratio %.2fx); two idle "
            "cores keep up with %.0f fps and %.0f fps\n",
            count, ours.fps, peer.fps, ours.fps / peer.fps, ours.cpuMsPerFrame, peer.cpuMsPerFrame,
            peer.cpuMsPerFrame / ours.cpuMsPerFrame, 2000 / ours.cpuMsPerFrame,
            2000 / peer.cpuMsPerFrame);
    }
    std::remove((out + "/bench-recorder-rt.mp4").c_str());
    std::remove((out + "/bench-recorder-4k.mp4").c_str());
    std::remove((out + "/bench-recorder-ours.mp4").c_str());
    std::remove((out + "/bench-recorder-peer.mp4").c_str());
    return 0;
}
