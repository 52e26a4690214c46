// The render paths of the output device and the spike monitor allocate
// nothing and take no lock, from the host's dispatch to the callback.
#include "tests/audio/AudioTestSupport.h"

#include "tests/support/CountingAllocator.h"

namespace Platform::test {
namespace {

using AudioAlloc = VirtualAudioTest;

// A constant render callback and a virtual device let the tests drive output and capture by hand,
// without hardware or timing. Each test first does its setup, resets the counters, and then runs
// the measured calls inside a CountingScope. The checks come after that scope has closed, so their
// own work is not counted.
void Fill(float** channels, int channelCount, int frameCount, void*) {
    for (int c = 0; c < channelCount; ++c)
        for (int i = 0; i < frameCount; ++i) channels[c][i] = 0.5f;
}

TEST_F(AudioAlloc, RenderCyclesAllocateNothingAndLockNothing) {
    os::VirtualAudioSetDevices({Device("Wide", {}, {10})}, 1, 0);
    double rate = 0;
    std::string error;
    ASSERT_TRUE(AudioDeviceOpen(Fill, nullptr, rate, error));
    ASSERT_TRUE(AudioSpikeStart(error));
    // This cycle takes any first-time work out of the measurement, but it still counts as a
    // callback: 1 + 200 gives the 201 expected below.
    os::VirtualAudioRunCycle(512, 0); // warm up
    ResetCounts();
    {
        CountingScope counting;
        double t = 0;
        // The block size changes every cycle, from 64 to 263 frames, so a buffer resized to fit
        // would show up as an allocation.
        for (int i = 0; i < 200; ++i) os::VirtualAudioRunCycle(64 + i, t += 5);
    }
    EXPECT_EQ(CurrentCounts().allocations, 0);
    if (LocksAreCounted()) {
        EXPECT_EQ(CurrentCounts().locks, 0);
    }
    EXPECT_EQ(AudioSpikeGetStats().callbackCount, 201u);
}

TEST_F(AudioAlloc, CaptureReadsAllocateNothingAndLockNothing) {
    AudioInputCaptureAddRef();
    std::string error;
    AudioInputCapturePump(error);
    ASSERT_TRUE(AudioInputCaptureIsRunning()) << error;
    std::vector<float> in(3000, 0.25f);
    const float* ch[2] = {in.data(), in.data()};
    os::VirtualAudioPushInput(ch, 2, 3000);
    std::vector<float> a(512), b(512);
    float* out[2] = {a.data(), b.data()};
    ResetCounts();
    {
        CountingScope counting;
        for (int i = 0; i < 100; ++i) {
            // The cursors run from 0 to 3663, past the 3000 frames pushed, so reads beyond the
            // available input are measured too.
            uint64_t cursor = static_cast<uint64_t>(i * 37);
            AudioInputCaptureRead(out, 512, 2, cursor, i % 3 - 1, i % 2 == 0);
            AudioInputCaptureRead(out, 512, 2);
        }
    }
    EXPECT_EQ(CurrentCounts().allocations, 0);
    if (LocksAreCounted()) {
        EXPECT_EQ(CurrentCounts().locks, 0);
    }
    AudioInputCaptureTeardown();
}

} // namespace
} // namespace Platform::test
