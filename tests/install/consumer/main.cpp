// An application of its own, built against the installed package: prints
// where the layer finds the scanner tool and what it finds in a folder,
// probed out of process.
#include "platform/Platform.h"

#include <cstdio>

int main(int argc, char** argv) {
    std::vector<std::string> folders;
    for (int i = 1; i < argc; ++i) folders.push_back(argv[i]);
    std::vector<Platform::PluginDesc> found;
    Platform::EnumerateVST3Plugins(folders, found);
    std::printf("scanner: %s\n", Platform::ScannerExecutablePath().c_str());
    std::printf("plug-ins: %zu, failures: %zu, blocklist: %zu\n", found.size(), Platform::VST3ScanFailures().size(),
                Platform::VST3Blocklist().size());
    return 0;
}
