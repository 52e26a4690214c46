#pragma once
// What the UI host needs from the plug-in host: the process's URID map, the
// log, and the choice of a plug-in's UI from the world's data.
#include "platform/os/lv2/LV2Host.h"

#include <lv2/log/log.h>
#include <lv2/urid/urid.h>

#include <string>

namespace Platform::os::lv2::detail {

LV2_URID_Map* UridMapFeature();
LV2_URID_Unmap* UridUnmapFeature();
LV2_Log_Log* LogFeature();

struct UiBinary {
    std::string pluginUri;
    std::string uri;
    std::string typeUri;
    std::string bundlePath; // with a trailing slash
    std::string binaryPath;
};

// The first UI of the instance's plug-in of type `typeUri` whose required
// features are all among `offered` (null-terminated). False with `reason`
// when there is none.
bool FindUi(const Instance* instance, const char* typeUri, const char* const* offered, UiBinary& out,
            std::string& reason);

} // namespace Platform::os::lv2::detail
