// Models through assimp. Only the steps the layer needs run: triangulation
// and smooth normals where the file has none. Vertices are neither joined
// nor moved by the node hierarchy, so positions stay as stored.
#include "platform/os/model/ModelImporter.h"

#include "platform/os/guard/CrashGuard.h"

#include <assimp/Importer.hpp>
#include <assimp/config.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <exception>
#include <utility>
#include <new>

namespace Platform::os {

namespace {

// Keeps the faces whose every index names a vertex of their mesh, and says
// again which kinds of primitive the mesh holds (triangulation trusts that
// and asserts on a polygon mesh left with no faces). The faces left past the
// new count stay in the array, which is freed whole.
void DropFacesWithMissingVertices(aiScene& scene) {
    for (unsigned m = 0; m < scene.mNumMeshes; ++m) {
        aiMesh* mesh = scene.mMeshes ? scene.mMeshes[m] : nullptr;
        if (!mesh || !mesh->mFaces) continue;
        unsigned kept = 0;
        for (unsigned f = 0; f < mesh->mNumFaces; ++f) {
            aiFace& face = mesh->mFaces[f];
            bool whole = face.mNumIndices > 0 && face.mIndices;
            for (unsigned i = 0; whole && i < face.mNumIndices; ++i) whole = face.mIndices[i] < mesh->mNumVertices;
            if (!whole) continue;
            if (kept != f) {
                std::swap(mesh->mFaces[kept].mNumIndices, face.mNumIndices);
                std::swap(mesh->mFaces[kept].mIndices, face.mIndices);
            }
            ++kept;
        }
        mesh->mNumFaces = kept;
        unsigned types = 0;
        for (unsigned f = 0; f < kept; ++f) {
            const unsigned n = mesh->mFaces[f].mNumIndices;
            types |= n == 1 ? aiPrimitiveType_POINT
                   : n == 2 ? aiPrimitiveType_LINE
                   : n == 3 ? aiPrimitiveType_TRIANGLE
                            : aiPrimitiveType_POLYGON;
        }
        mesh->mPrimitiveTypes = types;
    }
}


bool ImportUnguarded(const std::string& path, float creaseAngleDegrees, std::vector<ImportedMesh>& meshes,
                     std::string& err) {
    try {
        Assimp::Importer importer;
        importer.SetPropertyFloat(AI_CONFIG_PP_GSN_MAX_SMOOTHING_ANGLE, creaseAngleDegrees);
        // Read first, repair, then post-process: the library's steps index
        // vertices by face without checking, and a face that names a vertex
        // its mesh lacks ends the whole process inside them.
        const aiScene* scene = importer.ReadFile(path, 0);
        if (scene) DropFacesWithMissingVertices(*const_cast<aiScene*>(scene));
        if (scene) scene = importer.ApplyPostProcessing(aiProcess_Triangulate | aiProcess_GenSmoothNormals);
        if (!scene) {
            err = importer.GetErrorString();
            return false;
        }
        meshes.resize(scene->mNumMeshes);
        for (unsigned m = 0; m < scene->mNumMeshes; ++m) {
            const aiMesh* src = scene->mMeshes[m];
            ImportedMesh& dst = meshes[m];
            if (!src || !src->mVertices) continue;
            const size_t n = src->mNumVertices;
            dst.positions.resize(n * 3);
            for (size_t i = 0; i < n; ++i) {
                dst.positions[i * 3] = src->mVertices[i].x;
                dst.positions[i * 3 + 1] = src->mVertices[i].y;
                dst.positions[i * 3 + 2] = src->mVertices[i].z;
            }
            if (src->mNormals) {
                dst.normals.resize(n * 3);
                for (size_t i = 0; i < n; ++i) {
                    dst.normals[i * 3] = src->mNormals[i].x;
                    dst.normals[i * 3 + 1] = src->mNormals[i].y;
                    dst.normals[i * 3 + 2] = src->mNormals[i].z;
                }
            }
            if (src->mTextureCoords[0]) {
                dst.uvs.resize(n * 2);
                for (size_t i = 0; i < n; ++i) {
                    dst.uvs[i * 2] = src->mTextureCoords[0][i].x;
                    dst.uvs[i * 2 + 1] = src->mTextureCoords[0][i].y;
                }
            }
            dst.triangles.reserve(size_t(src->mNumFaces) * 3);
            for (unsigned f = 0; f < src->mNumFaces; ++f) {
                const aiFace& face = src->mFaces[f];
                if (face.mNumIndices != 3 || !face.mIndices) continue;
                dst.triangles.insert(dst.triangles.end(), face.mIndices, face.mIndices + 3);
            }
        }
        return true;
    } catch (const std::bad_alloc&) {
        err = "out of memory";
    } catch (const std::exception& e) {
        err = e.what();
    }
    meshes.clear();
    return false;
}

struct ImportJob {
    const std::string* path;
    float creaseAngleDegrees;
    std::vector<ImportedMesh>* meshes;
    std::string* err;
    bool ok;
};

void RunImport(void* context) {
    auto* job = static_cast<ImportJob*>(context);
    job->ok = ImportUnguarded(*job->path, job->creaseAngleDegrees, *job->meshes, *job->err);
}

} // namespace

bool ImportModelMeshes(const std::string& path, float creaseAngleDegrees, std::vector<ImportedMesh>& meshes,
                       std::string& err) {
    meshes.clear();
    // Some of the library's readers fault on malformed files. A model is a
    // document the user picked, so a fault in reading it fails this load
    // instead of ending the application; what the reader had allocated is lost.
    ImportJob job{&path, creaseAngleDegrees, &meshes, &err, false};
    if (!RunWithCrashGuard(&RunImport, &job)) {
        meshes.clear();
        err = "the model file could not be read (the importer crashed)";
        return false;
    }
    return job.ok;
}

} // namespace Platform::os
