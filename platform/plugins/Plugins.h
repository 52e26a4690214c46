#pragma once
// Plug-in records, identifiers and VST3 scanning.
#include <cstdint>
#include <string>
#include <vector>

namespace Platform {

// One plug-in class that can be instantiated.
struct PluginDesc {
    std::string format = "au"; // "vst3", "au" or "lv2"
    std::string name;
    std::string vendor;
    std::string identifier; // "vst3:" + 32 hex digits, "au:type:subtype:manufacturer" or "lv2:" + URI
    std::string path;       // VST3 and LV2: the bundle path exactly as scanned
    bool isInstrument = false;
    // Main audio channels in and out, when discovery knows them (LV2); -1 unknown.
    int audioInputs = -1;
    int audioOutputs = -1;
};

// One automatable parameter of a live instance.
struct PluginParamInfo {
    uint64_t address = 0;
    std::string name;
    float minValue = 0.0f;
    float maxValue = 0.0f;
    float value = 0.0f;
    std::string unit;
    // Hints, when the format has them (LV2 control ports).
    float defaultValue = 0.0f;
    bool isInteger = false;
    bool isToggle = false;
    std::vector<std::string> valueNames; // an enumeration: one name per integer from minValue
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

// ---- Out-of-process probing and enumeration ----------------------------

// Absolute path of the running executable; empty on failure.
std::string ExecutablePath();
// The first "morvanta-vst3-scanner" that exists: beside the executable, in
// "../Helpers", at $MORVANTA_VST3_SCANNER (an absolute path), in
// "<prefix>/libexec/morvanta/" of the installation the library was loaded
// from, in "<prefix>/libexec/morvanta/" of the installed package the
// application was built against, then at the install path compiled in. Empty
// when none exists.
std::string ScannerExecutablePath();
// Where the installed package of the layer is, as the package tells an
// application built against it (a static library cannot find out itself):
// its "libexec/morvanta/" is searched after the installation the library was
// loaded from. `prefix` must stay valid (it is not copied); relative paths are
// ignored.
void NoteInstalledPackagePrefix(const char* prefix);

// The CMake package defines the prefix as a quoted string, the pkg-config file
// as a bare path (its quotes would not survive the shell); either way it is
// noted when the application starts.
#if defined(MORVANTA_PLATFORM_INSTALL_PREFIX_STRING) || defined(MORVANTA_PLATFORM_INSTALL_PREFIX)
#ifndef MORVANTA_PLATFORM_INSTALL_PREFIX_STRING
#define MORVANTA_PLATFORM_STRINGIFY_(x) #x
#define MORVANTA_PLATFORM_STRINGIFY(x) MORVANTA_PLATFORM_STRINGIFY_(x)
#define MORVANTA_PLATFORM_INSTALL_PREFIX_STRING MORVANTA_PLATFORM_STRINGIFY(MORVANTA_PLATFORM_INSTALL_PREFIX)
#endif
namespace detail {
inline const bool kInstalledPackagePrefixNoted =
    (NoteInstalledPackagePrefix(MORVANTA_PLATFORM_INSTALL_PREFIX_STRING), true);
} // namespace detail
#endif
// 0: descriptions appended, 1: the child ran cleanly but found none, 2: failed.
int ProbeVST3BundleOutOfProcess(const std::string& bundlePath, std::vector<PluginDesc>& out);
// Probes many bundles per child process; `paths` loses every path it finished.
void ProbeVST3BundlesBatch(std::vector<std::string>& paths, std::vector<PluginDesc>& out);
std::vector<PluginDesc> ParseProbeOutput(const std::string& output);
std::vector<std::string> ParseProbeDoneMarkers(const std::string& output);
// Marks the process as one that never shows a user interface.
void SuppressAppUIForHeadlessProcess();
void AttachConsoleForHeadless();

// Walks `folders` for ".vst3" bundles, probes them out of process and
// appends the descriptions found; failures and unsupported plug-ins are then
// readable through VST3ScanFailures and UnsupportedPluginsSeen.
void EnumerateVST3Plugins(const std::vector<std::string>& folders, std::vector<PluginDesc>& out);
// Extra folders searched when an instance's bundle cannot be found otherwise.
void SetVST3SearchFolders(const std::vector<std::string>& folders);
// The standard VST3 folders of this platform: "/usr/lib/vst3",
// "/usr/local/lib/vst3", then "$HOME/.vst3" (only when HOME is set).
std::vector<std::string> StandardVST3Folders();

// Call first thing in main(): when the arguments are
// "--vst3-scan-bundle <path>", behaves as the scanner tool for that path and
// returns true with `exitCode` set; the caller then exits with it.
bool HandleVST3ScanArguments(int argc, char** argv, int& exitCode);

} // namespace Platform
