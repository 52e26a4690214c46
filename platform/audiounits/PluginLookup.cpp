// Finding a plug-in from what a person typed.
#include "platform/audiounits/AUInternal.h"
#include "platform/core/Strings.h"
#include "platform/os/files/Files.h"

namespace Platform {

bool FindPluginByReference(const std::string& reference, const std::vector<PluginDesc>& vst3Known, PluginDesc& out,
                           std::string& error) {
    if (reference.empty()) {
        error = "no plug-in given";
        return false;
    }
    std::vector<PluginDesc> found;
    if (os::IsDirectory(reference)) {
        if (core::EndsWith(reference, ".vst3") || core::EndsWith(reference, ".vst3/"))
            DescribeVST3Bundle(reference, found);
        else
            DescribeAudioUnitBundle(reference, found);
        if (found.empty()) {
            error = "no plug-in in " + reference;
            return false;
        }
        out = found.front();
        return true;
    }
    std::vector<PluginDesc> all;
    EnumerateAudioUnits(all);
    all.insert(all.end(), vst3Known.begin(), vst3Known.end());
    if (core::StartsWith(reference, "vst3:") || core::StartsWith(reference, "au:")) {
        for (const PluginDesc& d : all)
            if (d.identifier == reference) {
                out = d;
                return true;
            }
        // Not listed: creation resolves (or refuses) it.
        out = PluginDesc{};
        out.format = core::StartsWith(reference, "vst3:") ? "vst3" : "au";
        out.identifier = reference;
        out.name = reference;
        return true;
    }
    const std::string wanted = core::ToLowerAscii(reference);
    for (const PluginDesc& d : all)
        if (core::ToLowerAscii(d.name) == wanted) found.push_back(d);
    if (found.empty())
        for (const PluginDesc& d : all)
            if (core::ToLowerAscii(d.name).find(wanted) != std::string::npos) found.push_back(d);
    if (found.size() == 1) {
        out = found.front();
        return true;
    }
    if (found.empty()) {
        error = "no plug-in named \"" + reference + "\"";
    } else {
        error = "\"" + reference + "\" matches several plug-ins:";
        for (const PluginDesc& d : found) error += " " + d.identifier + " (" + d.name + ")";
    }
    return false;
}

} // namespace Platform
