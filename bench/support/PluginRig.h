#pragma once
// A ready plug-in instance with stereo buffers, for the render benchmarks.
#include "platform/audiounits/AudioUnits.h"
#include "platform/audiounits/PluginEditors.h"
#include "platform/plugins/Plugins.h"

#include <vector>

namespace Platform::bench {

struct PluginRig {
    PluginHandle* handle = nullptr;
    std::vector<float> inL, inR, outL, outR; // inputs at 0.25 and -0.25, outputs silent
    const float* ins[2] = {};
    float* outs[2] = {};
};

// The example VST3 gain from the build's bundle folder; ends the benchmark
// when it cannot be described.
PluginDesc ExampleGainDesc();

// Creates the plug-in and polls it ready (serving the main queue) with
// blocks of `frames`; ends the benchmark when it fails.
PluginRig* MakeReadyRig(const PluginDesc& desc, int frames);

} // namespace Platform::bench
