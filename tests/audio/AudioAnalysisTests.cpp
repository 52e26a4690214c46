// Live analysis fed through the virtual host's input: band layout, window and
// FFT scaling against a naive DFT, levels, onsets and the settings.
#include "tests/audio/AudioTestSupport.h"

#include <cmath>
#include <complex>
#include <limits>
#include <random>

namespace Platform::test {
namespace {

// Checks the live analysis from raw samples to published levels. The band and spectrum tests call
// the analysis functions directly, while the others start the engine, push mono samples into the
// virtual input and read back a snapshot. State carries over between those calls: smoothed values
// depend on earlier frames, and a read uses up a reported onset. Smoothing set while the engine is
// stopped applies to the next start.
class AudioAnalysis : public VirtualAudioTest {
protected:
    // Tests may end with the analysis still running, so it is stopped before the base fixture
    // tears down.
    void TearDown() override {
        AudioStop();
        VirtualAudioTest::TearDown();
    }
    // Callers read straight after a push without waiting, so they rely on the samples being
    // analysed before this returns.
    static void Push(const std::vector<float>& mono) {
        const float* ch[1] = {mono.data()};
        os::VirtualAudioPushInput(ch, 1, static_cast<int>(mono.size()));
    }
    // Phase starts at 0 on each call, so two calls with equal arguments give identical samples,
    // not a continued wave.
    static std::vector<float> Sine(double hz, double amplitude, int frames, double rate = 48000) {
        std::vector<float> s(static_cast<size_t>(frames));
        for (int i = 0; i < frames; ++i) s[static_cast<size_t>(i)] = static_cast<float>(amplitude * std::sin(2 * M_PI * hz * i / rate));
        return s;
    }
    // Needs a running analysis. A failed read is recorded but does not end the test, and the read
    // also clears a pending onset.
    static AudioLevels Read() {
        AudioLevels l;
        EXPECT_TRUE(AudioRead(l));
        return l;
    }
};

TEST_F(AudioAnalysis, BandsAndRegionsCoverTheirBins) {
    using Bins = std::pair<int, int>;
    // Pairs are inclusive first and last bins. At 48 kHz a bin is 48000 / 1024 = 46.875 Hz wide,
    // so 250 Hz lies at 5.33 and bass ends in bin 5. Neighbours may share an edge bin, and {1, 0}
    // is empty: band 0 ends near 31 Hz, below bin 1.
    const struct {
        double rate;
        Bins bands[16];
        Bins bass, mid, high;
    } cases[] = {
        {48000,
         {{1, 0}, {1, 1}, {1, 1}, {1, 2}, {2, 3}, {3, 6}, {6, 9}, {9, 14}, {14, 23}, {23, 35}, {35, 55}, {55, 86},
          {86, 135}, {135, 211}, {211, 328}, {328, 511}},
         {1, 5}, {5, 42}, {42, 341}},
        {44100,
         {{1, 0}, {1, 1}, {1, 1}, {1, 2}, {2, 4}, {4, 6}, {6, 9}, {9, 15}, {15, 23}, {23, 37}, {37, 57}, {57, 88},
          {88, 137}, {137, 213}, {213, 330}, {330, 511}},
         {1, 5}, {5, 46}, {46, 371}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        const double nyquist = c.rate / 2;
        Bins got;
        for (int k = 0; k < 16; ++k) {
            // Edges are spaced geometrically from 20 Hz to Nyquist; at 48 kHz each is about 1.56
            // times the one before.
            AnalyserRegionBins(c.rate, 20 * std::pow(nyquist / 20, k / 16.0), 20 * std::pow(nyquist / 20, (k + 1) / 16.0),
                               got.first, got.second);
            EXPECT_EQ(got, c.bands[k]) << "band " << k;
        }
        AnalyserRegionBins(c.rate, 20, 250, got.first, got.second);
        EXPECT_EQ(got, c.bass);
        AnalyserRegionBins(c.rate, 250, 2000, got.first, got.second);
        EXPECT_EQ(got, c.mid);
        AnalyserRegionBins(c.rate, 2000, 16000, got.first, got.second);
        EXPECT_EQ(got, c.high);
    }
}

TEST_F(AudioAnalysis, SpectrumMatchesANaiveDftOfTheWindowedFrame) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-1, 1);
    std::vector<float> frame(1024);
    for (float& x : frame) x = dist(rng);
    const float gain = 0.7f;
    std::vector<std::complex<double>> X(513);
    for (int k = 0; k <= 512; ++k)
        for (int n = 0; n < 1024; ++n) {
            // A Hann window scaled to unit mean square: 1 - cos has a mean square of 1.5, and
            // 0.8165² * 1.5 is about 1.
            const double w = 0.8165 * (1 - std::cos(2 * M_PI * n / 1024));
            X[static_cast<size_t>(k)] += frame[static_cast<size_t>(n)] * w * std::polar(1.0, -2 * M_PI * k * n / 1024);
        }
    float mag[512];
    AnalyseSpectrum(frame.data(), gain, mag);
    // The factor 2 mirrors the packed FFT, whose output is twice the plain DFT.
    const double scale = 2.0 * gain / 512;
    // For real input the DC and Nyquist terms have no imaginary part, so both fit in element 0 and
    // its magnitude mixes the two.
    EXPECT_NEAR(mag[0], std::hypot(X[0].real(), X[512].real()) * scale, 1e-4);
    for (int k = 1; k < 512; ++k) ASSERT_NEAR(mag[k], std::abs(X[static_cast<size_t>(k)]) * scale, 1e-4) << k;

    // The packed layout itself: DC and Nyquist share element 0, the rest are twice the DFT.
    os::RealFft* fft = os::RealFftCreate(10);
    // The argument is a power of two: 2^10 = 1024 samples in, 512 packed pairs out.
    ASSERT_NE(fft, nullptr);
    std::vector<float> re(512), im(512);
    os::RealFftForward(fft, frame.data(), re.data(), im.data());
    std::complex<double> dc, ny, b5;
    for (int n = 0; n < 1024; ++n) {
        dc += static_cast<double>(frame[static_cast<size_t>(n)]);
        // At Nyquist the DFT factor is just +1 for even n and -1 for odd n.
        ny += static_cast<double>(frame[static_cast<size_t>(n)]) * (n % 2 ? -1.0 : 1.0);
        b5 += static_cast<double>(frame[static_cast<size_t>(n)]) * std::polar(1.0, -2 * M_PI * 5 * n / 1024);
    }
    EXPECT_NEAR(re[0], 2 * dc.real(), 1e-3);
    EXPECT_NEAR(im[0], 2 * ny.real(), 1e-3);
    EXPECT_NEAR(re[5], 2 * b5.real(), 1e-3);
    EXPECT_NEAR(im[5], 2 * b5.imag(), 1e-3);
    os::RealFftDestroy(fft);
}

TEST_F(AudioAnalysis, LevelsOfFullScaleAndSineInput) {
    std::string error;
    ASSERT_TRUE(AudioStart(error)) << error;
    EXPECT_EQ(AudioDeviceName(), "default input");
    AudioSetSmoothing(1, 1); // stored values follow their targets at once

    Push(std::vector<float>(600, 1.0f)); // not a whole frame yet: nothing published
    EXPECT_EQ(Read().level, 0.0f);
    Push(std::vector<float>(600, 1.0f));
    AudioLevels l = Read();
    EXPECT_EQ(l.level, 1.0f);
    EXPECT_EQ(l.peak, 1.0f);

    Push(Sine(1000, 0.1, 1024));
    l = Read();
    // Level is three times the RMS, capped at 1: here 3 * 0.0707 = 0.212, while the full-scale
    // input above would give 3.
    EXPECT_NEAR(l.level, 3 * 0.1 / std::sqrt(2.0), 1e-3);
    // Also shows that none of the earlier full-scale samples are in this frame, as one would lift
    // the peak to 1.
    EXPECT_NEAR(l.peak, 0.1, 1e-3);
    EXPECT_GT(l.mid, l.bass);
    EXPECT_GT(l.mid, l.high);
    // 1 kHz is bin 21.3: band 8 (bins 14..23) is the loudest.
    EXPECT_EQ(std::max_element(l.bands, l.bands + 16) - l.bands, 8);
    EXPECT_EQ(l.bands[0], 0.0f); // covers no bin at 48 kHz
}

TEST_F(AudioAnalysis, OnsetIsReportedOnce) {
    std::string error;
    ASSERT_TRUE(AudioStart(error));
    // Silence first gives the detector a quiet baseline for the sine to rise from.
    Push(std::vector<float>(2048, 0.0f));
    EXPECT_FALSE(Read().onset);
    Push(Sine(440, 0.5, 1024));
    EXPECT_TRUE(Read().onset);
    // No new samples came in between, so this is false because the previous read consumed the
    // flag.
    EXPECT_FALSE(Read().onset);
    Push(Sine(440, 0.5, 1024)); // the same sound again is no onset
    EXPECT_FALSE(Read().onset);
}

// A buffer at an infinite or overflowing gain must not end onset detection
// for the rest of the process.
TEST_F(AudioAnalysis, OnsetsSurviveAnOverflowingGain) {
    std::string error;
    ASSERT_TRUE(AudioStart(error));
    // The second gain is finite, but multiplying it by anything above 1 exceeds the float range.
    for (float gain : {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::max()}) {
        SCOPED_TRACE(gain);
        AudioSetGain(gain);
        Push(Sine(3000, 0.5, 1024));
        AudioSetGain(1);
        Push(std::vector<float>(2048, 0.0f));
        // Without this read, an onset left by the loud buffer could satisfy the check below.
        Read(); // whatever the loud buffer reported
        Push(Sine(440, 0.5, 1024));
        EXPECT_TRUE(Read().onset);
    }
}

TEST_F(AudioAnalysis, SettingsAreClampedAndSurviveRestart) {
    std::string error;
    AudioSetSmoothing(5, 0); // attack 1, release 0.005
    ASSERT_TRUE(AudioStart(error));
    Push(std::vector<float>(1024, 1.0f));
    EXPECT_EQ(Read().level, 1.0f);
    Push(std::vector<float>(1024, 0.0f));
    // One release step from 1 towards 0 at the minimum rate: 1 - 0.005 = 0.995.
    EXPECT_NEAR(Read().level, 0.995f, 1e-6);

    const struct {
        float gain;
        float peak;
    } gains[] = {{0.5f, 0.5f}, {-2.0f, 0.0f}, {std::nanf(""), 0.0f}, {2.0f, 1.0f}};
    AudioStop();
    // Instant attack and release keep one row's result from leaking into the next.
    AudioSetSmoothing(1, 1);
    ASSERT_TRUE(AudioStart(error));
    for (const auto& g : gains) {
        SCOPED_TRACE(g.gain);
        AudioSetGain(g.gain);
        Push(std::vector<float>(1024, 1.0f));
        const AudioLevels l = Read();
        // Negative and NaN gains act as 0, and a gain of 2 on full-scale input is capped at 1.
        EXPECT_EQ(l.peak, g.peak);
        EXPECT_FALSE(std::isnan(l.level));
    }
}

TEST_F(AudioAnalysis, StartStopAndFailures) {
    AudioLevels l;
    // Filled with stale values to show that a failed read clears the struct instead of leaving it
    // alone.
    l.level = l.bands[3] = 0.7f;
    l.onset = true;
    EXPECT_FALSE(AudioRead(l));
    EXPECT_EQ(l.level, 0.0f);
    EXPECT_EQ(l.bands[3], 0.0f);
    EXPECT_FALSE(l.onset);
    EXPECT_EQ(AudioDeviceName(), "");

    std::string error;
    // The only device has no input channels, and 0 leaves the default input unset.
    os::VirtualAudioSetDevices({Device("Out", {}, {2})}, 1, 0);
    EXPECT_FALSE(AudioStart(error));
    EXPECT_EQ(error, "no audio input available (check System Settings > Privacy > Microphone)");
    EXPECT_FALSE(AudioIsRunning());

    os::VirtualAudioReset();
    os::VirtualAudioFailNextStart("");
    EXPECT_FALSE(AudioStart(error));
    EXPECT_EQ(error, "engine failed to start");

    // The simulated failure covers a single start, so this one succeeds without a reset.
    ASSERT_TRUE(AudioStart(error));
    error = "kept";
    // Starting while already running succeeds and leaves the error text untouched.
    EXPECT_TRUE(AudioStart(error));
    EXPECT_EQ(error, "kept");
    AudioSetSmoothing(1, 1);
    Push(std::vector<float>(1024, 0.5f));
    EXPECT_GT(Read().level, 0.0f);
    AudioStop();
    EXPECT_FALSE(AudioIsRunning());
    EXPECT_FALSE(AudioRead(l));
    ASSERT_TRUE(AudioStart(error));
    EXPECT_EQ(Read().level, 0.0f); // cleared by the stop
}

} // namespace
} // namespace Platform::test
