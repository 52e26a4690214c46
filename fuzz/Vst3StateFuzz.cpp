// State strings come from documents, which anyone may edit. Restoring any
// text into a live instance (the configurable test plug-in and the example
// gain, in this process) either applies it or fails cleanly; the instance
// keeps rendering and saving afterwards. Input: a mode byte, then either the
// state text itself (mode bit 0) or bytes that are Base64-encoded first, so
// that most inputs reach the length checks and the plug-in's stream reads.
#include "fuzz/FuzzSupport.h"
#include "platform/audiounits/PluginEditors.h"
#include "platform/core/Base64.h"
#include "platform/vst3/VST3.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace Platform;

namespace {

// Live for the whole run; never freed, so the leak check at exit sees them
// as reachable rather than lost.
std::vector<PluginHandle*>& gInstances = *new std::vector<PluginHandle*>;

PluginHandle* CreateReady(const PluginDesc& desc) {
    PluginHandle* h = PluginVST3Create(desc, 48000.0, 64);
    std::string error;
    for (int i = 0; i < 1000; ++i) {
        const int status = PluginVST3Poll(h, error);
        if (status == kPluginStatusReady) return h;
        if (status == kPluginStatusFailed) break;
        PumpPluginEditorEvents();
    }
    std::fprintf(stderr, "cannot create %s: %s\n", desc.path.c_str(), error.c_str());
    std::abort();
}

void Render(PluginHandle* h) {
    static float sIn[2][64], sOut[2][64];
    const float* ins[2] = {sIn[0], sIn[1]};
    float* outs[2] = {sOut[0], sOut[1]};
    PluginVST3Render(h, ins, 2, outs, 2, 64);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::PrivateRoot();
    const std::string bundles = MORVANTA_FUZZ_BUNDLE_DIR;
    PluginDesc effect;
    effect.format = "vst3";
    effect.name = "Test effect";
    effect.vendor = "Fixture Audio";
    effect.identifier = "vst3:A0A1A2A3A4A5A6A7A8A9AAABACADAE01";
    effect.path = bundles + "/effect.vst3";
    gInstances.push_back(CreateReady(effect));
    std::vector<PluginDesc> gain;
    if (!DescribeVST3Bundle(bundles + "/MorvantaGain.vst3", gain) || gain.empty()) {
        std::fprintf(stderr, "cannot describe the example gain\n");
        std::abort();
    }
    gInstances.push_back(CreateReady(gain[0]));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string state = (data[0] & 1) ? std::string(rest) : core::Base64Encode(rest);
    for (PluginHandle* h : gInstances) {
        PluginVST3RestoreState(h, state);
        Render(h);
        // Whatever was restored, the instance still saves, and what it saves restores.
        std::string saved;
        if (!PluginVST3SaveState(h, saved) || !PluginVST3RestoreState(h, saved)) std::abort();
    }
    return 0;
}
