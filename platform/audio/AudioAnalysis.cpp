// Live analysis of the default input: level, peak, three regions, sixteen
// logarithmic bands and onsets, smoothed with separate rise and fall rates.
#include "platform/audio/Audio.h"
#include "platform/audio/AudioInternal.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace Platform {
namespace {

constexpr int kFrame = 1024;
constexpr int kBins = kFrame / 2;
constexpr size_t kHistoryLimit = 4096;

struct Analyser {
    std::mutex mutex;
    AudioLevels current;
    float attack = 0.5f;
    float release = 0.12f;
    float gain = 1.0f;
    // Touched by the tap handler only.
    float fluxAverage = 0;
    std::vector<float> prevSpectrum;
    std::vector<float> history;
};

Analyser gLiveAnalyser;
os::AudioEngine* gEngine = nullptr;
bool gRunning = false;
std::string gDeviceName;
os::RealFft* gFftSetup = nullptr;
float gWindow[kFrame];
std::once_flag gFftOnce;
std::atomic<double> gTapSampleRate{0};

// The start and the tap thread may both be first to need the plan.
void EnsureFftSetup() {
    std::call_once(gFftOnce, [] {
        gFftSetup = os::RealFftCreate(10);
        for (int n = 0; n < kFrame; ++n)
            gWindow[n] = static_cast<float>(0.8165 * (1.0 - std::cos(2.0 * M_PI * n / kFrame)));
    });
}

float RegionMean(const float* mag, int lo, int hi) {
    if (lo > hi) return 0;
    double sum = 0;
    for (int k = lo; k <= hi; ++k) sum += mag[k];
    return static_cast<float>(sum / (hi - lo + 1));
}

float Smooth(float stored, float target, float attack, float release) {
    const float coefficient = stored < target ? attack : release;
    return stored + (target - stored) * coefficient;
}

void AnalysisTap(const float* const* channels, int channelCount, int frames, void*) {
    if (!channels || channelCount <= 0 || !channels[0] || frames <= 0) return;
    EnsureFftSetup();
    Analyser& a = gLiveAnalyser;
    float gain;
    {
        std::lock_guard<std::mutex> lock(a.mutex);
        gain = a.gain;
    }
    a.history.insert(a.history.end(), channels[0], channels[0] + frames);
    if (a.history.size() < static_cast<size_t>(kFrame)) return;
    if (a.history.size() > kHistoryLimit) a.history.erase(a.history.begin(), a.history.end() - kFrame);
    const float* frame = a.history.data() + (a.history.size() - kFrame);

    double sumSquares = 0;
    float peak = 0;
    for (int i = 0; i < kFrame; ++i) {
        const float x = frame[i] * gain;
        sumSquares += static_cast<double>(x) * x;
        peak = std::max(peak, std::fabs(x));
    }
    const float rms = static_cast<float>(std::sqrt(sumSquares / kFrame));

    float mag[kBins];
    AnalyseSpectrum(frame, gain, mag);

    if (a.prevSpectrum.size() != static_cast<size_t>(kBins)) a.prevSpectrum.assign(kBins, 0.0f);
    float flux = 0;
    for (int k = 0; k < kBins; ++k) flux += std::max(0.0f, mag[k] - a.prevSpectrum[static_cast<size_t>(k)]);
    const float old = a.fluxAverage;
    a.fluxAverage = 0.3f * flux + 0.7f * old;
    // One overflowing buffer would leave the average infinite for good, and
    // no later flux could ever exceed it: start the average afresh.
    if (!std::isfinite(a.fluxAverage)) a.fluxAverage = 0;
    std::copy(mag, mag + kBins, a.prevSpectrum.begin());
    const bool onset = flux > 0.02f && flux > 1.6f * old;

    const double rate = gTapSampleRate.load(std::memory_order_relaxed);
    auto regionTarget = [&](double fLow, double fHigh) {
        int lo = 0, hi = 0;
        AnalyserRegionBins(rate, fLow, fHigh, lo, hi);
        return std::min(1.0f, std::sqrt(12.0f * RegionMean(mag, lo, hi)));
    };
    float targets[21];
    targets[0] = std::min(1.0f, 3.0f * rms);
    targets[1] = std::min(1.0f, peak);
    targets[2] = regionTarget(20, 250);
    targets[3] = regionTarget(250, 2000);
    targets[4] = regionTarget(2000, 16000);
    const double nyquist = rate / 2;
    for (int k = 0; k < 16; ++k)
        targets[5 + k] = regionTarget(20.0 * std::pow(nyquist / 20.0, k / 16.0), 20.0 * std::pow(nyquist / 20.0, (k + 1) / 16.0));

    std::lock_guard<std::mutex> lock(a.mutex);
    AudioLevels& c = a.current;
    float* stored[21] = {&c.level, &c.peak, &c.bass, &c.mid, &c.high};
    for (int k = 0; k < 16; ++k) stored[5 + k] = &c.bands[k];
    for (int i = 0; i < 21; ++i) *stored[i] = Smooth(*stored[i], targets[i], a.attack, a.release);
    if (onset) c.onset = true;
}

} // namespace

void AnalyseSpectrum(const float* frame, float gain, float* mag) {
    EnsureFftSetup();
    float windowed[kFrame];
    for (int i = 0; i < kFrame; ++i) windowed[i] = frame[i] * gWindow[i];
    float re[kBins], im[kBins];
    os::RealFftForward(gFftSetup, windowed, re, im);
    const float scale = gain / kBins;
    for (int k = 0; k < kBins; ++k) mag[k] = std::sqrt(re[k] * re[k] + im[k] * im[k]) * scale;
}

void AnalyserRegionBins(double sampleRate, double fLow, double fHigh, int& lo, int& hi) {
    const double nyquist = sampleRate / 2;
    auto bin = [&](double f) { return static_cast<int>(f / nyquist * kBins); };
    lo = bin(fLow);
    if (lo < 2) lo = 1; // bin 0 holds DC and Nyquist together
    hi = std::min(bin(fHigh), kBins - 1);
}

bool AudioStart(std::string& error) {
    if (gRunning) return true;
    EnsureFftSetup();
    os::AudioEngineDestroy(gEngine);
    std::string why;
    gEngine = os::AudioEngineCreate(why);
    os::AudioFormat format;
    if (!gEngine || !os::AudioEngineInputFormat(gEngine, format) || format.rate <= 0 || format.channels <= 0) {
        error = "no audio input available (check System Settings > Privacy > Microphone)";
        os::AudioEngineDestroy(gEngine);
        gEngine = nullptr;
        return false;
    }
    gDeviceName = "default input";
    gTapSampleRate.store(format.rate, std::memory_order_relaxed);
    os::AudioEngineInstallTap(gEngine, kFrame, AnalysisTap, nullptr);
    if (!os::AudioEngineStart(gEngine, why)) {
        error = why.empty() ? "engine failed to start" : why;
        os::AudioEngineRemoveTap(gEngine);
        os::AudioEngineDestroy(gEngine);
        gEngine = nullptr;
        return false;
    }
    gRunning = true;
    error.clear();
    return true;
}

void AudioStop() {
    if (!gRunning) return;
    os::AudioEngineRemoveTap(gEngine);
    os::AudioEngineDestroy(gEngine);
    gEngine = nullptr;
    gRunning = false;
    std::lock_guard<std::mutex> lock(gLiveAnalyser.mutex);
    gLiveAnalyser.current = AudioLevels{};
}

bool AudioIsRunning() { return gRunning; }

std::string AudioDeviceName() { return gDeviceName; }

void AudioSetSmoothing(float attack, float release) {
    std::lock_guard<std::mutex> lock(gLiveAnalyser.mutex);
    // A NaN would stick in every smoothed value for good: it counts as the lowest setting.
    gLiveAnalyser.attack = std::isnan(attack) ? 0.01f : std::clamp(attack, 0.01f, 1.0f);
    gLiveAnalyser.release = std::isnan(release) ? 0.005f : std::clamp(release, 0.005f, 1.0f);
}

void AudioSetGain(float gain) {
    if (!std::isfinite(gain)) return; // an infinite gain turns every later spectrum into inf and NaN
    std::lock_guard<std::mutex> lock(gLiveAnalyser.mutex);
    gLiveAnalyser.gain = gain > 0 ? gain : 0.0f;
}

bool AudioRead(AudioLevels& out) {
    if (!gRunning) {
        out = AudioLevels{};
        return false;
    }
    std::lock_guard<std::mutex> lock(gLiveAnalyser.mutex);
    out = gLiveAnalyser.current;
    gLiveAnalyser.current.onset = false;
    return true;
}

} // namespace Platform
