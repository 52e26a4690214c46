#pragma once
// The delegate of a plug-in editor window, shared by both plug-in formats.
#include "platform/os/window/Windows.h"

#include <memory>

namespace Platform {

struct PluginHandle;

class MorvantaPluginEditorDelegate final : public os::WindowDelegate {
public:
    explicit MorvantaPluginEditorDelegate(PluginHandle* owner) : handle(owner) {}

    // The user closed the window: the editor counts as closed; the window
    // stays with the handle so that the next open shows it again.
    void WindowWillClose() override;
    // The user resized the window: from then on it no longer follows the
    // plug-in view's preferred size.
    void WindowDidResize() override;

    PluginHandle* handle; // not owning
};

namespace os {
class ViewController;
}

// The generic editor of a handle (see OpenGenericPluginEditor).
struct PluginGenericEditor {
    os::Window* window = nullptr;
    MorvantaPluginEditorDelegate* delegate = nullptr; // owned
    std::shared_ptr<os::ViewController> view;
};

} // namespace Platform
