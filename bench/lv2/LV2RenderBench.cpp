// Render overhead of the format-independent API on an LV2 plug-in: PluginRender
// against the plug-in's own run() called directly through lilv, on our stereo
// test gain (it scales every sample), in 64- and 512-frame blocks. Wall time
// (Google Benchmark) and, with valgrind, instructions per block.
//
//   bench_lv2_render                          both measurements
//   bench_lv2_render --loop <mode> <frames> <blocks>
//       one loop for callgrind; mode: facade, direct
#include "bench/support/Callgrind.h"
#include "bench/support/PluginRig.h"
#include "platform/lv2/LV2.h"

#include <benchmark/benchmark.h>
#include <lilv/lilv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

using namespace Platform;

namespace {

// Times one block of audio through PluginRender and through the plug-in's own run(), with the same
// gain, channel count and block size on both sides. Each side keeps one ready rig per block size,
// built on first use and held for the life of the process, so setup stays out of the timed loops.
// The Google Benchmark cases call the two loop functions with one block per iteration, while
// --loop mode calls them with many. main takes the wall times first, then has this same program
// run under callgrind for each mode and size.
constexpr const char* kGainUri = "http://morvanta.test/lv2/gain";

// After connect_port the plug-in works on raw pointers to gain and to the buffers' data, so a
// Direct has to stay at one address and its vectors must not be resized while the instance is in
// use.
struct Direct {
    LilvWorld* world = nullptr;
    LilvInstance* instance = nullptr;
    float gain = 0.5f;
    bench::PluginRig buffers;
};

// lilv reads LV2_PATH when it loads the world, so this has to run before any plug-in is looked up.
// The last argument replaces a value already in the environment.
void UseBenchPath() { setenv("LV2_PATH", MORVANTA_BENCH_LV2_DIR, 1); }

bench::PluginRig* FacadeRig(int frames) {
    static std::map<int, bench::PluginRig*> sRigs;
    // A reference to the map's slot: operator[] adds a null pointer for a new size, and assigning
    // rig below fills the cache itself.
    bench::PluginRig*& rig = sRigs[frames];
    if (!rig) {
        UseBenchPath();
        PluginDesc desc;
        desc.format = "lv2";
        desc.identifier = std::string("lv2:") + kGainUri;
        rig = bench::MakeReadyRig(desc, frames);
        // The same 0.5 as Direct::gain, so both sides do equal work.
        PluginSetParameter(rig->handle, 0, 0.5f);
        // One block rendered here keeps any work left for the first call out of the measurement.
        PluginRender(rig->handle, rig->ins, 2, rig->outs, 2, frames);
    }
    return rig;
}

Direct* DirectRig(int frames) {
    static std::map<int, Direct*> sRigs;
    Direct*& d = sRigs[frames];
    if (d) return d;
    UseBenchPath();
    d = new Direct;
    // Plug-in descriptions belong to the world, so it is kept beside the instance.
    d->world = lilv_world_new();
    lilv_world_load_all(d->world);
    LilvNode* uri = lilv_new_uri(d->world, kGainUri);
    const LilvPlugin* plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(d->world), uri);
    lilv_node_free(uri);
    if (!plugin || !(d->instance = lilv_plugin_instantiate(plugin, 48000.0, nullptr))) {
        std::fprintf(stderr, "bench_lv2_render: cannot instantiate %s\n", kGainUri);
        std::exit(1);
    }
    bench::PluginRig& b = d->buffers;
    b.inL.assign(frames, 0.25f);
    b.inR.assign(frames, -0.25f);
    b.outL.assign(frames, 0.0f);
    b.outR.assign(frames, 0.0f);
    // Ports go by index: 0 gain, 1 and 2 inputs, 3 and 4 outputs. The vectors already have their
    // final size, since a later assign could move the data. With gain 0.5 a left input of 0.25
    // comes out as 0.125.
    lilv_instance_connect_port(d->instance, 0, &d->gain);
    lilv_instance_connect_port(d->instance, 1, b.inL.data());
    lilv_instance_connect_port(d->instance, 2, b.inR.data());
    lilv_instance_connect_port(d->instance, 3, b.outL.data());
    lilv_instance_connect_port(d->instance, 4, b.outR.data());
    lilv_instance_activate(d->instance);
    return d;
}

} // namespace

// C linkage keeps the symbol name plain and noinline keeps a real function, so callgrind can count
// it under the exact name that main passes to PerBlock. Rig setup runs outside it.
extern "C" __attribute__((noinline)) void MorvantaBenchLV2FacadeLoop(bench::PluginRig* rig, int frames, long blocks) {
    for (long i = 0; i < blocks; ++i) PluginRender(rig->handle, rig->ins, 2, rig->outs, 2, frames);
}

extern "C" __attribute__((noinline)) void MorvantaBenchLV2DirectLoop(Direct* d, int frames, long blocks) {
    for (long i = 0; i < blocks; ++i) lilv_instance_run(d->instance, static_cast<uint32_t>(frames));
}

namespace {

void RunLoop(bool facade, int frames, long blocks) {
    if (facade) MorvantaBenchLV2FacadeLoop(FacadeRig(frames), frames, blocks);
    else MorvantaBenchLV2DirectLoop(DirectRig(frames), frames, blocks);
}

void BM_Facade(benchmark::State& state) {
    const int frames = static_cast<int>(state.range(0));
    bench::PluginRig* rig = FacadeRig(frames);
    for (auto _ : state) {
        MorvantaBenchLV2FacadeLoop(rig, frames, 1);
        benchmark::DoNotOptimize(rig->outL[0]);
    }
}

void BM_Direct(benchmark::State& state) {
    const int frames = static_cast<int>(state.range(0));
    Direct* d = DirectRig(frames);
    for (auto _ : state) {
        MorvantaBenchLV2DirectLoop(d, frames, 1);
        benchmark::DoNotOptimize(d->buffers.outL[0]);
    }
}

double PerBlock(const char* self, const char* mode, const char* symbol, int frames, long blocks) {
    const double total =
        bench::CallgrindInstructions({self, "--loop", mode, std::to_string(frames), std::to_string(blocks)}, symbol);
    // A negative total means failure and is passed on as -1. Otherwise 3,000,000 instructions over
    // 2000 blocks give 1500.
    return total < 0 ? -1 : total / static_cast<double>(blocks);
}

} // namespace

int main(int argc, char** argv) {
    // Handled before Google Benchmark sees the arguments, so a callgrind child runs its loop and
    // nothing else.
    if (argc == 5 && std::strcmp(argv[1], "--loop") == 0) {
        RunLoop(std::strcmp(argv[2], "facade") == 0, std::atoi(argv[3]), std::atol(argv[4]));
        return 0;
    }
    benchmark::RegisterBenchmark("lv2-facade", BM_Facade)->Arg(64)->Arg(512)->MinTime(0.3);
    benchmark::RegisterBenchmark("lv2-direct", BM_Direct)->Arg(64)->Arg(512)->MinTime(0.3);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    if (!bench::ValgrindAvailable()) {
        std::printf("instructions: valgrind not installed\n");
        return 0;
    }
    std::printf("\nInstructions per block (callgrind), facade over run() (target at most 1.05x at 512 frames):\n");
    for (int frames : {64, 512}) {
        const double f = PerBlock(argv[0], "facade", "MorvantaBenchLV2FacadeLoop", frames, 2000);
        const double d = PerBlock(argv[0], "direct", "MorvantaBenchLV2DirectLoop", frames, 2000);
        if (f > 0 && d > 0)
            std::printf("  lv2 %4d frames: facade %8.0f, direct %8.0f, ratio %.3fx\n", frames, f, d, f / d);
        else
            std::printf("  lv2 %4d frames: callgrind run failed\n", frames);
    }
    return 0;
}
