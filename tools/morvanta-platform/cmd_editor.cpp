// "editor": opens a plug-in's editor (its own, else the generic one) and serves it until its window closes.
#include "Commands.h"

#include "platform/audiounits/AudioUnits.h"
#include "platform/isolation/Isolation.h"
#include "platform/vst3/VST3.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace Morvanta::Cli {
namespace {

std::string Lower(const std::string& s) { return LowerAscii(s); }

void Rest(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The example bundles shipped with the tool ("MorvantaGain.vst3", ...); the
// fixture bundles beside them are for tests.
std::vector<std::string> ExampleBundles() {
    std::vector<std::string> out;
    for (const std::string& folder : BundledPluginFolders()) {
        for (const std::string& name : FolderEntries(folder))
            if (name.rfind("Morvanta", 0) == 0 && name.size() > 5 && name.compare(name.size() - 5, 5, ".vst3") == 0)
                out.push_back(folder + "/" + name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A bundle path (its first audio class), or an example plug-in by its class
// name ("Morvanta Gain"), its bundle name ("MorvantaGain") or the class name
// without the maker ("gain").
// Kept out of line: inlined, g++ 12 mistakes the vector it frees for `desc`.
[[gnu::noinline]] bool Resolve(const std::string& what, Platform::PluginDesc& desc, std::string& error) {
    std::vector<Platform::PluginDesc> found;
    if (IsFolder(what)) {
        if (!Platform::DescribeVST3Bundle(what, found) || found.empty()) {
            error = "no audio class in " + what;
            return false;
        }
        desc = found[0];
        return true;
    }
    const std::string wanted = Lower(what);
    std::vector<std::string> names;
    for (const std::string& bundle : ExampleBundles()) {
        found.clear();
        if (!Platform::DescribeVST3Bundle(bundle, found)) continue;
        std::string base = bundle.substr(bundle.find_last_of('/') + 1);
        base = Lower(base.substr(0, base.size() - 5));
        for (const Platform::PluginDesc& d : found) {
            const std::string name = Lower(d.name);
            const std::string shortName = name.rfind("morvanta ", 0) == 0 ? name.substr(9) : name;
            if (wanted == name || wanted == shortName || wanted == base) {
                desc = d;
                return true;
            }
            names.push_back(d.name);
        }
    }
    // Identifiers and names of either format, the platform's units included.
    std::string lookupError;
    if (Platform::FindPluginByReference(what, {}, desc, lookupError)) return true;
    error = "no bundle or example plug-in named '" + what + "'";
    if (!names.empty()) {
        error += " (examples:";
        for (const std::string& n : names) error += " '" + n + "'";
        error += ")";
    }
    return false;
}

int RunEditor(const std::vector<std::string>& args) {
    ParsedArgs parsed;
    if (!ParseArgs("editor", args, {"--close-after"}, {"--isolated"}, 1, parsed)) return 2;
    const std::string target = parsed.operands.empty() ? std::string() : parsed.operands[0];
    const double closeAfter = std::atof(parsed.Get("--close-after", "-1").c_str());
    if (target.empty()) {
        std::fprintf(stderr, "usage: morvanta-platform editor <bundle path | identifier | name> [--close-after <s>] [--isolated]\n");
        return 2;
    }

    Platform::PluginDesc desc;
    std::string error;
    if (!Resolve(target, desc, error)) {
        std::fprintf(stderr, "editor: %s\n", error.c_str());
        return 1;
    }
    // Isolated, the editor is a window of the plug-in's own host process.
    Platform::PluginHandle* h = parsed.Has("--isolated") ? Platform::PluginCreateIsolated(desc, 48000.0, 512)
                                                         : Platform::PluginCreate(desc, 48000.0, 512);
    int status = Platform::kPluginStatusInstantiating;
    while ((status = Platform::PluginPoll(h, error)) == Platform::kPluginStatusInstantiating)
        if (!Platform::PumpPluginEditorEvents()) Rest(1);
    if (status != Platform::kPluginStatusReady) {
        std::fprintf(stderr, "editor: %s: %s\n", desc.name.c_str(), error.c_str());
        Platform::PluginDestroy(h);
        return 1;
    }
    if (!Platform::PluginOpenEditor(h, error)) {
        std::fprintf(stderr, "editor: %s: %s\n", desc.name.c_str(), error.c_str());
        Platform::PluginDestroy(h);
        return 1;
    }
    // A platform unit's editor arrives on the main queue a moment later.
    for (auto t = std::chrono::steady_clock::now();
         !Platform::PluginEditorIsOpen(h) && std::chrono::steady_clock::now() - t < std::chrono::seconds(5);)
        if (!Platform::PumpPluginEditorEvents()) Rest(1);
    if (!Platform::PluginEditorIsOpen(h)) {
        std::fprintf(stderr, "editor: %s: the editor did not open\n", desc.name.c_str());
        Platform::PluginDestroy(h);
        return 1;
    }
    std::printf("Editor of '%s' open; close its window to quit.\n", desc.name.c_str());
    std::fflush(stdout);

    const auto start = std::chrono::steady_clock::now();
    while (Platform::PluginEditorIsOpen(h)) {
        if (closeAfter >= 0.0 &&
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= closeAfter)
            break;
        // Serve everything pending, then rest briefly.
        if (!Platform::PumpPluginEditorEvents()) Rest(5);
    }
    Platform::PluginCloseEditor(h);
    // An isolated instance's host may have ended under its editor.
    std::string why;
    const bool failed = Platform::PluginPoll(h, why) == Platform::kPluginStatusFailed;
    if (failed) std::fprintf(stderr, "editor: %s: %s\n", desc.name.c_str(), why.c_str());
    Platform::PluginDestroy(h);
    return failed ? 1 : 0;
}

RegisterCommand sEditor({"editor", "editor <plugin> [--close-after <s>] [--isolated]",
                         "open a plug-in's editor (a bundle path or an example such as 'gain') until its window closes",
                         RunEditor});

} // namespace
} // namespace Morvanta::Cli
