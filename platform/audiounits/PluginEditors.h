#pragma once
// What plug-in editor windows of every format share: the per-handle open flag
// with the global count of open editors, and the main thread's event pump.
#include <atomic>

namespace Platform {

struct PluginHandle;

// The number of handles whose editor is open; changes only together with a
// handle's open flag, by exactly one.
extern std::atomic<int> gOpenPluginEditorCount;

// Sets the handle's open flag and adjusts the count when the flag changed.
// Safe against concurrent calls; does nothing for a null handle.
void SetPluginEditorOpen(PluginHandle* handle, bool open);

// True while any plug-in editor is open (any thread).
bool AnyPluginEditorOpen();

// One pass of the main thread's run loop with a zero time-out: handles one
// pending source among window-system events, the main queue (creation stages
// of plug-in instances, plug-in messages), and the file descriptors and timers
// plug-in editors registered. True exactly when it handled one. Applications
// call it from their main loop, on the main thread, until it returns false;
// elsewhere it does nothing and returns false.
bool PumpPluginEditorEvents();

} // namespace Platform
