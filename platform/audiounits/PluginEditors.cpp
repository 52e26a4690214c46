/*
 * Shows a plug-in's parameters in a generic editor window, reaching them through the handle's
 * format operations, and counts the open editors. The first open builds window, view and delegate;
 * closing only hides the window, so a later open shows it again, and destroying takes everything
 * apart. Opening, closing, destroying and the user's own close all go through SetPluginEditorOpen,
 * which keeps the handle's flag and the global count in step.
 */
#include "platform/audiounits/PluginEditorsInternal.h"

#include "platform/audiounits/EditorDelegate.h"
#include "platform/os/components/Components.h"
#include "platform/os/mainqueue/MainQueue.h"
#include "platform/os/runloop/RunLoop.h"
#include "platform/plugins/PluginFormat.h"
#include "platform/plugins/PluginHandle.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace Platform {

// Counts handles whose editorOpen flag is set, not windows: a hidden editor keeps its window but
// is not counted.
std::atomic<int> gOpenPluginEditorCount{0};

// Repeating the current state is harmless: a second open finds the flag already true and leaves
// the count alone.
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

namespace {

// The handle's parameters through its format row. Names and ranges are read
// once; values on every look, so changes from automation, state and the
// audio side show.
class HandleParameters final : public os::ParameterSource {
public:
    HandleParameters(PluginHandle* handle, PluginUserEditHook userEdit) : handle_(handle), userEdit_(userEdit) {
        const PluginFormatOps* ops = handle->format;
        const int count = ops->parameterCount(handle);
        for (int i = 0; i < count; ++i) {
            PluginParamInfo p;
            // Skipped parameters shift the rows: if the second of three fails, row 1 is the
            // plug-in's parameter 2. Later reads and writes therefore go by the stored address,
            // never by the plug-in's index.
            if (!ops->parameterInfo(handle, i, p)) continue;
            Row row;
            row.address = p.address;
            row.info.name = p.name;
            row.info.unit = p.unit;
            row.info.minValue = p.minValue;
            row.info.maxValue = p.maxValue > p.minValue ? p.maxValue : p.minValue + 1.0f;
            rows_.push_back(std::move(row));
        }
    }
    int Count() const override { return static_cast<int>(rows_.size()); }
    bool Describe(int index, Info& info) const override {
        if (index < 0 || index >= Count()) return false;
        info = rows_[static_cast<size_t>(index)].info;
        return true;
    }
    float Value(int index) const override {
        // Stays the result when the row index is out of range.
        float v = 0.0f;
        if (index >= 0 && index < Count())
            handle_->format->getParameter(handle_, rows_[static_cast<size_t>(index)].address, v);
        return v;
    }
    void SetValue(int index, float value) override {
        if (index < 0 || index >= Count()) return;
        const uint64_t address = rows_[static_cast<size_t>(index)].address;
        handle_->format->setParameter(handle_, address, value);
        // The hook runs after the value was handed over and gets the parameter's address, not the
        // row index.
        if (userEdit_) userEdit_(handle_, address);
    }

private:
    struct Row {
        uint64_t address = 0;
        Info info;
    };
    PluginHandle* handle_; // the editor goes before the handle
    PluginUserEditHook userEdit_;
    std::vector<Row> rows_;
};

constexpr int kGenericMinWidth = 320, kGenericMinHeight = 80, kGenericMaxHeight = 720;

} // namespace

bool OpenGenericPluginEditor(PluginHandle* handle, std::string& error, PluginUserEditHook userEdit) {
    if (!handle || !handle->format || handle->status != kPluginStatusReady) {
        error = "plugin not loaded";
        return false;
    }
    if (!os::WindowSystemAvailable(error)) return false;
    // A reopened editor keeps the rows and the hook from its first open; the userEdit passed now
    // is not used.
    if (PluginGenericEditor* ed = handle->genericEditor) {
        os::WindowShowAndFocus(ed->window);
        SetPluginEditorOpen(handle, true);
        return true;
    }
    auto view = os::CreateGenericViewController(std::make_shared<HandleParameters>(handle, userEdit));
    int w = 0, h = 0;
    view->ViewFittingSize(w, h);
    // Width has only a lower bound, height has both: a view asking for 200 x 1000 gets 320 x 720.
    w = std::max(w, kGenericMinWidth);
    h = std::clamp(h, kGenericMinHeight, kGenericMaxHeight);
    view->SetViewFrameSize(w, h);
    os::Window* window = os::WindowCreate(handle->desc.name, w, h, error);
    if (!window) return false;
    // The handle does not know the window yet, so a failure destroys it here and the next open
    // starts afresh.
    if (!view->AttachToParent(os::WindowContentViewId(window), error)) {
        os::WindowDestroy(window);
        return false;
    }
    auto* ed = new PluginGenericEditor;
    ed->window = window;
    ed->view = std::move(view);
    ed->delegate = new MorvantaPluginEditorDelegate(handle);
    os::WindowSetDelegate(window, ed->delegate);
    os::WindowCenter(window);
    os::WindowShowAndFocus(window);
    handle->genericEditor = ed;
    SetPluginEditorOpen(handle, true);
    return true;
}

void CloseGenericPluginEditor(PluginHandle* handle) {
    if (!handle || !handle->genericEditor) return;
    os::WindowHide(handle->genericEditor->window);
    SetPluginEditorOpen(handle, false);
}

void DestroyGenericPluginEditor(PluginHandle* handle) {
    if (!handle || !handle->genericEditor) return;
    PluginGenericEditor* ed = handle->genericEditor;
    // The order matters: the delegate is unhooked before it is deleted, so the window cannot call
    // into freed memory, and the view leaves its parent before that window is destroyed.
    handle->genericEditor = nullptr;
    os::WindowSetDelegate(ed->window, nullptr);
    SetPluginEditorOpen(handle, false);
    ed->view->Detach();
    os::WindowDestroy(ed->window);
    delete ed->delegate;
    delete ed;
}

void MorvantaPluginEditorDelegate::WindowWillClose() {
    if (handle) SetPluginEditorOpen(handle, false);
}

void MorvantaPluginEditorDelegate::WindowDidResize() {
    // Resizes that arrive while editorApplyingSize is set do not count as the user's.
    if (handle && !handle->editorApplyingSize) handle->editorUserResized = true;
}

} // namespace Platform
