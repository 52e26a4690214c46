// Crash sentinel, persistent blocklist and the per-scan lists.
#include "platform/core/Base64.h"
#include "platform/os/files/Files.h"
#include "platform/plugins/PluginsInternal.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace Platform {
namespace {

// Far beyond any real list (an entry is one bundle path).
constexpr size_t kBlocklistMaxBytes = 16u << 20;

} // namespace

std::mutex gVST3SafetyMutex;
std::vector<std::string> gBlocklist;
bool gBlocklistLoaded = false;
std::vector<std::string> gScanFailures;
std::vector<std::string> gUnsupportedPlugins;

void VST3Trace(const char* format, ...) {
    static const bool sEnabled = std::getenv("MORVANTA_VST3TRACE") != nullptr;
    if (!sEnabled) return;
    char msg[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(msg, sizeof msg, format, args);
    va_end(args);
    std::fprintf(stderr, "[vst3] %s\n", msg);
    std::fflush(stderr);
}

std::string SettingsDirForVST3() {
    std::string dir = os::ApplicationSupportDirectory();
    if (dir.empty()) return {};
    if (std::getenv("MORVANTA_PLUGINDRAGTEST")) {
        dir += "/plugin_drag_test";
        os::MakeDirectories(dir, 0755);
    }
    return dir;
}

std::string VST3SentinelPath() {
    std::string dir = SettingsDirForVST3();
    return dir.empty() ? std::string() : dir + "/PluginScanSentinel.txt";
}

std::string VST3BlocklistPath() {
    std::string dir = SettingsDirForVST3();
    return dir.empty() ? std::string() : dir + "/PluginVST3Blocklist.json";
}

void WriteSentinel(const std::string& bundlePath) {
    if (bundlePath.empty()) return;
    std::string path = VST3SentinelPath();
    if (path.empty()) return;
    os::WriteFileDurably(path, bundlePath);
}

void ClearSentinel() {
    std::string path = VST3SentinelPath();
    if (!path.empty()) os::RemoveFile(path);
}

namespace {

// Paths are bytes, and JSON strings are UTF-8. A path that is not valid
// UTF-8 is stored as a NUL character followed by the Base64 of its bytes: no
// real path contains a NUL, so the form cannot be mistaken for one, and
// readers that do not know it see only a path that never matches.
constexpr char kBytesMark = '\0';

bool IsJsonText(const std::string& text) {
    try {
        (void)nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
        return true;
    } catch (...) {
        return false;
    }
}

std::string EncodeBlocklistEntry(const std::string& path) {
    if (IsJsonText(path)) return path;
    return std::string(1, kBytesMark) + core::Base64Encode(path);
}

bool DecodeBlocklistEntry(const std::string& entry, std::string& path) {
    if (entry.empty() || entry[0] != kBytesMark) {
        path = entry;
        return true;
    }
    return core::Base64Decode(std::string_view(entry).substr(1), path);
}

} // namespace

void LoadBlocklistLocked() {
    if (gBlocklistLoaded) return;
    gBlocklistLoaded = true;
    std::string path = VST3BlocklistPath();
    if (path.empty()) return;
    // The list holds one short entry per plug-in that crashed a scan; a file
    // far larger than any such list is damaged, and is ignored like one
    // rather than read into memory whole.
    std::string text;
    if (!os::ReadFileBytes(path, text, kBlocklistMaxBytes + 1) || text.size() > kBlocklistMaxBytes) return;
    try {
        nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
        if (!doc.is_array()) return;
        std::string entry;
        for (const auto& item : doc)
            if (item.is_string() && DecodeBlocklistEntry(item.get<std::string>(), entry)) gBlocklist.push_back(entry);
    } catch (const std::bad_alloc&) {
        gBlocklist.clear();
    }
}

void SaveBlocklistLocked() {
    std::string path = VST3BlocklistPath();
    if (path.empty()) return;
    nlohmann::json doc = nlohmann::json::array();
    std::string text;
    try {
        for (const auto& p : gBlocklist) doc.push_back(EncodeBlocklistEntry(p));
        text = doc.dump(2);
    } catch (...) {
        return;
    }
    // A crash or a second process writing at the same moment must never
    // leave a truncated list behind.
    os::ReplaceFileAtomically(path, text);
}

bool IsBlocklistedLocked(const std::string& bundlePath) {
    LoadBlocklistLocked();
    return std::find(gBlocklist.begin(), gBlocklist.end(), bundlePath) != gBlocklist.end();
}

void AddToBlocklistLocked(const std::string& bundlePath) {
    if (IsBlocklistedLocked(bundlePath)) return;
    gBlocklist.push_back(bundlePath);
    SaveBlocklistLocked();
}

void CheckSentinelForCrashLocked() {
    std::string path = VST3SentinelPath();
    if (path.empty()) return;
    std::string text;
    if (!os::ReadFileBytes(path, text, 4095)) return;
    if (text.empty()) return;
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
    if (text.empty()) return;
    if (!IsBlocklistedLocked(text)) {
        VST3Trace("sentinel found non-empty at startup - blocklisting: %s", text.c_str());
        gBlocklist.push_back(text);
        SaveBlocklistLocked();
    }
    os::RemoveFile(path);
}

void EnsureSentinelCheckedOnce() {
    static std::once_flag sOnce;
    std::call_once(sOnce, [] {
        std::lock_guard<std::mutex> lock(gVST3SafetyMutex);
        CheckSentinelForCrashLocked();
    });
}

bool IsBlocklistedPath(const std::string& bundlePath) {
    std::lock_guard<std::mutex> lock(gVST3SafetyMutex);
    return IsBlocklistedLocked(bundlePath);
}

std::vector<std::string> VST3Blocklist() {
    std::lock_guard<std::mutex> lock(gVST3SafetyMutex);
    LoadBlocklistLocked();
    return gBlocklist;
}

void ClearVST3Blocklist() {
    std::lock_guard<std::mutex> lock(gVST3SafetyMutex);
    LoadBlocklistLocked();
    gBlocklist.clear();
    SaveBlocklistLocked();
}

void RecordScanFailure(const std::string& bundlePath) {
    std::lock_guard<std::mutex> lock(gVST3SafetyMutex);
    gScanFailures.push_back(bundlePath);
}

std::vector<std::string> VST3ScanFailures() {
    std::lock_guard<std::mutex> lock(gVST3SafetyMutex);
    return gScanFailures;
}

std::vector<std::string> UnsupportedPluginsSeen() {
    std::lock_guard<std::mutex> lock(gVST3SafetyMutex);
    return gUnsupportedPlugins;
}

} // namespace Platform
