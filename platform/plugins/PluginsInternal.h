#pragma once
// Internals of the VST3 scanning code shared with VST3 hosting.
#include "platform/plugins/Plugins.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace Steinberg {
class IPluginFactory;
}
namespace Platform::os {
struct Module;
}

namespace Platform {

// A loaded bundle.
using VST3BundleRef = os::Module*;

VST3BundleRef LoadVST3Bundle(const std::string& bundlePath, Steinberg::IPluginFactory** factory);
void UnloadVST3Bundle(VST3BundleRef bundle);

std::string TUIDToHexString(const void* tuid16);
// "vst3:" + 32 hex digits (either case) -> 16 bytes. False on any mismatch.
bool ParseVST3Identifier(const std::string& identifier, uint8_t tuid[16]);

bool IsInstrumentSubCategories(const std::string& subCategories);

// Writes "[vst3] " + message + "\n" to stderr when MORVANTA_VST3TRACE is set.
void VST3Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Scan safety store. Functions ending in Locked expect gVST3SafetyMutex held.
extern std::mutex gVST3SafetyMutex;
extern std::vector<std::string> gBlocklist;
extern bool gBlocklistLoaded;
extern std::vector<std::string> gScanFailures;
extern std::vector<std::string> gUnsupportedPlugins;

void CheckSentinelForCrashLocked();
void LoadBlocklistLocked();
void SaveBlocklistLocked();
// Loads the list if needed; exact comparison.
bool IsBlocklistedLocked(const std::string& bundlePath);
void AddToBlocklistLocked(const std::string& bundlePath);

// ---- Probing internals -------------------------------------------------

// Number of paths, from the front, that go into the next scanner batch.
size_t VST3BatchSize(const std::vector<std::string>& paths);

// The scanner tool's whole run: argv as the tool received it (argv[0]
// included). Prints the line protocol on standard output; returns the exit status.
int RunVST3ScannerTool(int argc, char** argv);

// Test hook: shorter time limits and other programs. The product always uses
// the defaults (10 s, 45 s, the real tool, the running executable).
struct VST3ProbeSettings {
    double singleProbeSeconds = 10.0;
    double batchSilenceSeconds = 45.0;
    bool overrideScanner = false;
    std::string scannerPath; // used when overrideScanner; empty means "no scanner"
    bool overrideApplication = false;
    std::string applicationPath; // stands for the running executable in the single-probe fallback
};
void SetVST3ProbeSettingsForTesting(const VST3ProbeSettings& settings);

// ---- Scan cache ---------------------------------------------------------

// What the scanner reported for one bundle, and the module file it read.
struct VST3ScanCacheEntry {
    uint64_t moduleSize = 0;
    int64_t moduleModifiedNs = 0;
    std::vector<PluginDesc> plugins;
};
struct VST3ScanCache {
    std::map<std::string, VST3ScanCacheEntry> bundles; // by bundle path exactly as scanned
};
// "<settings>/PluginVST3ScanCache.json", or empty without a settings folder.
std::string VST3ScanCachePath();
// The bundle's module file size and modification time; false when missing.
bool VST3ModuleStamp(const std::string& bundlePath, VST3ScanCacheEntry& entry);
// The cache as stored; empty when missing, damaged or from another scanner.
VST3ScanCache LoadVST3ScanCache();
// Appends the bundle's cached descriptions when its module is unchanged.
bool LookUpVST3ScanCache(const VST3ScanCache& cache, const std::string& bundlePath, std::vector<PluginDesc>& out);
void SaveVST3ScanCache(const VST3ScanCache& cache);

extern std::mutex gSearchFoldersMutex;
extern std::vector<std::string> gExtraVST3SearchFolders;

extern std::mutex gBundleMapMutex;
extern std::unordered_map<std::string, std::string> gVST3BundleMap;

} // namespace Platform
