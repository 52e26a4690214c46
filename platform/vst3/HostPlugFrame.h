#pragma once
// The frame a VST3 editor view lives in. It passes the view's resize requests
// to the editor window and, as the Linux run loop, serves the file
// descriptors and timers a view registers through the main thread's pump.
#include "platform/vst3/HostObjects.h"

#include "pluginterfaces/base/smartpointer.h"
#include "pluginterfaces/gui/iplugview.h"

#include <atomic>
#include <memory>
#include <vector>

namespace Platform {

struct PluginHandle;

namespace vst3 {

class HostPlugFrame final
    : public HostObject<HostPlugFrame, Lifetime::Counted, Steinberg::IPlugFrame, Steinberg::Linux::IRunLoop> {
public:
    explicit HostPlugFrame(PluginHandle* owner) : owner(owner) {}
    ~HostPlugFrame();

    Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID iid, void** obj) override;

    Steinberg::tresult PLUGIN_API resizeView(Steinberg::IPlugView* view, Steinberg::ViewRect* newSize) override;

    Steinberg::tresult PLUGIN_API registerEventHandler(Steinberg::Linux::IEventHandler* handler,
                                                       Steinberg::Linux::FileDescriptor fd) override;
    Steinberg::tresult PLUGIN_API unregisterEventHandler(Steinberg::Linux::IEventHandler* handler) override;
    Steinberg::tresult PLUGIN_API registerTimer(Steinberg::Linux::ITimerHandler* handler,
                                                Steinberg::Linux::TimerInterval milliseconds) override;
    Steinberg::tresult PLUGIN_API unregisterTimer(Steinberg::Linux::ITimerHandler* handler) override;

    // Clears the owner and drops every registration, releasing the handlers:
    // the plug-in's code may be unloaded soon, while a view that leaked a
    // reference keeps this frame alive.
    void Detach();

    PluginHandle* owner; // not counted; main thread only

private:
    struct Registration {
        HostPlugFrame* frame = nullptr;
        Steinberg::IPtr<Steinberg::FUnknown> handler;
        int fd = -1;
        int sourceId = 0;
        bool timer = false;
    };
    static void OnFdReady(void* registration);
    static void OnTimer(void* registration);
    void Drop(Steinberg::FUnknown* handler, bool timer);
    // Runs a handler under the crash guard; a crash disables the editor and
    // stops every source of this frame.
    void Serve(const char* label, void (*call)(Steinberg::FUnknown*, int), Steinberg::FUnknown* handler, int fd);

    std::vector<std::unique_ptr<Registration>> registrations_;
};

} // namespace vst3
} // namespace Platform
