#pragma once
// Descriptions of the plug-ins the isolation tests host: the configurable
// fixture bundles, the example gain and plug-ins of the other formats.
#include "platform/plugins/Plugins.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Platform::test {

// A bundle built from the configurable fixture; `idByte` ends its class id.
inline PluginDesc FixtureDesc(const std::string& bundle, const std::string& idByte) {
    PluginDesc d;
    d.format = "vst3";
    d.name = "Test " + bundle;
    d.vendor = "Fixture Audio";
    d.identifier = "vst3:A0A1A2A3A4A5A6A7A8A9AAABACADAE" + idByte;
    d.path = FixtureBundle(bundle);
    return d;
}

// A plug-in of any format, named by its identifier alone.
inline PluginDesc DescOf(const std::string& format, const std::string& identifier) {
    PluginDesc d;
    d.format = format;
    d.identifier = identifier;
    d.name = identifier;
    return d;
}

// The example gain, as its bundle describes itself.
inline PluginDesc GainDesc() {
    PluginDesc d;
    d.format = "vst3";
    d.name = "Morvanta Gain";
    d.path = FixtureBundle("MorvantaGain");
    std::vector<PluginDesc> found;
    EXPECT_TRUE(DescribeVST3Bundle(d.path, found));
    return found.empty() ? d : found[0];
}

} // namespace Platform::test
