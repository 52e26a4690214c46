// morvanta-vst3-scanner [--batch] bundle-path ...
// Looks inside VST3 bundles in a process of its own, so that a plug-in that
// crashes or hangs takes down only this tool.
#include "platform/plugins/PluginsInternal.h"

int main(int argc, char** argv) { return Platform::RunVST3ScannerTool(argc, argv); }
