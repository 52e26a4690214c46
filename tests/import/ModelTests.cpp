/*
 * Writes small model files in several formats into the test root, loads them with LoadModel and
 * checks the triangles and messages that come back. Load does both steps for nearly every case and
 * hands back a Model holding that one load's outcome, while Near3 compares positions and normals
 * with a tolerance. Good files are checked for the form of their output: index ranges, unit
 * normals, texture coordinates and untransformed positions. Bad ones must fail with a message, and
 * a load that follows a fault in the importer must still work.
 */
#include "platform/import/Import.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace Platform::test {
namespace {

// Outcome of one load: `ok` is what LoadModel returned, the rest is what it wrote through its
// reference parameters. A fresh one for each load keeps counts and indices free of earlier models.
struct Model {
    bool ok = false;
    std::vector<ModelVertex> vertices;
    std::vector<uint32_t> indices;
    std::string err;
};

// The text travels as a std::string with its own length, so a caller can pass bytes that include
// zeros.
Model Load(const std::string& name, const std::string& text) {
    const std::string path = TempRoot() + "/" + name;
    WriteFile(path, text);
    Model m;
    m.ok = LoadModel(path, m.vertices, m.indices, m.err);
    return m;
}

// Compares each component by absolute difference, strictly below 1e-4. `v` must point to at least
// three floats; a NaN component makes the result false.
bool Near3(const float* v, float x, float y, float z) {
    return std::fabs(v[0] - x) < 1e-4f && std::fabs(v[1] - y) < 1e-4f && std::fabs(v[2] - z) < 1e-4f;
}

TEST(ModelLoading, MeshesAreAppendedWithRebasedIndicesAndQuadsBecomeTriangles) {
    // Two objects of one quad each; the first has texture coordinates, the
    // second none; neither has normals.
    const Model m = Load("quads.obj",
                         "o first\n"
                         "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\n"
                         "vt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\n"
                         "f 1/1 2/2 3/3 4/4\n"
                         "o second\n"
                         "v 5 0 0\nv 7 0 0\nv 7 4 0\nv 5 4 0\n"
                         "f 5 6 7 8\n");
    ASSERT_TRUE(m.ok) << m.err;
    EXPECT_TRUE(m.err.empty());
    ASSERT_EQ(m.vertices.size(), 8u);
    ASSERT_EQ(m.indices.size(), 12u);
    // Six indices make the first quad's two triangles and may name only vertices 0 to 3. The next
    // six belong to the second quad, whose vertices follow at 4 to 7; without rebasing they would
    // start at 0 again.
    for (size_t i = 0; i < 6; ++i) EXPECT_LT(m.indices[i], 4u);
    for (size_t i = 6; i < 12; ++i) EXPECT_GE(m.indices[i], 4u);
    // Both quads run counter-clockwise in the plane z = 0, so a generated normal is (1,0,0) x
    // (0,1,0) = (0,0,1).
    for (const ModelVertex& v : m.vertices) EXPECT_TRUE(Near3(v.normal, 0, 0, 1));
    // Positions as stored; generated coordinates span 0..1 over the second quad.
    bool sawFar = false;
    // The second quad covers x 5 to 7 and y 0 to 4, so its far corner (7,4) maps to ((7-5)/2,
    // (4-0)/4) = (1,1). The corner is searched for by position, which leaves vertex order within
    // the mesh open, and `sawFar` makes a missing corner a failure.
    for (size_t i = 4; i < 8; ++i) {
        const ModelVertex& v = m.vertices[i];
        if (Near3(v.position, 7, 4, 0)) {
            sawFar = true;
            EXPECT_FLOAT_EQ(v.uv[0], 1);
            EXPECT_FLOAT_EQ(v.uv[1], 1);
        }
        EXPECT_GE(v.uv[0], 0);
        EXPECT_LE(v.uv[0], 1);
    }
    EXPECT_TRUE(sawFar);
    for (size_t i = 0; i < 4; ++i) {
        if (Near3(m.vertices[i].position, 1, 1, 0)) {
            EXPECT_FLOAT_EQ(m.vertices[i].uv[0], 1);
        }
    }
}

TEST(ModelLoading, NormalsAreSmoothedOnlyAcrossShallowEdges) {
    // Two quads sharing the edge x = 1: folded by `angle` degrees.
    auto fold = [](double degrees) {
        // The first quad lies flat and the second rises from x = 1. At 90 degrees its far edge is
        // at x = 1, z = 1; at 20 degrees it is near x = 1.94, z = 0.34. The common edge is written
        // twice, as vertices 2 and 3 and again as 5 and 8.
        const double r = degrees * M_PI / 180.0;
        char text[512];
        std::snprintf(text, sizeof text,
                      "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\n"
                      "v 1 0 0\nv %f 0 %f\nv %f 1 %f\nv 1 1 0\n"
                      "f 1 2 3 4\nf 5 6 7 8\n",
                      1 + std::cos(r), std::sin(r), 1 + std::cos(r), std::sin(r));
        return std::string(text);
    };
    const Model sharp = Load("sharp.obj", fold(90));
    ASSERT_TRUE(sharp.ok) << sharp.err;
    // A right angle is too steep to smooth over, so the flat quad, whose vertices come first,
    // keeps its own normal.
    for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(Near3(sharp.vertices[i].normal, 0, 0, 1)) << i;
    const Model shallow = Load("shallow.obj", fold(20));
    ASSERT_TRUE(shallow.ok) << shallow.err;
    int blended = 0;
    for (const ModelVertex& v : shallow.vertices)
        if (Near3(v.position, 1, 0, 0) && !Near3(v.normal, 0, 0, 1)) ++blended;
    EXPECT_GT(blended, 0);
}

TEST(ModelLoading, PlyCubeGivesTwelveTriangles) {
    const Model m = Load("cube.ply",
                         "ply\nformat ascii 1.0\nelement vertex 8\nproperty float x\nproperty float y\n"
                         "property float z\nelement face 6\nproperty list uchar int vertex_indices\nend_header\n"
                         "0 0 0\n1 0 0\n1 1 0\n0 1 0\n0 0 1\n1 0 1\n1 1 1\n0 1 1\n"
                         "4 0 3 2 1\n4 4 5 6 7\n4 0 1 5 4\n4 1 2 6 5\n4 2 3 7 6\n4 3 0 4 7\n");
    ASSERT_TRUE(m.ok) << m.err;
    // Six quads of two triangles each give 6 * 2 * 3 = 36 indices. The vertex count is not fixed
    // here, only that each index stays below it.
    EXPECT_EQ(m.indices.size(), 36u);
    for (uint32_t i : m.indices) ASSERT_LT(i, m.vertices.size());
    for (const ModelVertex& v : m.vertices) {
        const float len = std::sqrt(v.normal[0] * v.normal[0] + v.normal[1] * v.normal[1] + v.normal[2] * v.normal[2]);
        EXPECT_NEAR(len, 1.0f, 1e-3);
    }
}

TEST(ModelLoading, GltfByteIndicesAreWidenedAndNodeTransformsIgnored) {
    // One triangle: indices 0, 1, 2 as unsigned bytes (padded to 4), then three
    // float positions; the node moves it by 10 along x.
    unsigned char buffer[40] = {0, 1, 2, 0};
    const float positions[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    std::memcpy(buffer + 4, positions, sizeof positions);
    static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string b64;
    // Base64 turns three bytes into four characters: the first group 0, 1, 2 gives n = 258 and
    // "AAEC". Since 40 = 13 * 3 + 1, the last group holds one byte and ends in "==".
    for (size_t i = 0; i < sizeof buffer; i += 3) {
        const unsigned n = (buffer[i] << 16) | (i + 1 < sizeof buffer ? buffer[i + 1] << 8 : 0) |
                           (i + 2 < sizeof buffer ? buffer[i + 2] : 0);
        b64 += kB64[(n >> 18) & 63];
        b64 += kB64[(n >> 12) & 63];
        b64 += i + 1 < sizeof buffer ? kB64[(n >> 6) & 63] : '=';
        b64 += i + 2 < sizeof buffer ? kB64[n & 63] : '=';
    }
    const Model m = Load(
        "tri.gltf",
        R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0]}],)"
        R"("nodes":[{"mesh":0,"translation":[10,0,0]}],)"
        R"("meshes":[{"primitives":[{"attributes":{"POSITION":1},"indices":0}]}],)"
        R"("buffers":[{"byteLength":40,"uri":"data:application/octet-stream;base64,)" + b64 + R"("}],)"
        R"("bufferViews":[{"buffer":0,"byteOffset":0,"byteLength":3},{"buffer":0,"byteOffset":4,"byteLength":36}],)"
        R"("accessors":[{"bufferView":0,"componentType":5121,"count":3,"type":"SCALAR"},)"
        R"({"bufferView":1,"componentType":5126,"count":3,"type":"VEC3","min":[0,0,0],"max":[1,1,0]}]})");
    ASSERT_TRUE(m.ok) << m.err;
    ASSERT_EQ(m.vertices.size(), 3u);
    EXPECT_EQ(m.indices, (std::vector<uint32_t>{0, 1, 2}));
    // Had the node's translation been applied, this vertex would be at x = 11.
    EXPECT_TRUE(Near3(m.vertices[1].position, 1, 0, 0));
}

TEST(ModelLoading, OnlyTrianglesWithValidIndicesAreKept) {
    // A line and a point beside one triangle.
    const Model lines = Load("mixed.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nl 1 2\np 3\nf 1 2 3\n");
    ASSERT_TRUE(lines.ok) << lines.err;
    EXPECT_EQ(lines.indices.size(), 3u);
    // A face naming vertex 9 of a four-vertex mesh is dropped, the other kept.
    const Model bad = Load("bad-index.ply",
                           "ply\nformat ascii 1.0\nelement vertex 4\nproperty float x\nproperty float y\n"
                           "property float z\nelement face 2\nproperty list uchar int vertex_indices\nend_header\n"
                           "0 0 0\n1 0 0\n1 1 0\n0 1 0\n3 0 1 2\n3 0 2 9\n");
    ASSERT_TRUE(bad.ok) << bad.err;
    EXPECT_EQ(bad.indices, (std::vector<uint32_t>{0, 1, 2}));
}

// Found by fuzzing: this file reads as a polygon mesh whose only face has no
// corners, and the importer's triangulation aborted the process on it.
TEST(ModelLoading, AFaceWithoutCornersIsAnErrorNotAnAbort) {
    static const char kBytes[] = "OFF\n3 1 0\n\0\0\0\0 5\n]1 0 0\n0 1 0\n3 0 1 2\n";
    // The explicit length keeps the zero bytes inside the literal and drops only its terminator.
    // Built from the pointer alone, the string would end after the first ten characters.
    const Model m = Load("cornerless.off", std::string(kBytes, sizeof kBytes - 1));
    EXPECT_FALSE(m.ok);
    EXPECT_EQ(m.err, "model produced no triangles");
    EXPECT_TRUE(m.indices.empty());
}

// Found by fuzzing: the importer's own reader faults on this file; the load
// fails and the process goes on loading models.
TEST(ModelLoading, AReaderThatFaultsFailsTheLoadOnly) {
    static const char kBytes[] = "OFF\n3 1 0\n0 0 0\n1 0 0\n00 0 0\nv 1 0 0\nv 0  \0v1 0 0 \n0";
    const Model m = Load("fault.off", std::string(kBytes, sizeof kBytes - 1));
    EXPECT_FALSE(m.ok);
    EXPECT_EQ(m.err, "the model file could not be read (the importer crashed)");
    // A sound file loaded straight afterwards shows that the fault neither ended this process nor
    // spoiled the next load.
    const Model after = Load("after.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
    ASSERT_TRUE(after.ok) << after.err;
    EXPECT_EQ(after.indices.size(), 3u);
}

TEST(ModelLoading, FailuresNameTheirCause) {
    const struct {
        const char* name;
        const char* text;
        const char* err;  // null: the importer's own message
    } cases[] = {
        {"points.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\np 1\np 2\np 3\n", "model produced no triangles"},
        {"lines.obj", "v 0 0 0\nv 1 0 0\nl 1 2\n", "model produced no triangles"},
        {"scene.usda", "#usda 1.0\ndef Xform \"World\" {}\n", nullptr},
        {"anim.abc", "Ogawa\xff\x00\x01", nullptr},
        {"noise.stl", "\x01\x02 not a model at all", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Model m = Load(c.name, c.text);
        EXPECT_FALSE(m.ok);
        EXPECT_TRUE(m.vertices.empty());
        EXPECT_TRUE(m.indices.empty());
        // Where the message is the importer's own, its wording is left open and only its presence
        // is checked.
        if (c.err) EXPECT_EQ(m.err, c.err);
        else EXPECT_FALSE(m.err.empty());
    }
    // Calls LoadModel directly, because Load would first create the file that has to be absent.
    Model missing;
    EXPECT_FALSE(LoadModel(TempRoot() + "/none.obj", missing.vertices, missing.indices, missing.err));
    EXPECT_EQ(missing.err, "file not found");
}

} // namespace
} // namespace Platform::test
