// Descriptions of probed bundles, remembered between scans. A rescan of a
// large collection would otherwise load every bundle again in the scanner.
// The file is read as untrusted input: anything unexpected makes it count as
// empty, and the next scan writes it anew.
#include "platform/core/Base64.h"
#include "platform/os/files/Files.h"
#include "platform/os/module/Module.h"
#include "platform/plugins/PluginsInternal.h"

#include <nlohmann/json.hpp>

namespace Platform {

namespace {

// Changes whenever what the scanner reports about a bundle changes, so that
// descriptions made by an older scanner are never served.
constexpr const char* kScanCacheVersion = "morvanta-vst3-scanner/1";
// Far more than any real collection needs; a larger file is not ours.
constexpr size_t kScanCacheMaxBytes = 64u << 20;

std::string Encode(const std::string& s) { return core::Base64Encode(s); }

bool Decode(const nlohmann::json& v, std::string& out) {
    return v.is_string() && core::Base64Decode(v.get_ref<const std::string&>(), out);
}

bool ParseDesc(const nlohmann::json& v, PluginDesc& d) {
    if (!v.is_object()) return false;
    const auto instrument = v.find("instrument");
    if (instrument == v.end() || !instrument->is_boolean()) return false;
    d.isInstrument = instrument->get<bool>();
    return v.contains("format") && Decode(v["format"], d.format) && v.contains("name") && Decode(v["name"], d.name) &&
           v.contains("vendor") && Decode(v["vendor"], d.vendor) && v.contains("identifier") &&
           Decode(v["identifier"], d.identifier) && v.contains("path") && Decode(v["path"], d.path);
}

} // namespace

std::string VST3ScanCachePath() {
    const std::string dir = SettingsDirForVST3();
    return dir.empty() ? std::string() : dir + "/PluginVST3ScanCache.json";
}

bool VST3ModuleStamp(const std::string& bundlePath, VST3ScanCacheEntry& entry) {
    return os::RegularFileStamp(os::ModuleExecutablePath(bundlePath), entry.moduleSize, entry.moduleModifiedNs);
}

VST3ScanCache LoadVST3ScanCache() {
    VST3ScanCache cache;
    const std::string path = VST3ScanCachePath();
    std::string text, error;
    if (path.empty() || !os::ReadRegularFile(path, text, error, kScanCacheMaxBytes)) return cache;
    const nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object() || !doc.contains("version") || doc["version"] != kScanCacheVersion) return cache;
    const auto entries = doc.find("bundles");
    if (entries == doc.end() || !entries->is_array()) return cache;
    try {
        for (const nlohmann::json& e : *entries) {
            std::string bundle;
            VST3ScanCacheEntry entry;
            if (!e.is_object() || !e.contains("bundle") || !Decode(e["bundle"], bundle)) return {};
            const auto size = e.find("size");
            const auto modified = e.find("modified");
            const auto plugins = e.find("plugins");
            if (size == e.end() || !size->is_number_unsigned() || modified == e.end() || !modified->is_number_integer() ||
                plugins == e.end() || !plugins->is_array())
                return {};
            entry.moduleSize = size->get<uint64_t>();
            entry.moduleModifiedNs = modified->get<int64_t>();
            for (const nlohmann::json& p : *plugins) {
                PluginDesc d;
                // A description must belong to the bundle it is filed under.
                if (!ParseDesc(p, d) || d.path != bundle) return {};
                entry.plugins.push_back(std::move(d));
            }
            cache.bundles[bundle] = std::move(entry);
        }
    } catch (...) {
        return {};
    }
    return cache;
}

bool LookUpVST3ScanCache(const VST3ScanCache& cache, const std::string& bundlePath, std::vector<PluginDesc>& out) {
    const auto it = cache.bundles.find(bundlePath);
    if (it == cache.bundles.end()) return false;
    VST3ScanCacheEntry now;
    if (!VST3ModuleStamp(bundlePath, now)) return false;
    if (now.moduleSize != it->second.moduleSize || now.moduleModifiedNs != it->second.moduleModifiedNs) return false;
    out.insert(out.end(), it->second.plugins.begin(), it->second.plugins.end());
    return true;
}

void SaveVST3ScanCache(const VST3ScanCache& cache) {
    const std::string path = VST3ScanCachePath();
    if (path.empty()) return;
    std::string text;
    try {
        nlohmann::json bundles = nlohmann::json::array();
        for (const auto& [bundle, entry] : cache.bundles) {
            nlohmann::json plugins = nlohmann::json::array();
            for (const PluginDesc& d : entry.plugins)
                plugins.push_back({{"format", Encode(d.format)},
                                   {"name", Encode(d.name)},
                                   {"vendor", Encode(d.vendor)},
                                   {"identifier", Encode(d.identifier)},
                                   {"path", Encode(d.path)},
                                   {"instrument", d.isInstrument}});
            bundles.push_back({{"bundle", Encode(bundle)},
                               {"size", entry.moduleSize},
                               {"modified", entry.moduleModifiedNs},
                               {"plugins", std::move(plugins)}});
        }
        nlohmann::json doc = {{"version", kScanCacheVersion}, {"bundles", std::move(bundles)}};
        text = doc.dump();
    } catch (...) {
        return;
    }
    // Readers (another instance scanning at the same time) see the old or
    // the new file, never a partial one.
    os::ReplaceFileAtomically(path, text);
}

} // namespace Platform
