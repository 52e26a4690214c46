#pragma once
// The model both import benchmarks read: one million triangles, a 501 x 1001
// grid of shared vertices with a gentle wave, as a binary PLY file or as an
// OBJ file (positions only, or with normals and texture coordinates).
#include <string>

namespace Bench {

void WriteGridModel(const std::string& path);
void WriteGridObj(const std::string& path, bool normalsAndUvs);

} // namespace Bench
