#pragma once
// Plug-in records, identifiers and VST3 scanning.
#include <cstdint>
#include <string>
#include <vector>

namespace Platform {

// One plug-in class that can be instantiated.
struct PluginDesc {
    std::string format = "au"; // "vst3" or "au"
    std::string name;
    std::string vendor;
    std::string identifier; // "vst3:" + 32 hex digits, or "au:type:subtype:manufacturer"
    std::string path;       // VST3: the bundle path exactly as scanned
    bool isInstrument = false;
};

// One automatable parameter of a live instance.
struct PluginParamInfo {
    uint64_t address = 0;
    std::string name;
    float minValue = 0.0f;
    float maxValue = 0.0f;
    float value = 0.0f;
    std::string unit;
};

// Opaque live plug-in instance of either format.
struct PluginHandle;

// Instance status codes.
enum : int32_t { kPluginStatusInstantiating = 0, kPluginStatusReady = 1, kPluginStatusFailed = 2 };

// ---- Describing bundles -------------------------------------------------

// Appends one description per audio class of the bundle; true when at least
// one was appended. Guarded by the crash sentinel and the blocklist.
bool DescribeVST3Bundle(const std::string& bundlePath, std::vector<PluginDesc>& out);

// Class identifier -> bundle path cache, filled by every description.
void CacheVST3BundlePath(const std::string& identifier, const std::string& bundlePath);
std::string GetCachedVST3BundlePath(const std::string& identifier);

// ---- Scan safety store --------------------------------------------------

std::string SettingsDirForVST3();
std::string VST3SentinelPath();
std::string VST3BlocklistPath();
void WriteSentinel(const std::string& bundlePath);
void ClearSentinel();
void EnsureSentinelCheckedOnce();
bool IsBlocklistedPath(const std::string& bundlePath);
std::vector<std::string> VST3Blocklist();
void ClearVST3Blocklist();
void RecordScanFailure(const std::string& bundlePath);
std::vector<std::string> VST3ScanFailures();
std::vector<std::string> UnsupportedPluginsSeen();

} // namespace Platform
