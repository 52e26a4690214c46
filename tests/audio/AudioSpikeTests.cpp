// The spike monitor with the virtual host's hand-stepped clock.
#include "tests/audio/AudioTestSupport.h"

#include <cmath>

namespace Platform::test {
namespace {

using AudioSpikes = VirtualAudioTest;

// Drives the spike monitor one audio cycle at a time on a hand-stepped clock and checks its timing
// statistics, its test tone and its recovery from a failed start. Each cycle passes a frame count
// and a time in milliseconds, so the jitter to expect is known exactly. The fixture resets the
// virtual host before each test and stops the monitor afterwards.
TEST_F(AudioSpikes, MeasuresTheLargestDeparture) {
    const AudioSpikeStats before = AudioSpikeGetStats();
    EXPECT_EQ(before.callbackCount, 0u);
    EXPECT_EQ(before.sampleRate, 0.0);

    std::string error = "stale";
    ASSERT_TRUE(AudioSpikeStart(error));
    EXPECT_TRUE(error.empty());
    const double period = 512 * 1000.0 / 48000.0; // 10.6667 ms
    os::VirtualAudioRunCycle(512, 5000.0);         // the first cycle has nothing to compare with
    EXPECT_EQ(AudioSpikeGetStats().maxJitterMs, 0.0);
    double t = 5000.0;
    // Repeated addition of the period leaves tiny rounding errors, hence a bound of 1e-6 below
    // instead of an exact zero.
    for (int i = 0; i < 20; ++i) os::VirtualAudioRunCycle(512, t += period);
    EXPECT_LT(AudioSpikeGetStats().maxJitterMs, 1e-6);
    os::VirtualAudioRunCycle(512, t += period + 5.0);
    os::VirtualAudioRunCycle(256, t += 256 * 1000.0 / 48000.0 + 2.0);
    // Two late cycles ran, by 5 ms and then by 2 ms, and the smaller one must not replace the
    // maximum. The count is 1 + 20 + 1 + 1 = 23.
    const AudioSpikeStats s = AudioSpikeGetStats();
    EXPECT_NEAR(s.maxJitterMs, 5.0, 1e-6);
    EXPECT_EQ(s.sampleRate, 48000.0);
    EXPECT_EQ(s.lastFrameCount, 256u);
    EXPECT_EQ(s.callbackCount, 23u);

    // A second start keeps the running monitor and its statistics.
    ASSERT_TRUE(AudioSpikeStart(error));
    EXPECT_EQ(AudioSpikeGetStats().callbackCount, 23u);

    AudioSpikeStop();
    const AudioSpikeStats after = AudioSpikeGetStats();
    EXPECT_EQ(after.callbackCount, 0u);
    EXPECT_EQ(after.maxJitterMs, 0.0);
    EXPECT_EQ(after.lastFrameCount, 0u);
}

// The tone keeps its phase across cycles of any length, on every channel alike.
TEST_F(AudioSpikes, PlaysAQuietContinuousToneOnEveryChannel) {
    os::VirtualAudioSetDevices({Device("Out", {}, {3}, 44100)}, 1, 0);
    std::vector<std::vector<float>> heard(3);
    os::VirtualAudioSetOutputSpy(
        [](float* const* ch, int count, int frames, double, void* user) {
            auto& h = *static_cast<std::vector<std::vector<float>>*>(user);
            for (int c = 0; c < count; ++c) h[static_cast<size_t>(c)].insert(h[static_cast<size_t>(c)].end(), ch[c], ch[c] + frames);
        },
        &heard);
    std::string error;
    ASSERT_TRUE(AudioSpikeStart(error));
    EXPECT_EQ(AudioSpikeGetStats().sampleRate, 44100.0);
    double t = 0;
    // The clock steps by 10 ms whatever the cycle length, so the tone can match only if its phase
    // advances by frames played: 100 + 37 + 512 + 1 + 999 = 1649.
    for (int frames : {100, 37, 512, 1, 999}) os::VirtualAudioRunCycle(frames, t += 10);
    // The spy writes into the local vector, so it is removed before that vector goes out of scope.
    os::VirtualAudioSetOutputSpy(nullptr, nullptr);
    ASSERT_EQ(heard[0].size(), 1649u);
    for (size_t j = 0; j < heard[0].size(); ++j) {
        const double expected = 0.2 * std::sin(2 * M_PI * 440.0 * static_cast<double>(j) / 44100.0);
        ASSERT_NEAR(heard[0][j], expected, 1e-5) << j;
        ASSERT_EQ(heard[1][j], heard[0][j]);
        ASSERT_EQ(heard[2][j], heard[0][j]);
    }
}

TEST_F(AudioSpikes, StartFailureFreesEverything) {
    os::VirtualAudioFailNextStart("");
    std::string error;
    EXPECT_FALSE(AudioSpikeStart(error));
    EXPECT_EQ(error, "audio spike engine failed to start");
    // A cycle after the failed start must not reach the monitor, so the count stays at zero.
    os::VirtualAudioRunCycle(64, 0);
    EXPECT_EQ(AudioSpikeGetStats().callbackCount, 0u);
    EXPECT_TRUE(AudioSpikeStart(error));
}

} // namespace
} // namespace Platform::test
