// Plug-in UIs through suil, embedded natively: an X11 UI into an X window of
// the layer. Every call into the UI's code runs under the crash guard; a UI
// that crashed is left loaded and never called again.
#include "platform/os/guard/CrashGuard.h"
#include "platform/os/lv2/LV2Host.h"
#include "platform/os/lv2/LV2HostInternal.h"

#include <lv2/atom/atom.h>
#include <lv2/options/options.h>
#include <lv2/parameters/parameters.h>
#include <lv2/ui/ui.h>
#include <suil/suil.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace Platform::os::lv2 {

// Embeds a plug-in's X11 editor in a host window and passes control values both ways. UiCreate
// picks the UI, builds its feature list and instantiates it; the other Ui calls work on the
// pointer it returned. Calls from the UI arrive in PortWrite and RequestResize, which get the Ui
// back from the pointer handed out as controller or handle. Options and features point into the Ui
// itself, so it must keep its address while the UI's code lives. Once set, the crashed flag is
// never cleared.
struct Ui {
    UiCallbacks callbacks;
    SuilHost* host = nullptr;
    SuilInstance* instance = nullptr;
    // Both interface pointers come from the UI's extension data and stay null when it offers none.
    const LV2UI_Idle_Interface* idle = nullptr;
    const LV2UI_Resize* resizeInterface = nullptr;
    bool crashed = false;
    float sampleRate = 48000.0f;
    LV2_Options_Option options[2] = {};
    LV2UI_Resize resize = {};
    LV2_Feature featureStore[7] = {};
    const LV2_Feature* features[8] = {};
};

namespace {

// FindUi turns down a UI that requires a feature outside this list, so a name here needs a
// matching entry in featureStore. The null ends the list.
const char* const kOfferedUiFeatures[] = {
    LV2_URID__map, LV2_URID__unmap, LV2_OPTIONS__options, LV2_LOG__log, LV2_UI__parent, LV2_UI__resize,
    LV2_UI__idleInterface, nullptr,
};

// Protocol 0 means a plain float, and the size check keeps the copy within the buffer. NaN and
// infinities are dropped before they reach the host.
void PortWrite(SuilController controller, uint32_t port, uint32_t size, uint32_t protocol, const void* buffer) {
    auto* ui = static_cast<Ui*>(controller);
    if (!ui || protocol != 0 || size != sizeof(float) || !buffer || !ui->callbacks.portWrite) return;
    float value;
    std::memcpy(&value, buffer, sizeof value);
    if (std::isfinite(value)) ui->callbacks.portWrite(ui->callbacks.context, port, value);
}

// Zero means accepted: 800 x 600 is passed on and gives 0, while 0 x 600 or 20000 x 600 gives 1
// and never reaches the callback.
int RequestResize(LV2UI_Feature_Handle handle, int width, int height) {
    auto* ui = static_cast<Ui*>(handle);
    if (!ui || width <= 0 || height <= 0 || width > 16384 || height > 16384) return 1;
    if (ui->callbacks.resize) ui->callbacks.resize(ui->callbacks.context, width, height);
    return 0;
}

// A UI that crashed is kept for the life of the process rather than freed
// under code that may still point into it (and stays reachable for leak checkers).
void Abandon(Ui* ui) {
    static std::mutex sMutex;
    // Allocated and never deleted, so the list outlasts static destruction at exit.
    static auto* sKept = new std::vector<Ui*>;
    std::lock_guard<std::mutex> lock(sMutex);
    sKept->push_back(ui);
}

// Runs fn under the guard; a crash marks the UI.
template <typename F>
bool Guarded(Ui* ui, F fn) {
    if (ui->crashed) return false;
    // A lambda without captures converts to a plain function pointer, so fn itself travels as the
    // context argument.
    const bool survived = RunWithCrashGuard([](void* c) { (*static_cast<F*>(c))(); }, &fn);
    if (!survived) ui->crashed = true;
    return survived;
}

} // namespace

Ui* UiCreate(Instance* instance, unsigned long parent, double sampleRate, const UiCallbacks& callbacks,
             std::string& error) {
    detail::UiBinary binary;
    if (!instance || !detail::FindUi(instance, LV2_UI__X11UI, kOfferedUiFeatures, binary, error)) return nullptr;
    if (!suil_ui_supported(LV2_UI__X11UI, binary.typeUri.c_str())) {
        error = "plugin UI cannot be embedded";
        return nullptr;
    }
    auto* ui = new Ui;
    ui->callbacks = callbacks;
    // A zero, negative, infinite or NaN rate becomes 48000.
    ui->sampleRate = static_cast<float>(sampleRate > 0.0 && std::isfinite(sampleRate) ? sampleRate : 48000.0);
    LV2_URID_Map* map = detail::UridMapFeature();
    // Points at the Ui's float, not the double parameter, because the option is typed as a float
    // and is read through the pointer.
    ui->options[0] = {LV2_OPTIONS_INSTANCE, 0, map->map(map->handle, LV2_PARAMETERS__sampleRate), sizeof(float),
                      map->map(map->handle, LV2_ATOM__Float), &ui->sampleRate};
    // A zero key with a null value ends the options array.
    ui->options[1] = {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr};
    ui->resize = {ui, RequestResize};
    LV2_Feature* f = ui->featureStore;
    f[0] = {LV2_URID__map, map};
    f[1] = {LV2_URID__unmap, detail::UridUnmapFeature()};
    f[2] = {LV2_OPTIONS__options, ui->options};
    f[3] = {LV2_LOG__log, detail::LogFeature()};
    // The window id itself is carried in the pointer, not the address of a variable.
    f[4] = {LV2_UI__parent, reinterpret_cast<void*>(static_cast<uintptr_t>(parent))};
    f[5] = {LV2_UI__resize, &ui->resize};
    // Carries no data: its presence tells the UI that the host drives the idle interface.
    f[6] = {LV2_UI__idleInterface, nullptr};
    for (int i = 0; i < 7; ++i) ui->features[i] = &f[i];
    ui->features[7] = nullptr;
    ui->host = suil_host_new(PortWrite, nullptr, nullptr, nullptr);

    SuilInstance* created = nullptr;
    // The UI may write ports or ask for a size while still being instantiated; both handlers use
    // only the callbacks, which are already set.
    const bool survived = Guarded(ui, [&] {
        created = suil_instance_new(ui->host, ui, LV2_UI__X11UI, binary.pluginUri.c_str(), binary.uri.c_str(),
                                    binary.typeUri.c_str(), binary.bundlePath.c_str(), binary.binaryPath.c_str(),
                                    ui->features);
    });
    if (!survived) {
        // Its memory may be in any state; it stays allocated rather than freed under it.
        Abandon(ui);
        error = "plugin UI crashed in instantiate";
        return nullptr;
    }
    if (!created) {
        suil_host_free(ui->host);
        delete ui;
        error = "plugin UI failed to instantiate";
        return nullptr;
    }
    ui->instance = created;
    // Asking for extension data runs UI code too, hence the guard; the crashed flag is tested
    // right after.
    Guarded(ui, [&] {
        ui->idle = static_cast<const LV2UI_Idle_Interface*>(suil_instance_extension_data(created, LV2_UI__idleInterface));
        ui->resizeInterface = static_cast<const LV2UI_Resize*>(suil_instance_extension_data(created, LV2_UI__resize));
    });
    if (ui->crashed) {
        Abandon(ui);
        error = "plugin UI crashed in instantiate";
        return nullptr;
    }
    return ui;
}

void UiDestroy(Ui* ui) {
    if (!ui) return;
    // A crashed UI is left loaded: its cleanup is as unsafe as what crashed.
    if (!ui->crashed) Guarded(ui, [ui] { suil_instance_free(ui->instance); });
    // Tested again because freeing the instance can itself crash and set the flag. The host is
    // freed only after its instance.
    if (ui->crashed) {
        Abandon(ui);
        return;
    }
    suil_host_free(ui->host);
    delete ui;
}

void UiPortEvent(Ui* ui, uint32_t port, float value) {
    if (!ui || ui->crashed) return;
    // Size and protocol 0 mirror what PortWrite accepts.
    Guarded(ui, [ui, port, value] { suil_instance_port_event(ui->instance, port, sizeof(float), 0, &value); });
}

bool UiIdle(Ui* ui) {
    if (!ui || ui->crashed) return false;
    // A UI without an idle interface needs no turns and counts as still open.
    if (!ui->idle || !ui->idle->idle) return true;
    int closeRequested = 0;
    if (!Guarded(ui, [ui, &closeRequested] { closeRequested = ui->idle->idle(suil_instance_get_handle(ui->instance)); }))
        return false;
    return closeRequested == 0;
}

// Opposite direction to RequestResize: here the UI's own function is called with the UI's handle.
void UiParentResized(Ui* ui, int width, int height) {
    if (!ui || ui->crashed || !ui->resizeInterface || !ui->resizeInterface->ui_resize || width <= 0 || height <= 0)
        return;
    Guarded(ui, [ui, width, height] {
        ui->resizeInterface->ui_resize(suil_instance_get_handle(ui->instance), width, height);
    });
}

} // namespace Platform::os::lv2
