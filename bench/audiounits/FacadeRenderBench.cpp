// Render overhead of the format-independent API: PluginRender against a
// direct call of the unit's render block (the reference gain unit, with the
// simplest input supplier a host could hand it), and PluginRender against
// the VST3 format row's render on the example VST3 gain. The Audio Unit pair runs twice:
// at unity gain, where the unit only copies its input (the facade's fixed
// cost against the least any unit does), and at gain 0.5, where it also
// scales every sample. 64- and 512-frame blocks; wall time (Google
// Benchmark) and, with valgrind, instructions per block.
//
//   bench_audiounits_render                         both measurements
//   bench_audiounits_render --loop <mode> <frames> <blocks>
//       one loop for callgrind; mode: au-facade, au-direct, au-gain-facade,
//       au-gain-direct, vst3-facade, vst3-direct
#include "platform/audiounits/AUInternal.h"
#include "platform/plugins/PluginFormat.h"
#include "platform/vst3/VST3.h"
#include "bench/support/Callgrind.h"
#include "bench/support/PluginRig.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

using namespace Platform;

namespace {

using Rig = bench::PluginRig;

Rig* MakeRig(bool vst3, int frames, bool scaled) {
    PluginDesc desc;
    if (vst3) desc = bench::ExampleGainDesc();
    else desc.identifier = MakeAuIdentifier(os::kReferenceGain);
    Rig* rig = bench::MakeReadyRig(desc, frames);
    // The gain parameter spans 0..2: normalized 0.25 is a gain of 0.5.
    if (scaled) PluginSetParameter(rig->handle, 0, 0.25f);
    PluginRender(rig->handle, rig->ins, 2, rig->outs, 2, frames);
    return rig;
}

Rig* RigFor(bool vst3, int frames, bool scaled) {
    static std::map<std::tuple<bool, int, bool>, Rig*> sRigs;
    Rig*& rig = sRigs[{vst3, frames, scaled}];
    if (!rig) rig = MakeRig(vst3, frames, scaled);
    return rig;
}

struct DirectInput {
    const float* const* ins;
};

// The least a host must do: copy its input into the unit's buffers.
int32_t DirectPull(void* context, uint32_t n, int, os::AudioBufferList* list) {
    const auto* in = static_cast<const DirectInput*>(context);
    for (uint32_t i = 0; i < list->count; ++i) std::memcpy(list->buffers[i].data, in->ins[i], n * sizeof(float));
    return 0;
}

} // namespace

extern "C" __attribute__((noinline)) void MorvantaBenchFacadeLoop(Rig* rig, int frames, long blocks) {
    for (long i = 0; i < blocks; ++i) PluginRender(rig->handle, rig->ins, 2, rig->outs, 2, frames);
}

extern "C" __attribute__((noinline)) void MorvantaBenchAUDirectLoop(Rig* rig, int frames, long blocks) {
    const os::RenderBlock block = rig->handle->au->renderBlock;
    os::AudioBufferList list;
    list.count = 2;
    DirectInput input{rig->ins};
    const os::InputSupplier supplier{&DirectPull, &input};
    double time = 0;
    for (long i = 0; i < blocks; ++i) {
        for (int c = 0; c < 2; ++c) list.buffers[c] = {1, static_cast<uint32_t>(frames) * 4u, rig->outs[c]};
        uint32_t flags = 0;
        block.render(block.context, &flags, time, static_cast<uint32_t>(frames), 0, &list, &supplier);
        time += frames;
    }
}

// The VST3 row's own render, without the facade's guard around it.
extern "C" __attribute__((noinline)) void MorvantaBenchVST3DirectLoop(Rig* rig, int frames, long blocks) {
    for (long i = 0; i < blocks; ++i) kVST3FormatOps.render(rig->handle, rig->ins, 2, rig->outs, 2, frames);
}

namespace {

struct Mode {
    const char* name;
    bool vst3;
    bool scaled;
    void (*loop)(Rig*, int, long);
    const char* symbol;
} kModes[] = {
    {"au-facade", false, false, MorvantaBenchFacadeLoop, "MorvantaBenchFacadeLoop"},
    {"au-direct", false, false, MorvantaBenchAUDirectLoop, "MorvantaBenchAUDirectLoop"},
    {"au-gain-facade", false, true, MorvantaBenchFacadeLoop, "MorvantaBenchFacadeLoop"},
    {"au-gain-direct", false, true, MorvantaBenchAUDirectLoop, "MorvantaBenchAUDirectLoop"},
    {"vst3-facade", true, false, MorvantaBenchFacadeLoop, "MorvantaBenchFacadeLoop"},
    {"vst3-direct", true, false, MorvantaBenchVST3DirectLoop, "MorvantaBenchVST3DirectLoop"},
};

const Mode* FindMode(const char* name) {
    for (const Mode& m : kModes)
        if (std::strcmp(m.name, name) == 0) return &m;
    return nullptr;
}

void BM_Render(benchmark::State& state, const Mode* mode) {
    const int frames = static_cast<int>(state.range(0));
    Rig* rig = RigFor(mode->vst3, frames, mode->scaled);
    for (auto _ : state) {
        mode->loop(rig, frames, 1);
        benchmark::DoNotOptimize(rig->outL[0]);
    }
}

double CallgrindInstructionsPerBlock(const char* self, const Mode& mode, int frames, long blocks) {
    const double total = bench::CallgrindInstructions(
        {self, "--loop", mode.name, std::to_string(frames), std::to_string(blocks)}, mode.symbol);
    return total < 0 ? -1 : total / static_cast<double>(blocks);
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--loop") == 0) {
        const Mode* mode = FindMode(argv[2]);
        if (!mode) return 2;
        const int frames = std::atoi(argv[3]);
        mode->loop(RigFor(mode->vst3, frames, mode->scaled), frames, std::atol(argv[4]));
        return 0;
    }
    for (const Mode& m : kModes) benchmark::RegisterBenchmark(m.name, BM_Render, &m)->Arg(64)->Arg(512)->MinTime(0.3);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    if (!bench::ValgrindAvailable()) {
        std::printf("instructions: valgrind not installed\n");
        return 0;
    }
    std::printf("\nInstructions per block (callgrind), facade over direct (target at most 1.05x at 512 frames):\n");
    for (const char* format : {"au", "au-gain", "vst3"}) {
        for (int frames : {64, 512}) {
            const Mode* facade = FindMode((std::string(format) + "-facade").c_str());
            const Mode* direct = FindMode((std::string(format) + "-direct").c_str());
            const double f = CallgrindInstructionsPerBlock(argv[0], *facade, frames, 2000);
            const double d = CallgrindInstructionsPerBlock(argv[0], *direct, frames, 2000);
            if (f > 0 && d > 0)
                std::printf("  %-7s %4d frames: facade %8.0f, direct %8.0f, ratio %.3fx\n", format, frames, f, d, f / d);
            else
                std::printf("  %-7s %4d frames: callgrind run failed\n", format, frames);
        }
    }
    return 0;
}
