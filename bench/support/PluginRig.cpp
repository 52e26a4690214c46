/*
 * Finds the example plug-in in the build's bundle folder and brings an instance to the ready state
 * with filled stereo buffers; a failure in either step ends the process.
 */
#include "bench/support/PluginRig.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace Platform::bench {

PluginDesc ExampleGainDesc() {
    std::vector<PluginDesc> found;
    const std::string bundle = std::string(MORVANTA_BENCH_BUNDLE_DIR) + "/MorvantaGain.vst3";
    if (!DescribeVST3Bundle(bundle, found) || found.empty()) {
        std::fprintf(stderr, "bench: cannot describe %s\n", bundle.c_str());
        std::exit(1);
    }
    return found[0];
}

PluginRig* MakeReadyRig(const PluginDesc& desc, int frames) {
    auto* rig = new PluginRig;
    rig->handle = PluginCreate(desc, 48000.0, frames);
    std::string error;
    int status = 0;
    while ((status = PluginPoll(rig->handle, error)) == kPluginStatusInstantiating) PumpPluginEditorEvents();
    if (status != kPluginStatusReady) {
        std::fprintf(stderr, "bench: %s not ready: %s\n", desc.identifier.c_str(), error.c_str());
        std::exit(1);
    }
    const size_t n = static_cast<size_t>(frames);
    rig->inL.assign(n, 0.25f);
    rig->inR.assign(n, -0.25f);
    rig->outL.assign(n, 0.0f);
    rig->outR.assign(n, 0.0f);
    // The pointers are taken after the vectors have their final size. Resizing a vector later
    // could move its storage and leave these pointers dangling.
    rig->ins[0] = rig->inL.data();
    rig->ins[1] = rig->inR.data();
    rig->outs[0] = rig->outL.data();
    rig->outs[1] = rig->outR.data();
    return rig;
}

} // namespace Platform::bench
