/*
 * Routes plug-in calls through the crash guard and turns an abandoned call into a false result,
 * leaving it to the caller to disable the feature.
 */
#include "platform/vst3/PluginCallGuard.h"

#include "platform/os/guard/CrashGuard.h"
#include "platform/plugins/PluginHandle.h"

#include <cstdio>

namespace Platform {

void InstallPluginCallCrashHandlerOnce() { os::InstallCrashGuardHandlerOnce(); }

bool RunPluginCallGuardedFn(const char* label, PluginHandle* handle, void (*fn)(void*), void* context) {
    // Nothing to run counts as success.
    if (!fn) return true;
    if (os::RunWithCrashGuard(fn, context)) return true;
    std::fprintf(stderr, "[VST3] plugin '%s' crashed inside %s - call aborted\n",
                 handle ? handle->desc.name.c_str() : "?", label ? label : "?");
    return false;
}

} // namespace Platform
