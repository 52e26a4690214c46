// LV2 discovery: the bundles' data, turned into plug-in descriptions.
#include "platform/lv2/LV2.h"
#include "platform/os/lv2/LV2Host.h"

#include <mutex>

namespace Platform {
namespace {

// Copies what the host layer reads from the bundles into the application's descriptions, and keeps
// the refusals of the last scan under a mutex so that another thread can ask for them later.
std::mutex gFailuresMutex;
std::vector<std::string> gFailures;

} // namespace

void EnumerateLV2Plugins(std::vector<PluginDesc>& out) {
    std::vector<os::lv2::PluginInfo> found;
    std::vector<std::string> failures;
    os::lv2::EnumeratePlugins(found, failures);
    for (const os::lv2::PluginInfo& info : found) {
        PluginDesc d;
        d.format = "lv2";
        d.identifier = "lv2:" + info.uri;
        d.name = info.name;
        d.vendor = info.vendor;
        d.path = info.bundlePath;
        d.isInstrument = info.instrument;
        d.audioInputs = info.audioInputs;
        d.audioOutputs = info.audioOutputs;
        out.push_back(std::move(d));
    }
    // Locked only after the scan, so a reader of the failures does not wait for bundles to be
    // parsed. The list is replaced, not extended.
    std::lock_guard<std::mutex> lock(gFailuresMutex);
    gFailures = std::move(failures);
}

std::vector<std::string> LV2ScanFailures() {
    std::lock_guard<std::mutex> lock(gFailuresMutex);
    return gFailures;
}

} // namespace Platform
