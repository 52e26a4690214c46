// An application of its own, built against the installed package: prints
// where the layer finds the scanner tool and what it finds in a folder,
// probed out of process, and the model named by CONSUMER_MODEL.
#include "platform/Platform.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    std::vector<std::string> folders;
    for (int i = 1; i < argc; ++i) folders.push_back(argv[i]);
    std::vector<Platform::PluginDesc> found;
    Platform::EnumerateVST3Plugins(folders, found);
    std::printf("scanner: %s\n", Platform::ScannerExecutablePath().c_str());
    std::printf("plug-ins: %zu, failures: %zu, blocklist: %zu\n", found.size(), Platform::VST3ScanFailures().size(),
                Platform::VST3Blocklist().size());
    // Models are read by a helper program installed beside the scanner.
    if (const char* model = std::getenv("CONSUMER_MODEL")) {
        std::vector<Platform::ModelVertex> vertices;
        std::vector<uint32_t> indices;
        std::string err;
        if (Platform::LoadModel(model, vertices, indices, err)) std::printf("model: %zu triangles\n", indices.size() / 3);
        else std::printf("model: %s\n", err.c_str());
    }
    return 0;
}
