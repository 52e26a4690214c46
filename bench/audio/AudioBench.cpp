// Costs on the audio threads: the layer's render dispatch against the bare
// copy a callback does, the analysis spectrum against the FFT alone, and a
// capture read.
#include "platform/audio/Audio.h"
#include "platform/audio/AudioInternal.h"
#include "platform/os/audio/AudioHost.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

constexpr int kFrames = 256;
std::vector<float> gSource(kFrames * 2);

void CopyCallback(float** channels, int channelCount, int frameCount, void*) {
    for (int c = 0; c < channelCount && c < 2; ++c)
        std::memcpy(channels[c], gSource.data() + c * kFrames, static_cast<size_t>(frameCount) * sizeof(float));
}

void UseVirtualHost() {
    Platform::os::AudioHostSetBackendOrder({"virtual"});
    Platform::os::VirtualAudioSetManualClock(true);
}

// One render cycle through the host and the output device's handler.
void BM_LayerRenderCycle(benchmark::State& state) {
    UseVirtualHost();
    double rate = 0;
    std::string error;
    if (!Platform::AudioDeviceOpen(CopyCallback, nullptr, rate, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    double t = 0;
    for (auto _ : state) Platform::os::VirtualAudioRunCycle(kFrames, t += 5.3);
    Platform::AudioDeviceClose();
    state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_LayerRenderCycle);

// The same copy a callback makes, into buffers it was handed, with no layer around it.
void BM_BareCopy(benchmark::State& state) {
    std::vector<float> a(kFrames), b(kFrames);
    float* channels[2] = {a.data(), b.data()};
    for (auto _ : state) {
        std::memset(a.data(), 0, sizeof(float) * kFrames);
        std::memset(b.data(), 0, sizeof(float) * kFrames);
        CopyCallback(channels, 2, kFrames, nullptr);
        benchmark::DoNotOptimize(a.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_BareCopy);

std::vector<float> Frame() {
    std::vector<float> f(1024);
    for (int i = 0; i < 1024; ++i) f[static_cast<size_t>(i)] = static_cast<float>(std::sin(i * 0.1) * 0.5);
    return f;
}

// Window, FFT and magnitudes of one 1024-frame block.
void BM_AnalysisSpectrum(benchmark::State& state) {
    const std::vector<float> frame = Frame();
    float mag[512];
    for (auto _ : state) {
        Platform::AnalyseSpectrum(frame.data(), 1.0f, mag);
        benchmark::DoNotOptimize(mag);
    }
}
BENCHMARK(BM_AnalysisSpectrum);

// The packed FFT alone, same size.
void BM_FftOnly(benchmark::State& state) {
    const std::vector<float> frame = Frame();
    Platform::os::RealFft* fft = Platform::os::RealFftCreate(10);
    float re[512], im[512];
    for (auto _ : state) {
        Platform::os::RealFftForward(fft, frame.data(), re, im);
        benchmark::DoNotOptimize(re);
    }
    Platform::os::RealFftDestroy(fft);
}
BENCHMARK(BM_FftOnly);

// A stereo capture read of 512 frames, as a render callback makes it.
void BM_CaptureRead(benchmark::State& state) {
    UseVirtualHost();
    Platform::AudioInputCaptureAddRef();
    std::string error;
    Platform::AudioInputCapturePump(error);
    std::vector<float> in(4096, 0.25f);
    const float* ch[2] = {in.data(), in.data()};
    Platform::os::VirtualAudioPushInput(ch, 2, 4096);
    std::vector<float> a(512), b(512);
    float* out[2] = {a.data(), b.data()};
    for (auto _ : state) {
        uint64_t cursor = 4096 - 512;
        benchmark::DoNotOptimize(Platform::AudioInputCaptureRead(out, 512, 2, cursor, 0, false));
    }
    Platform::AudioInputCaptureTeardown();
    state.SetItemsProcessed(state.iterations() * 512);
}
BENCHMARK(BM_CaptureRead);

} // namespace

BENCHMARK_MAIN();
