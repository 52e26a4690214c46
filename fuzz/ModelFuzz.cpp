// Model files of any kind the importer knows, read from a file whose name
// ending is picked by the first byte (the importer chooses by name and
// content). The mesh that comes back only names vertices it has.
#include "fuzz/FuzzSupport.h"
#include "platform/import/Import.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {
const char* const kExtensions[] = {".obj", ".ply", ".stl", ".off", ".gltf", ".glb", ".dae", ".3ds", ".fbx", ".x"};
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::PrivateRoot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t kinds = sizeof kExtensions / sizeof kExtensions[0];
    const std::string path = fuzz::PrivateRoot() + "/model" + kExtensions[data[0] % kinds];
    fuzz::WriteBytes(path, data + 1, size - 1);
    std::vector<Platform::ModelVertex> vertices;
    std::vector<uint32_t> indices;
    std::string err;
    if (Platform::LoadModel(path, vertices, indices, err)) {
        if (indices.size() % 3 != 0) std::abort();
        for (uint32_t i : indices)
            if (i >= vertices.size()) std::abort();
    } else if (err.empty()) {
        std::abort();
    }
    return 0;
}
