// "record": records a moving test pattern (and optionally an audio file) into
// a movie through the recorder, paced like a render loop.
#include "Commands.h"

#include "platform/recorder/Recorder.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace Morvanta::Cli {
namespace {

// Draws BGRA frames and hands them to the recorder, either when a clock says they are due or as
// fast as the queue has room, then finishes the movie and prints the counts. For each frame
// RunRecord takes a buffer from the recorder, lets DrawPattern fill it and moves it back with
// RecorderAppend. OnInterrupt only sets a flag that the frame loop tests, so Ctrl-C still leads to
// RecorderStop and a finished file.
const char* const kUsage =
    "usage: morvanta-platform record <out.mp4|out.mov> [--seconds s] [--size WxH] [--fps n]\n"
    "                                [--codec h264|prores4444] [--audio file [--loop]] "
    "[--unpaced]\n"
    "  --seconds s   length of the recording (default 5)\n"
    "  --size WxH    picture size (default 1280x720)\n"
    "  --fps n       frame rate (default 30)\n"
    "  --codec c     h264 (default) or prores4444 (.mov only, keeps alpha)\n"
    "  --audio file  mux the sound of this file in step with the video; --loop repeats it\n"
    "  --unpaced     hand frames over as fast as the queue takes them instead of in real time\n";

// Set in the signal handler and read by the frame loop; the handler does nothing beyond this store
// because little else is allowed there.
std::atomic<bool> sInterrupted{false};
void OnInterrupt(int) {
    sInterrupted.store(true);
}

// Colour bars drifting to the right, a white bar sweeping down, and a
// translucent band at the bottom (visible in ProRes 4444's alpha). BGRA,
// bottom-up like a GPU read-back.
void DrawPattern(std::vector<uint8_t>& frame, int w, int h, int index) {
    // Bytes are in B, G, R order, so the second entry is yellow and the third cyan.
    static const uint8_t kBars[8][3] = {{255, 255, 255}, {0, 255, 255}, {255, 255, 0},
                                        {0, 255, 0},     {255, 0, 255}, {0, 0, 255},
                                        {255, 0, 0},     {16, 16, 16}};
    // The bars are the same at every height, so one row is computed and then copied for each y.
    std::vector<uint8_t> row(static_cast<size_t>(w) * 4);
    for (int x = 0; x < w; ++x) {
        // Each frame shifts the lookup by 4 pixels, wrapped at w. Multiplying by 8 before dividing
        // keeps the result in 0 to 7: with w 1280, x 150 and index 5, 170 * 8 / 1280 gives bar 1.
        const int bar = ((x + index * 4) % w) * 8 / w;
        uint8_t* p = &row[static_cast<size_t>(x) * 4];
        p[0] = kBars[bar][0];
        p[1] = kBars[bar][1];
        p[2] = kBars[bar][2];
        p[3] = 255;
    }
    // The white bar moves 6 rows per frame and starts over at h, which at 720 rows is every 120
    // frames.
    const int sweep = (index * 6) % h;
    for (int y = 0; y < h; ++y) {
        // y counts from the top while the buffer starts at the bottom, so y 0 lands in the last
        // row. The frame must already hold w * h * 4 bytes, as nothing here resizes it.
        uint8_t* dst = frame.data() + static_cast<size_t>(h - 1 - y) * row.size();
        // Covers up to 7 rows, 3 on either side of the centre. The fill sets alpha to 255 too, and
        // skipping the rest keeps the bar opaque where it crosses the translucent band.
        if (std::abs(y - sweep) < 4) {
            std::memset(dst, 255, row.size());
            continue;
        }
        std::memcpy(dst, row.data(), row.size());
        // In the lowest eighth of the picture alpha climbs from 0 at the left edge to 254 at the
        // right for common widths; at w 1280, x 640 gets 127.
        if (y >= h - h / 8)
            for (int x = 0; x < w; ++x)
                dst[static_cast<size_t>(x) * 4 + 3] = static_cast<uint8_t>(x * 255 / w);
    }
}

int RunRecord(const std::vector<std::string>& args) {
    std::string path, audio, codec = "h264";
    double seconds = 5;
    int width = 1280, height = 720, fps = 30;
    bool loop = false, unpaced = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // An option that needs a value but comes last matches none of the value branches and ends
        // up in the one for unknown options.
        const bool hasValue = i + 1 < args.size();
        if (a == "--help" || a == "-h") {
            std::printf("%s", kUsage);
            return 0;
        } else if (a == "--seconds" && hasValue) {
            seconds = std::atof(args[++i].c_str());
        } else if (a == "--size" && hasValue) {
            // Text without two numbers sets both sides to 0, which the range check after the loop
            // turns into a usage error.
            if (std::sscanf(args[++i].c_str(), "%dx%d", &width, &height) != 2) width = height = 0;
        } else if (a == "--fps" && hasValue) {
            fps = std::atoi(args[++i].c_str());
        } else if (a == "--codec" && hasValue) {
            codec = args[++i];
        } else if (a == "--audio" && hasValue) {
            audio = args[++i];
        } else if (a == "--loop") {
            loop = true;
        } else if (a == "--unpaced") {
            unpaced = true;
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "record: unknown option or missing value '%s'\n%s", a.c_str(),
                         kUsage);
            return 2;
        } else if (path.empty()) {
            path = a;
        } else {
            std::fprintf(stderr, "record: one output file only\n%s", kUsage);
            return 2;
        }
    }
    // Values that atof or atoi could not read arrive here as 0 and are refused; the negated
    // comparison also stops NaN.
    if (path.empty() || !(seconds > 0) || width < 2 || height < 2 || fps < 1 ||
        (codec != "h264" && codec != "prores4444")) {
        std::fprintf(stderr, "%s", kUsage);
        return 2;
    }
    std::string err;
    // err can be filled even when a handle comes back, and then concerns the sound. It is copied
    // to audioProblem because RecorderStop is given err again.
    Platform::RecorderHandle* h = Platform::RecorderStart(path, width, height, fps, err, audio,
                                                          loop, 0, 0, codec == "prores4444");
    if (!h) {
        std::fprintf(stderr, "record: %s: %s\n", path.c_str(), err.c_str());
        return 1;
    }
    // The recording goes on without the sound asked for (the recorder said
    // why); the exit status says it is not what was asked for.
    const std::string audioProblem = err;
    // Odd sizes are rounded down to even, 1281 to 1280, for drawing and for frameBytes. Since both
    // sides are at least 2 by now, neither can become 0.
    width &= ~1;
    height &= ~1;
    std::signal(SIGINT, OnInterrupt);
    const long total = std::lround(seconds * fps);
    const size_t frameBytes = static_cast<size_t>(width) * height * 4;
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    const auto period = std::chrono::duration<double>(1.0 / fps);
    long submitted = 0;
    for (long i = 0; i < total && !sInterrupted; ++i) {
        if (unpaced) {
            // Waiting for room keeps an unpaced run from outrunning the queue. The interrupt test
            // lets Ctrl-C end the wait; the current frame is still handed over before the outer
            // loop stops.
            while (!Platform::RecorderQueueHasRoom(h, frameBytes) && !sInterrupted)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else {
            // Due times are counted from the start, not from the previous frame, so late wake-ups
            // do not add up: frame 90 at 30 fps is due 3 s in.
            std::this_thread::sleep_until(start +
                                          std::chrono::duration_cast<clock::duration>(period * i));
        }
        std::vector<uint8_t> frame = Platform::RecorderAcquireFrameBuffer(h);
        DrawPattern(frame, width, height, static_cast<int>(i));
        // The move gives the buffer away, which is why each pass acquires a new one.
        Platform::RecorderAppend(h, std::move(frame), 1);
        ++submitted;
        // Reports once per second of movie and on the last frame, so a short run also shows its
        // final state.
        if (i % fps == 0 || i + 1 == total) {
            std::fprintf(
                stderr, "\rrecording %6.1f / %.1f s  encoded %-7lld dropped %-5d pending %-4d",
                i / double(fps), seconds, static_cast<long long>(Platform::RecorderFrameCount(h)),
                Platform::RecorderDroppedFrameCount(h), Platform::RecorderPendingFrameCount(h));
            std::fflush(stderr);
        }
    }
    // The 60 blanks wipe what is left of the longer progress line.
    std::fprintf(stderr, "\rfinishing the file...%60s\r", "");
    int frames = 0, dropped = 0;
    const bool ok = Platform::RecorderStop(h, err, &frames, &dropped);
    const double elapsed = std::chrono::duration<double>(clock::now() - start).count();
    if (!ok) {
        std::fprintf(stderr, "record: %s: %s\n", path.c_str(), err.c_str());
        return 1;
    }
    const bool withAudio = !audio.empty() && audioProblem.empty();
    std::printf("wrote %s: %dx%d at %d fps, %s%s\n", path.c_str(), width, height, fps,
                codec == "h264" ? "H.264" : "ProRes 4444",
                withAudio ? " with audio" : audio.empty() ? "" : " without audio");
    std::printf("frames   %d written, %d dropped of %ld submitted\n", frames, dropped, submitted);
    // The length follows from the frames written, so dropped ones shorten it: 140 frames at 30 fps
    // print as 4.667 s.
    std::printf("duration %.3f s (recorded in %.2f s)\n", static_cast<double>(frames) / fps,
                elapsed);
    if (!audioProblem.empty()) {
        std::fprintf(stderr, "record: %s was written without audio\n", path.c_str());
        return 1;
    }
    return 0;
}

RegisterCommand sRecord({"record",
                         "record <out.mp4|out.mov> [--seconds s] [--size WxH] [--fps n] ...",
                         "record a moving test pattern (and audio) into a movie", RunRecord,
                         kUsage});

} // namespace
} // namespace Morvanta::Cli
