#pragma once
// Pieces of the import subsystem shared with the front end and the tests.
#include "platform/import/Import.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Platform::import {

// Scales a top-row-first mask of mw x mh bytes (rows `stride` bytes apart) to
// width x height by nearest neighbour and stores it bottom row first.
void ScaleMaskBottomUp(const uint8_t* mask, int mw, int mh, size_t stride, int width, int height,
                       std::vector<uint8_t>& out);

// ---- Models ---------------------------------------------------------------

// The model importer program's whole run: argv as it received it (the model's
// path, the time limit in seconds, the memory limit in bytes and the crease
// angle in degrees), the shared memory at descriptor 3; its exit status.
int RunModelImporterTool(int argc, char** argv);

// Refuses a file whose header declares more elements than the file's size
// can hold, before any reader allocates for them (PLY element counts, the
// triangle count of a binary STL, OFF vertex and face counts), and a PLY
// header that never ends. `head` is the start of the file, `fileSize` its
// whole size. True when nothing is wrong as far as the header tells.
bool CheckDeclaredCounts(const std::string& path, const std::string& head, uint64_t fileSize, std::string& err);

// Tests run a stand-in importer or shorter limits. Zero limits: the defaults,
// which grow with the file's size.
struct ModelImportSettings {
    bool overrideImporter = false;
    std::string importerPath;  // used when overrideImporter
    double seconds = 0;
    uint64_t memoryBytes = 0;
};
void SetModelImportSettingsForTesting(const ModelImportSettings& settings);

} // namespace Platform::import
