#pragma once
// Plug-in instances hosted in a process of their own. A fault, a hang or a
// stray thread of the plug-in ends or stalls that process, never the
// application: its blocks render as silence and the handle reports why.
// Everything after creation goes through the ordinary plug-in functions of
// AudioUnits.h with the same handle type and status codes.
#include "platform/plugins/Plugins.h"

#include <cstdint>
#include <string>

namespace Platform {

// As PluginCreate, for any format PluginCreate takes, with the instance in a
// "morvanta-plugin-host" process (found like the scanner: beside the
// executable, "../Helpers", $MORVANTA_PLUGIN_HOST, then the installation's
// "libexec/morvanta/"). Poll until ready; status 2 with the error text on
// failure. Once the host has ended, the poll reports status 2 with "plugin
// host ended: <signal or exit status>" and renders are silent.
PluginHandle* PluginCreateIsolated(const PluginDesc& desc, double sampleRate, int maxFrames);

// Starts a fresh host for an isolated instance (whether or not the old one
// still runs) and gives it the last saved state: the state of the last
// successful PluginSaveState or editor close. Waits until the new instance is
// ready (bounded). False with `error` for a handle that is not isolated or a
// host that cannot be started; the handle is then failed.
bool PluginRestart(PluginHandle* handle, std::string& error);

// True for a handle made by PluginCreateIsolated.
bool PluginIsIsolated(PluginHandle* handle);
// Blocks rendered as silence because the host did not answer within the
// block's deadline (a dead host's blocks are not counted).
uint64_t PluginIsolatedLateBlocks(PluginHandle* handle);
// The host's process id; -1 when there is none.
int PluginIsolatedHostProcess(PluginHandle* handle);

} // namespace Platform
