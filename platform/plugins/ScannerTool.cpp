// The scanner tool's run: describe each bundle named on the command line and
// print what was found in the line protocol the probers read.
#include "platform/os/process/ChildProcess.h"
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
    // Plug-in code runs while this process holds the protocol pipe: whatever
    // it prints must not land between our fields. The protocol goes to a
    // private copy of the pipe; standard output (C and C++ alike) now means
    // standard error.
    int protocol = os::TakeStandardOutput();
    SuppressAppUIForHeadlessProcess();
    int first = (std::strcmp(argv[1], "--batch") == 0) ? 2 : 1;
    for (int i = first; i < argc; ++i) {
        const std::string path = argv[i];
        if (path.empty()) continue;
        std::vector<PluginDesc> found;
        DescribeVST3Bundle(path, found);
        // A bundle's lines and its marker go out in one write, before the
        // next bundle is touched.
        std::string lines;
        for (const auto& d : found)
            lines += Sanitised(d.format) + '\t' + Sanitised(d.name) + '\t' + Sanitised(d.vendor) + '\t' +
                     Sanitised(d.identifier) + '\t' + Sanitised(d.path) + '\t' + (d.isInstrument ? "1" : "0") + '\n';
        lines += "@done\t" + path + '\n';
        os::WriteAll(protocol, lines);
    }
    os::CloseDescriptor(protocol);
    return 0;
}

bool HandleVST3ScanArguments(int argc, char** argv, int& exitCode) {
    if (argc != 3 || !argv || std::strcmp(argv[1], "--vst3-scan-bundle") != 0) return false;
    char* toolArgs[] = {argv[0], argv[2], nullptr};
    exitCode = RunVST3ScannerTool(2, toolArgs);
    return true;
}

} // namespace Platform
