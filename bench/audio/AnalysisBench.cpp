// Live analysis per 1024-frame block (level, peak, spectrum, regions, bands,
// onsets: the analyser's whole tap) against a bare FFTW plan of the same size
// and flags: CPU time per block and, with valgrind, instructions. (Nothing
// here links FFmpeg, whose dependencies run instructions valgrind does not
// know at load time.)
//
//   bench_audio_analysis [blocks]                   both (default 20000 blocks)
//   bench_audio_analysis --loop <analysis|fftw> <blocks>
//       one loop for callgrind
#include "bench/support/Callgrind.h"
#include "platform/audio/Audio.h"
#include "platform/os/audio/AudioHost.h"

#include <fftw3.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr int kFrame = 1024;
std::vector<float> gBlock(kFrame);

std::set<int> Threads() {
    std::set<int> ids;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ids.insert(std::atoi(e->d_name));
        closedir(d);
    }
    return ids;
}

// CPU time of one thread of this process, by its id (Linux's per-thread CPU clock).
double ThreadCpuSeconds(int tid) {
    const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6u);
    timespec ts{};
    if (clock_gettime(clock, &ts) != 0) return 0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The analyser on the virtual host, fed block by block (each push returns once
// the tap has analysed it). Returns the tap thread's id, or 0.
int StartAnalyser() {
    Platform::os::AudioHostSetBackendOrder({"virtual"});
    Platform::os::VirtualAudioSetManualClock(true);
    Platform::os::VirtualAudioSetTapBlockFrames(kFrame);
    const std::set<int> before = Threads();
    std::string error;
    if (!Platform::AudioStart(error)) {
        std::fprintf(stderr, "bench: analysis: %s\n", error.c_str());
        return 0;
    }
    const float* ch[1] = {gBlock.data()};
    Platform::os::VirtualAudioPushInput(ch, 1, kFrame); // plans the FFT
    for (int id : Threads())
        if (!before.count(id)) return id;
    return 0;
}

} // namespace

extern "C" __attribute__((noinline)) void MorvantaBenchAnalysisLoop(long blocks) {
    const float* ch[1] = {gBlock.data()};
    for (long i = 0; i < blocks; ++i) Platform::os::VirtualAudioPushInput(ch, 1, kFrame);
}

namespace {
float* gFftIn;
fftwf_complex* gFftOut;
fftwf_plan gPlan;

void MakePlan() {
    gFftIn = fftwf_alloc_real(kFrame);
    gFftOut = fftwf_alloc_complex(kFrame / 2 + 1);
    gPlan = fftwf_plan_dft_r2c_1d(kFrame, gFftIn, gFftOut, FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
}
} // namespace

extern "C" __attribute__((noinline)) void MorvantaBenchFftwLoop(long blocks) {
    for (long i = 0; i < blocks; ++i) {
        std::memcpy(gFftIn, gBlock.data(), sizeof(float) * kFrame); // the plan destroys its input
        fftwf_execute(gPlan);
    }
}

namespace {

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double CallgrindTotal(const char* self, const char* mode, const char* symbol, long blocks) {
    return Platform::bench::CallgrindInstructions({self, "--loop", mode, std::to_string(blocks)}, symbol);
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    for (int i = 0; i < kFrame; ++i)
        gBlock[static_cast<size_t>(i)] = 0.5f * std::sin(0.07f * static_cast<float>(i)) + 0.1f * std::sin(1.3f * static_cast<float>(i));
    if (argc == 4 && std::strcmp(argv[1], "--loop") == 0) {
        const long blocks = std::atol(argv[3]);
        if (std::strcmp(argv[2], "analysis") == 0) {
            if (!StartAnalyser()) return 1;
            MorvantaBenchAnalysisLoop(blocks);
            Platform::AudioStop();
        } else {
            MakePlan();
            MorvantaBenchFftwLoop(blocks);
        }
        return 0;
    }
    const long blocks = argc > 1 ? std::atol(argv[1]) : 20000;

    std::printf("Analysis of one 1024-frame block against a bare FFTW plan of 1024 (FFTW_ESTIMATE):\n");
    const int tid = StartAnalyser();
    if (!tid) return 1;
    const double c0 = ThreadCpuSeconds(tid);
    MorvantaBenchAnalysisLoop(blocks);
    const double analysisUs = (ThreadCpuSeconds(tid) - c0) / static_cast<double>(blocks) * 1e6;
    Platform::AudioStop();
    MakePlan();
    std::vector<double> fftw;
    for (int round = 0; round < 5; ++round) {
        const double t = Now();
        MorvantaBenchFftwLoop(blocks);
        fftw.push_back((Now() - t) / static_cast<double>(blocks) * 1e6);
    }
    const double fftwUs = Median(fftw);
    std::printf("  CPU time per block: analysis %.2f us (the tap thread, hand-off included), FFTW plan %.2f us (%.1fx)\n",
                analysisUs, fftwUs, analysisUs / fftwUs);
    if (Platform::bench::ValgrindAvailable()) {
        // Two lengths, so that the first block's FFT planning cancels out.
        const long n = 2000;
        const double a1 = CallgrindTotal(argv[0], "analysis", "*AnalysisTap*", n / 2);
        const double a2 = CallgrindTotal(argv[0], "analysis", "*AnalysisTap*", n / 2 + n);
        const double f = CallgrindTotal(argv[0], "fftw", "MorvantaBenchFftwLoop", n);
        const double a = a2 - a1;
        if (a1 > 0 && a2 > 0 && f > 0)
            std::printf("  instructions per block (callgrind): analysis %.0f, FFTW plan %.0f (%.1fx)\n", a / n, f / n, a / f);
        else
            std::printf("  instructions: a callgrind run failed\n");
    } else {
        std::printf("  instructions: valgrind not installed\n");
    }
    return 0;
}
