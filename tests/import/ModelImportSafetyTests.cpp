// Model files as hostile input: damaged headers, companion files outside the
// model's folder, and importers that hang, crash or answer nonsense. Each
// load fails with a reason, quickly, and the next load works.
#include "platform/desktop/DialogTypes.h"
#include "platform/import/ImportInternal.h"
#include "platform/os/model/ModelImporter.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform::test {
namespace {

// Import tests write a model file under TempRoot(), pass it to LoadModel and collect the flag,
// geometry and reason text in one Model value. Some feed damaged or oversized files, others swap
// the importer program or its limits through SetModelImportSettingsForTesting. Those settings, the
// environment and the working folder belong to the whole process, so a change reaches later loads
// until it is undone. Several tests end with a good load, which shows that a failure stays with
// the load that caused it.
constexpr const char* kTooMany =
    "the model file could not be read (its header declares more elements than the file holds)";

struct Model {
    bool ok = false;
    std::vector<ModelVertex> vertices;
    std::vector<uint32_t> indices;
    std::string err;
};

// Starts from an empty Model on each call, so geometry found after a failed load came from that
// load and not an earlier one.
Model LoadPath(const std::string& path) {
    Model m;
    m.ok = LoadModel(path, m.vertices, m.indices, m.err);
    return m;
}

Model Load(const std::string& name, const std::string& bytes) {
    const std::string path = TempRoot() + "/" + name;
    WriteFile(path, bytes);
    return LoadPath(path);
}

// ASSERT_TRUE in a helper returns from the helper only; the calling test is marked failed but
// carries on.
void ExpectAGoodModelStillLoads() {
    const Model after = Load("after.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
    ASSERT_TRUE(after.ok) << after.err;
    EXPECT_EQ(after.indices.size(), 3u);
}

// Counts are text, not integers, so a header can also declare a number that fits no 64-bit type.
// In the binary form a vertex takes 12 bytes and a triangle 13: one count byte and three 4-byte
// indices.
std::string PlyHeader(const char* format, const char* vertices, const char* faces) {
    return std::string("ply\nformat ") + format + " 1.0\nelement vertex " + vertices +
           "\nproperty float x\nproperty float y\nproperty float z\nelement face " + faces +
           "\nproperty list uchar int vertex_indices\nend_header\n";
}

// Zero bytes fill the end. A size below the current length would cut the bytes instead.
std::string PaddedTo(std::string bytes, size_t size) {
    bytes.resize(size, '\0');
    return bytes;
}

TEST(ModelImportSafety, HeadersThatPromiseMoreThanTheFileHoldsAreRefusedAtOnce) {
    // A binary STL has an 80-byte header, a 4-byte triangle count and 50 bytes per triangle. These
    // 134 bytes hold one triangle while the count says a billion. The header is blank because a
    // leading "solid" marks the text form.
    std::string stl(80, ' ');
    const uint32_t billion = 1000000000;
    stl.append(reinterpret_cast<const char*>(&billion), 4);
    stl.append(50, '\0');
    const struct {
        const char* name;
        std::string bytes;
        const char* err;
    } cases[] = {
        // A partial download: the reader used to search for the header's end forever.
        {"cut.ply", "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x",
         "the model file could not be read (its header is cut short)"},
        // 2e9 vertices in 242 bytes: the reader allocated for all of them.
        {"vertices.ply", PaddedTo(PlyHeader("binary_little_endian", "2000000000", "1"), 242), kTooMany},
        {"faces.ply", PaddedTo(PlyHeader("ascii", "3", "300000000") + "0 0 0\n1 0 0\n0 1 0\n", 300), kTooMany},
        {"count.ply", PlyHeader("ascii", "99999999999999999999999", "0"), kTooMany},
        {"triangles.stl", stl, kTooMany},
        {"vertices.off", "OFF\n1000000000 1 0\n0 0 0\n3 0 0 0\n", kTooMany},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = std::chrono::steady_clock::now();
        const Model m = Load(c.name, c.bytes);
        EXPECT_FALSE(m.ok);
        EXPECT_EQ(m.err, c.err);
        // A refused file must leave no partial geometry behind, even where some of its vertices
        // could be read.
        EXPECT_TRUE(m.vertices.empty() && m.indices.empty());
        // Not a speed check: a load that took this long ran into the time limit.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    }
    // Counts that the file does hold pass the check.
    const Model ply = Load("whole.ply", PlyHeader("ascii", "3", "1") + "0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n");
    ASSERT_TRUE(ply.ok) << ply.err;
    EXPECT_EQ(ply.indices.size(), 3u);
    ExpectAGoodModelStillLoads();
}

// A glTF file whose one triangle lives in a buffer named by `uri`.
std::string GltfWithBuffer(const std::string& uri) {
    // The 40 bytes are three one-byte indices at offset 0, one padding byte, then 3 x 3 floats (36
    // bytes) at offset 4, since float data must start on a multiple of four. The uri goes into the
    // JSON unescaped, so it must hold no quotes or backslashes.
    return R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0]}],"nodes":[{"mesh":0}],)"
           R"("meshes":[{"primitives":[{"attributes":{"POSITION":1},"indices":0}]}],)"
           R"("buffers":[{"byteLength":40,"uri":")" + uri + R"("}],)"
           R"("bufferViews":[{"buffer":0,"byteOffset":0,"byteLength":3},{"buffer":0,"byteOffset":4,"byteLength":36}],)"
           R"("accessors":[{"bufferView":0,"componentType":5121,"count":3,"type":"SCALAR"},)"
           R"({"bufferView":1,"componentType":5126,"count":3,"type":"VEC3","min":[0,0,0],"max":[1,1,0]}]})";
}

// Matches the layout that GltfWithBuffer declares: indices 0, 1, 2, a padding zero, then the
// positions from byte 4. Changing one means changing the other.
std::string TriangleBuffer() {
    unsigned char buffer[40] = {0, 1, 2, 0};
    const float positions[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    std::memcpy(buffer + 4, positions, sizeof positions);
    return std::string(reinterpret_cast<const char*>(buffer), sizeof buffer);
}

TEST(ModelImportSafety, CompanionFilesAreReadOnlyFromInsideTheModelsFolder) {
    const std::string outside = TempRoot() + "/outside";
    const std::string folder = outside + "/models";
    // mkdir fails if the folder exists, so this needs a TempRoot() where no earlier run left one.
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((folder + "/sub").c_str(), 0755), 0);
    // The same valid bytes go in all three places, so whether tri.bin loads depends on where it
    // lies, not on what it holds.
    WriteFile(outside + "/tri.bin", TriangleBuffer());
    WriteFile(folder + "/tri.bin", TriangleBuffer());
    WriteFile(folder + "/sub/tri.bin", TriangleBuffer());
    // This link sits inside the folder but leads out of it. The next one has a relative target,
    // resolved from the link's own folder, and stays inside; so links as such are not refused,
    // only where they end.
    ASSERT_EQ(symlink((outside + "/tri.bin").c_str(), (folder + "/escape.bin").c_str()), 0);
    ASSERT_EQ(symlink("tri.bin", (folder + "/inside.bin").c_str()), 0);
    ASSERT_EQ(mkfifo((folder + "/fifo.bin").c_str(), 0644), 0);
    WriteFile(TempRoot() + "/passwd", std::string(4096, 'x'));

    const struct {
        const char* uri;
        bool loads;
    } cases[] = {
        {"tri.bin", true},
        {"sub/tri.bin", true},
        {"inside.bin", true},
        {"../tri.bin", false},
        {"escape.bin", false},
        {"/etc/passwd", false},
        {"../../../../etc/passwd", false},
        {"fifo.bin", false},  // would block the reader for good
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        WriteFile(folder + "/scene.gltf", GltfWithBuffer(c.uri));
        const Model m = LoadPath(folder + "/scene.gltf");
        EXPECT_EQ(m.ok, c.loads) << m.err;
        if (c.loads) EXPECT_EQ(m.indices, (std::vector<uint32_t>{0, 1, 2}));
        else EXPECT_FALSE(m.err.empty());
    }
    // A model named relative to the working folder: an absolute buffer name
    // is no more reachable than from an absolute model path.
    char cwd[4096];
    // The working folder is shared by the whole process, so it is saved before the move. The load
    // checks before the return are EXPECT, not ASSERT: a failing one still lets the last chdir
    // run.
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(folder.c_str()), 0);
    WriteFile(folder + "/scene.gltf", GltfWithBuffer(TempRoot() + "/passwd"));
    const Model relative = LoadPath("scene.gltf");
    EXPECT_FALSE(relative.ok);
    WriteFile(folder + "/scene.gltf", GltfWithBuffer("tri.bin"));
    const Model relativeGood = LoadPath("scene.gltf");
    EXPECT_TRUE(relativeGood.ok) << relativeGood.err;
    ASSERT_EQ(chdir(cwd), 0);
}

TEST(ModelImportSafety, AnImporterThatHangsCrashesOrAnswersNonsenseFailsTheLoadOnly) {
    import::ModelImportSettings settings;
    settings.overrideImporter = true;
    settings.importerPath = MORVANTA_MODEL_IMPORTER_STANDIN;
    settings.seconds = 1.5;
    settings.memoryBytes = 64 << 20;
    import::SetModelImportSettingsForTesting(settings);
    // Three modes share this reason: an importer that ends without a usable answer is reported
    // like one that runs out of time.
    const std::string stopped = "the model file could not be read (the importer stopped responding)";
    const std::string malformed = "the model file could not be read (the importer's answer was malformed)";
    const struct {
        const char* mode;
        std::string err;
    } cases[] = {
        {"hang", stopped},
        {"spin", stopped},
        {"exit", stopped},
        {"crash", "the model file could not be read (the importer crashed)"},
        {"lie", malformed},
        {"sprawl", malformed},
    };
    // A sanitizer in the stand-in would catch its fault and take its time
    // reporting it; the fault is to end the process as it does elsewhere.
    setenv("ASAN_OPTIONS", "handle_segv=0:detect_leaks=0", 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        // The mode travels through the environment, which the importer process inherits, so it
        // must be set before the load. The model itself is valid; the failure comes from the
        // importer alone.
        setenv("MORVANTA_STANDIN_MODE", c.mode, 1);
        const Model m = Load("any.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
        EXPECT_FALSE(m.ok);
        EXPECT_EQ(m.err, c.err);
        EXPECT_TRUE(m.vertices.empty() && m.indices.empty());
    }
    // Both the mode and the settings are reset before the final load, which has to run with the
    // defaults.
    unsetenv("MORVANTA_STANDIN_MODE");
    import::SetModelImportSettingsForTesting({});
    ExpectAGoodModelStillLoads();
}

// One million triangles: a 501 x 1001 grid, binary PLY (19 MB).
std::string LargeGrid() {
    // 501 x 1001 gives 501,501 vertices of 12 bytes, about 6 MB; 500 x 1000 cells give 1,000,000
    // triangles of 13 bytes, 13 MB.
    const int cols = 500, rows = 1000;
    std::string out = PlyHeader("binary_little_endian", std::to_string((cols + 1) * (rows + 1)).c_str(),
                                std::to_string(cols * rows * 2).c_str());
    for (int r = 0; r <= rows; ++r)
        for (int c = 0; c <= cols; ++c) {
            const float v[3] = {float(c), float(r), 0};
            out.append(reinterpret_cast<const char*>(v), sizeof v);
        }
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            // Corners of one cell: a and b on row r, d and e on the next. For r = 1, c = 2 they
            // are 503, 504, 1004 and 1005. Both triangles share the edge a-e and turn the same
            // way.
            const int32_t a = r * (cols + 1) + c, b = a + 1, d = a + cols + 1, e = d + 1;
            const int32_t tris[2][3] = {{a, b, e}, {a, e, d}};
            for (const int32_t* tri : tris) {
                // The list's count byte; the 12 bytes after it are the three indices.
                out.push_back(3);
                out.append(reinterpret_cast<const char*>(tri), 12);
            }
        }
    return out;
}

TEST(ModelImportSafety, AModelBeyondTheMemoryLimitFailsWithAReason) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Sanitizers reserve huge ranges of address space for their own bookkeeping, which such a
    // limit would not allow.
    GTEST_SKIP() << "sanitizer builds run the importer without an address-space limit";
#endif
    WriteFile(TempRoot() + "/grid.ply", LargeGrid());
    import::ModelImportSettings settings;
    // 41,943,040 bytes, about twice the file's size, so the parsed geometry has to fit in what the
    // file leaves over.
    settings.memoryBytes = 40 << 20;
    import::SetModelImportSettingsForTesting(settings);
    const Model limited = LoadPath(TempRoot() + "/grid.ply");
    EXPECT_FALSE(limited.ok);
    EXPECT_EQ(limited.err, "the model file could not be read (the importer ran out of memory)");
    import::SetModelImportSettingsForTesting({});
    // The same file under default settings: its success shows that the limit, not the content,
    // caused the failure above.
    const Model whole = LoadPath(TempRoot() + "/grid.ply");
    ASSERT_TRUE(whole.ok) << whole.err;
    EXPECT_EQ(whole.indices.size(), 3000000u);
}

TEST(ModelImportSafety, AnImporterThatCannotBeFoundIsNamed) {
    import::ModelImportSettings settings;
    settings.overrideImporter = true;
    settings.importerPath = TempRoot() + "/no-such-importer";
    import::SetModelImportSettingsForTesting(settings);
    const Model m = Load("tri.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
    EXPECT_FALSE(m.ok);
    // The reason has to give the importer's usual name, although the path set here ends in
    // no-such-importer.
    EXPECT_NE(m.err.find("morvanta-model-importer"), std::string::npos) << m.err;
}

TEST(ModelLoading, CornersOfDegenerateTrianglesGetTheUpNormal) {
    // A proper triangle in the x-z plane, and one far away whose corners lie
    // on a line: it has no area and no direction.
    const Model m = Load("degenerate.obj",
                         "v 0 0 0\nv 1 0 0\nv 0 0 1\nv 10 10 10\nv 11 10 10\nv 12 10 10\nf 1 2 3\nf 4 5 6\n");
    ASSERT_TRUE(m.ok) << m.err;
    int flat = 0, proper = 0;
    for (const ModelVertex& v : m.vertices) {
        const float* n = v.normal;
        // The proper triangle has x from 0 to 1 and the flat one from 10 to 12, so x alone tells
        // them apart.
        if (v.position[0] >= 10) {
            EXPECT_EQ(n[0], 0.0f);
            EXPECT_EQ(n[1], 0.0f);
            EXPECT_EQ(n[2], 1.0f);
            ++flat;
        } else {
            // The sign depends on the winding: (1,0,0) x (0,0,1) is (0,-1,0). Either direction
            // along y is accepted.
            EXPECT_NEAR(std::fabs(n[1]), 1.0f, 1e-4f);
            ++proper;
        }
    }
    // Without these counts the loop would also pass if a triangle had been dropped.
    EXPECT_EQ(flat, 3);
    EXPECT_EQ(proper, 3);
}

TEST(ModelLoading, TheModelDialogOffersWhatTheImporterReads) {
    const os::FileDialogRequest r = desktop::DialogRequest(desktop::DialogKind::OpenModel);
    std::vector<std::string> offered;
    // Patterns match any letter case ("*.[oO][bB][jJ]"): keep one letter of each pair.
    for (const auto& f : r.filters)
        for (const std::string& p : f.patterns) {
            std::string ext;
            // Starts at 2 to skip "*.". In "*.[oO][bB][jJ]" the brackets open at 2, 6 and 10,
            // giving "obj"; the step of 3 plus the loop's own lands after each "]". Characters
            // outside such a pair are kept as they are.
            for (size_t i = 2; i < p.size(); ++i) {
                if (p[i] == '[' && i + 3 < p.size() && p[i + 3] == ']') {
                    ext += static_cast<char>(std::tolower(static_cast<unsigned char>(p[i + 1])));
                    i += 3;
                } else {
                    ext += p[i];
                }
            }
            offered.push_back(ext);
        }
    // Checked both ways: these four must be on offer, and whatever is on offer must be an
    // extension the importer accepts.
    for (const char* wanted : {"obj", "gltf", "glb", "dae"})
        EXPECT_NE(std::find(offered.begin(), offered.end(), wanted), offered.end()) << wanted;
    for (const std::string& e : offered) EXPECT_TRUE(os::ModelImporterReadsExtension(e)) << e;
}

} // namespace
} // namespace Platform::test
