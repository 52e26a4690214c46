/*
 * Lets an LV2 test go from an identifier to a ready instance and measure what it renders. The
 * search path must be set before an instance is created, as the plug-in is found through it. The
 * caller owns the handle it gets; a null has already been recorded as a test failure.
 */
#pragma once
// LV2 test helpers: LV2_PATH over our test bundle and the system's plug-ins,
// and instances polled ready.
#include "platform/audiounits/AudioUnits.h"
#include "platform/lv2/LV2.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace lv2test {

using namespace Platform;

constexpr const char* kGain = "lv2:http://morvanta.test/lv2/gain";
constexpr const char* kSynth = "lv2:http://morvanta.test/lv2/synth";
constexpr const char* kEgAmp = "lv2:http://lv2plug.in/plugins/eg-amp";
constexpr const char* kMdaDX10 = "lv2:http://drobilla.net/plugins/mda/DX10";

inline void UseTestPath(const std::string& extra = "") {
    std::string path = std::string(MORVANTA_TEST_LV2_DIR) + ":/usr/lib/lv2";
    // The extra directory goes first, so it is searched ahead of the usual ones.
    if (!extra.empty()) path = extra + ":" + path;
    setenv("LV2_PATH", path.c_str(), 1);
}

inline PluginDesc Desc(const std::string& identifier) {
    PluginDesc d;
    d.format = "lv2";
    d.identifier = identifier;
    d.name = identifier;
    return d;
}

inline PluginHandle* CreateReady(const std::string& identifier, double rate = 48000.0, int frames = 256) {
    PluginHandle* h = PluginCreate(Desc(identifier), rate, frames);
    std::string error;
    // A single poll is enough only because these plug-ins are settled when creation returns.
    const int status = PluginPoll(h, error);
    EXPECT_EQ(kPluginStatusReady, status) << identifier << ": " << error;
    if (status != kPluginStatusReady) {
        PluginDestroy(h);
        return nullptr;
    }
    return h;
}

inline float Peak(const std::vector<float>& v, size_t from = 0) {
    float peak = 0.0f;
    for (size_t i = from; i < v.size(); ++i) peak = std::max(peak, std::fabs(v[i]));
    return peak;
}

inline std::vector<float> Sine(int frames, float amplitude = 0.5f) {
    std::vector<float> v(static_cast<size_t>(frames));
    // 256 frames hold about 2.3 periods of 440 Hz, so the peak comes close to the amplitude.
    for (int i = 0; i < frames; ++i) v[static_cast<size_t>(i)] = amplitude * std::sin(2.0f * 3.14159265f * 440.0f * i / 48000.0f);
    return v;
}

} // namespace lv2test
