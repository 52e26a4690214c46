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

// The analyser service. Created on first use, never destroyed (a tap thread
// left running at exit may still read it).
struct AnalyserService {
    // Levels and settings under its own mutex (control thread and tap thread).
    Analyser live;
    // The control thread's alone: the input engine, whether it runs, its name.
    os::AudioEngine* engine = nullptr;
    bool running = false;
    std::string deviceName;
    // Made once under `fftOnce` by whichever thread needs them first, then read only.
    std::once_flag fftOnce;
    os::RealFft* fft = nullptr;
    float window[kFrame] = {};
    // Written by the control thread before the tap starts; read by the tap thread.
    std::atomic<double> tapSampleRate{0};
};

AnalyserService& Service() {
    static AnalyserService* service = new AnalyserService;
    return *service;
}

// The start and the tap thread may both be first to need the plan.
void EnsureFftSetup() {
    std::call_once(Service().fftOnce, [] {
        Service().fft = os::RealFftCreate(10);
        for (int n = 0; n < kFrame; ++n)
            Service().window[n] = static_cast<float>(0.8165 * (1.0 - std::cos(2.0 * M_PI * n / kFrame)));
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
    Analyser& a = Service().live;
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

    const double rate = Service().tapSampleRate.load(std::memory_order_relaxed);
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
    for (int i = 0; i < kFrame; ++i) windowed[i] = frame[i] * Service().window[i];
    float re[kBins], im[kBins];
    os::RealFftForward(Service().fft, windowed, re, im);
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
    if (Service().running) return true;
    EnsureFftSetup();
    os::AudioEngineDestroy(Service().engine);
    std::string why;
    Service().engine = os::AudioEngineCreate(why);
    os::AudioFormat format;
    if (!Service().engine || !os::AudioEngineInputFormat(Service().engine, format) || format.rate <= 0 || format.channels <= 0) {
        error = "no audio input available (check System Settings > Privacy > Microphone)";
        os::AudioEngineDestroy(Service().engine);
        Service().engine = nullptr;
        return false;
    }
    Service().deviceName = "default input";
    Service().tapSampleRate.store(format.rate, std::memory_order_relaxed);
    os::AudioEngineInstallTap(Service().engine, kFrame, AnalysisTap, nullptr);
    if (!os::AudioEngineStart(Service().engine, why)) {
        error = why.empty() ? "engine failed to start" : why;
        os::AudioEngineRemoveTap(Service().engine);
        os::AudioEngineDestroy(Service().engine);
        Service().engine = nullptr;
        return false;
    }
    Service().running = true;
    error.clear();
    return true;
}

void AudioStop() {
    if (!Service().running) return;
    os::AudioEngineRemoveTap(Service().engine);
    os::AudioEngineDestroy(Service().engine);
    Service().engine = nullptr;
    Service().running = false;
    std::lock_guard<std::mutex> lock(Service().live.mutex);
    Service().live.current = AudioLevels{};
}

bool AudioIsRunning() { return Service().running; }

std::string AudioDeviceName() { return Service().deviceName; }

void AudioSetSmoothing(float attack, float release) {
    std::lock_guard<std::mutex> lock(Service().live.mutex);
    // A NaN would stick in every smoothed value for good: it counts as the lowest setting.
    Service().live.attack = std::isnan(attack) ? 0.01f : std::clamp(attack, 0.01f, 1.0f);
    Service().live.release = std::isnan(release) ? 0.005f : std::clamp(release, 0.005f, 1.0f);
}

void AudioSetGain(float gain) {
    if (!std::isfinite(gain)) return; // an infinite gain turns every later spectrum into inf and NaN
    std::lock_guard<std::mutex> lock(Service().live.mutex);
    Service().live.gain = gain > 0 ? gain : 0.0f;
}

bool AudioRead(AudioLevels& out) {
    if (!Service().running) {
        out = AudioLevels{};
        return false;
    }
    std::lock_guard<std::mutex> lock(Service().live.mutex);
    out = Service().live.current;
    Service().live.current.onset = false;
    return true;
}

} // namespace Platform
