// The blocklist file is written by us but lives in the user's folder, where
// anything may replace it. Whatever it holds, loading keeps the text entries
// it can read, and a save of what was loaded reads back as the same list.
#include "fuzz/FuzzSupport.h"
#include "platform/plugins/PluginsInternal.h"

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::vector<std::string> LoadFresh() {
    {
        std::lock_guard<std::mutex> lock(Platform::gVST3SafetyMutex);
        Platform::gBlocklist.clear();
        Platform::gBlocklistLoaded = false;
    }
    return Platform::VST3Blocklist();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::PrivateRoot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = Platform::VST3BlocklistPath();
    if (path.empty()) std::abort();
    fuzz::WriteBytes(path, data, size);
    const std::vector<std::string> loaded = LoadFresh();
    if (loaded.empty()) return 0;

    // Asking about an entry finds it; a save of the loaded list reads back whole.
    if (!Platform::IsBlocklistedPath(loaded.front())) std::abort();
    {
        std::lock_guard<std::mutex> lock(Platform::gVST3SafetyMutex);
        Platform::SaveBlocklistLocked();
    }
    if (LoadFresh() != loaded) std::abort();
    return 0;
}
