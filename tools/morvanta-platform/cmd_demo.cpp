// "demo": what the layer can do today, on the bundled plug-ins.
#include "Commands.h"

#include "platform/Platform.h"

#include <algorithm>
#include <cstdio>
#include <dirent.h>

namespace Morvanta::Cli {
namespace {

std::vector<std::string> BundlesIn(const std::string& folder) {
    std::vector<std::string> out;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name.size() > 5 && name.compare(name.size() - 5, 5, ".vst3") == 0) out.push_back(folder + "/" + name);
        }
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

int RunDemo(const std::vector<std::string>&) {
    std::printf("Morvanta platform layer demo\n\n");
    std::vector<std::string> folders = BundledPluginFolders();
    if (folders.empty()) {
        std::fprintf(stderr, "demo: no bundled plug-in folder beside this program\n");
        return 1;
    }
    std::printf("Describing the bundled VST3 bundles in process (%s):\n\n", folders[0].c_str());
    std::vector<std::vector<std::string>> rows;
    for (const std::string& bundle : BundlesIn(folders[0])) {
        // Bundles that would crash or hang the describing process are only
        // ever looked at by the scanner tool in a child process.
        std::string name = bundle.substr(bundle.find_last_of('/') + 1);
        if (name.rfind("crash", 0) == 0 || name.rfind("hang", 0) == 0) {
            rows.push_back({name, "(skipped: only probed out of process)", "", "", ""});
            continue;
        }
        std::vector<Platform::PluginDesc> found;
        if (!Platform::DescribeVST3Bundle(bundle, found)) {
            rows.push_back({name, "(no audio class / failed to load)", "", "", ""});
            continue;
        }
        for (const auto& d : found)
            rows.push_back({name, d.name, d.vendor, d.identifier, d.isInstrument ? "instrument" : "effect"});
    }
    PrintTable({"bundle", "class", "vendor", "identifier", "kind"}, rows);
    return 0;
}

RegisterCommand sDemo({"demo", "demo", "run the demonstration of what works today", RunDemo});

} // namespace
} // namespace Morvanta::Cli
