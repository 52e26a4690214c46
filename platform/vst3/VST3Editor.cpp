// The plug-in's own editor view in a window of the layer. Every call into the
// view runs under the crash guard.
#include "platform/audiounits/EditorDelegate.h"
#include "platform/audiounits/PluginEditorsInternal.h"
#include "platform/os/window/Windows.h"
#include "platform/vst3/HostPlugFrame.h"
#include "platform/vst3/PluginCallGuard.h"
#include "platform/vst3/VST3.h"
#include "platform/vst3/VST3Internal.h"

#include "pluginterfaces/vst/ivsteditcontroller.h"

#include <cstdint>

namespace Platform {

using namespace Steinberg;

namespace {

// A view reporting less than either minimum gets both fallback dimensions: 100 x 400 opens as 640
// x 420, not 120 x 400.
constexpr int kMinEditorWidth = 120, kMinEditorHeight = 80;
constexpr int kFallbackEditorWidth = 640, kFallbackEditorHeight = 420;

bool Fail(std::string& error, const char* message) {
    error = message;
    return false;
}

// For openings that fail before a delegate is set. Clearing the pointer matters: a stale one would
// make the next open take the re-show path with a destroyed window.
void CloseWindowOf(PluginVST3State* st) {
    os::WindowDestroy(st->editorWindow);
    st->editorWindow = nullptr;
}

} // namespace

namespace {

// A slider moved in the generic editor is the user's edit, as in the plug-in's own.
void NoteGenericEdit(PluginHandle* handle, uint64_t address) {
    // Addresses are 64 bits wide in the facade, VST3 parameter ids 32, so the upper half is
    // dropped.
    NoteVST3ParameterEdit(handle, static_cast<uint32_t>(address));
}

} // namespace

// Opens in a fixed order: view, size, window, frame, attach, delegate. The editor is marked open
// only at the end, so a failure on the way never leaves it reported as open.
bool PluginVST3OpenEditor(PluginHandle* handle, std::string& error) {
    if (!handle || !handle->vst3 || !handle->vst3->controller || handle->status != kPluginStatusReady)
        return Fail(error, "plugin not loaded");
    PluginVST3State* st = handle->vst3;
    if (st->editorCrashed) return Fail(error, "plugin's editor crashed previously and is disabled for this session");

    if (handle->genericEditor) return OpenGenericPluginEditor(handle, error, NoteGenericEdit);
    if (st->editorWindow) {
        // Opened before and closed by the user: the same window comes back.
        os::WindowShowAndFocus(st->editorWindow);
        SetPluginEditorOpen(handle, true);
        return true;
    }
    // Without a display the plug-in is not asked for a view at all.
    if (!os::WindowSystemAvailable(error)) return false;

    // A view left from an attempt whose window could not be created is used again instead of
    // asking for a second one.
    if (!st->plugView) {
        Vst::IEditController* controller = st->controller.get();
        IPlugView* created = nullptr;
        if (!RunPluginCallGuarded("createView", handle,
                                  [controller, &created] { created = controller->createView(Vst::ViewType::kEditor); })) {
            st->editorCrashed = true;
            return Fail(error, "plugin crashed creating its editor view");
        }
        // No view of its own: the generic editor shows its parameters.
        if (!created) return OpenGenericPluginEditor(handle, error, NoteGenericEdit);
        // createView hands over a reference, so it is adopted without adding another.
        st->plugView = IPtr<IPlugView>::adopt(created);
    }
    IPlugView* view = st->plugView.get();

    // Starts as zeros and the result of getSize is ignored: a view that fills in nothing yields 0
    // x 0 and so gets the fallback size.
    ViewRect rect{};
    if (!RunPluginCallGuarded("getSize", handle, [view, &rect] { view->getSize(&rect); })) {
        st->editorCrashed = true;
        return Fail(error, "plugin crashed sizing its editor view");
    }
    int width = rect.right - rect.left, height = rect.bottom - rect.top;
    if (width < kMinEditorWidth || height < kMinEditorHeight) {
        width = kFallbackEditorWidth;
        height = kFallbackEditorHeight;
    }

    os::Window* window = os::WindowCreate(handle->desc.name, width, height, error);
    if (!window) return false;
    // Known to resize requests from now on: plug-ins often size themselves
    // while they are being attached.
    st->editorWindow = window;

    // The frame outlives a closed editor and is reused by the next view; only PluginVST3Detach
    // drops it.
    if (!st->plugFrame) st->plugFrame = IPtr<vst3::HostPlugFrame>::adopt(new vst3::HostPlugFrame(handle));
    IPlugFrame* frame = st->plugFrame.get();
    // Set before attaching, so that the view can already request a resize or register descriptors
    // and timers from inside attached.
    if (!RunPluginCallGuarded("setFrame", handle, [view, frame] { view->setFrame(frame); })) {
        st->editorCrashed = true;
        CloseWindowOf(st);
        return Fail(error, "plugin crashed setting its editor frame");
    }

    void* parent = reinterpret_cast<void*>(static_cast<uintptr_t>(os::WindowContentViewId(window)));
    if (!RunPluginCallGuarded("attached", handle,
                              [view, parent] { view->attached(parent, kPlatformTypeX11EmbedWindowID); })) {
        st->editorCrashed = true;
        // The view may be half attached, so it is still told to leave before its release and
        // before its parent window goes. This call is guarded too, and its result changes nothing
        // as the editor is already disabled.
        RunPluginCallGuarded("removed", handle, [view] { view->removed(); });
        st->plugView.reset();
        CloseWindowOf(st);
        return Fail(error, "plugin crashed opening its editor");
    }

    auto* delegate = new MorvantaPluginEditorDelegate(handle);
    os::WindowSetDelegate(window, delegate);
    os::WindowCenter(window);
    os::WindowShowAndFocus(window);
    st->editorDelegate = delegate;
    SetPluginEditorOpen(handle, true);
    return true;
}

// Does nothing for parts that don't exist, so destruction can call it whether or not an editor was
// opened. The view leaves first because it is embedded in the window destroyed last.
void TearDownVST3Editor(PluginHandle* handle) {
    if (!handle || !handle->vst3) return;
    PluginVST3State* st = handle->vst3;
    if (IPlugView* view = st->plugView.get()) {
        RunPluginCallGuarded("removed", handle, [view] { view->removed(); });
        st->plugView.reset();
    }
    if (os::Window* window = st->editorWindow) {
        // Unhooked before the delete, so the window never holds a pointer to a freed delegate.
        os::WindowSetDelegate(window, nullptr);
        delete st->editorDelegate;
        st->editorDelegate = nullptr;
        st->editorWindow = nullptr;
        SetPluginEditorOpen(handle, false);
        os::WindowDestroy(window);
    }
}

void PluginVST3CloseEditor(PluginHandle* handle) {
    // Comes before the editorWindow check because opening the generic editor returns without
    // setting that field.
    if (handle && handle->vst3) CloseGenericPluginEditor(handle);
    if (!handle || !handle->vst3 || !handle->vst3->editorWindow) return;
    TearDownVST3Editor(handle);
}

bool PluginVST3EditorIsOpen(PluginHandle* handle) {
    // Asks the flag, not editorWindow, since a window the user closed stays allocated for the next
    // open.
    return handle && handle->vst3 && handle->editorOpen.load();
}

} // namespace Platform
