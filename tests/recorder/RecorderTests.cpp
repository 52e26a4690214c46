// Recordings read back frame by frame with the layer's movie reader and ffprobe.
#include "platform/recorder/RecorderInternal.h"
#include "tests/support/CountingAllocator.h"
#include "tests/recorder/RecorderTestSupport.h"
#include "tests/support/Services.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <csignal>
#include <thread>
#include <unistd.h>

namespace Platform {
namespace {

using test::DecodeAll;
using test::GreyOf;
using test::PatternFrame;

std::string Out(const std::string& name) {
    return test::TempRoot() + "/" + name;
}

// The temporary files beside the targets (a movie still being written).
std::vector<std::string> PartFiles() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(test::TempRoot())) {
        const std::string name = e.path().filename().string();
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0) names.push_back(name);
    }
    return names;
}

// Holds every pixel buffer of the writer's pool, so that the video input is
// not ready: the encoder takes at most one frame and waits for a buffer.
struct WriterHold {
    RecorderHandle* h;
    std::vector<os::MoviePixelBuffer*> held;
    // Buffers still with the encoder come back to the pool shortly.
    explicit WriterHold(RecorderHandle* handle) : h(handle) {
        test::WaitFor([&] {
            while (auto* b = h->writer->ObtainPixelBuffer())
                held.push_back(b);
            return held.size() == static_cast<size_t>(os::kMovieWriterPoolSize);
        });
    }
    ~WriterHold() { Release(); }
    void Release() {
        for (auto* b : held)
            h->writer->ReleasePixelBuffer(b);
        held.clear();
    }
};

// One frame written, so that the encoder is known to wait for the next; then
// the pool is held and one more frame (repeat `repeat`) is taken into work.
void StartHeld(RecorderHandle* h, std::unique_ptr<WriterHold>& hold, int size, int repeat) {
    ASSERT_TRUE(RecorderAppend(h, PatternFrame(size, size, 0, true), 1));
    ASSERT_TRUE(test::WaitFor([&] { return RecorderFrameCount(h) == 1; }));
    hold = std::make_unique<WriterHold>(h);
    ASSERT_TRUE(RecorderAppend(h, PatternFrame(size, size, 1, true), repeat));
    ASSERT_TRUE(test::WaitFor(
        [&] { return RecorderDebugState(h).find("queued=0 ") != std::string::npos; }));
}

TEST(Recorder, H264FramesComeBackExactlyInOrderWithTheirTimes) {
    const std::string path = Out("clip.mp4");
    std::string err;
    // Odd sizes are rounded down to even ones.
    RecorderHandle* h = RecorderStart(path, 65, 49, 30, err);
    ASSERT_NE(h, nullptr) << err;
    EXPECT_EQ(RecorderAcquireFrameBuffer(h).size(), 64u * 48 * 4);
    const int kFrames = 30;
    for (int i = 0; i < kFrames; ++i) {
        const bool bgra = i % 2 == 0; // the flag applies to frames converted after it
        RecorderSetInputIsBgra(h, bgra);
        ASSERT_TRUE(RecorderAppend(h, PatternFrame(64, 48, i, bgra), 1));
        ASSERT_TRUE(test::WaitFor([&] { return RecorderPendingFrameCount(h) == 0; }));
    }
    EXPECT_EQ(RecorderFrameCount(h), kFrames);
    int written = -1, dropped = -1;
    ASSERT_TRUE(RecorderStop(h, err, &written, &dropped)) << err;
    EXPECT_TRUE(err.empty());
    EXPECT_EQ(written, kFrames);
    EXPECT_EQ(dropped, 0);

    auto info =
        test::ProbeStream(path, "v:0",
                          "codec_name,profile,pix_fmt,width,height,color_primaries,color_transfer,"
                          "color_space,nb_frames,avg_frame_rate");
    EXPECT_EQ(info["codec_name"], "h264");
    EXPECT_EQ(info["profile"], "High");
    EXPECT_EQ(info["pix_fmt"], "yuv420p");
    EXPECT_EQ(info["width"], "64");
    EXPECT_EQ(info["height"], "48");
    EXPECT_EQ(info["color_primaries"], "bt709");
    EXPECT_EQ(info["color_transfer"], "bt709");
    EXPECT_EQ(info["color_space"], "bt709");
    EXPECT_EQ(info["nb_frames"], std::to_string(kFrames));
    EXPECT_EQ(info["avg_frame_rate"], "30/1");
    EXPECT_EQ(test::MajorBrand(path), "isom");

    int w = 0, hh = 0;
    auto frames = DecodeAll(path, w, hh);
    ASSERT_EQ(frames.size(), static_cast<size_t>(kFrames));
    for (int i = 0; i < kFrames; ++i) {
        bool oriented = false;
        EXPECT_NEAR(GreyOf(frames[i], w, hh, &oriented), i * 8, 6) << i;
        EXPECT_TRUE(oriented) << i;
        EXPECT_NEAR(frames[i].time, i / 30.0, 1e-6) << i;
    }
}

TEST(Recorder, RepeatsShowThePreviousFrameThenTheNewOne) {
    const std::string path = Out("repeat.mov");
    std::string err;
    RecorderHandle* h = RecorderStart(path, 32, 32, 10, err);
    ASSERT_NE(h, nullptr) << err;
    const int pending = RecorderPendingFrameCount(h);
    ASSERT_TRUE(
        RecorderAppend(h, PatternFrame(32, 32, 1, true), 3)); // first frame: three copies of itself
    ASSERT_TRUE(RecorderAppend(h, PatternFrame(32, 32, 2, true), 1));
    ASSERT_TRUE(
        RecorderAppend(h, PatternFrame(32, 32, 5, true), 3)); // two copies of frame 2, then frame 5
    ASSERT_TRUE(RecorderAppend(h, PatternFrame(32, 32, 6, true), 0)); // counts as 1
    ASSERT_TRUE(test::WaitFor([&] { return RecorderFrameCount(h) == 8; }));
    EXPECT_EQ(RecorderPendingFrameCount(h), pending);
    int written = 0;
    ASSERT_TRUE(RecorderStop(h, err, &written, nullptr)) << err;
    EXPECT_EQ(written, 8);
    EXPECT_EQ(test::MajorBrand(path), "qt  ");
    int w = 0, hh = 0;
    auto frames = DecodeAll(path, w, hh);
    const int expected[] = {1, 1, 1, 2, 2, 2, 5, 6};
    ASSERT_EQ(frames.size(), 8u);
    for (int i = 0; i < 8; ++i)
        EXPECT_NEAR(GreyOf(frames[i], w, hh), expected[i] * 8, 6) << i;
    std::string base;
    auto pts = test::PacketTimes(path, "v:0", &base);
    ASSERT_EQ(pts.size(), 8u);
    // Frame i is shown at i / fps, whatever time base the container chose.
    const long long den = std::atoll(base.substr(base.find('/') + 1).c_str());
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(pts[i], i * den / 10) << i;
}

TEST(Recorder, ProResKeepsAlphaExactlyAndRgbaIsSwizzled) {
    const std::string path = Out("alpha.mov");
    std::string err;
    RecorderHandle* h = RecorderStart(path, 32, 16, 24, err, {}, false, 0, 0, true);
    ASSERT_NE(h, nullptr) << err;
    RecorderSetInputIsBgra(h, false);
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(RecorderAppend(h, PatternFrame(32, 16, i, false, true), 1));
    int written = 0;
    ASSERT_TRUE(RecorderStop(h, err, &written, nullptr)) << err;
    EXPECT_EQ(written, 4);
    auto info =
        test::ProbeStream(path, "v:0", "codec_name,profile,pix_fmt,color_primaries,color_space");
    EXPECT_EQ(info["codec_name"], "prores");
    EXPECT_EQ(info["profile"], "4444");
    EXPECT_EQ(info["pix_fmt"].rfind("yuva444p", 0), 0u) << info["pix_fmt"]; // the decoder's depth
    EXPECT_EQ(info["color_primaries"], "bt709");
    EXPECT_EQ(info["color_space"], "bt709");
    int w = 0, hh = 0;
    auto frames = DecodeAll(path, w, hh);
    ASSERT_EQ(frames.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        bool oriented = false;
        EXPECT_NEAR(GreyOf(frames[i], w, hh, &oriented), i * 8, 3);
        EXPECT_TRUE(oriented);
        int wrong = 0;
        for (int y = 0; y < hh; ++y)
            for (int x = 0; x < w; ++x)
                wrong += frames[i].rgba[(static_cast<size_t>(y) * w + x) * 4 + 3] !=
                         test::PatternAlpha(x, y, i);
        EXPECT_EQ(wrong, 0) << i;
    }
}

TEST(Recorder, SetupFailuresLeaveExistingFilesAlone) {
    const std::string existing = Out("keep.mp4");
    test::WriteFile(existing, "precious");
    const std::string dir = Out("dir.mov");
    std::filesystem::create_directory(dir);
    struct Case {
        std::string path;
        int w, h;
        bool proRes;
        const char* error;
    } cases[] = {
        {existing, 1, 100, false, "invalid recording size"},
        {existing, 100, 1, false, "invalid recording size"},
        {existing, 64, 48, true, "cannot add writer input"}, // ProRes has no place in MPEG-4
        {dir, 64, 48, false, "startWriting failed"},
        {Out("no/such/folder/x.mov"), 64, 48, false, "startWriting failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string err;
        EXPECT_EQ(RecorderStart(c.path, c.w, c.h, 30, err, {}, false, 0, 0, c.proRes), nullptr);
        EXPECT_EQ(err, c.error);
    }
    EXPECT_EQ(test::ReadFile(existing), "precious");
    EXPECT_TRUE(std::filesystem::is_directory(dir));

    // A successful start replaces the file; a symbolic link is replaced, not followed.
    const std::string target = Out("target.txt");
    test::WriteFile(target, "target");
    const std::string link = Out("link.mp4");
    std::filesystem::create_symlink(target, link);
    for (const std::string& p : {existing, link}) {
        std::string err;
        RecorderHandle* h = RecorderStart(p, 16, 16, 30, err);
        ASSERT_NE(h, nullptr) << err;
        ASSERT_TRUE(RecorderAppend(h, PatternFrame(16, 16, 0, true), 1));
        ASSERT_TRUE(RecorderStop(h, err, nullptr, nullptr)) << err;
        EXPECT_EQ(test::MajorBrand(p), "isom");
    }
    EXPECT_FALSE(std::filesystem::is_symlink(link));
    EXPECT_EQ(test::ReadFile(target), "target");
}

TEST(Recorder, H264BitRateIsClampedToTwoAndEightyMegabits) {
    const struct {
        int w, h, fps;
        std::int64_t rate;
    } cases[] = {{1920, 1080, 60, 37324800},
                 {320, 240, 30, 2000000},
                 {3840, 2160, 60, 80000000},
                 {1280, 720, 30, 8294400}};
    for (const auto& c : cases)
        EXPECT_EQ(RecorderH264BitRate(c.w, c.h, c.fps), c.rate) << c.w << "x" << c.h;
}

TEST(Recorder, FileTypeFollowsTheExtension) {
    const struct {
        const char* name;
        const char* brand;
    } cases[] = {
        {"CLIP.MP4", "isom"}, {"clip.m4v", "isom"}, {"clip.mp4.mov", "qt  "}, {"clip", "qt  "}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string err;
        RecorderHandle* h = RecorderStart(Out(c.name), 16, 16, 30, err);
        ASSERT_NE(h, nullptr) << err;
        ASSERT_TRUE(RecorderAppend(h, PatternFrame(16, 16, 0, true), 1));
        ASSERT_TRUE(RecorderStop(h, err, nullptr, nullptr)) << err;
        EXPECT_EQ(test::MajorBrand(Out(c.name)), c.brand);
    }
}

TEST(Recorder, QueueBudgetDropsWhileTheWriterIsNotReady) {
    std::string err;
    RecorderHandle* h = RecorderStart(Out("budget.mp4"), 16, 16, 30, err);
    ASSERT_NE(h, nullptr) << err;
    const size_t frame = 16 * 16 * 4;
    std::unique_ptr<WriterHold> hold;
    StartHeld(h, hold, 16, 2);
    EXPECT_EQ(RecorderPendingFrameCount(h), 2);
    // A wrong-sized buffer is refused and counted, whatever the queue holds.
    EXPECT_FALSE(RecorderAppend(h, std::vector<uint8_t>(frame - 1), 1));
    EXPECT_EQ(RecorderDroppedFrameCount(h), 1);
    RecorderSetTestQueueByteBudget(h, 1);
    EXPECT_TRUE(RecorderQueueHasRoom(h, frame)); // an empty queue always takes a frame
    EXPECT_TRUE(RecorderAppend(h, PatternFrame(16, 16, 2, true), 2));
    EXPECT_FALSE(RecorderQueueHasRoom(h, frame));
    EXPECT_FALSE(RecorderAppend(h, PatternFrame(16, 16, 3, true), 5));
    EXPECT_EQ(RecorderDroppedFrameCount(h), 2); // one per dropped frame, whatever its repeat
    RecorderSetTestQueueByteBudget(h, 4 * frame);
    for (int i = 4; i < 7; ++i)
        EXPECT_TRUE(RecorderAppend(h, PatternFrame(16, 16, i, true), 1));
    EXPECT_FALSE(RecorderQueueHasRoom(h, frame));
    EXPECT_FALSE(RecorderAppend(h, PatternFrame(16, 16, 7, true), 1));
    // The dropped frame's buffer went to the pool and comes back.
    EXPECT_EQ(RecorderAcquireFrameBuffer(h).size(), frame);
    EXPECT_EQ(RecorderPendingFrameCount(h), 7);
    EXPECT_NE(RecorderDebugState(h).find("videoReady=0 audioReady=0 queued=4 (4KB) frameIdx=1 "),
              std::string::npos)
        << RecorderDebugState(h);
    hold->Release();
    int written = 0, dropped = 0;
    ASSERT_TRUE(RecorderStop(h, err, &written, &dropped)) << err;
    EXPECT_EQ(written, 8);
    EXPECT_EQ(dropped, 3);
}

// The render thread's calls return while the writer's thread is stuck
// converting a picture: the frames fill the writer's pool, the frame in work
// and the queue's budget, and the rest are dropped and counted. Were any of
// these calls to wait for the encoder, the test would never end.
TEST(Recorder, AppendsNeverWaitForAStalledEncoder) {
    struct StalledEncoding {
        StalledEncoding() { os::StallMovieEncodingForTesting(true); }
        ~StalledEncoding() { os::StallMovieEncodingForTesting(false); }
    };
    std::string err;
    RecorderHandle* h = RecorderStart(Out("stalled.mp4"), 16, 16, 30, err);
    ASSERT_NE(h, nullptr) << err;
    RecorderSetTestQueueByteBudget(h, 2 * 16 * 16 * 4);
    int written = 0, dropped = 0;
    {
        StalledEncoding stall;
        const int taken = os::kMovieWriterPoolSize + 1;
        for (int i = 0; i < taken + 5; ++i) {
            std::vector<uint8_t> f = RecorderAcquireFrameBuffer(h);
            ASSERT_EQ(f.size(), 16u * 16 * 4);
            f = PatternFrame(16, 16, i, true);
            EXPECT_EQ(RecorderAppend(h, std::move(f), 1), i < taken + 2) << i;
            // The encoder takes each frame it can before the next comes.
            if (i < taken) {
                ASSERT_TRUE(test::WaitFor(
                    [&] { return RecorderDebugState(h).find("queued=0 ") != std::string::npos; }));
            }
        }
        EXPECT_EQ(RecorderFrameCount(h), os::kMovieWriterPoolSize);
        EXPECT_EQ(RecorderDroppedFrameCount(h), 3);
    }
    ASSERT_TRUE(RecorderStop(h, err, &written, &dropped)) << err;
    EXPECT_EQ(written, os::kMovieWriterPoolSize + 3);
    EXPECT_EQ(dropped, 3);
}

TEST(Recorder, CancelDeletesTheFileAndNullHandlesAreHarmless) {
    const std::string path = Out("cancel.mp4");
    std::string err;
    RecorderHandle* h = RecorderStart(path, 16, 16, 30, err);
    ASSERT_NE(h, nullptr) << err;
    std::unique_ptr<WriterHold> hold;
    StartHeld(h, hold, 16, 2);
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(RecorderAppend(h, PatternFrame(16, 16, i, true), 2));
    EXPECT_EQ(RecorderPendingFrameCount(h), 12);
    // The movie is written beside the path until it is complete.
    EXPECT_FALSE(test::Exists(path));
    EXPECT_EQ(PartFiles().size(), 1u);
    hold->Release();
    RecorderCancel(h);
    EXPECT_FALSE(test::Exists(path));
    EXPECT_TRUE(PartFiles().empty());

    RecorderHandle* none = nullptr;
    EXPECT_FALSE(RecorderStop(none, err, nullptr, nullptr));
    RecorderCancel(none);
    EXPECT_EQ(RecorderDebugState(none), "no recorder");
    EXPECT_TRUE(RecorderAcquireFrameBuffer(none).empty());
    EXPECT_FALSE(RecorderAppend(none, std::vector<uint8_t>(4), 1));
    EXPECT_FALSE(RecorderAppend(none, std::vector<uint8_t>(4)));
    EXPECT_FALSE(RecorderQueueHasRoom(none, 1));
    EXPECT_EQ(RecorderPendingFrameCount(none), 0);
    EXPECT_EQ(RecorderDroppedFrameCount(none), 0);
    EXPECT_EQ(RecorderFrameCount(none), 0);
    float s[2] = {0, 0};
    EXPECT_FALSE(RecorderAppendAudio(none, s, 1));
    RecorderSetInputIsBgra(none, false);
    RecorderSetTestQueueByteBudget(none, 1);
    RecorderKickEncoder(none);
    RecorderFlushPendingAudio(none);
    RecorderFinishAudioInput(none);
}

TEST(Recorder, DebugStateOfAFreshRecording) {
    std::string err;
    RecorderHandle* v = RecorderStart(Out("fresh.mp4"), 16, 16, 30, err);
    ASSERT_NE(v, nullptr) << err;
    EXPECT_EQ(RecorderDebugState(v), "writer=1 videoReady=1 audioReady=0 queued=0 (0KB) frameIdx=0 "
                                     "audioBacklog=0 audioWritten=0");
    RecorderCancel(v);
    RecorderHandle* a = RecorderStart(Out("fresh-audio.mp4"), 16, 16, 30, err, {}, false, 48000, 2);
    ASSERT_NE(a, nullptr) << err;
    EXPECT_EQ(RecorderDebugState(a), "writer=1 videoReady=1 audioReady=1 queued=0 (0KB) frameIdx=0 "
                                     "audioBacklog=0 audioWritten=0");
    RecorderCancel(a);
}

// The file system refuses to let the movie grow: the writer fails, frames
// after that are accepted but never encoded, and stopping reports the error.
TEST(Recorder, WriterFailureIsReportedByStop) {
    const std::string path = Out("limited.mov");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{200000, 200000};
        setrlimit(RLIMIT_FSIZE, &limit);
        std::string err, report;
        RecorderHandle* h = RecorderStart(path, 256, 256, 30, err, {}, false, 0, 0, true);
        if (!h) {
            report = "start: " + err;
        } else {
            for (int i = 0; i < 60; ++i) {
                RecorderAppend(h, PatternFrame(256, 256, i, true, true), 1);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            int written = 0, dropped = 0;
            bool ok = RecorderStop(h, err, &written, &dropped);
            report = (ok ? "ok " : "failed ") + err + " written=" + std::to_string(written) +
                     " dropped=" + std::to_string(dropped);
            // The unplayable remains are deleted, as a cancel deletes them.
            if (test::Exists(path) || !PartFiles().empty()) report += " file-left";
        }
        (void)!write(fds[1], report.data(), report.size());
        _exit(0);
    }
    close(fds[1]);
    std::string report;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        report.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(report.rfind("failed File too large", 0), 0u) << report;
    EXPECT_EQ(report.find("written=60"), std::string::npos) << report;
    EXPECT_EQ(report.find("file-left"), std::string::npos) << report;
}

// A recording that ends without a frame fails, leaves no file, and keeps the
// file it was to replace.
TEST(Recorder, NoFramesFailsAndKeepsTheOldFile) {
    const std::string path = Out("empty.mp4");
    test::WriteFile(path, "precious");
    std::string err;
    RecorderHandle* h = RecorderStart(path, 16, 16, 30, err);
    ASSERT_NE(h, nullptr) << err;
    int written = -1;
    EXPECT_FALSE(RecorderStop(h, err, &written, nullptr));
    EXPECT_EQ(err, "no frames were recorded");
    EXPECT_EQ(written, 0);
    EXPECT_EQ(test::ReadFile(path), "precious");
    EXPECT_TRUE(PartFiles().empty());
}

// A write that never returns (storage that stopped answering) cannot hold
// RecorderStop beyond its limit: the file is abandoned and deleted.
TEST(Recorder, StuckWriteIsAbandonedWithinTheStopLimit) {
    const std::string path = Out("stuck.mp4");
    std::string err;
    RecorderHandle* h = RecorderStart(path, 16, 16, 30, err);
    ASSERT_NE(h, nullptr) << err;
    h->stopLimitSeconds = 0.2;
    ASSERT_TRUE(RecorderAppend(h, PatternFrame(16, 16, 0, true), 1));
    ASSERT_TRUE(test::WaitFor([&] { return RecorderFrameCount(h) == 1; }));
    os::StallMovieWritesForTesting(true);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(RecorderStop(h, err, nullptr, nullptr));
    const auto took = std::chrono::steady_clock::now() - start;
    os::StallMovieWritesForTesting(false);
    EXPECT_EQ(err, "timed out finishing the file");
    // The limit plus the writer's grace for a stuck write, not forever.
    EXPECT_LT(took, std::chrono::seconds(30));
    EXPECT_FALSE(test::Exists(path));
    EXPECT_TRUE(PartFiles().empty());
    // The abandoned thread ends once its write returns.
    EXPECT_TRUE(test::WaitFor([] { return os::LiveMovieWriterThreadsForTesting() == 0; }));
}

// Memory the caller's sizes ask for may not be there: each allocation sized
// by the caller fails with a message or a refusal, never an exception.
TEST(Recorder, AllocationFailuresAreReportedNotThrown) {
    constexpr int kSide = 1024; // 4 MiB pictures
    constexpr size_t kLimit = 1 << 20;
    std::string err;
    {
        test::AllocationFailureScope fail(kLimit - 1, test::FailureOn::AllThreads);
        EXPECT_EQ(RecorderStart(Out("huge.mov"), kSide, kSide, 30, err, {}, false, 0, 0, true), nullptr);
    }
    EXPECT_EQ(err.rfind("out of memory", 0), 0u) << err;
    EXPECT_TRUE(PartFiles().empty());

    RecorderHandle* h = RecorderStart(Out("big.mov"), kSide, kSide, 30, err, {}, false, 0, 0, true);
    ASSERT_NE(h, nullptr) << err;
    const std::vector<uint8_t> frame(static_cast<size_t>(kSide) * kSide * 4, 0x80);
    // The buffers made at the start are taken out of the pool, so that the
    // next one must be allocated.
    std::vector<std::vector<uint8_t>> spares;
    {
        std::lock_guard<std::mutex> lock(h->poolMutex);
        EXPECT_FALSE(h->framePool.empty());
        spares = std::move(h->framePool);
        h->framePool.clear();
        h->poolBytes = 0;
    }
    {
        test::AllocationFailureScope fail(kLimit - 1, test::FailureOn::AllThreads);
        EXPECT_TRUE(RecorderAcquireFrameBuffer(h).empty()); // the frame buffer
        EXPECT_FALSE(RecorderAppend(h, frame));             // the copying append
    }
    EXPECT_EQ(RecorderDroppedFrameCount(h), 1);
    EXPECT_EQ(RecorderFrameCount(h), 0);
    ASSERT_TRUE(RecorderAppend(h, frame));
    int written = 0;
    EXPECT_TRUE(RecorderStop(h, err, &written, nullptr)) << err;
    EXPECT_EQ(written, 1);
}

} // namespace
} // namespace Platform
