// Scanner output: whatever a misbehaving or crashing scanner prints on its
// pipe is parsed into descriptions and done markers.
#include "platform/plugins/Plugins.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string output(reinterpret_cast<const char*>(data), size);
    for (const Platform::PluginDesc& d : Platform::ParseProbeOutput(output)) {
        // Fields come from one line split at tabs: none can hold a separator.
        for (const std::string* f : {&d.format, &d.name, &d.vendor, &d.identifier, &d.path})
            if (f->find('\t') != std::string::npos || f->find('\n') != std::string::npos) std::abort();
    }
    size_t markerBytes = 0;
    for (const std::string& m : Platform::ParseProbeDoneMarkers(output)) {
        if (m.find('\n') != std::string::npos) std::abort();
        markerBytes += m.size();
    }
    if (markerBytes > size) std::abort();
    return 0;
}
