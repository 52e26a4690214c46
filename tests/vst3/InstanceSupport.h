#pragma once
// Helpers for tests that create live VST3 instances of the fixture bundles.
#include "platform/plugins/PluginHandle.h"
#include "platform/vst3/VST3.h"
#include "platform/vst3/VST3Internal.h"
#include "tests/fixtures/vst3/FixtureProbe.h"

#include <string>

namespace vst3test {

// The description of a fixture instance bundle ("effect", "mono-only", ...),
// built without loading the bundle: "Test <bundle>", its class id and path.
Platform::PluginDesc FixtureDesc(const std::string& bundle);
// The first audio class of a bundle, described in process (fills the cache).
Platform::PluginDesc DescribeFirst(const std::string& bundlePath);

// Pumps the main queue until the poll stops returning 0 (bounded); returns the status.
int PollUntilSettled(Platform::PluginHandle* handle, std::string& error);
// Creates an instance and waits until it is ready; fails the test otherwise.
Platform::PluginHandle* CreateReady(const Platform::PluginDesc& desc, double rate = 48000.0, int maxFrames = 512);

// The fixture probe of a loaded bundle. Keeps the shared object mapped for the
// rest of the process, so the probe stays readable after destruction.
FixtureProbe* Probe(const std::string& bundlePath);
void* FixtureSymbol(const std::string& bundlePath, const char* name);

int PumpAll();

} // namespace vst3test
