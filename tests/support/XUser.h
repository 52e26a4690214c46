#pragma once
// What the user or the window manager does to our windows, through a second
// X connection of the test's own. Include it after gtest: Xlib defines macros
// (None, Bool) that clash with gtest's names.
#include <X11/Xlib.h>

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
