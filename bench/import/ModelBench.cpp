// Model loading against the importer library called directly in this
// process, on a binary PLY and an OBJ of one million triangles each. The layer's load runs
// the importer in a child process (start, limits, shared memory, the copy
// into the caller's vectors); the peer only reads the file with the same
// post-processing. Runs alternate so that both see the same machine load;
// besides the wall-clock medians, the processor time of each side (the
// child's included for ours) is reported, which a busy machine disturbs less.
//
//   bench_model_import [--runs N] [--only grid.ply|grid.obj|grid-nuv.obj]
//
// grid.obj holds positions only (normals are generated); grid-nuv.obj has
// normals and texture coordinates, so the import is reading and handing over.
// A third row compares against the library in a fresh process of its own
// per import, which pays what the layer's importer pays for a new process.
#include "bench/import/GridModel.h"
#include "platform/import/Import.h"
#include "platform/os/process/ChildProcess.h"

#include <assimp/Importer.hpp>
#include <assimp/config.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Processor time (user + system) of this process or of its reaped children.
double CpuMsOf(int who) {
    rusage u{};
    getrusage(who, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

double CpuMs() { return CpuMsOf(RUSAGE_SELF) + CpuMsOf(RUSAGE_CHILDREN); }

// The peer's import, as one call.
bool PeerImport(const std::string& path, Assimp::Importer& importer) {
    importer.SetPropertyFloat(AI_CONFIG_PP_GSN_MAX_SMOOTHING_ANGLE, 60.0f);
    return importer.ReadFile(path, aiProcess_Triangulate | aiProcess_GenSmoothNormals) != nullptr;
}

// The same peer in a process of its own, started for this one import (as the
// layer's importer is): what a fresh process costs the library, whose heap
// the in-process peer finds warm from its previous run. -1 when it failed.
double FreshProcessPeerMs(const std::string& path) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const auto start = Clock::now();
    Platform::os::ChildProcess child;
    if (!Platform::os::SpawnWithStdoutPipe(self, {self, "--peer-once", path}, child)) return -1;
    const bool clean = Platform::os::WaitForChild(child.pid).clean();
    const double ms = Ms(Clock::now() - start);
    Platform::os::CloseDescriptor(child.readFd);
    return clean ? ms : -1;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

bool Compare(const std::string& path, const char* label, int runs) {
    std::vector<double> ours, peer, fresh, oursCpu, peerCpu, childCpu;
    size_t vertexCount = 0, triangleCount = 0, peerTriangles = 0, normalsApart = 0;
    std::vector<Platform::ModelVertex> kept;
    for (int i = 0; i < runs; ++i) {
        {
            std::vector<Platform::ModelVertex> vertices;
            std::vector<uint32_t> indices;
            std::string err;
            const double cpu = CpuMs(), child = CpuMsOf(RUSAGE_CHILDREN);
            const auto start = Clock::now();
            if (!Platform::LoadModel(path, vertices, indices, err)) {
                std::fprintf(stderr, "bench_model_import: %s\n", err.c_str());
                return false;
            }
            ours.push_back(Ms(Clock::now() - start));
            oursCpu.push_back(CpuMs() - cpu);
            childCpu.push_back(CpuMsOf(RUSAGE_CHILDREN) - child);
            vertexCount = vertices.size();
            triangleCount = indices.size() / 3;
            if (i == 0) kept = vertices;
        }
        {
            const double cpu = CpuMs();
            const auto start = Clock::now();
            Assimp::Importer importer;
            const aiScene* scene = PeerImport(path, importer) ? importer.GetScene() : nullptr;
            if (!scene) {
                std::fprintf(stderr, "bench_model_import: peer: %s\n", importer.GetErrorString());
                return false;
            }
            peerTriangles = 0;
            for (unsigned m = 0; m < scene->mNumMeshes; ++m) peerTriangles += scene->mMeshes[m]->mNumFaces;
            // Same file, same vertices: the generated normals should agree.
            const aiMesh* mesh = scene->mNumMeshes == 1 ? scene->mMeshes[0] : nullptr;
            if (i == 0 && mesh && mesh->mNormals && mesh->mNumVertices == kept.size())
                for (size_t v = 0; v < kept.size(); ++v) {
                    const float* n = kept[v].normal;
                    const aiVector3D& m = mesh->mNormals[v];
                    normalsApart += n[0] * m.x + n[1] * m.y + n[2] * m.z < 0.9999f;
                }
            peer.push_back(Ms(Clock::now() - start));
            peerCpu.push_back(CpuMs() - cpu);
        }
        const double ms = FreshProcessPeerMs(path);
        if (ms < 0) {
            std::fprintf(stderr, "bench_model_import: the peer in a process of its own failed\n");
            return false;
        }
        fresh.push_back(ms);
    }
    const double o = Median(ours), p = Median(peer), oc = Median(oursCpu), pc = Median(peerCpu);
    std::printf("%s, 1M triangles (%zu vertices, %zu triangles; peer %zu), median of %d\n", label, vertexCount,
                triangleCount, peerTriangles, runs);
    std::printf("%-16s %14s %18s %8s\n", "", "LoadModel (ms)", "assimp direct (ms)", "speed");
    std::printf("%-16s %14.1f %18.1f %7.2fx\n", "wall clock", o, p, p / o);
    std::printf("%-16s %14.1f %18.1f %7.2fx\n", "processor time", oc, pc, pc / oc);
    std::printf("%-16s %14.1f   (the rest of LoadModel's processor time is this process's own)\n",
                "  of it, importer", Median(childCpu));
    const double f = Median(fresh);
    std::printf("%-16s %14.1f %18.1f %7.2fx   (assimp in a fresh process of its own, started per import)\n",
                "fresh process", o, f, f / o);
    std::printf("normals differing from the library's own: %zu of %zu\n\n", normalsApart, kept.size());
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && !std::strcmp(argv[1], "--peer-once")) {
        // The scene is left to the kernel, as the layer's importer leaves its own.
        static Assimp::Importer importer;
        std::_Exit(PeerImport(argv[2], importer) ? 0 : 1);
    }
    int runs = 5;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--only") && i + 1 < argc) only = argv[++i];
        else {
            std::fprintf(stderr, "usage: bench_model_import [--runs N] [--only FILE]\n");
            return 2;
        }
    }
    char tmpl[] = "/tmp/morvanta-bench-model-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    Bench::WriteGridModel(dir + "/grid.ply");
    Bench::WriteGridObj(dir + "/grid.obj", false);
    Bench::WriteGridObj(dir + "/grid-nuv.obj", true);
    for (const char* file : {"grid.ply", "grid.obj", "grid-nuv.obj"})
        if ((only.empty() || only == file) && !Compare(dir + "/" + file, file, runs)) return 1;
    std::filesystem::remove_all(dir);
    return 0;
}
