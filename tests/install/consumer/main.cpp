#include "platform/Platform.h"

#include <cstdio>

int main() {
    std::vector<Platform::PluginDesc> found;
    Platform::EnumerateVST3Plugins({}, found);
    std::printf("consumer ok: %zu plug-ins, blocklist %zu\n", found.size(), Platform::VST3Blocklist().size());
    return found.empty() ? 0 : 1;
}
