// 3D models as one indexed triangle mesh: every mesh of the file appended in
// turn, indices rebased onto the combined vertex list. The file is read by
// the model importer program in a child process; this side decides its
// limits and builds the mesh from what it hands back.
#include "platform/import/ImportInternal.h"
#include "platform/os/files/Files.h"
#include "platform/os/model/ModelImporter.h"
#include "platform/os/process/ChildProcess.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <new>
#include <string_view>

namespace Platform {
namespace {

// Faces whose normals differ by more than this meet at a crease: a cosine
// threshold of 0.5 between neighbouring faces.
constexpr float kCreaseAngleDegrees = 60.0f;

// How much of a file's start the header checks read.
constexpr size_t kHeadBytes = 1 << 20;

std::mutex sImportSettingsMutex;
import::ModelImportSettings sImportSettings;

import::ModelImportSettings ImportSettings() {
    std::lock_guard<std::mutex> lock(sImportSettingsMutex);
    return sImportSettings;
}

// Limits that grow with the file: a large model legitimately takes longer and
// needs more memory, a small one that takes minutes or gigabytes is broken.
os::ModelImportLimits LimitsFor(uint64_t fileSize, const import::ModelImportSettings& settings) {
    os::ModelImportLimits limits;
    limits.creaseAngleDegrees = kCreaseAngleDegrees;
    const double mib = double(fileSize) / (1 << 20);
    limits.seconds = settings.seconds > 0 ? settings.seconds : std::min(600.0, 30.0 + mib / 2);
    limits.memoryBytes = settings.memoryBytes > 0
                             ? settings.memoryBytes
                             : std::min<uint64_t>(8ull << 30, (1ull << 30) + std::min<uint64_t>(fileSize, 1ull << 32) * 32);
    return limits;
}

// Texture coordinates for a mesh that has none: the mesh projected onto the
// plane of its two longest bounding-box axes, scaled to 0..1.
void ProjectUvs(const float* positions, size_t n, ModelVertex* out) {
    float lo[3], hi[3];
    for (int a = 0; a < 3; ++a) lo[a] = hi[a] = positions[a];
    for (size_t i = 1; i < n; ++i)
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], positions[i * 3 + size_t(a)]);
            hi[a] = std::max(hi[a], positions[i * 3 + size_t(a)]);
        }
    int axes[3] = {0, 1, 2};
    std::stable_sort(axes, axes + 3, [&](int x, int y) { return hi[x] - lo[x] > hi[y] - lo[y]; });
    const int u = std::min(axes[0], axes[1]), v = std::max(axes[0], axes[1]);
    const float su = hi[u] - lo[u], sv = hi[v] - lo[v];
    for (size_t i = 0; i < n; ++i) {
        const float pu = su > 0 ? (positions[i * 3 + size_t(u)] - lo[u]) / su : 0.0f;
        const float pv = sv > 0 ? (positions[i * 3 + size_t(v)] - lo[v]) / sv : 0.0f;
        out[i].uv[0] = std::isfinite(pu) ? pu : 0.0f;
        out[i].uv[1] = std::isfinite(pv) ? pv : 0.0f;
    }
}

// A normal worth keeping: finite and of some length. A degenerate triangle
// (no area) leaves its corners with a zero normal, which would light nothing.
bool UsableNormal(const float* v) {
    if (!std::isfinite(v[0]) || !std::isfinite(v[1]) || !std::isfinite(v[2])) return false;
    return v[0] * v[0] + v[1] * v[1] + v[2] * v[2] > 1e-12f;
}

// ---- Header checks ----------------------------------------------------------

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::vector<std::string_view> Words(std::string_view line) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        const size_t start = i;
        while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

// An unsigned decimal count; a count too long to represent is taken as the
// largest, which no file can hold.
bool ParseCount(std::string_view word, uint64_t& value) {
    if (word.empty() || !std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    const auto r = std::from_chars(word.data(), word.data() + word.size(), value);
    if (r.ec == std::errc::result_out_of_range) value = std::numeric_limits<uint64_t>::max();
    return true;
}

// Next line of `text` from `pos` (without its line feed and carriage
// return); false at the end or when the line does not end within `text`.
bool NextLine(std::string_view text, size_t& pos, std::string_view& line) {
    if (pos >= text.size()) return false;
    const size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) return false;
    line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = end + 1;
    return true;
}

int PlyTypeSize(std::string_view type) {
    static const struct {
        const char* name;
        int size;
    } kTypes[] = {{"char", 1},  {"uchar", 1}, {"int8", 1},   {"uint8", 1},  {"short", 2},   {"ushort", 2},
                  {"int16", 2}, {"uint16", 2}, {"int", 4},   {"uint", 4},   {"int32", 4},   {"uint32", 4},
                  {"float", 4}, {"float32", 4}, {"double", 8}, {"float64", 8}};
    for (const auto& t : kTypes)
        if (type == t.name) return t.size;
    return 0;
}

constexpr const char* kTooManyElements =
    "the model file could not be read (its header declares more elements than the file holds)";

// Whether `count` items of at least `each` bytes fit into what is left;
// takes them off when they do.
bool Fits(uint64_t count, uint64_t each, uint64_t& left) {
    if (each == 0) return true;
    if (count > left / each) return false;
    left -= count * each;
    return true;
}

bool CheckPly(std::string_view head, uint64_t fileSize, std::string& err) {
    size_t pos = 0;
    std::string_view line;
    NextLine(head, pos, line);  // "ply"
    bool binary = false;
    struct Element {
        uint64_t count = 0;
        uint64_t minBytes = 0;
    };
    std::vector<Element> elements;
    for (;;) {
        if (!NextLine(head, pos, line)) {
            // A header that never ends: the reader would search past the
            // end of the file for good. Only decided when the whole file was read.
            if (fileSize <= head.size()) {
                err = "the model file could not be read (its header is cut short)";
                return false;
            }
            return true;
        }
        const std::vector<std::string_view> w = Words(line);
        if (w.empty()) continue;
        if (w[0] == "end_header") break;
        if (w[0] == "format" && w.size() >= 2) {
            binary = w[1] != "ascii";
        } else if (w[0] == "element" && w.size() >= 3) {
            Element e;
            if (!ParseCount(w[2], e.count)) return true;  // the reader's own message is better
            elements.push_back(e);
        } else if (w[0] == "property" && !elements.empty()) {
            const bool list = w.size() >= 2 && w[1] == "list";
            int bytes = PlyTypeSize(list ? (w.size() >= 3 ? w[2] : std::string_view()) : (w.size() >= 2 ? w[1] : std::string_view()));
            if (bytes == 0) return true;  // unknown type: left to the reader
            // A text value is at least one character and a separator; a list
            // may be empty, leaving only its length.
            elements.back().minBytes += binary ? uint64_t(bytes) : 2;
        }
    }
    // The last text value of a file may end without a separator.
    uint64_t left = fileSize - std::min<uint64_t>(fileSize, pos) + (binary ? 0 : 1);
    for (const Element& e : elements) {
        if (!Fits(e.count, e.minBytes, left)) {
            err = kTooManyElements;
            return false;
        }
    }
    return true;
}

bool CheckBinaryStl(std::string_view head, uint64_t fileSize, std::string& err) {
    // A text STL starts with "solid"; a binary one has an 80-byte header and
    // a 32-bit triangle count, then 50 bytes per triangle.
    if (head.size() < 84 || head.substr(0, 5) == "solid") return true;
    const auto* b = reinterpret_cast<const unsigned char*>(head.data()) + 80;
    const uint64_t count = uint64_t(b[0]) | uint64_t(b[1]) << 8 | uint64_t(b[2]) << 16 | uint64_t(b[3]) << 24;
    uint64_t left = fileSize - 84;
    if (!Fits(count, 50, left)) {
        err = kTooManyElements;
        return false;
    }
    return true;
}

bool CheckOff(std::string_view head, uint64_t fileSize, std::string& err) {
    size_t pos = 0;
    std::string_view line;
    if (!NextLine(head, pos, line)) return true;
    std::vector<std::string_view> w = Words(line);
    w.erase(w.begin());  // the "OFF" keyword; counts may follow on the same line
    while (w.empty()) {
        if (!NextLine(head, pos, line)) return true;
        w = Words(line);
        if (!w.empty() && w[0][0] == '#') w.clear();
    }
    uint64_t vertices = 0, faces = 0;
    if (w.size() < 2 || !ParseCount(w[0], vertices) || !ParseCount(w[1], faces)) return true;
    // A vertex is at least "0 0 0" and a line feed; a face at least its
    // corner count and a separator.
    uint64_t left = fileSize - std::min<uint64_t>(fileSize, pos) + 1;  // a last line without its line feed
    if (!Fits(vertices, 6, left) || !Fits(faces, 2, left)) {
        err = kTooManyElements;
        return false;
    }
    return true;
}

bool IsOffKeyword(std::string_view head) {
    const std::vector<std::string_view> w = Words(head.substr(0, head.find('\n')));
    if (w.empty() || w[0].size() < 3 || w[0].size() > 6 || w[0].substr(w[0].size() - 3) != "OFF") return false;
    return std::all_of(w[0].begin(), w[0].end(), [](char c) { return std::isupper(static_cast<unsigned char>(c)); });
}

void Reply(int fd, const std::string& text) { os::WriteAll(fd, text); }

} // namespace

namespace import {

void SetModelImportSettingsForTesting(const ModelImportSettings& settings) {
    std::lock_guard<std::mutex> lock(sImportSettingsMutex);
    sImportSettings = settings;
}

bool CheckDeclaredCounts(const std::string& path, const std::string& head, uint64_t fileSize, std::string& err) {
    const std::string_view h(head);
    if (h.substr(0, 4) == "ply\n" || h.substr(0, 5) == "ply\r\n") return CheckPly(h, fileSize, err);
    if (IsOffKeyword(h)) return CheckOff(h, fileSize, err);
    const std::string lower = Lower(path);
    if (lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".stl") == 0) return CheckBinaryStl(h, fileSize, err);
    return true;
}

int RunModelImporterTool(int argc, char** argv) {
    // Whatever the importer library prints must not mix into the answer.
    const int out = os::TakeStandardOutput();
    if (argc != 5 || out < 0) return 2;
    os::ModelImportLimits limits;
    const std::string path = argv[1];
    limits.seconds = std::strtod(argv[2], nullptr);
    limits.memoryBytes = std::strtoull(argv[3], nullptr, 10);
    limits.creaseAngleDegrees = std::strtof(argv[4], nullptr);
    if (!(limits.seconds > 0) || limits.memoryBytes == 0 || !std::isfinite(limits.creaseAngleDegrees)) return 2;
    os::ApplyImporterLimits(limits);

    std::string err;
    auto fail = [&] {
        std::replace(err.begin(), err.end(), '\n', ' ');
        Reply(out, "error " + err + "\n");
        return 1;
    };
    try {
        std::string head;
        uint64_t size = 0;
        if (!os::ReadModelFileHead(path, kHeadBytes, head, size, err)) return fail();
        if (!CheckDeclaredCounts(path, head, size, err)) return fail();
    } catch (const std::bad_alloc&) {
        err = "the model file could not be read (the importer ran out of memory)";
        return fail();
    }
    if (!os::ImportModelIntoSharedMemory(path, limits, os::kImporterMemoryFd, err)) return fail();
    Reply(out, "ok\n");
    return 0;
}

} // namespace import

bool LoadModel(const std::string& path, std::vector<ModelVertex>& vertices, std::vector<uint32_t>& indices,
               std::string& err) {
    vertices.clear();
    indices.clear();
    if (path.empty() || path.find('\0') != std::string::npos || !os::PathExists(path) || os::IsDirectory(path)) {
        err = "file not found";
        return false;
    }
    uint64_t fileSize = 0;
    if (!os::ModelFileSize(path, fileSize, err)) return false;
    const import::ModelImportSettings settings = ImportSettings();
    if (!os::ModelImportBuiltIn() && !settings.overrideImporter) {
        err = "model import is not available in this build";
        return false;
    }
    const std::string importer = settings.overrideImporter ? settings.importerPath : os::ModelImporterPath();
    if (importer.empty() || !os::PathExists(importer)) {
        err = "the model importer program (morvanta-model-importer) is not installed";
        return false;
    }
    os::ImportedModel model;
    if (!os::ImportModelInChild(importer, path, LimitsFor(fileSize, settings), model, err)) {
        if (err.empty()) err = "could not read model";
        return false;
    }
    if (model.meshes.empty()) {
        err = "file contains no mesh";
        return false;
    }
    // Indices are 32-bit: a combined mesh beyond that cannot be addressed.
    uint64_t vertexTotal = 0, triangleTotal = 0;
    for (const os::ImportedMeshView& mesh : model.meshes) {
        vertexTotal += mesh.vertexCount;
        triangleTotal += mesh.vertexCount ? mesh.triangleCount : 0;
    }
    if (vertexTotal > std::numeric_limits<uint32_t>::max()) {
        err = "model has too many vertices";
        return false;
    }
    try {
        // Reserved, then appended: each element is written once (resizing
        // would clear the arrays before they are filled).
        vertices.reserve(size_t(vertexTotal));
        indices.reserve(size_t(triangleTotal) * 3);
        for (const os::ImportedMeshView& mesh : model.meshes) {
            const size_t count = mesh.vertexCount;
            if (count == 0) continue;
            const size_t base = vertices.size();
            for (size_t i = 0; i < count; ++i) {
                ModelVertex v;
                std::copy_n(&mesh.positions[i * 3], 3, v.position);
                if (mesh.normals && UsableNormal(&mesh.normals[i * 3])) {
                    std::copy_n(&mesh.normals[i * 3], 3, v.normal);
                } else {
                    v.normal[0] = v.normal[1] = 0.0f;
                    v.normal[2] = 1.0f;
                }
                v.uv[0] = v.uv[1] = 0.0f;
                if (mesh.uvs) {
                    const float u = mesh.uvs[i * 2], w = mesh.uvs[i * 2 + 1];
                    if (std::isfinite(u) && std::isfinite(w)) v.uv[0] = u, v.uv[1] = w;
                }
                vertices.push_back(v);
            }
            if (!mesh.uvs) ProjectUvs(mesh.positions, count, vertices.data() + base);
            // A triangle naming a vertex the mesh does not have would make the
            // renderer read past the vertex buffer: it is dropped.
            const uint32_t* t = mesh.triangles;
            for (size_t i = 0; i < mesh.triangleCount; ++i, t += 3) {
                const uint32_t a = t[0], b = t[1], c = t[2];
                if (a >= count || b >= count || c >= count) continue;
                indices.push_back(uint32_t(base + a));
                indices.push_back(uint32_t(base + b));
                indices.push_back(uint32_t(base + c));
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
