// 3D models as one indexed triangle mesh: every mesh of the file appended in
// turn, indices rebased onto the combined vertex list.
#include "platform/import/Import.h"
#include "platform/os/files/Files.h"
#include "platform/os/model/ModelImporter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>

namespace Platform {
namespace {

// Faces whose normals differ by more than this meet at a crease: a cosine
// threshold of 0.5 between neighbouring faces.
constexpr float kCreaseAngleDegrees = 60.0f;

// Texture coordinates for a mesh that has none: the mesh projected onto the
// plane of its two longest bounding-box axes, scaled to 0..1.
void ProjectUvs(const std::vector<float>& positions, std::vector<float>& uvs) {
    const size_t n = positions.size() / 3;
    float lo[3], hi[3];
    for (int a = 0; a < 3; ++a) lo[a] = hi[a] = positions[size_t(a)];
    for (size_t i = 1; i < n; ++i)
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], positions[i * 3 + size_t(a)]);
            hi[a] = std::max(hi[a], positions[i * 3 + size_t(a)]);
        }
    int axes[3] = {0, 1, 2};
    std::stable_sort(axes, axes + 3, [&](int x, int y) { return hi[x] - lo[x] > hi[y] - lo[y]; });
    const int u = std::min(axes[0], axes[1]), v = std::max(axes[0], axes[1]);
    const float su = hi[u] - lo[u], sv = hi[v] - lo[v];
    uvs.resize(n * 2);
    for (size_t i = 0; i < n; ++i) {
        uvs[i * 2] = su > 0 ? (positions[i * 3 + size_t(u)] - lo[u]) / su : 0.0f;
        uvs[i * 2 + 1] = sv > 0 ? (positions[i * 3 + size_t(v)] - lo[v]) / sv : 0.0f;
    }
}

bool Finite3(const float* v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

} // namespace

bool LoadModel(const std::string& path, std::vector<ModelVertex>& vertices, std::vector<uint32_t>& indices,
               std::string& err) {
    vertices.clear();
    indices.clear();
    if (path.find('\0') != std::string::npos || !os::PathExists(path) || os::IsDirectory(path)) {
        err = "file not found";
        return false;
    }
    std::vector<os::ImportedMesh> meshes;
    if (!os::ImportModelMeshes(path, kCreaseAngleDegrees, meshes, err)) {
        if (err.empty()) err = "could not read model";
        return false;
    }
    if (meshes.empty()) {
        err = "file contains no mesh";
        return false;
    }
    try {
        for (os::ImportedMesh& mesh : meshes) {
            const size_t count = mesh.positions.size() / 3;
            if (count == 0) continue;
            // Indices are 32-bit: a combined mesh beyond that cannot be addressed.
            const uint64_t base = vertices.size();
            if (base + count > std::numeric_limits<uint32_t>::max()) {
                vertices.clear();
                indices.clear();
                err = "model has too many vertices";
                return false;
            }
            const bool hasNormals = mesh.normals.size() == count * 3;
            if (mesh.uvs.size() != count * 2) ProjectUvs(mesh.positions, mesh.uvs);
            vertices.reserve(vertices.size() + count);
            for (size_t i = 0; i < count; ++i) {
                ModelVertex v{};
                std::copy_n(&mesh.positions[i * 3], 3, v.position);
                if (hasNormals && Finite3(&mesh.normals[i * 3])) std::copy_n(&mesh.normals[i * 3], 3, v.normal);
                else v.normal[2] = 1.0f;
                if (std::isfinite(mesh.uvs[i * 2]) && std::isfinite(mesh.uvs[i * 2 + 1]))
                    std::copy_n(&mesh.uvs[i * 2], 2, v.uv);
                vertices.push_back(v);
            }
            // A triangle naming a vertex the mesh does not have would make the
            // renderer read past the vertex buffer: it is dropped.
            const std::vector<uint32_t>& t = mesh.triangles;
            indices.reserve(indices.size() + t.size());
            for (size_t i = 0; i + 3 <= t.size(); i += 3) {
                if (t[i] >= count || t[i + 1] >= count || t[i + 2] >= count) continue;
                for (size_t k = 0; k < 3; ++k) indices.push_back(uint32_t(base + t[i + k]));
            }
        }
    } catch (const std::bad_alloc&) {
        vertices.clear();
        indices.clear();
        err = "out of memory";
        return false;
    }
    if (vertices.empty() || indices.empty()) {
        vertices.clear();
        indices.clear();
        err = "model produced no triangles";
        return false;
    }
    err.clear();
    return true;
}

} // namespace Platform
