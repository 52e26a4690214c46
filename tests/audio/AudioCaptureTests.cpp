// Shared input capture on the virtual host: direct copy, resampling to the
// output rate, the read rules, restarts and the permission flow.
#include "tests/audio/AudioTestSupport.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

namespace Platform::test {
namespace {

class AudioCapture : public VirtualAudioTest {
protected:
    void TearDown() override {
        AudioInputCaptureTeardown();
        VirtualAudioTest::TearDown();
    }
    // Starts the capture with two devices: 1 "Out" at outRate, 2 "Mic" with two channels at inRate.
    void StartCapture(double inRate = 48000, bool openOutput = false, double outRate = 48000) {
        os::VirtualAudioSetDevices({Device("Out", {}, {2}, outRate), Device("Mic", {2}, {}, inRate),
                                    Device("Mic 2", {4}, {}, inRate)},
                                   1, 2);
        if (openOutput) {
            double rate = 0;
            std::string error;
            ASSERT_TRUE(AudioDeviceOpen([](float**, int, int, void*) {}, nullptr, rate, error));
        }
        AudioInputCaptureAddRef();
        std::string error = "stale";
        AudioInputCapturePump(error);
        ASSERT_TRUE(AudioInputCaptureIsRunning()) << error;
        EXPECT_TRUE(error.empty());
    }
    // Pushes `frames` frames; channel c of global frame n is value(c, n).
    void Push(int frames, float (*value)(int, uint64_t)) {
        std::vector<float> a(static_cast<size_t>(frames)), b(static_cast<size_t>(frames));
        for (int i = 0; i < frames; ++i) {
            a[static_cast<size_t>(i)] = value(0, pushed_ + static_cast<uint64_t>(i));
            b[static_cast<size_t>(i)] = value(1, pushed_ + static_cast<uint64_t>(i));
        }
        const float* ch[2] = {a.data(), b.data()};
        os::VirtualAudioPushInput(ch, 2, frames);
        pushed_ += static_cast<uint64_t>(frames);
    }
    uint64_t pushed_ = 0;
};

float Index(int c, uint64_t n) { return static_cast<float>(c * 100000 + n); }

TEST_F(AudioCapture, CopiesDirectlyWithoutAnOutputAndReadsTheNewestFrames) {
    StartCapture();
    for (int i = 0; i < 5; ++i) Push(1000, Index);
    std::vector<float> a(512, -1), b(512, -1);
    float* out[2] = {a.data(), b.data()};
    uint64_t cursor = 0;
    EXPECT_EQ(AudioInputCaptureRead(out, 512, 2, cursor, 0, false), 2);
    EXPECT_EQ(cursor, 5000u);
    EXPECT_EQ(a[0], 4488.0f);
    EXPECT_EQ(a[511], 4999.0f);
    EXPECT_EQ(b[0], 104488.0f);
}

TEST_F(AudioCapture, ReadRules) {
    StartCapture();
    for (int i = 0; i < 5; ++i) Push(1000, Index);
    const float kUntouched = -7;
    const struct {
        const char* what;
        uint64_t cursor;
        int source;
        bool mono;
        int buffers;
        int result;
        uint64_t cursorAfter;
        float first0, first1; // first samples of out[0] and out[1]
        float last0;
    } cases[] = {
        {"caught up", 5000, 0, false, 2, 0, 5000, 0, 0, 0},
        {"ahead of the writer", 6000, 0, false, 2, 2, 5000, 4488, 104488, 4999},
        {"behind but valid", 100, 0, false, 2, 2, 612, 100, 100100, 611},
        {"short of a block", 4900, 0, false, 2, 2, 5000, 4900, 104900, 0},
        {"source beyond the device", 4000, 5, false, 2, 1, 4512, 104000, 104000, 104511},
        {"source -1", 4000, -1, false, 2, 1, 4512, 4000, 4000, 4511},
        {"source -3", 4000, -3, false, 2, 1, 4512, 4000, 4000, 4511},
        {"source INT_MAX", 4000, INT_MAX, false, 2, 1, 4512, 104000, 104000, 104511},
        {"source INT_MIN", 4000, INT_MIN, false, 2, 1, 4512, 4000, 4000, 4511},
        {"mono duplicates", 4000, 1, true, 2, 1, 4512, 104000, 104000, 104511},
        {"one buffer still counts two", 4000, 0, false, 1, 2, 4512, 4000, kUntouched, 4511},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> a(512, kUntouched), b(512, kUntouched);
        float* out[2] = {a.data(), b.data()};
        uint64_t cursor = c.cursor;
        EXPECT_EQ(AudioInputCaptureRead(out, 512, c.buffers, cursor, c.source, c.mono), c.result);
        EXPECT_EQ(cursor, c.cursorAfter);
        EXPECT_EQ(a[0], c.first0);
        EXPECT_EQ(b[0], c.first1);
        EXPECT_EQ(a[511], c.last0);
    }

    // The short form shares one cursor, channel 0.
    std::vector<float> a(512), b(512);
    float* out[2] = {a.data(), b.data()};
    EXPECT_EQ(AudioInputCaptureRead(out, 512, 2), 2);
    EXPECT_EQ(a[0], 4488.0f);
    EXPECT_EQ(AudioInputCaptureRead(out, 512, 2), 0);
    // Invalid arguments touch nothing.
    uint64_t cursor = 1;
    EXPECT_EQ(AudioInputCaptureRead(nullptr, 512, 2, cursor, 0, false), 0);
    EXPECT_EQ(AudioInputCaptureRead(out, 0, 2, cursor, 0, false), 0);
    EXPECT_EQ(cursor, 1u);
}

TEST_F(AudioCapture, ReaderMoreThanARingBehindResynchronises) {
    StartCapture();
    for (int i = 0; i < 40; ++i) Push(1000, Index);
    std::vector<float> a(256), b(256);
    float* out[2] = {a.data(), b.data()};
    uint64_t cursor = 40000 - 32768 - 1; // one frame too far behind
    EXPECT_EQ(AudioInputCaptureRead(out, 256, 2, cursor, 0, false), 2);
    EXPECT_EQ(cursor, 40000u);
    EXPECT_EQ(a[0], 39744.0f);
    cursor = 40000 - 32768; // just kept
    AudioInputCaptureRead(out, 256, 2, cursor, 0, false);
    EXPECT_EQ(a[0], static_cast<float>(40000 - 32768));
}

// A ramp resampled from 44.1 to 48 kHz in buffers of uneven length: every
// output frame is the ramp at its position, except positions past a buffer's
// last frame, which hold that frame; no frame is lost or repeated.
TEST_F(AudioCapture, ResamplesToTheOutputRateAcrossBuffers) {
    StartCapture(44100, true, 48000);
    const int sizes[] = {441, 300, 1024, 7, 1};
    std::vector<uint64_t> ends;
    uint64_t total = 0;
    for (int i = 0; i < 60; ++i) {
        const int n = sizes[i % 5];
        Push(n, [](int c, uint64_t k) { return static_cast<float>(k) * 0.01f + static_cast<float>(c); });
        total += static_cast<uint64_t>(n);
        ends.push_back(total);
    }
    const double step = 44100.0 / 48000.0;
    const uint64_t expected = static_cast<uint64_t>(std::ceil(static_cast<double>(total) / step));
    std::vector<float> a(32768), b(32768);
    float* out[2] = {a.data(), b.data()};
    uint64_t cursor = 1;
    const int got = AudioInputCaptureRead(out, 32768, 2, cursor, 0, false);
    ASSERT_EQ(got, 2);
    EXPECT_NEAR(static_cast<double>(cursor), expected, 1.0);
    for (uint64_t j = 1; j < cursor; ++j) {
        const double t = static_cast<double>(j) * step;
        // Exactly on a buffer's end the carried position may land on either side.
        if (std::fabs(t - std::round(t)) < 1e-6 &&
            std::find(ends.begin(), ends.end(), static_cast<uint64_t>(std::llround(t))) != ends.end())
            continue;
        size_t b_ = 0;
        while (ends[b_] <= static_cast<uint64_t>(t)) ++b_;
        const double lastOfBuffer = static_cast<double>(ends[b_] - 1);
        const double want = std::min(t, lastOfBuffer) * 0.01;
        ASSERT_NEAR(a[j - 1], want, 2e-3) << "output frame " << j;
        ASSERT_NEAR(b[j - 1], want + 1, 2e-3);
    }
}

TEST_F(AudioCapture, BuffersLongerThanTheScratchLoseNothing) {
    // 16000 frames at 44.1 kHz make about 17415 at 48 kHz: more than two scratch passes of 8192.
    os::VirtualAudioSetTapBlockFrames(16000);
    StartCapture(44100, true, 48000);
    Push(16000, [](int, uint64_t k) { return static_cast<float>(k) * 0.001f; });
    std::vector<float> a(32768), b(32768);
    float* out[2] = {a.data(), b.data()};
    uint64_t cursor = 1;
    ASSERT_EQ(AudioInputCaptureRead(out, 32768, 2, cursor, 0, false), 2);
    EXPECT_EQ(cursor, static_cast<uint64_t>(std::ceil(16000 / (44100.0 / 48000.0))));
    const double step = 44100.0 / 48000.0;
    for (uint64_t j = 1; j < cursor; ++j)
        ASSERT_NEAR(a[j - 1], std::min(static_cast<double>(j) * step, 15999.0) * 0.001, 1e-3) << j;
}

TEST_F(AudioCapture, DeviceChangeRestartsAndResetsCounters) {
    StartCapture();
    Push(3000, Index);
    std::vector<float> a(256), b(256);
    float* out[2] = {a.data(), b.data()};
    uint64_t cursor = 0;
    AudioInputCaptureRead(out, 256, 2, cursor, 0, false);
    EXPECT_EQ(cursor, 3000u);

    AudioInputCaptureSetDevice(3);
    EXPECT_EQ(AudioInputCaptureGetDevice(), 3u);
    std::string error;
    AudioInputCapturePump(error);
    ASSERT_TRUE(AudioInputCaptureIsRunning());
    // Nothing captured since the restart: silence rather than the old device's samples.
    std::fill(a.begin(), a.end(), 9.0f);
    EXPECT_EQ(AudioInputCaptureRead(out, 256, 2, cursor, 0, false), 0);
    EXPECT_EQ(cursor, 3000u);
    EXPECT_EQ(a[0], 0.0f);
    EXPECT_EQ(a[255], 0.0f);
    // The new device's four channels are readable.
    std::vector<float> four(100, 4.0f);
    const float* ch[4] = {four.data(), four.data(), four.data(), four.data()};
    os::VirtualAudioPushInput(ch, 4, 100);
    EXPECT_EQ(AudioInputCaptureRead(out, 256, 2, cursor, 3, false), 1);
    EXPECT_EQ(cursor, 100u);
    EXPECT_EQ(a[0], 4.0f);

    // A second pump on the same device changes nothing.
    error = "kept";
    AudioInputCapturePump(error);
    EXPECT_EQ(error, "kept");
    EXPECT_EQ(AudioInputCaptureRead(out, 256, 2, cursor, 0, false), 0);
}

TEST_F(AudioCapture, ReferenceCountDrivesThePump) {
    StartCapture();
    AudioInputCaptureRemoveRef();
    AudioInputCaptureRemoveRef(); // one more than added: stays at 0
    std::string error;
    AudioInputCapturePump(error);
    EXPECT_FALSE(AudioInputCaptureIsRunning());
    AudioInputCaptureAddRef();
    AudioInputCapturePump(error);
    EXPECT_TRUE(AudioInputCaptureIsRunning());
    std::vector<float> a(16, 3.0f);
    float* out[1] = {a.data()};
    uint64_t cursor = 0;
    AudioInputCaptureTeardown();
    EXPECT_FALSE(AudioInputCaptureIsRunning());
    EXPECT_EQ(AudioInputCaptureRead(out, 16, 1, cursor, 0, false), 0);
    EXPECT_EQ(a[0], 3.0f); // not running: untouched
}

TEST_F(AudioCapture, PermissionAndDeviceFailures) {
    AudioInputCaptureAddRef();
    std::string error;
    const struct {
        os::MicrophoneAccess access;
        const char* text;
    } refused[] = {
        {os::MicrophoneAccess::Denied, "microphone access denied (System Settings > Privacy & Security > Microphone)"},
        {os::MicrophoneAccess::Restricted, "microphone access denied (System Settings > Privacy & Security > Microphone)"},
        {os::MicrophoneAccess::NotDetermined, "waiting for microphone permission"},
    };
    for (const auto& r : refused) {
        os::VirtualAudioSetMicrophoneAccess(r.access);
        AudioInputCapturePump(error);
        EXPECT_EQ(error, r.text);
        EXPECT_FALSE(AudioInputCaptureIsRunning());
    }
    AudioInputCapturePump(error);
    EXPECT_EQ(os::VirtualAudioMicrophoneRequests(), 1); // asked once per process
    os::VirtualAudioSetMicrophoneAccess(os::MicrophoneAccess::Authorized);

    os::VirtualAudioSetDevices({Device("Out", {}, {2})}, 1, 0);
    AudioInputCapturePump(error);
    EXPECT_EQ(error, "no audio input device available");
    os::VirtualAudioReset();
    os::VirtualAudioFailNextStart("");
    AudioInputCapturePump(error);
    EXPECT_EQ(error, "input engine failed to start");
    os::VirtualAudioFailNextStart("device is busy");
    AudioInputCapturePump(error);
    EXPECT_EQ(error, "device is busy");
    AudioInputCapturePump(error);
    EXPECT_TRUE(error.empty());
    EXPECT_TRUE(AudioInputCaptureIsRunning());
}

// One writer and several readers at full speed: every read is a contiguous
// run of the writer's frames (the race detector watches the rings). Each
// channel is checked on its own: the second channel's count may trail the
// first's for a moment, and its read then starts elsewhere.
TEST_F(AudioCapture, ReadersSeeContiguousFramesWhileTheWriterRuns) {
    StartCapture();
    std::atomic<bool> stop{false};
    std::atomic<int> broken{0};
    std::atomic<int> reads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&] {
            std::vector<float> a(256), b(256);
            float* out[2] = {a.data(), b.data()};
            uint64_t cursor = 0;
            while (!stop.load()) {
                if (AudioInputCaptureRead(out, 256, 2, cursor, 0, false) == 0) continue;
                reads.fetch_add(1);
                // Channel 0 holds frame numbers: the read ends at the cursor.
                const uint64_t n = cursor - static_cast<uint64_t>(a[0]);
                if (n == 0 || n > 256) broken.fetch_add(1);
                for (uint64_t i = 1; i < n && i < 256; ++i)
                    if (a[i] != a[i - 1] + 1) broken.fetch_add(1);
                for (size_t i = 1; i < 256 && b[i] != 0; ++i)
                    if (b[i] != b[i - 1] + 1 || b[i] < 100000) broken.fetch_add(1);
            }
        });
    for (int i = 0; i < 200; ++i) Push(512, Index);
    stop.store(true);
    for (auto& t : readers) t.join();
    EXPECT_EQ(broken.load(), 0);
    EXPECT_GT(reads.load(), 0);
}

} // namespace
} // namespace Platform::test
