/*
 * Lets a plug-in's editor ask the host to resize its window and to call it back from the host's
 * run loop. Each accepted fd or timer becomes a heap-allocated registration whose address is the
 * run loop's callback context. The static callbacks turn that context back into a handler and pass
 * it to Serve, which makes the guarded plug-in call. Drop undoes registrations, and a null owner
 * stops both new registrations and callbacks.
 */
#include "platform/vst3/HostPlugFrame.h"

#include "platform/os/runloop/RunLoop.h"
#include "platform/os/window/Windows.h"
#include "platform/vst3/PluginCallGuard.h"
#include "platform/vst3/VST3Internal.h"

#include <cstring>

namespace Platform::vst3 {

using namespace Steinberg;

HostPlugFrame::~HostPlugFrame() { Detach(); }

tresult HostPlugFrame::queryInterface(const TUID iid, void** obj) {
    // FUnknown is a base of both interfaces, so the cast has to pick one path; using IPlugFrame
    // for both ids gives a plug-in the same identity pointer each time.
    auto* frame = static_cast<IPlugFrame*>(this);
    return Answer(frame, iid, obj,
                  {{FUnknown::iid, frame}, {IPlugFrame::iid, frame}, {Linux::IRunLoop::iid, static_cast<Linux::IRunLoop*>(this)}});
}

// Accepts a request only from the view now open in the editor window. The size comes from the
// rectangle's edges: left 10 and right 810 give a width of 800.
tresult HostPlugFrame::resizeView(IPlugView* view, ViewRect* newSize) {
    PluginHandle* handle = owner;
    if (!handle || !handle->vst3 || !newSize) return kResultFalse;
    PluginVST3State* st = handle->vst3;
    if (!st->editorWindow || !view || view != st->plugView) return kResultFalse;
    const int width = newSize->right - newSize->left;
    const int height = newSize->bottom - newSize->top;
    if (width < 1 || height < 1) return kResultFalse;

    os::WindowSetContentViewSize(st->editorWindow, width, height);
    handle->editorApplyingSize = true;
    os::WindowSetContentSize(st->editorWindow, width, height);
    handle->editorApplyingSize = false;
    // The view hears of its size after the window has it; if this call fails, the window keeps the
    // new size.
    if (!RunPluginCallGuarded("onSize", handle, [view, newSize] { view->onSize(newSize); })) {
        st->editorCrashed = true;
        return kResultFalse;
    }
    return kResultOk;
}

// The handler and fd are read out of the registration before Serve starts, so the handler may
// destroy the registration during its own call.
void HostPlugFrame::OnFdReady(void* context) {
    auto* r = static_cast<Registration*>(context);
    r->frame->Serve(
        "onFDIsSet", [](FUnknown* h, int fd) { static_cast<Linux::IEventHandler*>(h)->onFDIsSet(fd); }, r->handler.get(),
        r->fd);
}

void HostPlugFrame::OnTimer(void* context) {
    auto* r = static_cast<Registration*>(context);
    r->frame->Serve("onTimer", [](FUnknown* h, int) { static_cast<Linux::ITimerHandler*>(h)->onTimer(); },
                    r->handler.get(), -1);
}

void HostPlugFrame::Serve(const char* label, void (*call)(FUnknown*, int), FUnknown* handler, int fd) {
    // The handler may unregister itself (and drop the registration with its
    // reference) while it runs: this call holds one of its own, and one of
    // the frame's.
    const IPtr<FUnknown> keepHandler(handler);
    const IPtr<HostPlugFrame> keepFrame(this);
    PluginHandle* handle = owner;
    if (!handle) return;
    if (RunPluginCallGuarded(label, handle, [call, handler, fd] { call(handler, fd); })) return;
    if (handle->vst3) handle->vst3->editorCrashed = true;
    // One failed call removes all fds and timers of this frame, not just the one that failed.
    Drop(nullptr, false);
    Drop(nullptr, true);
}

tresult HostPlugFrame::registerEventHandler(Linux::IEventHandler* handler, Linux::FileDescriptor fd) {
    if (!owner || !handler || fd < 0) return kInvalidArgument;
    auto r = std::make_unique<Registration>();
    r->frame = this;
    r->handler = handler;
    r->fd = fd;
    // The context pointer stays valid when the vector grows, since only the unique_ptr moves.
    r->sourceId = os::RunLoopAddFd(fd, OnFdReady, r.get());
    if (!r->sourceId) return kResultFalse;
    registrations_.push_back(std::move(r));
    return kResultOk;
}

tresult HostPlugFrame::unregisterEventHandler(Linux::IEventHandler* handler) {
    if (!handler) return kInvalidArgument;
    Drop(handler, false);
    return kResultOk;
}

tresult HostPlugFrame::registerTimer(Linux::ITimerHandler* handler, Linux::TimerInterval milliseconds) {
    if (!owner || !handler || milliseconds == 0) return kInvalidArgument;
    auto r = std::make_unique<Registration>();
    r->frame = this;
    r->handler = handler;
    r->timer = true;
    // Clamping before the cast keeps the value within int: 7200000 becomes 3600000.
    const int interval = milliseconds > 3600000 ? 3600000 : static_cast<int>(milliseconds);
    r->sourceId = os::RunLoopAddTimer(interval, OnTimer, r.get());
    if (!r->sourceId) return kResultFalse;
    registrations_.push_back(std::move(r));
    return kResultOk;
}

tresult HostPlugFrame::unregisterTimer(Linux::ITimerHandler* handler) {
    if (!handler) return kInvalidArgument;
    Drop(handler, true);
    return kResultOk;
}

// Removes every registration of one kind that matches the handler; a null handler matches all of
// that kind.
void HostPlugFrame::Drop(FUnknown* handler, bool timer) {
    // Removed from the list first: releasing may re-enter this frame.
    std::vector<std::unique_ptr<Registration>> dropped;
    for (auto it = registrations_.begin(); it != registrations_.end();) {
        if ((*it)->timer == timer && (!handler || (*it)->handler.get() == handler)) {
            if (timer)
                os::RunLoopRemoveTimer((*it)->sourceId);
            else
                os::RunLoopRemoveFd((*it)->sourceId);
            dropped.push_back(std::move(*it));
            it = registrations_.erase(it);
        } else {
            ++it;
        }
    }
    dropped.clear(); // releases the handlers
}

void HostPlugFrame::Detach() {
    // Cleared first, so a handler that tries to register again while being released is refused.
    owner = nullptr;
    Drop(nullptr, false);
    Drop(nullptr, true);
}

} // namespace Platform::vst3
