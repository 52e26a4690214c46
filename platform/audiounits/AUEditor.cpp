// Audio Unit editors: the unit's own view controller, or the platform's
// generic one, in a window of the layer.
#include "platform/audiounits/AUInternal.h"
#include "platform/audiounits/PluginEditorsInternal.h"
#include "platform/audiounits/EditorDelegate.h"
#include "platform/os/mainqueue/MainQueue.h"
#include "platform/os/window/Windows.h"

#include <algorithm>

namespace Platform {
namespace {

// Shows a unit's editor in a window and keeps that window for reuse. Opening is asynchronous:
// PluginAUOpenEditor asks the unit for a view controller, the answer is posted to the main queue,
// and DeliverViewController looks the handle up again by serial before PresentEditorWindow builds
// the window. Closing only hides the window; TearDownAUEditor destroys it. The window, controller,
// delegate and pending flag live in the handle's PluginAUState.
constexpr int kMinWidth = 120, kMinHeight = 80;
constexpr int kFallbackWidth = 480, kFallbackHeight = 320;

bool Usable(int w, int h) { return w >= kMinWidth && h >= kMinHeight; }

// Runs when the view's frame changes and fits the window to it, until the user has resized the
// window. The preferred size wins over the frame, and a size below the minimum leaves the window
// as it is.
void FollowViewFrame(PluginHandle* handle) {
    PluginAUState* st = handle->au;
    if (!st->editorWindow || handle->editorUserResized || !st->editorViewController) return;
    os::ViewController& vc = *st->editorViewController;
    int w = 0, h = 0;
    vc.PreferredContentSize(w, h);
    if (!Usable(w, h)) {
        if (!vc.HasView()) return;
        vc.ViewFrameSize(w, h);
    }
    if (!Usable(w, h)) return;
    // Marks the resize as made here, not by the user, for as long as it lasts.
    handle->editorApplyingSize = true;
    os::WindowSetContentSize(st->editorWindow, w, h);
    os::WindowCenter(st->editorWindow);
    handle->editorApplyingSize = false;
}

void PresentEditorWindow(PluginHandle* handle, const std::shared_ptr<os::ViewController>& vc) {
    PluginAUState* st = handle->au;
    int w = 0, h = 0;
    vc->PreferredContentSize(w, h);
    if (!Usable(w, h)) {
        // An unusable preferred size is discarded whole, then the view's frame and last its
        // fitting size are tried.
        w = h = 0;
        if (vc->HasView()) {
            vc->ViewFrameSize(w, h);
            if (!Usable(w, h)) vc->ViewFittingSize(w, h);
        }
    }
    if (!Usable(w, h)) {
        // Each side is raised on its own: 600 x 50 becomes 600 x 320, and 100 x 50 becomes 480 x
        // 320.
        w = std::max(w, kFallbackWidth);
        h = std::max(h, kFallbackHeight);
    }
    vc->SetViewFrameSize(w, h);

    std::string error;
    os::Window* window = os::WindowCreate(handle->desc.name, w, h, error);
    if (!window) return; // no display: no editor, as for a unit without one
    // The state owns the delegate and the window is given a bare pointer, so teardown has to unset
    // it before freeing the delegate.
    st->editorDelegate = std::make_unique<MorvantaPluginEditorDelegate>(handle);
    os::WindowSetDelegate(window, st->editorDelegate.get());
    if (vc->HasView()) vc->AttachToParent(os::WindowContentViewId(window), error);
    os::WindowCenter(window);
    os::WindowShowAndFocus(window);
    st->editorWindow = window;
    st->editorViewController = vc;
    SetPluginEditorOpen(handle, true);
    // Installed last, once the window and controller that FollowViewFrame checks are stored. It
    // captures the bare handle, so it must be removed before the handle goes.
    vc->SetFrameObserver([handle] { FollowViewFrame(handle); });
    st->editorFrameObserver = true;
}

// On the main thread, whenever the unit answered. The handle may be gone by
// then; its serial number tells.
void DeliverViewController(uint64_t serial, std::shared_ptr<os::ViewController> vc) {
    PluginHandle* handle = LiveAUHandle(serial);
    if (!handle || !handle->au) return;
    PluginAUState* st = handle->au;
    // Cleared before the early returns, so that an answer without a view controller doesn't block
    // a later request.
    st->editorOpenPending = false;
    if (!vc && st->auUnit) vc = os::CreateGenericViewController(st->auUnit);
    if (!vc) return;
    // An existing window is kept and the newly delivered controller is dropped.
    if (st->editorWindow) {
        os::WindowShowAndFocus(st->editorWindow);
        SetPluginEditorOpen(handle, true);
        return;
    }
    PresentEditorWindow(handle, vc);
}

} // namespace

// True means the request was accepted or a window was shown again; a new window appears only
// later, and its creation can still fail.
bool PluginAUOpenEditor(PluginHandle* handle, std::string& error) {
    PluginAUState* st = handle ? handle->au : nullptr;
    if (!st || !st->auUnit || handle->status != kPluginStatusReady) {
        error = "plugin not loaded";
        return false;
    }
    // Without a display (none at all, or the server went away) nothing could
    // be shown: say so rather than accept a request whose answer is dropped.
    if (!os::WindowSystemAvailable(error)) return false;
    if (st->editorWindow) {
        os::WindowShowAndFocus(st->editorWindow);
        SetPluginEditorOpen(handle, true);
        return true;
    }
    // A second request while the first is unanswered succeeds without asking the unit twice.
    if (st->editorOpenPending) return true;
    st->editorOpenPending = true;
    // The serial is captured instead of the handle, which may be destroyed before the answer
    // arrives.
    const uint64_t serial = st->serial;
    st->auUnit->RequestViewController([serial](std::shared_ptr<os::ViewController> vc) {
        os::MainQueuePost([serial, vc = std::move(vc)]() mutable { DeliverViewController(serial, std::move(vc)); });
    });
    return true;
}

// The window and controller stay alive, so the next open only has to show them.
void PluginAUCloseEditor(PluginHandle* handle) {
    PluginAUState* st = handle ? handle->au : nullptr;
    if (!st || !st->editorWindow) return;
    os::WindowHide(st->editorWindow);
    SetPluginEditorOpen(handle, false);
}

bool PluginAUEditorIsOpen(PluginHandle* handle) { return handle && handle->au && handle->editorOpen.load(); }

// The order matters: the frame observer goes first because it holds the handle, the delegate is
// unset before it is freed, and the view is detached before its window is destroyed. Needs a
// handle whose state still exists.
void TearDownAUEditor(PluginHandle* handle) {
    PluginAUState* st = handle->au;
    if (st->editorFrameObserver && st->editorViewController) st->editorViewController->SetFrameObserver(nullptr);
    st->editorFrameObserver = false;
    if (!st->editorWindow) {
        st->editorViewController.reset();
        return;
    }
    os::WindowSetDelegate(st->editorWindow, nullptr);
    st->editorDelegate.reset();
    SetPluginEditorOpen(handle, false);
    if (st->editorViewController) st->editorViewController->Detach();
    st->editorViewController.reset();
    os::WindowDestroy(st->editorWindow);
    st->editorWindow = nullptr;
}

} // namespace Platform
