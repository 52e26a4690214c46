// Host overhead of PluginVST3Render against calling the plug-in's process()
// directly, on the example gain with the same buffers, for 64- and 512-frame
// blocks. Reports wall time (Google Benchmark) and, when valgrind is
// installed, instructions per block counted by callgrind, each as a ratio.
//
//   bench_vst3_render                    both measurements
//   bench_vst3_render --loop host|direct <frames> <blocks>
//                                        one loop, for running under callgrind
#include "bench/support/Callgrind.h"
#include "bench/support/PluginRig.h"
#include "platform/plugins/PluginHandle.h"
#include "platform/vst3/VST3.h"
#include "platform/vst3/VST3Internal.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

using namespace Platform;

namespace {

using Rig = bench::PluginRig;

Rig* MakeRig(int frames) {
    Rig* rig = bench::MakeReadyRig(bench::ExampleGainDesc(), frames);
    // One host block points the processing record at exactly these buffers;
    // the direct calls below reuse it as it stands.
    PluginVST3Render(rig->handle, rig->ins, 2, rig->outs, 2, frames);
    return rig;
}

Rig* RigFor(int frames) {
    static std::map<int, Rig*> sRigs;
    Rig*& rig = sRigs[frames];
    if (!rig) rig = MakeRig(frames);
    return rig;
}

} // namespace

extern "C" __attribute__((noinline)) void MorvantaBenchHostLoop(Rig* rig, int frames, long blocks) {
    for (long i = 0; i < blocks; ++i) PluginVST3Render(rig->handle, rig->ins, 2, rig->outs, 2, frames);
}

extern "C" __attribute__((noinline)) void MorvantaBenchDirectLoop(Rig* rig, int frames, long blocks) {
    PluginVST3State* st = rig->handle->vst3;
    st->processData.numSamples = frames;
    for (long i = 0; i < blocks; ++i) st->processor->process(st->processData);
}

namespace {

void BM_HostRender(benchmark::State& state) {
    const int frames = static_cast<int>(state.range(0));
    Rig* rig = RigFor(frames);
    for (auto _ : state) {
        MorvantaBenchHostLoop(rig, frames, 1);
        benchmark::DoNotOptimize(rig->outL[0]);
    }
}

void BM_DirectProcess(benchmark::State& state) {
    const int frames = static_cast<int>(state.range(0));
    Rig* rig = RigFor(frames);
    for (auto _ : state) {
        MorvantaBenchDirectLoop(rig, frames, 1);
        benchmark::DoNotOptimize(rig->outL[0]);
    }
}

BENCHMARK(BM_DirectProcess)->Arg(64)->Arg(512)->MinTime(0.5);
BENCHMARK(BM_HostRender)->Arg(64)->Arg(512)->MinTime(0.5);

// Remembers each run's time so that the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) times[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

// Instructions of one loop under callgrind, counted only inside the loop function.
double CallgrindInstructionsPerBlock(const char* self, const char* mode, int frames, long blocks) {
    const double total = bench::CallgrindInstructions(
        {self, "--loop", mode, std::to_string(frames), std::to_string(blocks)},
        std::strcmp(mode, "host") == 0 ? "MorvantaBenchHostLoop" : "MorvantaBenchDirectLoop");
    return total < 0 ? -1 : total / static_cast<double>(blocks);
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--loop") == 0) {
        const int frames = std::atoi(argv[3]);
        const long blocks = std::atol(argv[4]);
        Rig* rig = RigFor(frames);
        if (std::strcmp(argv[2], "host") == 0)
            MorvantaBenchHostLoop(rig, frames, blocks);
        else
            MorvantaBenchDirectLoop(rig, frames, blocks);
        return 0;
    }

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nHost overhead of PluginVST3Render over a direct process() call (target at most 1.05x):\n");
    for (int frames : {64, 512}) {
        const std::string suffix = "/" + std::to_string(frames) + "/min_time:0.500";
        const double host = reporter.times["BM_HostRender" + suffix];
        const double direct = reporter.times["BM_DirectProcess" + suffix];
        if (host > 0 && direct > 0)
            std::printf("  time          %4d frames: host %8.1f ns, direct %8.1f ns, ratio %.3fx\n", frames, host,
                        direct, host / direct);
    }
    if (!bench::ValgrindAvailable()) {
        std::printf("  instructions: valgrind not installed\n");
        return 0;
    }
    for (int frames : {64, 512}) {
        const long blocks = 2000;
        const double host = CallgrindInstructionsPerBlock(argv[0], "host", frames, blocks);
        const double direct = CallgrindInstructionsPerBlock(argv[0], "direct", frames, blocks);
        if (host > 0 && direct > 0)
            std::printf("  instructions  %4d frames: host %8.0f, direct %8.0f per block, ratio %.3fx\n", frames, host,
                        direct, host / direct);
        else
            std::printf("  instructions  %4d frames: callgrind run failed\n", frames);
    }
    return 0;
}
