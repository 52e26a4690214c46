// The helper program's side of model import, through assimp. Only the steps
// the layer needs run: triangulation, and smooth normals (our own) where the
// file has none. Vertices are neither joined nor moved by the node hierarchy, so
// positions stay as stored.
#include "platform/os/model/ModelImporter.h"

#include "platform/os/files/Files.h"
#include "platform/os/model/ModelWireFormat.h"

#include <assimp/IOStream.hpp>
#include <assimp/IOSystem.hpp>
#include <assimp/Importer.hpp>
#include <assimp/config.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#include <utility>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MORVANTA_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define MORVANTA_SANITIZED 1
#endif
#endif
#ifndef MORVANTA_SANITIZED
#define MORVANTA_SANITIZED 0
#endif

namespace Platform::os {

namespace {

constexpr const char* kOutOfMemory = "the model file could not be read (the importer ran out of memory)";

// A read-only file for the importer, read with pread so that seeking is only
// a position: seeking past the end fails instead of being believed.
class FileStream final : public Assimp::IOStream {
public:
    FileStream(int fd, uint64_t size) : fd_(fd), size_(size) {}
    ~FileStream() override { close(fd_); }

    size_t Read(void* buffer, size_t size, size_t count) override {
        if (size == 0 || count == 0) return 0;
        const uint64_t left = size_ - pos_;
        const uint64_t wanted = count > left / size ? left / size * size : uint64_t(size) * count;
        size_t done = 0;
        while (done < wanted) {
            const ssize_t n = pread(fd_, static_cast<char*>(buffer) + done, wanted - done, off_t(pos_ + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += size_t(n);
        }
        pos_ += done;
        return done / size;
    }
    size_t Write(const void*, size_t, size_t) override { return 0; }
    aiReturn Seek(size_t offset, aiOrigin origin) override {
        if (origin != aiOrigin_SET && origin != aiOrigin_CUR && origin != aiOrigin_END) return aiReturn_FAILURE;
        const uint64_t base = origin == aiOrigin_SET ? 0 : origin == aiOrigin_CUR ? pos_ : size_;
        // A backward seek arrives as a negative offset cast to size_t: the
        // unsigned sum wraps to the intended position.
        const uint64_t target = base + uint64_t(offset);
        if (target > size_) return aiReturn_FAILURE;
        pos_ = target;
        return aiReturn_SUCCESS;
    }
    size_t Tell() const override { return size_t(pos_); }
    size_t FileSize() const override { return size_t(size_); }
    void Flush() override {}

private:
    int fd_;
    uint64_t size_;
    uint64_t pos_ = 0;
};

// File access for the importer: the model itself and regular files inside
// the model's folder, nothing else. A document names its companion files
// (buffers, materials, textures) itself, and a hostile one would name
// "/etc/passwd" or "../../secret" to have their bytes read as geometry.
class ConfinedFileSystem final : public Assimp::IOSystem {
public:
    ConfinedFileSystem(std::string root, std::string model) : root_(std::move(root)), model_(std::move(model)) {}

    bool Exists(const char* file) const override { return !Resolve(file).empty(); }
    char getOsSeparator() const override { return '/'; }

    Assimp::IOStream* Open(const char* file, const char* mode) override {
        if (!mode || std::strpbrk(mode, "wa+")) return nullptr;
        const std::string path = Resolve(file);
        if (path.empty()) return nullptr;
        std::string error;
        uint64_t size = 0;
        const int fd = OpenRegularFile(path, error, &size);
        if (fd < 0) return nullptr;
        try {
            return new FileStream(fd, size);
        } catch (...) {
            close(fd);
            throw;
        }
    }
    void Close(Assimp::IOStream* stream) override { delete stream; }

private:
    // The real path of an allowed file, or empty.
    std::string Resolve(const char* file) const {
        if (!file) return {};
        const std::string name(file);
        if (name == model_) return model_;
        const std::string prefix = root_ == "/" ? root_ : root_ + "/";
        if (name.compare(0, prefix.size(), prefix) != 0) return {};
        const std::string rel = name.substr(prefix.size());
        // An absolute name in the document arrives as "<folder>//name".
        if (rel.empty() || rel[0] == '/') return {};
        for (size_t start = 0; start <= rel.size();) {
            const size_t end = rel.find('/', start);
            const size_t len = (end == std::string::npos ? rel.size() : end) - start;
            if (rel.compare(start, len, "..") == 0 && len == 2) return {};
            if (end == std::string::npos) break;
            start = end + 1;
        }
        // Links may point anywhere: the file they reach must be inside too.
        char* real = realpath((prefix + rel).c_str(), nullptr);
        if (!real) return {};
        std::string resolved(real);
        std::free(real);
        if (resolved.compare(0, prefix.size(), prefix) != 0) return {};
        return resolved;
    }

    std::string root_;   // the model's folder, links resolved
    std::string model_;  // the model file, as handed to the importer
};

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

aiVector3D NormalizedSafe(aiVector3D v) {
    const float len = v.Length();
    return len > 0 ? v / len : v;
}

uint64_t PositionKey(const aiVector3D& p) {
    // -0 and 0 are one position.
    const float v[3] = {p.x == 0 ? 0.0f : p.x, p.y == 0 ? 0.0f : p.y, p.z == 0 ? 0.0f : p.z};
    uint32_t b[3];
    std::memcpy(b, v, sizeof b);
    uint64_t h = 1469598103934665603ull;
    for (uint32_t x : b) h = (h ^ x) * 1099511628211ull;
    return h;
}

// Smooth normals for a mesh that has none. Every corner first takes the
// normal of its face (of the last face, for a vertex that several faces
// share; points and lines give none); then the normals of all vertices at
// one position are averaged, each vertex taking only those within the crease
// angle of its own. A face without area has no direction and contributes a
// zero normal. Vertices are grouped by their exact position through a sort,
// which costs a fraction of a spatial search over the whole mesh.
void GenerateSmoothNormals(aiMesh& mesh, float creaseAngleDegrees) {
    const unsigned n = mesh.mNumVertices;
    if (!mesh.mVertices || n == 0 || !(mesh.mPrimitiveTypes & (aiPrimitiveType_TRIANGLE | aiPrimitiveType_POLYGON)))
        return;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<aiVector3D> own(n, aiVector3D(0, 0, 0));
    for (unsigned f = 0; f < mesh.mNumFaces; ++f) {
        const aiFace& face = mesh.mFaces[f];
        if (face.mNumIndices < 3) {
            for (unsigned i = 0; i < face.mNumIndices; ++i) own[face.mIndices[i]] = aiVector3D(nan, nan, nan);
            continue;
        }
        const aiVector3D& a = mesh.mVertices[face.mIndices[0]];
        const aiVector3D& b = mesh.mVertices[face.mIndices[1]];
        const aiVector3D& c = mesh.mVertices[face.mIndices[face.mNumIndices - 1]];
        const aiVector3D normal = NormalizedSafe((b - a) ^ (c - a));
        for (unsigned i = 0; i < face.mNumIndices; ++i) own[face.mIndices[i]] = normal;
    }
    std::vector<std::pair<uint64_t, unsigned>> order(n);
    for (unsigned i = 0; i < n; ++i) order[i] = {PositionKey(mesh.mVertices[i]), i};
    std::sort(order.begin(), order.end());
    const float limit = std::cos(creaseAngleDegrees * 3.14159265358979f / 180.0f);
    aiVector3D* out = new aiVector3D[n];
    std::vector<unsigned> group;
    for (size_t start = 0; start < order.size();) {
        size_t end = start + 1;
        while (end < order.size() && order[end].first == order[start].first) ++end;
        if (end - start == 1) {
            const unsigned i = order[start].second;
            out[i] = std::isnan(own[i].x) ? aiVector3D(0, 0, 0) : NormalizedSafe(own[i]);
            start = end;
            continue;
        }
        // Equal keys: split into exactly equal positions (a key collision
        // between different positions is possible, if rare).
        group.clear();
        for (size_t k = start; k < end; ++k) group.push_back(order[k].second);
        for (unsigned i : group) {
            aiVector3D sum(0, 0, 0);
            const aiVector3D& vi = own[i];
            for (unsigned j : group) {
                if (j != i && !(mesh.mVertices[j] == mesh.mVertices[i])) continue;
                const aiVector3D& vj = own[j];
                if (!std::isnan(vj.x) && (j == i || vj * vi >= limit)) sum += vj;
            }
            out[i] = NormalizedSafe(sum);
        }
        start = end;
    }
    mesh.mNormals = out;
}

size_t TriangleCount(const aiMesh& mesh) {
    size_t n = 0;
    for (unsigned f = 0; f < mesh.mNumFaces; ++f) n += mesh.mFaces[f].mNumIndices == 3 && mesh.mFaces[f].mIndices;
    return n;
}

// Writes the scene's meshes in the wire layout, straight into the shared
// memory (one copy of each array).
bool WriteScene(const aiScene& scene, int memoryFd, std::string& err) {
    uint64_t total = sizeof(wire::Header);
    std::vector<size_t> triangles(scene.mNumMeshes);
    for (unsigned m = 0; m < scene.mNumMeshes; ++m) {
        const aiMesh* mesh = scene.mMeshes[m];
        total += sizeof(wire::MeshRecord);
        if (!mesh || !mesh->mVertices) continue;
        const uint64_t n = mesh->mNumVertices;
        triangles[m] = TriangleCount(*mesh);
        total += n * 12 + (mesh->mNormals ? n * 12 : 0) + (mesh->mTextureCoords[0] ? n * 8 : 0) + triangles[m] * 12;
    }
    if (ftruncate(memoryFd, off_t(total)) != 0) {
        err = errno == ENOMEM || errno == EFBIG ? kOutOfMemory : "could not read model";
        return false;
    }
    void* mapped = mmap(nullptr, size_t(total), PROT_READ | PROT_WRITE, MAP_SHARED, memoryFd, 0);
    if (mapped == MAP_FAILED) {
        err = kOutOfMemory;
        return false;
    }
    char* out = static_cast<char*>(mapped);
    wire::Header header{};
    std::memcpy(header.magic, wire::kMagic, sizeof header.magic);
    header.meshCount = scene.mNumMeshes;
    std::memcpy(out, &header, sizeof header);
    out += sizeof header;
    for (unsigned m = 0; m < scene.mNumMeshes; ++m) {
        const aiMesh* mesh = scene.mMeshes[m];
        const bool usable = mesh && mesh->mVertices;
        wire::MeshRecord record{};
        if (usable) {
            record.vertexCount = mesh->mNumVertices;
            record.triangleCount = triangles[m];
            record.flags = (mesh->mNormals ? wire::kHasNormals : 0u) | (mesh->mTextureCoords[0] ? wire::kHasUvs : 0u);
        }
        std::memcpy(out, &record, sizeof record);
        out += sizeof record;
        if (!usable) continue;
        const size_t n = mesh->mNumVertices;
        static_assert(sizeof(aiVector3D) == 12, "assimp built with single-precision reals");
        std::memcpy(out, mesh->mVertices, n * 12);
        out += n * 12;
        if (mesh->mNormals) {
            std::memcpy(out, mesh->mNormals, n * 12);
            out += n * 12;
        }
        if (const aiVector3D* uv = mesh->mTextureCoords[0]) {
            float* dst = reinterpret_cast<float*>(out);
            for (size_t i = 0; i < n; ++i) {
                dst[i * 2] = uv[i].x;
                dst[i * 2 + 1] = uv[i].y;
            }
            out += n * 8;
        }
        uint32_t* dst = reinterpret_cast<uint32_t*>(out);
        for (unsigned f = 0; f < mesh->mNumFaces; ++f) {
            const aiFace& face = mesh->mFaces[f];
            if (face.mNumIndices != 3 || !face.mIndices) continue;
            dst[0] = face.mIndices[0];
            dst[1] = face.mIndices[1];
            dst[2] = face.mIndices[2];
            dst += 3;
        }
        out = reinterpret_cast<char*>(dst);
    }
    munmap(mapped, size_t(total));
    return true;
}

} // namespace

bool ModelImporterReadsExtension(const std::string& extension) {
    try {
        return Assimp::Importer().IsExtensionSupported("." + extension);
    } catch (...) {
        return false;
    }
}

void ApplyImporterLimits(const ModelImportLimits& limits) {
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    // Processor time: the kernel sends SIGXCPU at the soft limit and ends the
    // process a second later. A reader spinning in a loop is stopped even
    // when the parent is not watching.
    const double seconds = std::isfinite(limits.seconds) && limits.seconds > 0 ? std::ceil(limits.seconds) : 60.0;
    rlimit cpu{rlim_t(seconds), rlim_t(seconds) + 1};
    setrlimit(RLIMIT_CPU, &cpu);
#if !MORVANTA_SANITIZED
    rlimit as{rlim_t(limits.memoryBytes), rlim_t(limits.memoryBytes)};
    setrlimit(RLIMIT_AS, &as);
#endif
}

bool ReadModelFileHead(const std::string& path, size_t maxBytes, std::string& head, uint64_t& size,
                       std::string& err) {
    head.clear();
    const int fd = OpenRegularFile(path, err, &size);
    if (fd < 0) return false;
    head.resize(size_t(std::min<uint64_t>(size, maxBytes)));
    size_t done = 0;
    while (done < head.size()) {
        const ssize_t n = pread(fd, head.data() + done, head.size() - done, off_t(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += size_t(n);
    }
    head.resize(done);
    close(fd);
    return true;
}

bool ImportModelIntoSharedMemory(const std::string& path, const ModelImportLimits& limits, int memoryFd,
                                 std::string& err) {
    try {
        // The importer is given the model by its absolute name, so that the
        // names it builds for companion files start with the folder.
        const size_t slash = path.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        char* real = realpath(folder.c_str(), nullptr);
        if (!real || name.empty()) {
            std::free(real);
            err = "file not found";
            return false;
        }
        const std::string root(real);
        std::free(real);
        const std::string model = JoinPath(root, name);

        // The scene of a large model takes a while to free, and the program
        // ends right after answering: the importer is kept (reachable, so
        // that leak checkers do not count it) and the kernel takes it back.
        static Assimp::Importer* sKept = nullptr;
        delete sKept;
        sKept = new Assimp::Importer;
        Assimp::Importer& importer = *sKept;
        importer.SetIOHandler(new ConfinedFileSystem(root, model));
        // Read first, repair, then post-process: the library's steps index
        // vertices by face without checking, and a face that names a vertex
        // its mesh lacks makes them read out of bounds.
        const aiScene* scene = importer.ReadFile(model, 0);
        if (scene) DropFacesWithMissingVertices(*const_cast<aiScene*>(scene));
        if (scene) scene = importer.ApplyPostProcessing(aiProcess_Triangulate);
        if (!scene) {
            // The library catches what its readers throw and keeps only the text.
            err = importer.GetErrorString();
            if (err == "std::bad_alloc" || err == "std::bad_array_new_length") err = kOutOfMemory;
            if (err.empty()) err = "could not read model";
            return false;
        }
        for (unsigned m = 0; m < scene->mNumMeshes; ++m) {
            aiMesh* mesh = scene->mMeshes ? scene->mMeshes[m] : nullptr;
            if (mesh && !mesh->mNormals) GenerateSmoothNormals(*mesh, limits.creaseAngleDegrees);
        }
        return WriteScene(*scene, memoryFd, err);
    } catch (const std::bad_alloc&) {
        err = kOutOfMemory;
    } catch (const std::exception& e) {
        err = e.what();
    }
    return false;
}

} // namespace Platform::os
