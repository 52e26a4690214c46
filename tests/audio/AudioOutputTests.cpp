// The output device on the virtual host: device choice, format, the render
// callback's buffers, and the open/close rules.
#include "tests/audio/AudioTestSupport.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

namespace Platform::test {
namespace {

using AudioOutput = VirtualAudioTest;

// What Record saw last; -1 means the callback has not run. Record indexes first without a check,
// so it relies on the layer passing at most eight channels.
struct Seen {
    int calls = 0;
    int channels = -1;
    int frames = -1;
    float* first[8] = {};
};

// Writes frameCount samples to each channel, so the buffers are used over their full length and
// not just looked at. The user pointer must be a live Seen whenever a cycle runs.
void Record(float** channels, int channelCount, int frameCount, void* user) {
    auto* s = static_cast<Seen*>(user);
    ++s->calls;
    s->channels = channelCount;
    s->frames = frameCount;
    for (int c = 0; c < channelCount; ++c) {
        s->first[c] = channels[c];
        for (int i = 0; i < frameCount; ++i) channels[c][i] = static_cast<float>(c + 1);
    }
}

TEST_F(AudioOutput, OpensTheDefaultDeviceAndCallsTheCallbackPerCycle) {
    Seen seen;
    double rate = 0;
    // Starts non-empty to show that a successful open clears the caller's error text.
    std::string error = "stale";
    ASSERT_TRUE(AudioDeviceOpen(Record, &seen, rate, error)) << error;
    EXPECT_EQ(rate, 48000.0);
    // The shared rate follows the device's state: the real rate while open, 0 once closed or after
    // a failed start.
    EXPECT_EQ(Shared().renderSampleRate.load(), 48000.0);
    EXPECT_TRUE(error.empty());
    os::VirtualAudioRunCycle(256, 0);
    os::VirtualAudioRunCycle(128, 3);
    // Read with no wait or lock, which relies on RunCycle having called the callback before it
    // returns.
    EXPECT_EQ(seen.calls, 2);
    EXPECT_EQ(seen.channels, 2);
    EXPECT_EQ(seen.frames, 128);

    AudioDeviceClose();
    EXPECT_EQ(Shared().renderSampleRate.load(), 0.0);
    os::VirtualAudioRunCycle(128, 6);
    EXPECT_EQ(seen.calls, 2);
    AudioDeviceClose(); // harmless
}

// A stepping thread that has taken hold of the running engine keeps it alive
// through a close on another thread: the close waits for the cycle, so no
// render runs once the close has returned (nor on a freed engine, which the
// sanitizers would report).
std::atomic<bool> gHeld{false};
// Set only after AudioDeviceClose has returned, so a render that sees it true ran too late.
std::atomic<bool> gClosed{false};
std::atomic<int> gRendersAfterClose{0};

void RenderAfterCloseWatch(float**, int, int, void*) {
    if (gClosed.load()) ++gRendersAfterClose;
}

// Only the first caller waits; exchange lets later ones straight through. When close waits for the
// cycle as it must, gClosed can't turn true in here, so the time limit is what ends the wait and
// lets both threads go on.
void HoldUntilClosed() {
    if (gHeld.exchange(true)) return;
    // Long enough for an unguarded close to finish and free the engine.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (!gClosed.load() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
}

TEST_F(AudioOutput, CloseWaitsForACycleThatHoldsTheEngine) {
    // The flags are globals, so they are reset for a repeated run in the same process; a leftover
    // gHeld would make the hook return at once.
    gHeld = false;
    gClosed = false;
    gRendersAfterClose = 0;
    double rate = 0;
    std::string error;
    ASSERT_TRUE(AudioDeviceOpen(RenderAfterCloseWatch, nullptr, rate, error)) << error;
    os::VirtualAudioSetHeldHook(HoldUntilClosed);
    std::thread stepper([] { os::VirtualAudioRunCycle(64, 0); });
    while (!gHeld.load()) std::this_thread::yield();
    // Started only once gHeld is true, so the close is sure to meet a cycle that already holds the
    // engine.
    std::thread closer([] {
        AudioDeviceClose();
        gClosed = true;
    });
    stepper.join();
    closer.join();
    // Removed after both joins, when neither thread can still be inside the hook, so that cycles
    // of later tests run without it.
    os::VirtualAudioSetHeldHook(nullptr);
    EXPECT_EQ(gRendersAfterClose.load(), 0);
}

TEST_F(AudioOutput, PassesAtMostEightChannels) {
    // Two streams of six make twelve channels, of which the callback gets the first eight slots'
    // worth and no more.
    os::VirtualAudioSetDevices({Device("Wide", {}, {6, 6})}, 1, 0);
    Seen seen;
    double rate = 0;
    std::string error;
    ASSERT_TRUE(AudioDeviceOpen(Record, &seen, rate, error));
    os::VirtualAudioRunCycle(64, 0);
    EXPECT_EQ(seen.channels, 8);
    for (int c = 0; c < 8; ++c) EXPECT_NE(seen.first[c], nullptr);
}

// A request for a device that is input-only, unknown or not selectable still succeeds, on the
// default output, and the requested rate and size are then applied to that device. A rate or size
// of 0 leaves that property alone.
TEST_F(AudioOutput, DeviceChoiceAndRequestedProperties) {
    const struct {
        const char* what;
        uint32_t request;
        double rate;
        int frames;
        uint32_t changed;      // device whose properties change (0: none)
        double expectedRate;
    } cases[] = {
        {"selected device", 2, 96000, 128, 2, 96000},
        {"input-only id falls back to the default", 3, 44100, 256, 1, 44100},
        {"unknown id falls back to the default", 42, 32000, 64, 1, 32000},
        {"zero rate and size change nothing", 2, 0, 0, 0, 48000},
        {"unselectable device falls back", 4, 22050, 0, 1, 22050},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VirtualAudioDevice locked = Device("Locked", {}, {2});
        locked.selectable = false;
        os::VirtualAudioSetDevices({Device("Main", {}, {2}), Device("Other", {}, {2}), Device("Mic", {2}, {}), locked}, 1,
                                   3);
        // Taken anew for each case, since the cases before it may have set properties.
        const int setsBefore = os::VirtualAudioPropertySetCount();
        double rate = 0;
        std::string error;
        // Record would dereference this null user pointer, so no cycle may run before the close
        // below.
        ASSERT_TRUE(AudioDeviceOpen(Record, nullptr, rate, error, c.request, c.rate, c.frames));
        EXPECT_EQ(rate, c.expectedRate);
        if (c.changed) {
            const VirtualAudioDevice d = os::VirtualAudioGetDevice(c.changed);
            EXPECT_EQ(d.rate, c.rate);
            if (c.frames > 0) {
                EXPECT_EQ(d.bufferFrames, static_cast<uint32_t>(c.frames));
            }
        } else {
            // Counts the sets instead of comparing values: writing 48000 over 48000 would not show
            // in the rate.
            EXPECT_EQ(os::VirtualAudioPropertySetCount(), setsBefore);
        }
        AudioDeviceClose();
        // Closing leaves the device as it was set.
        if (c.changed) {
            EXPECT_EQ(os::VirtualAudioGetDevice(c.changed).rate, c.rate);
        }
    }
}

TEST_F(AudioOutput, WithoutAUsableFormatRendersTwoChannelsAt44100) {
    // Zero rate and zero channels make the format unusable, so the open falls back to fixed values
    // instead of failing.
    os::VirtualAudioOverrideOutputFormat(true, {0, 0});
    Seen seen;
    double rate = 0;
    std::string error;
    ASSERT_TRUE(AudioDeviceOpen(Record, &seen, rate, error));
    EXPECT_EQ(rate, 44100.0);
    os::VirtualAudioRunCycle(32, 0);
    EXPECT_EQ(seen.channels, 2);
}

// A second open returns true but ignores its arguments: the rate variable keeps its -1, the first
// callback stays in place and the device is not switched to 96000. Callers can't take true to mean
// that their callback is installed.
TEST_F(AudioOutput, OpenWhileOpenChangesNothing) {
    Seen first, second;
    double rate = 0;
    std::string error;
    ASSERT_TRUE(AudioDeviceOpen(Record, &first, rate, error));
    double untouched = -1;
    EXPECT_TRUE(AudioDeviceOpen(Record, &second, untouched, error, 0, 96000));
    EXPECT_EQ(untouched, -1);
    os::VirtualAudioRunCycle(16, 0);
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 0);
    EXPECT_EQ(os::VirtualAudioGetDevice(1).rate, 48000);
}

// The host's reason is passed on as it is, and an empty one is replaced by a fixed text so that
// the error is not blank. The caller's rate keeps its -1.
TEST_F(AudioOutput, StartFailureReportsAndLeavesClosed) {
    for (const std::string& reason : {std::string("device busy"), std::string()}) {
        os::VirtualAudioFailNextStart(reason);
        Seen seen;
        double rate = -1;
        std::string error;
        EXPECT_FALSE(AudioDeviceOpen(Record, &seen, rate, error));
        EXPECT_EQ(error, reason.empty() ? "audio engine failed to start" : reason);
        EXPECT_EQ(rate, -1);
        EXPECT_EQ(Shared().renderSampleRate.load(), 0.0);
        os::VirtualAudioRunCycle(16, 0);
        EXPECT_EQ(seen.calls, 0);
    }
    double rate = 0;
    std::string error;
    EXPECT_TRUE(AudioDeviceOpen(Record, nullptr, rate, error)); // nothing left behind
}

TEST_F(AudioOutput, FixedAnswers) {
    AudioSetOutputMode(3);
    EXPECT_FALSE(AudioOutputModeActive());
    // Capture has to begin before the self-test prints, and GetCapturedStdout ends it; the
    // comparison is exact, newline included.
    testing::internal::CaptureStdout();
    EXPECT_TRUE(AudioPcmConversionSelfTest());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "AUDIOPCMTEST OK\n");
}

} // namespace
} // namespace Platform::test
