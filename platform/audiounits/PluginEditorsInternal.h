#pragma once
// The open flag every format's editor keeps per handle, with the count of open
// editors behind AnyPluginEditorOpen. Inside the layer only: an application
// that set a flag would make the count disagree with the windows.
#include "platform/audiounits/PluginEditors.h"

#include <atomic>

namespace Platform {

// The number of handles whose editor is open; changes only together with a
// handle's open flag, by exactly one.
extern std::atomic<int> gOpenPluginEditorCount;

// Sets the handle's open flag and adjusts the count when the flag changed.
// Safe against concurrent calls; does nothing for a null handle.
void SetPluginEditorOpen(PluginHandle* handle, bool open);

} // namespace Platform
