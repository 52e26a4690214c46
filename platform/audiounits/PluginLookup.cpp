// Finding a plug-in from what a person typed.
#include "platform/audiounits/AUInternal.h"
#include "platform/core/Strings.h"
#include "platform/lv2/LV2.h"
#include "platform/os/files/Files.h"

namespace Platform {

// Tries the most exact reading first: an existing directory, a prefixed identifier, a bare LV2
// URI, then a name. `out` is written only on success and `error` only on failure. The caller
// supplies the VST3 list, while the other two formats are enumerated here unless the reference is
// a directory.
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
        // A bundle may describe several plug-ins; the first one wins, whereas an ambiguous name is
        // refused below.
        out = found.front();
        return true;
    }
    std::vector<PluginDesc> all;
    EnumerateAudioUnits(all);
    all.insert(all.end(), vst3Known.begin(), vst3Known.end());
    EnumerateLV2Plugins(all);
    // Identifiers resolve through the scan as names do: one that no scan
    // listed has no bundle or unit behind it.
    if (core::StartsWith(reference, "vst3:") || core::StartsWith(reference, "au:") ||
        core::StartsWith(reference, "lv2:")) {
        for (const PluginDesc& d : all)
            if (d.identifier == reference) {
                out = d;
                return true;
            }
        error = "no plug-in with identifier " + reference;
        return false;
    }
    // An LV2 plug-in's URI on its own names it as well.
    for (const PluginDesc& d : all)
        if (d.format == "lv2" && d.identifier.size() > 4 && d.identifier.compare(4, std::string::npos, reference) == 0) {
            // The four characters skipped are the "lv2:" prefix, so the reference urn:example
            // finds the identifier lv2:urn:example.
            out = d;
            return true;
        }
    const std::string wanted = core::ToLowerAscii(reference);
    for (const PluginDesc& d : all)
        if (core::ToLowerAscii(d.name) == wanted) found.push_back(d);
    // Partial names count only when no full name matched; otherwise "verb" could never select a
    // plug-in called Verb while Verb Pro is also listed.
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
        // The same name in two formats lands here too; the identifiers listed are what the user
        // can pass back to choose one.
        error = "\"" + reference + "\" matches several plug-ins:";
        for (const PluginDesc& d : found) error += " " + d.identifier + " (" + d.name + ")";
    }
    return false;
}

} // namespace Platform
