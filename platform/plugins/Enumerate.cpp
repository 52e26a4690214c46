// Finding installed VST3 bundles and probing them.
#include "platform/core/Strings.h"
#include "platform/os/files/Files.h"
#include "platform/plugins/PluginsInternal.h"

#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace Platform {

std::mutex gSearchFoldersMutex;
std::vector<std::string> gExtraVST3SearchFolders;

namespace {
std::string Extension(const std::string& name) {
    size_t dot = name.find_last_of('.');
    return dot == std::string::npos ? std::string() : name.substr(dot);
}
std::mutex gScanCacheMutex; // one reader-writer of the cache file per process at a time

// Unchanged bundles are answered from the scan cache; the others (and every
// blocklisted one, which the cache never hides) go to the scanner, each path
// once. Descriptions come out in the order the bundles were found, a bundle
// found twice listed twice.
void ProbeWithCache(const std::vector<std::string>& bundles, std::vector<PluginDesc>& out) {
    std::map<std::string, std::vector<PluginDesc>> answers;
    std::vector<std::string> toProbe;
    {
        std::lock_guard<std::mutex> lock(gScanCacheMutex);
        const VST3ScanCache cache = LoadVST3ScanCache();
        std::set<std::string> queued;
        for (const std::string& bundle : bundles) {
            if (answers.count(bundle) || queued.count(bundle)) continue;
            std::vector<PluginDesc> found;
            if (!IsBlocklistedPath(bundle) && LookUpVST3ScanCache(cache, bundle, found))
                answers[bundle] = std::move(found);
            else
                queued.insert(bundle), toProbe.push_back(bundle);
        }
    }
    // Stamped before probing: a module replaced while the scanner reads it is
    // probed again next time.
    std::map<std::string, VST3ScanCacheEntry> stamps;
    for (const std::string& bundle : toProbe) {
        VST3ScanCacheEntry stamp;
        if (VST3ModuleStamp(bundle, stamp)) stamps[bundle] = stamp;
    }
    std::vector<std::string> probeList = toProbe;
    std::vector<PluginDesc> probed;
    if (!probeList.empty()) ProbeVST3BundlesBatch(probeList, probed);
    for (PluginDesc& d : probed) answers[d.path].push_back(std::move(d));

    if (!toProbe.empty()) {
        const std::vector<std::string> failures = VST3ScanFailures();
        const std::set<std::string> failed(failures.begin(), failures.end());
        std::lock_guard<std::mutex> lock(gScanCacheMutex);
        VST3ScanCache cache = LoadVST3ScanCache();
        for (const std::string& bundle : toProbe) {
            const auto stamp = stamps.find(bundle);
            const auto answer = answers.find(bundle);
            if (stamp == stamps.end() || answer == answers.end() || failed.count(bundle) || IsBlocklistedPath(bundle)) {
                cache.bundles.erase(bundle);
                continue;
            }
            stamp->second.plugins = answer->second;
            cache.bundles[bundle] = stamp->second;
        }
        // Bundles that are gone leave the cache with them.
        for (auto it = cache.bundles.begin(); it != cache.bundles.end();) {
            VST3ScanCacheEntry now;
            it = VST3ModuleStamp(it->first, now) ? std::next(it) : cache.bundles.erase(it);
        }
        SaveVST3ScanCache(cache);
    }
    for (const std::string& bundle : bundles) {
        const auto it = answers.find(bundle);
        if (it != answers.end()) out.insert(out.end(), it->second.begin(), it->second.end());
    }
}
} // namespace

void SetVST3SearchFolders(const std::vector<std::string>& folders) {
    std::lock_guard<std::mutex> lock(gSearchFoldersMutex);
    gExtraVST3SearchFolders = folders;
}

std::vector<std::string> StandardVST3Folders() {
    std::vector<std::string> folders = {"/usr/lib/vst3", "/usr/local/lib/vst3"};
    std::string home = os::HomeDirectory();
    if (!home.empty()) folders.push_back(home + "/.vst3");
    return folders;
}

void EnumerateVST3Plugins(const std::vector<std::string>& folders, std::vector<PluginDesc>& out) {
    EnsureSentinelCheckedOnce();
    {
        std::lock_guard<std::mutex> lock(gVST3SafetyMutex);
        gScanFailures.clear();
        gUnsupportedPlugins.clear();
    }
    std::vector<std::string> bundles, unsupported, unsafe;
    for (const std::string& folder : folders) {
        if (folder.empty()) continue;
        // Links can make a folder its own descendant: remember each directory
        // visited while walking this folder argument.
        std::set<std::pair<unsigned long long, unsigned long long>> visited;
        std::vector<std::string> stack = {folder};
        while (!stack.empty()) {
            std::string dir = std::move(stack.back());
            stack.pop_back();
            unsigned long long dev = 0, ino = 0;
            if (os::DirectoryIdentity(dir, dev, ino) && !visited.insert({dev, ino}).second) continue;
            std::vector<os::DirectoryEntry> entries;
            if (!os::ListDirectory(dir, entries)) continue;
            for (const auto& e : entries) {
                if (e.type == os::DirectoryEntry::Type::Unknown) continue;
                const std::string path = os::JoinPath(dir, e.name);
                const std::string ext = Extension(e.name);
                if (e.type == os::DirectoryEntry::Type::Directory) {
                    if (ext == ".vst3") {
                        // One line per record is all the scanner protocol has: a
                        // name with a line break could forge another line.
                        if (path.find_first_of("\r\n") != std::string::npos)
                            unsafe.push_back(path);
                        else
                            bundles.push_back(path);
                    } else if (ext == ".vst") {
                        unsupported.push_back(path);
                    } else {
                        stack.push_back(path);
                    }
                } else if (ext == ".vst" || ext == ".dll") {
                    unsupported.push_back(path);
                }
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(gVST3SafetyMutex);
        gUnsupportedPlugins = unsupported;
        gScanFailures.insert(gScanFailures.end(), unsafe.begin(), unsafe.end());
    }
    ProbeWithCache(bundles, out);
}

} // namespace Platform
