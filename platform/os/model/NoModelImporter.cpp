// Stands in for the assimp side of model import in a build without assimp:
// no importer program is built, and these answer any caller plainly.
#include "platform/os/model/ModelImporter.h"

namespace Platform::os {

namespace {
constexpr const char* kUnavailable = "model import is not available in this build";
}

bool ModelImporterReadsExtension(const std::string&) { return false; }

void ApplyImporterLimits(const ModelImportLimits&) {}

bool ReadModelFileHead(const std::string&, size_t, std::string& head, uint64_t& size, std::string& err) {
    head.clear();
    size = 0;
    err = kUnavailable;
    return false;
}

bool ImportModelIntoSharedMemory(const std::string&, const ModelImportLimits&, int, std::string& err) {
    err = kUnavailable;
    return false;
}

} // namespace Platform::os
