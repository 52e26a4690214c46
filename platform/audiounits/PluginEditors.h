#pragma once
// What plug-in editor windows of every format share: whether any is open,
// the main thread's event pump and the generic editor.
#include <cstdint>
#include <string>

namespace Platform {

struct PluginHandle;

// True while any plug-in editor is open (any thread).
bool AnyPluginEditorOpen();

// One pass of the main thread's run loop with a zero time-out: handles one
// pending source among window-system events, the main queue (creation stages
// of plug-in instances, plug-in messages), and the file descriptors and timers
// plug-in editors registered. True exactly when it handled one. Applications
// call it from their main loop, on the main thread, until it returns false;
// elsewhere it does nothing and returns false.
bool PumpPluginEditorEvents();

// ---- The generic editor, for a plug-in of any format without one of its own --

// Told of every value the user sets in the generic editor (main thread).
using PluginUserEditHook = void (*)(PluginHandle* handle, uint64_t address);

// One slider per parameter of the handle, through the facade's parameter
// calls, in a window of the layer. Shows the window again when it exists.
// False with `error` when nothing could be shown (no display).
bool OpenGenericPluginEditor(PluginHandle* handle, std::string& error, PluginUserEditHook userEdit = nullptr);
// Hides the window; it comes back on the next open.
void CloseGenericPluginEditor(PluginHandle* handle);
// Takes the editor apart; destruction calls it before the format is released.
void DestroyGenericPluginEditor(PluginHandle* handle);

} // namespace Platform
