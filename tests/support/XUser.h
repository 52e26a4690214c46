#pragma once
// What the user or the window manager does to our windows, through a second
// X connection of the test's own. Include it after gtest: Xlib defines macros
// (None, Bool) that clash with gtest's names.
#include <X11/Xlib.h>

#include <vector>

namespace Platform::test {

// The window that holds `window` (for a content view, its top-level frame);
// 0 when the server does not know `window`.
inline ::Window ParentOf(Display* user, ::Window window) {
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    XSync(user, False);
    if (!XQueryTree(user, window, &root, &parent, &children, &n)) return 0;
    if (children) XFree(children);
    return parent;
}

// The first child of `window`; 0 when it has none or the server does not know it.
inline ::Window FirstChild(Display* user, ::Window window) {
    ::Window root = 0, parent = 0, *children = nullptr, first = 0;
    unsigned n = 0;
    XSync(user, False);
    if (!XQueryTree(user, window, &root, &parent, &children, &n)) return 0;
    if (n > 0) first = children[0];
    if (children) XFree(children);
    return first;
}

// Size of a window as the server has it (0 x 0 when it does not know it).
struct WindowSize {
    int width = 0, height = 0;
    bool operator==(const WindowSize&) const = default;
};
inline WindowSize SizeOf(Display* user, ::Window window) {
    ::Window root = 0;
    int x = 0, y = 0;
    unsigned w = 0, h = 0, border = 0, depth = 0;
    XSync(user, False);
    WindowSize size;
    if (XGetGeometry(user, window, &root, &x, &y, &w, &h, &border, &depth)) {
        size.width = static_cast<int>(w);
        size.height = static_cast<int>(h);
    }
    return size;
}

// Mapped with all its ancestors: what the user can see.
inline bool IsShown(Display* user, ::Window window) {
    XWindowAttributes a{};
    XSync(user, False);
    return XGetWindowAttributes(user, window, &a) && a.map_state == IsViewable;
}

// The top-level windows the user can see.
inline std::vector<::Window> ViewableTopLevels(Display* user) {
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    std::vector<::Window> shown;
    XSync(user, False);
    if (!XQueryTree(user, DefaultRootWindow(user), &root, &parent, &children, &n)) return shown;
    for (unsigned i = 0; i < n; ++i)
        if (IsShown(user, children[i])) shown.push_back(children[i]);
    if (children) XFree(children);
    return shown;
}

// A click of the first button at (x, y) in `window`, sent to whoever listens
// there; returns once the server has it.
inline void Click(Display* user, ::Window window, int x, int y) {
    XEvent ev{};
    ev.xbutton.type = ButtonPress;
    ev.xbutton.window = window;
    ev.xbutton.x = x;
    ev.xbutton.y = y;
    ev.xbutton.button = Button1;
    ev.xbutton.same_screen = True;
    XSendEvent(user, window, False, ButtonPressMask, &ev);
    XSync(user, False);
}

// The close button of a top-level window: WM_DELETE_WINDOW, as a window
// manager sends it; returns once the server has it.
inline void SendCloseRequest(Display* user, ::Window frame) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = frame;
    ev.xclient.message_type = XInternAtom(user, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(user, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(user, frame, False, NoEventMask, &ev);
    XSync(user, False);
}

} // namespace Platform::test
