#include "platform/audiounits/PluginEditors.h"

#include "platform/audiounits/EditorDelegate.h"
#include "platform/os/mainqueue/MainQueue.h"
#include "platform/os/runloop/RunLoop.h"
#include "platform/plugins/PluginHandle.h"

namespace Platform {

std::atomic<int> gOpenPluginEditorCount{0};

void SetPluginEditorOpen(PluginHandle* handle, bool open) {
    if (!handle) return;
    // Exchange, then adjust: racing opens and closes keep the count exact.
    if (handle->editorOpen.exchange(open) != open) gOpenPluginEditorCount.fetch_add(open ? 1 : -1);
}

bool AnyPluginEditorOpen() { return gOpenPluginEditorCount.load() > 0; }

bool PumpPluginEditorEvents() {
    // The window connection, the run loop's registrations and the main queue
    // belong to the main thread.
    if (!os::IsMainThread()) return false;
    return os::RunLoopPassOnce();
}

void MorvantaPluginEditorDelegate::WindowWillClose() {
    if (handle) SetPluginEditorOpen(handle, false);
}

void MorvantaPluginEditorDelegate::WindowDidResize() {
    if (handle && !handle->editorApplyingSize) handle->editorUserResized = true;
}

} // namespace Platform
