#pragma once
// 3D model files: every mesh of a file with its polygons cut into triangles.
#include <cstdint>
#include <string>
#include <vector>

namespace Platform::os {

struct ImportedMesh {
    std::vector<float> positions;     // x, y, z per vertex, as stored
    std::vector<float> normals;       // x, y, z per vertex; empty when none could be had
    std::vector<float> uvs;           // u, v per vertex (first channel); empty when the file has none
    std::vector<uint32_t> triangles;  // three indices into this mesh's vertices per triangle
};

// Reads every mesh of the file, in the order the file lists them, without
// applying node transforms and without merging vertices. Polygons are
// triangulated; points and lines are left out. Missing normals are generated
// smooth across edges whose faces meet at up to `creaseAngleDegrees`.
// False with the importer's message (or an empty one) when it rejects the file.
bool ImportModelMeshes(const std::string& path, float creaseAngleDegrees, std::vector<ImportedMesh>& meshes,
                       std::string& err);

} // namespace Platform::os
