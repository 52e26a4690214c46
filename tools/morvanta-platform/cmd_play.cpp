// "play": a movie against a simulated 60 Hz render loop.
#include "Commands.h"

#include "platform/video/Video.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace Morvanta::Cli {
namespace {

// Asks an open movie for the frame due at each 1/60 s step of a wall-clock loop, then prints how
// many frames came back, what the decoder did and how long the slowest lookup took. RunPlay checks
// its arguments, opens the movie, runs the loop and reads the statistics and decode error before
// it closes the handle they come from. It returns 2 for bad arguments, 1 if opening or decoding
// fails, and 0 otherwise.
constexpr const char* kUsage = "usage: morvanta-platform play <movie> [--speed x] [--seconds n]\n";

int RunPlay(const std::vector<std::string>& args) {
    ParsedArgs parsed;
    if (!ParseArgs("play", args, {"--speed", "--seconds"}, {}, 1, parsed)) return 2;
    const std::string path = parsed.operands.empty() ? std::string() : parsed.operands[0];
    const double speed = std::atof(parsed.Get("--speed", "1").c_str());
    double seconds = std::atof(parsed.Get("--seconds", "-1").c_str());
    // atof gives 0 for text that is not a number, so this rejects it along with negative speeds;
    // the negated form also rejects NaN.
    if (path.empty() || !(speed > 0)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    Bench::MediaIoEnabled = 1;  // the drop counter lives in the statistics
    std::string err;
    Platform::VideoHandle* h = Platform::VideoOpen(path, err);
    if (!h) {
        std::fprintf(stderr, "play: %s: %s\n", path.c_str(), err.c_str());
        return 1;
    }
    const double duration = Platform::VideoDuration(h);
    // A negative length, the default, means one pass through the movie: 10 s at speed 2 plays for
    // 5 s. Without a known duration it plays 5 s.
    if (seconds < 0) seconds = duration > 0 ? duration / speed : 5.0;
    std::printf("%s: %dx%d, %.3f s, playing %.2f s at %.2gx against a 60 Hz loop\n", path.c_str(),
                Platform::VideoWidth(h), Platform::VideoHeight(h), duration, seconds, speed);

    using clock = std::chrono::steady_clock;
    const auto tick = std::chrono::nanoseconds(16666667);
    const int ticks = static_cast<int>(std::lround(seconds * 60));
    std::vector<uint8_t> rgba;
    int delivered = 0, catchingUpTicks = 0;
    double worstCallMs = 0;
    auto next = clock::now();
    for (int i = 0; i < ticks; ++i) {
        // Movie time follows the tick index, not the clock, so a late tick skips nothing. Tick 90
        // at speed 2 asks for 3.0 s, which a 2 s movie wraps to 1.0 s.
        double t = i / 60.0 * speed;
        if (duration > 0) t = std::fmod(t, duration);  // loop like a render graph would
        auto c0 = clock::now();
        if (Platform::VideoFrameAt(h, t, rgba)) ++delivered;
        double ms = std::chrono::duration<double, std::milli>(clock::now() - c0).count();
        if (ms > worstCallMs) worstCallMs = ms;
        if (Platform::VideoDecodeIsCatchingUp(h)) ++catchingUpTicks;
        // The deadline moves on by a fixed step whatever the lookup took, so one slow call does
        // not shift the later ticks.
        next += tick;
        std::this_thread::sleep_until(next);
    }
    Platform::VideoDecodeStats* stats = Platform::VideoBenchStats(h);
    std::printf("ticks            %d\n", ticks);
    std::printf("frames delivered %d\n", delivered);
    std::printf("frames dropped   %d\n", stats ? stats->dropped.load() : 0);
    std::printf("frames decoded   %d\n", stats ? stats->decoded.load() : 0);
    std::printf("cache hits       %d\n", stats ? stats->cacheHits.load() : 0);
    std::printf("seeks            %d\n", stats ? stats->seeks.load() : 0);
    std::printf("catching up      %.1f ms (%d ticks)\n", catchingUpTicks * 1000.0 / 60, catchingUpTicks);
    std::printf("slowest lookup   %.2f ms\n", worstCallMs);
    const std::string decodeError = Platform::VideoDecodeError(h);
    if (!decodeError.empty()) std::printf("decoding ended   %s\n", decodeError.c_str());
    Platform::VideoClose(h);
    return decodeError.empty() ? 0 : 1;
}

RegisterCommand sPlay({"play", "play <movie> [--speed x] [--seconds n]",
                       "play a movie against a simulated 60 Hz frame loop", RunPlay});

} // namespace
} // namespace Morvanta::Cli
