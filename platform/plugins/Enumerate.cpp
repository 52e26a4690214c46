// Finding installed VST3 bundles and probing them.
#include "platform/core/Strings.h"
#include "platform/os/files/Files.h"
#include "platform/plugins/PluginsInternal.h"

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
    ProbeVST3BundlesBatch(bundles, out);
}

} // namespace Platform
