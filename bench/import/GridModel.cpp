/*
 * Generates one large triangle mesh, a wavy height field of 500 by 1000 cells, as binary PLY or as
 * OBJ text. Either way it has 501 * 1001 = 501,501 vertices and 1,000,000 triangles. Vertices are
 * written row by row, and the faces rely on that order to work out their indices. Each file is
 * built whole in memory and written in one go.
 */
#include "bench/import/GridModel.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>

namespace Bench {

void WriteGridModel(const std::string& path) {
    const int cols = 500, rows = 1000;
    // The counts in the header must match what the two loops below append, since a PLY reader
    // relies on them to find where the faces begin.
    std::string out = "ply\nformat binary_little_endian 1.0\nelement vertex " + std::to_string((cols + 1) * (rows + 1)) +
                      "\nproperty float x\nproperty float y\nproperty float z\nelement face " +
                      std::to_string(cols * rows * 2) + "\nproperty list uchar int vertex_indices\nend_header\n";
    for (int r = 0; r <= rows; ++r)
        for (int c = 0; c <= cols; ++c) {
            const float v[3] = {float(c), float(r), std::sin(c * 0.05f) * std::cos(r * 0.05f)};
            // Copies the floats as they lie in memory, which fits the header's little-endian
            // format only on a little-endian machine.
            out.append(reinterpret_cast<const char*>(v), sizeof v);
        }
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            // The corners of one cell; the first has a = 0, b = 1, d = 501, e = 502, giving
            // triangles 0 1 502 and 0 502 501 that share the diagonal a-e.
            const int a = r * (cols + 1) + c, b = a + 1, d = a + cols + 1, e = d + 1;
            const int32_t tris[2][3] = {{a, b, e}, {a, e, d}};
            for (const int32_t* tri : tris) {
                // One byte for the corner count, then three 4-byte indices, as the header's list
                // property declares.
                out.push_back(3);
                out.append(reinterpret_cast<const char*>(tri), 12);
            }
        }
    std::ofstream(path, std::ios::binary).write(out.data(), std::streamsize(out.size()));
}

void WriteGridObj(const std::string& path, bool normalsAndUvs) {
    const int cols = 500, rows = 1000;
    std::string out;
    char line[256];
    for (int r = 0; r <= rows; ++r)
        for (int c = 0; c <= cols; ++c) {
            int n = std::snprintf(line, sizeof line, "v %d %d %.6f\n", c, r, std::sin(c * 0.05f) * std::cos(r * 0.05f));
            // Appends to the same buffer behind the vertex line, so n ends up as the length of all
            // three lines.
            if (normalsAndUvs)
                n += std::snprintf(line + n, sizeof line - size_t(n), "vn 0 0 1\nvt %.6f %.6f\n", c / double(cols),
                                   r / double(rows));
            out.append(line, size_t(n));
        }
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            // OBJ indices start at 1; with normals and texture coordinates
            // each corner names all three by the same number.
            const int a = r * (cols + 1) + c + 1, b = a + 1, d = a + cols + 1, e = d + 1;
            // The longer form has 18 numbers of at most six digits, which fits well within the 256
            // characters of line.
            const int n = normalsAndUvs
                              ? std::snprintf(line, sizeof line, "f %d/%d/%d %d/%d/%d %d/%d/%d\nf %d/%d/%d %d/%d/%d %d/%d/%d\n",
                                              a, a, a, b, b, b, e, e, e, a, a, a, e, e, e, d, d, d)
                              : std::snprintf(line, sizeof line, "f %d %d %d\nf %d %d %d\n", a, b, e, a, e, d);
            out.append(line, size_t(n));
        }
    std::ofstream(path, std::ios::binary).write(out.data(), std::streamsize(out.size()));
}

} // namespace Bench
