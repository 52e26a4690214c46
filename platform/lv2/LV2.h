#pragma once
// LV2 plug-ins, the Linux platform's own plug-in format. Instances are made
// and used through the format-independent API of AudioUnits.h with a
// description whose format is "lv2".
#include "platform/plugins/Plugins.h"

#include <string>
#include <vector>

namespace Platform {

// Appends one description per LV2 plug-in found in the bundles of LV2_PATH
// (default "~/.lv2:/usr/local/lib/lv2:/usr/lib/lv2"). Reads only the bundles'
// data files, never their code: format "lv2", identifier "lv2:" + the
// plug-in's URI, name, vendor (author, else project), audio channel counts,
// bundle path; an instrument when its class says so or it takes MIDI and has
// no audio input. Bundles whose data cannot be parsed are left out and listed
// by LV2ScanFailures.
void EnumerateLV2Plugins(std::vector<PluginDesc>& out);

// "<bundle path>: <reason>" for each bundle the last enumeration refused.
std::vector<std::string> LV2ScanFailures();

} // namespace Platform
