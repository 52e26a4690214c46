#pragma once
// The layout in which the model importer hands meshes back through shared
// memory. Both ends are built from the same sources and run on the same
// machine, so values are in native byte order; the reading end still checks
// every count against the size of what it received.
#include <cstdint>

namespace Platform::os::wire {

inline constexpr char kMagic[8] = {'M', 'V', 'M', 'O', 'D', 'E', 'L', '1'};

struct Header {
    char magic[8];
    uint64_t meshCount;
};

enum MeshFlags : uint32_t { kHasNormals = 1, kHasUvs = 2 };

// Followed by the positions (3 floats per vertex), the normals (3 floats, when
// kHasNormals), the texture coordinates (2 floats, when kHasUvs) and the
// triangles (3 uint32 indices each).
struct MeshRecord {
    uint64_t vertexCount;
    uint64_t triangleCount;
    uint32_t flags;
    uint32_t reserved;
};

static_assert(sizeof(Header) == 16 && sizeof(MeshRecord) == 24, "fixed layout");

} // namespace Platform::os::wire
