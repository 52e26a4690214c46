#pragma once
// 3D model files, read by a helper program ("morvanta-model-importer") in a
// child process of its own: the importer library has readers that hang,
// fault or allocate without bound on damaged files, and a child can be given
// time and memory limits and be killed, where a thread cannot. The meshes
// come back through shared memory.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Platform::os {

// The helper program: beside the executable, in "../Helpers", at
// $MORVANTA_MODEL_IMPORTER, or installed with the library. Empty when none.
std::string ModelImporterPath();

// False in a build without model import: no importer program exists.
bool ModelImportBuiltIn();

// Whether the importer has a reader for files ending in `extension` ("obj").
bool ModelImporterReadsExtension(const std::string& extension);

// Size of the model file as the importer will open it. False with a message
// when it is not a regular file that can be opened.
bool ModelFileSize(const std::string& path, uint64_t& size, std::string& err);

struct ModelImportLimits {
    double seconds = 60;                  // wall clock, and processor time
    uint64_t memoryBytes = 1ull << 30;    // address space of the child
    float creaseAngleDegrees = 60;        // smoothing of generated normals
};

// One mesh as the importer read it: views into the import's shared memory.
struct ImportedMeshView {
    size_t vertexCount = 0;
    const float* positions = nullptr;  // x, y, z per vertex, as stored
    const float* normals = nullptr;    // x, y, z per vertex; null when none could be had
    const float* uvs = nullptr;        // u, v per vertex (first channel); null when the file has none
    size_t triangleCount = 0;
    const uint32_t* triangles = nullptr;  // three indices per triangle, not yet checked against vertexCount
};

// Every mesh of a file, in the order the file lists them; owns the mapping
// the views point into.
class ImportedModel {
public:
    ImportedModel() = default;
    ~ImportedModel();
    ImportedModel(const ImportedModel&) = delete;
    ImportedModel& operator=(const ImportedModel&) = delete;

    std::vector<ImportedMeshView> meshes;
    // Unmaps (the views are gone) and reaps the importer, which has answered
    // and is ending meanwhile: one that has not ended within two seconds is
    // killed.
    void Release();

private:
    friend bool TakeAnswer(int, const ModelImportLimits&, ImportedModel&, std::string&);
    friend bool ImportModelInChild(const std::string&, const std::string&, const ModelImportLimits&, ImportedModel&,
                                   std::string&);
    void* mapping_ = nullptr;
    size_t mappingSize_ = 0;
    int child_ = -1;
    int reapWithinMs_ = 0;
};

// Runs `importer` on the model at `path` within `limits`. Node transforms are
// not applied and vertices are not merged; polygons are triangulated, points
// and lines left out, missing normals generated smooth across edges whose
// faces meet at up to the crease angle. Every size in the child's answer is
// checked against the shared memory it came in. False with a message: the
// importer's own, or one saying the importer crashed, stopped responding or
// ran out of memory.
bool ImportModelInChild(const std::string& importer, const std::string& path, const ModelImportLimits& limits,
                        ImportedModel& model, std::string& err);

// ---- The helper program's side ---------------------------------------------

// Applies the limits to the calling process (address space, processor time;
// no core files). The address-space limit is left out in sanitizer builds,
// whose shadow memory alone exceeds any sensible limit.
void ApplyImporterLimits(const ModelImportLimits& limits);

// Reads at most `maxBytes` from the start of the model file, and its size.
bool ReadModelFileHead(const std::string& path, size_t maxBytes, std::string& head, uint64_t& size,
                       std::string& err);

// Imports the model with file access confined to its folder (regular files
// only; absolute and "..", escaping names refused) and writes the meshes
// into the shared memory at descriptor `memoryFd`. False with a message.
bool ImportModelIntoSharedMemory(const std::string& path, const ModelImportLimits& limits, int memoryFd,
                                 std::string& err);

// The descriptor under which the helper receives its shared memory.
inline constexpr int kImporterMemoryFd = 3;

} // namespace Platform::os
