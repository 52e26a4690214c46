// morvanta-model-importer <model> <seconds> <memory bytes> <crease degrees>
// Reads one model file in a process of its own, within time and memory
// limits, and hands its meshes back through the shared memory it was given
// as descriptor 3; a reader that hangs, faults or runs away with memory
// takes down only this program.
#include "platform/import/ImportInternal.h"

int main(int argc, char** argv) { return Platform::import::RunModelImporterTool(argc, argv); }
