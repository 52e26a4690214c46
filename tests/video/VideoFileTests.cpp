// Playback of real movie files made by the ffmpeg command at build time.
#include "platform/video/VideoInternal.h"
#include "platform/os/ffmpeg/Ffmpeg.h"
#include "tests/support/Services.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace Platform;

namespace {

std::string Fixture(const std::string& name) { return std::string(MORVANTA_VIDEO_FIXTURES) + "/" + name; }

size_t OpenHandleCount() {
    std::lock_guard<std::mutex> lock(gVideoCacheMutex);
    return gVideoHandles.size();
}

struct BenchSwitch {
    BenchSwitch() { Bench::MediaIoEnabled = 1; }
    ~BenchSwitch() { Bench::MediaIoEnabled = 0; }
};

// Polls until the frame at t is delivered (the decoder runs on its own thread).
bool WaitFrame(VideoHandle* h, double t, std::vector<uint8_t>& rgba) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (VideoFrameAt(h, t, rgba)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// What the fixture pictures show, read from a bottom-up RGBA frame.
struct Picture {
    int index;  // from the grey quadrant
    bool oriented;
};

Picture Read(const std::vector<uint8_t>& rgba, int w, int h) {
    auto px = [&](int x, int rowInMemory) { return &rgba[(static_cast<size_t>(rowInMemory) * w + x) * 4]; };
    auto near = [](const uint8_t* p, int r, int g, int b) {
        return std::abs(p[0] - r) < 40 && std::abs(p[1] - g) < 40 && std::abs(p[2] - b) < 40 && p[3] == 255;
    };
    // Memory row 0 is the bottom of the picture: blue bottom-left, grey bottom-right.
    int lo = h / 4, hi = h - 1 - h / 4, left = w / 4, right = w - 1 - w / 4;
    bool oriented = near(px(left, lo), 0, 0, 255) && near(px(left, hi), 255, 0, 0) && near(px(right, hi), 0, 255, 0);
    const uint8_t* grey = px(right, lo);
    return {static_cast<int>(std::lround(grey[1] / 4.0)), oriented};
}

TEST(VideoFile, OpensFixturesWithSizeDurationRateAndErrors) {
    BenchSwitch on;  // the statistics record carries the frame rate
    struct Row {
        const char* file;
        int width, height;
        double duration, fps;
        const char* error;  // prefix of the error, or null
    };
    const Row rows[] = {
        {"h264.mp4", 64, 48, 2.0, 30, nullptr},
        {"h264.mov", 64, 48, 2.0, 30, nullptr},
        {"hevc.mp4", 64, 48, 2.0, 30, nullptr},
        {"prores.mov", 64, 48, 2.0, 30, nullptr},
        {"lossless.mov", 66, 50, 2.0, 30, nullptr},
        {"vfr.mp4", 64, 48, 2.967, 600.0 / 29, nullptr},
        {"shortvideo.mp4", 64, 48, 2.0, 30, nullptr},
        {"raw.h264", 64, 48, 0.0, 30, nullptr},  // no durations anywhere
        {"h264.ts", 64, 48, 2.0, 30, nullptr},
        {"twotrack.mp4", 64, 48, 1.0, 30, nullptr},  // the first track, not the larger default one
        {"joined.ts", 64, 48, 2.0, 30, nullptr},     // the size of the first picture
        {"zeroed.mp4", 64, 48, 2.0, 30, nullptr},    // opens; decoding ends with a status
        {"playlist.mp4", 0, 0, 0, 0, "could not open file"},  // would open the file it names
        {"audio.m4a", 0, 0, 0, 0, "no video track in this file"},
        {"notes.txt", 0, 0, 0, 0, "could not open file"},
        {"missing.mp4", 0, 0, 0, 0, "could not open file"},
        {"undecodable.mov", 0, 0, 0, 0, "startReading failed"},
        {"nosize.mkv", 0, 0, 0, 0, "the video track has no picture size"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.file);
        size_t before = OpenHandleCount();
        std::string err;
        VideoHandle* h = VideoOpen(Fixture(r.file), err);
        if (r.error) {
            EXPECT_EQ(h, nullptr);
            EXPECT_EQ(err.rfind(r.error, 0), 0u) << err;
            EXPECT_EQ(OpenHandleCount(), before);
            continue;
        }
        ASSERT_NE(h, nullptr) << err;
        EXPECT_EQ(OpenHandleCount(), before + 1);
        EXPECT_EQ(VideoWidth(h), r.width);
        EXPECT_EQ(VideoHeight(h), r.height);
        EXPECT_NEAR(VideoDuration(h), r.duration, 0.01);
        ASSERT_NE(VideoBenchStats(h), nullptr);
        EXPECT_NEAR(VideoBenchStats(h)->fps, r.fps, 0.01);
        VideoClose(h);
        EXPECT_EQ(OpenHandleCount(), before);
    }
}

TEST(VideoFile, TheDecoderThreadIsNamed) {
    auto names = [] {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
            out.push_back(Platform::test::ReadFile(e.path().string() + "/comm"));
        return out;
    };
    auto count = [&] {
        int n = 0;
        for (const std::string& name : names()) n += name == "morvanta-video\n";
        return n;
    };
    const int before = count();
    std::string err;
    VideoHandle* h = VideoOpen(Fixture("h264.mp4"), err);
    ASSERT_TRUE(h) << err;
    // The thread names itself as it starts.
    EXPECT_TRUE(Platform::test::WaitFor([&] { return count() == before + 1; }));
    VideoClose(h);
}

TEST(VideoFile, NullHandlesAreHarmless) {
    std::vector<uint8_t> rgba{1, 2, 3};
    VideoClose(nullptr);
    EXPECT_EQ(VideoWidth(nullptr), 0);
    EXPECT_EQ(VideoHeight(nullptr), 0);
    EXPECT_EQ(VideoDuration(nullptr), 0);
    EXPECT_FALSE(VideoFrameAt(nullptr, 0, rgba));
    EXPECT_FALSE(VideoDecodeIsCatchingUp(nullptr));
    EXPECT_EQ(VideoBenchStats(nullptr), nullptr);
    EXPECT_EQ(rgba.size(), 3u);
}

TEST(VideoFile, PathsAreOnlyEverFiles) {
    // Names that libavformat would take for protocol URLs, and non-ASCII ones,
    // are files like any other.
    const std::string dir = Platform::test::TempRoot();
    ASSERT_EQ(chdir(dir.c_str()), 0);
    const char* names[] = {"concat:h264.mp4", "http:h264.mp4", "vidéo ü.mp4", "a:b|c.mp4"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        std::filesystem::copy_file(Fixture("h264.mp4"), dir + "/" + name);
        for (const std::string& path : {std::string(name), dir + "/" + name}) {
            std::string err;
            VideoHandle* h = VideoOpen(path, err);
            ASSERT_NE(h, nullptr) << path << ": " << err;
            EXPECT_EQ(VideoWidth(h), 64);
            VideoClose(h);
        }
    }
    // A protocol URL naming real files is not a file.
    std::string err;
    EXPECT_EQ(VideoOpen("concat:" + Fixture("h264.mp4") + "|" + Fixture("h264.mov"), err), nullptr);
    EXPECT_EQ(err, "could not open file");
    EXPECT_EQ(InspectMovie("concat:" + Fixture("h264.mp4")).hasVideo, false);

    // Only regular files: a FIFO is refused at once (never waited on), and a
    // concatenation list naming real movies is not a movie.
    const std::string fifo = dir + "/pipe.mp4";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = dir + "/folder.mp4";
    std::filesystem::create_directory(folder);
    const std::string list = dir + "/list.mp4";
    Platform::test::WriteFile(list, "ffconcat version 1.0\nfile '" + Fixture("h264.mp4") + "'\n");
    for (const std::string& path : {fifo, folder, list}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(VideoOpen(path, err), nullptr);
        EXPECT_FALSE(err.empty());
        EXPECT_FALSE(InspectMovie(path).hasVideo);
    }
}

// FFmpeg has one log for the whole process: the layer's own messages go to
// its trace, the application's own use of FFmpeg keeps FFmpeg's handling.
TEST(VideoFile, OurFfmpegMessagesGoToTheTraceAndTheApplicationsStay) {
    std::vector<std::string> traced;
    std::mutex tracedMutex;
    os::ffmpeg::SetTraceSinkForTesting([&](int, const std::string& line) {
        std::lock_guard<std::mutex> lock(tracedMutex);
        traced.push_back(line);
    });
    // A movie cut off before its index: the demuxer complains.
    const std::string cut = Platform::test::TempRoot() + "/cut.mp4";
    Platform::test::WriteFile(cut, Platform::test::ReadFile(Fixture("h264.mp4")).substr(0, 2000));
    testing::internal::CaptureStderr();
    std::string err;
    EXPECT_EQ(VideoOpen(cut, err), nullptr);
    av_log(nullptr, AV_LOG_ERROR, "the application speaks\n");
    const std::string printed = testing::internal::GetCapturedStderr();
    os::ffmpeg::SetTraceSinkForTesting(nullptr);
    EXPECT_NE(printed.find("the application speaks"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("moov"), std::string::npos) << printed;
    std::lock_guard<std::mutex> lock(tracedMutex);
    bool sawOurs = false;
    for (const std::string& line : traced) {
        sawOurs = sawOurs || line.find("moov atom not found") != std::string::npos;
        EXPECT_EQ(line.find("the application speaks"), std::string::npos);
    }
    EXPECT_TRUE(sawOurs) << traced.size() << " lines traced";
}

// Frame index shown at time t in the variable-rate fixture.
int VfrIndexAt(double t) { return t < 1.0 ? static_cast<int>(t * 30 + 1e-6) : 30 + static_cast<int>((t - 1.0) * 15 + 1e-6); }

TEST(VideoFile, PicturesAreBottomUpAndMatchTheTime) {
    struct Row {
        const char* file;
        int tolerance;  // frames; the lossless fixture must match exactly
    };
    const Row rows[] = {{"h264.mp4", 1}, {"h264.mov", 1}, {"hevc.mp4", 1}, {"prores.mov", 1},
                        {"lossless.mov", 0}, {"vfr.mp4", 1}, {"raw.h264", 1}, {"h264.ts", 1}};
    // Playing forward frame by frame, then jumps: forward over 1 s, backward,
    // back to the start, and a step inside a frame.
    const double times[] = {0.0, 1 / 30.0, 2 / 30.0, 3 / 30.0, 0.2, 1.5, 1.75, 0.6, 0.0, 0.51, 1.9};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.file);
        std::string err;
        VideoHandle* h = VideoOpen(Fixture(r.file), err);
        ASSERT_NE(h, nullptr) << err;
        const bool vfr = std::string(r.file) == "vfr.mp4";
        std::vector<uint8_t> rgba;
        for (double t : times) {
            SCOPED_TRACE(t);
            int expected = vfr ? VfrIndexAt(t) : static_cast<int>(t * 30 + 1e-6);
            // A step forward under 1 s first shows the newest frame the decoder
            // already had, then the decoder catches up to t.
            Picture p{-1, false};
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (std::chrono::steady_clock::now() < deadline) {
                if (VideoFrameAt(h, t, rgba)) {
                    ASSERT_EQ(rgba.size(), static_cast<size_t>(VideoWidth(h)) * VideoHeight(h) * 4);
                    p = Read(rgba, VideoWidth(h), VideoHeight(h));
                    EXPECT_TRUE(p.oriented);
                    if (std::abs(p.index - expected) <= r.tolerance) break;
                    EXPECT_LT(p.index, expected);  // never ahead of the playhead
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            EXPECT_NEAR(p.index, expected, r.tolerance);
        }
        VideoClose(h);
    }
}

TEST(VideoFile, LosslessPicturesAreExact) {
    std::string err;
    VideoHandle* h = VideoOpen(Fixture("lossless.mov"), err);
    ASSERT_NE(h, nullptr) << err;
    std::vector<uint8_t> rgba;
    const int w = 66, hgt = 50;
    for (int k : {0, 7, 45, 12}) {
        // A step forward may first show frames the decoder had before.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!(VideoFrameAt(h, k / 30.0, rgba) && Read(rgba, w, hgt).index == k))
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "frame " << k;
        for (int row = 0; row < hgt; ++row) {
            for (int x = 0; x < w; ++x) {
                int top = hgt - 1 - row;  // picture row of this memory row
                bool upper = top < hgt / 2, leftSide = x < w / 2;
                uint8_t r = upper && leftSide ? 255 : 0;
                uint8_t g = upper && !leftSide ? 255 : 0;
                uint8_t b = !upper && leftSide ? 255 : 0;
                if (!upper && !leftSide) r = g = b = static_cast<uint8_t>(4 * k);
                const uint8_t* p = &rgba[(static_cast<size_t>(row) * w + x) * 4];
                ASSERT_TRUE(p[0] == r && p[1] == g && p[2] == b && p[3] == 255)
                    << "frame " << k << " pixel " << x << "," << row;
            }
        }
    }
    VideoClose(h);
}

TEST(VideoFile, PlaysToTheEndAndLoops) {
    std::string err;
    VideoHandle* h = VideoOpen(Fixture("h264.mp4"), err);
    ASSERT_NE(h, nullptr) << err;
    std::vector<uint8_t> rgba;
    ASSERT_TRUE(WaitFrame(h, 1.95, rgba));
    EXPECT_EQ(Read(rgba, 64, 48).index, 58);
    ASSERT_TRUE(WaitFrame(h, 2.5, rgba));  // past the end: the last frame
    EXPECT_EQ(Read(rgba, 64, 48).index, 59);
    EXPECT_FALSE(VideoFrameAt(h, 3.0, rgba));
    ASSERT_TRUE(WaitFrame(h, 0.0, rgba));  // the loop back to the start
    EXPECT_EQ(Read(rgba, 64, 48).index, 0);
    ASSERT_TRUE(WaitFrame(h, 1 / 30.0, rgba));
    EXPECT_EQ(Read(rgba, 64, 48).index, 1);
    VideoClose(h);
}

TEST(VideoFile, InspectsFixtures) {
    struct Row {
        const char* file;
        bool video, audio;
        double duration;
        int frames;
        double videoDuration, audioDuration;
        bool decodeError = false;
    };
    const Row rows[] = {
        {"h264.mp4", true, false, 2.0, 60, 2.0, 0},
        {"hevc.mp4", true, false, 2.0, 60, 2.0, 0},
        {"prores.mov", true, false, 2.0, 60, 2.0, 0},
        {"lossless.mov", true, false, 2.0, 60, 2.0, 0},
        {"vfr.mp4", true, false, 2.967, 60, 2.9, 0},
        {"shortvideo.mp4", true, true, 2.0, 30, 1.0, 2.0},
        {"audio.m4a", false, true, 1.0, 0, 0, 1.0},
        {"raw.h264", true, false, 0, 60, 0, 0},
        {"undecodable.mov", true, false, 0.334, 0, 0.333, 0, true},
        {"zeroed.mp4", true, false, 2.0, 0, 2.0, 0, true},
        {"h264.ts", true, false, 2.0, 60, 2.0, 0},
        {"twotrack.mp4", true, false, 1.0, 30, 1.0, 0},
        {"playlist.mp4", false, false, 0, 0, 0, 0},
        {"notes.txt", false, false, 0, 0, 0, 0},
        {"missing.mov", false, false, 0, 0, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.file);
        MovieInfo m = InspectMovie(Fixture(r.file));
        EXPECT_EQ(m.hasVideo, r.video);
        EXPECT_EQ(m.hasAudio, r.audio);
        EXPECT_NEAR(m.duration, r.duration, 0.01);
        EXPECT_EQ(m.videoFrames, r.frames);
        EXPECT_NEAR(m.videoDuration, r.videoDuration, 0.01);
        EXPECT_NEAR(m.audioDuration, r.audioDuration, 0.01);
        EXPECT_EQ(!m.decodeError.empty(), r.decodeError) << m.decodeError;
    }
}

// Asks for time t until the picture with index `expected` shows (a step
// forward may first show frames the decoder had before). Every picture
// delivered on the way has the declared size.
bool Shows(VideoHandle* h, double t, int expected, std::vector<uint8_t>& rgba) {
    const size_t bytes = static_cast<size_t>(VideoWidth(h)) * VideoHeight(h) * 4;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (VideoFrameAt(h, t, rgba)) {
            if (rgba.size() != bytes) {
                ADD_FAILURE() << "a picture of " << rgba.size() << " bytes, declared " << bytes;
                return false;
            }
            // Lossy pictures read the grey index to within one.
            if (std::abs(Read(rgba, VideoWidth(h), VideoHeight(h)).index - expected) <= 1) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TEST(VideoFile, MpegTsStartsAtFrameZeroAndLoopsWithOneSeekPerLoop) {
    BenchSwitch on;
    std::string err;
    VideoHandle* h = VideoOpen(Fixture("h264.ts"), err);
    ASSERT_NE(h, nullptr) << err;
    // Every frame in order, three times over, as a render loop asks for them.
    std::vector<uint8_t> rgba;
    for (int loop = 0; loop < 3; ++loop)
        for (int k = 0; k < 60; ++k)
            ASSERT_TRUE(Shows(h, k / 30.0, k, rgba)) << "loop " << loop << " frame " << k;
    // Each jump back to the start is one seek; a start answered with a later
    // frame would turn every following call into another one.
    EXPECT_EQ(VideoBenchStats(h)->seeks.load(), 2);
    VideoClose(h);
}

TEST(VideoFile, AnUndecodableTrackEndsAtOnceWithAStatus) {
    std::string err;
    VideoHandle* h = VideoOpen(Fixture("zeroed.mp4"), err);
    ASSERT_NE(h, nullptr) << err;
    EXPECT_EQ(VideoDecodeError(h), "the video track could not be decoded");
    std::vector<uint8_t> rgba;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) {
        EXPECT_FALSE(VideoFrameAt(h, i / 30.0, rgba));
        EXPECT_FALSE(VideoDecodeIsCatchingUp(h));
    }
    EXPECT_FALSE(VideoFrameAt(h, 0.0, rgba));  // a jump back does not wait either
    // Each call used to wait 500 ms for a first frame that never comes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(rgba.empty());
    EXPECT_EQ(VideoDecodeError(nullptr), "");
    VideoClose(h);
}

TEST(VideoFile, EveryFrameHasTheDeclaredSize) {
    // 64x48 for the first second, then 128x96: the host sized its texture
    // from VideoWidth and VideoHeight.
    std::string err;
    VideoHandle* h = VideoOpen(Fixture("joined.ts"), err);
    ASSERT_NE(h, nullptr) << err;
    ASSERT_EQ(VideoWidth(h), 64);
    ASSERT_EQ(VideoHeight(h), 48);
    std::vector<uint8_t> rgba;
    for (int k = 0; k < 60; k += 3) {
        ASSERT_TRUE(Shows(h, k / 30.0, k % 30, rgba)) << "frame " << k;  // each segment counts from 0
        EXPECT_TRUE(Read(rgba, 64, 48).oriented);
    }
    VideoClose(h);
}

} // namespace
