// The scanner tool's run: describe each bundle named on the command line and
// print what was found in the line protocol the probers read.
#include "platform/plugins/PluginsInternal.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace Platform {

namespace {
std::string Sanitised(const std::string& field) {
    std::string out = field;
    for (char& c : out)
        if (c == '\t' || c == '\r' || c == '\n') c = ' ';
    return out;
}
} // namespace

int RunVST3ScannerTool(int argc, char** argv) {
    if (argc < 2) return 1;
    SuppressAppUIForHeadlessProcess();
    int first = (std::strcmp(argv[1], "--batch") == 0) ? 2 : 1;
    for (int i = first; i < argc; ++i) {
        const std::string path = argv[i];
        if (path.empty()) continue;
        std::vector<PluginDesc> found;
        DescribeVST3Bundle(path, found);
        for (const auto& d : found)
            std::printf("%s\t%s\t%s\t%s\t%s\t%d\n", Sanitised(d.format).c_str(), Sanitised(d.name).c_str(),
                        Sanitised(d.vendor).c_str(), Sanitised(d.identifier).c_str(), Sanitised(d.path).c_str(),
                        d.isInstrument ? 1 : 0);
        std::printf("@done\t%s\n", path.c_str());
        std::fflush(stdout);
    }
    return 0;
}

bool HandleVST3ScanArguments(int argc, char** argv, int& exitCode) {
    if (argc != 3 || !argv || std::strcmp(argv[1], "--vst3-scan-bundle") != 0) return false;
    char* toolArgs[] = {argv[0], argv[2], nullptr};
    exitCode = RunVST3ScannerTool(2, toolArgs);
    return true;
}

} // namespace Platform
