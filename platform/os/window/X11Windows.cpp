#include "platform/os/app/Application.h"
#include "platform/os/window/Windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdio>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Platform::os {

struct Window {
    ::Window frame = 0;   // the top-level window
    ::Window content = 0; // the content view
    WindowDelegate* delegate = nullptr;
    int width = 0, height = 0;                  // content size as last set, by the layer or the user
    int confirmedWidth = 0, confirmedHeight = 0; // the size the server last reported
    // Sizes the layer itself asked for and the server has not confirmed yet,
    // oldest first: their notifications are not user resizes.
    std::vector<std::pair<int, int>> pendingSizes;
    bool visible = false;
};

namespace {

Display* sDisplay = nullptr;
bool sDisplayTried = false;
bool sDisplayDead = false;
bool sLossReported = false;
Atom sWmProtocols = 0, sWmDeleteWindow = 0, sNetWmName = 0, sUtf8String = 0, sNetActiveWindow = 0;
std::unordered_map<::Window, Window*> sWindows;

// A failed request (a window that went away, focus on an unmapped window)
// must never end the process: note it and carry on.
int OnXError(Display*, XErrorEvent* e) {
    // Focusing a window a window manager has not mapped yet fails routinely.
    if (e->request_code == X_SetInputFocus) return 0;
    std::fprintf(stderr, "[window] X error %d on request %d ignored\n", e->error_code, e->request_code);
    return 0;
}

// A lost connection is fatal for the client library's default handler. Mark
// the connection dead instead; the layer stops using it.
// The handler is process-wide: a plug-in's own connection failing must not
// mark ours dead.
void OnXIOErrorExit(Display* d, void*) {
    if (d == sDisplay) sDisplayDead = true;
}
int OnXIOError(Display* d) {
    if (d == sDisplay) sDisplayDead = true;
    return 0;
}

Display* Connection() {
    if (sDisplayDead) return nullptr;
    if (sDisplay || sDisplayTried) return sDisplay;
    if (GetActivationPolicy() == ActivationPolicy::Prohibited) return nullptr;
    sDisplayTried = true;
    XSetErrorHandler(OnXError);
    XSetIOErrorHandler(OnXIOError);
    sDisplay = XOpenDisplay(nullptr);
    if (!sDisplay) return nullptr;
    XSetIOErrorExitHandler(sDisplay, OnXIOErrorExit, nullptr);
    sWmProtocols = XInternAtom(sDisplay, "WM_PROTOCOLS", False);
    sWmDeleteWindow = XInternAtom(sDisplay, "WM_DELETE_WINDOW", False);
    sNetWmName = XInternAtom(sDisplay, "_NET_WM_NAME", False);
    sUtf8String = XInternAtom(sDisplay, "UTF8_STRING", False);
    sNetActiveWindow = XInternAtom(sDisplay, "_NET_ACTIVE_WINDOW", False);
    return sDisplay;
}

Window* FindByFrame(::Window w) {
    auto it = sWindows.find(w);
    return it == sWindows.end() ? nullptr : it->second;
}

// With the server gone every window is gone for the user: each shown one is
// reported closed, once, as if its close button had been pressed. The
// records stay until their owners destroy them. True when it reported.
bool ReportLostConnection() {
    if (!sDisplayDead || sLossReported) return false;
    sLossReported = true;
    std::vector<::Window> frames;
    for (const auto& [frame, w] : sWindows)
        if (w->visible) frames.push_back(frame);
    // A delegate may destroy windows: look each one up again.
    for (::Window frame : frames)
        if (Window* w = FindByFrame(frame)) {
            w->visible = false;
            if (w->delegate) w->delegate->WindowWillClose();
        }
    return true;
}

} // namespace

bool WindowSystemAvailable(std::string& error) {
    if (GetActivationPolicy() == ActivationPolicy::Prohibited) {
        error = "windows are not available in a headless process";
        return false;
    }
    if (!Connection()) {
        error = "cannot open the X display";
        return false;
    }
    return true;
}

Window* WindowCreate(const std::string& title, int width, int height, std::string& error) {
    if (!WindowSystemAvailable(error)) return nullptr;
    if (width < 1) width = 1;
    if (height < 1) height = 1;
    Display* d = sDisplay;
    const int screen = DefaultScreen(d);
    auto* w = new Window;
    w->width = w->confirmedWidth = width;
    w->height = w->confirmedHeight = height;
    w->frame = XCreateSimpleWindow(d, RootWindow(d, screen), 0, 0, static_cast<unsigned>(width),
                                   static_cast<unsigned>(height), 0, BlackPixel(d, screen), WhitePixel(d, screen));
    XSelectInput(d, w->frame, StructureNotifyMask);
    XSetWMProtocols(d, w->frame, &sWmDeleteWindow, 1);
    XStoreName(d, w->frame, title.c_str());
    XChangeProperty(d, w->frame, sNetWmName, sUtf8String, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    XClassHint hint;
    char resName[] = "morvanta-plugin-editor", resClass[] = "Morvanta";
    hint.res_name = resName;
    hint.res_class = resClass;
    XSetClassHint(d, w->frame, &hint);
    w->content = XCreateSimpleWindow(d, w->frame, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), 0,
                                     BlackPixel(d, screen), WhitePixel(d, screen));
    XMapWindow(d, w->content);
    XSync(d, False);
    sWindows[w->frame] = w;
    return w;
}

void WindowDestroy(Window* window) {
    if (!window) return;
    if (sDisplay && !sDisplayDead) {
        XDestroyWindow(sDisplay, window->frame);
        XSync(sDisplay, False);
    }
    sWindows.erase(window->frame);
    delete window;
}

unsigned long WindowContentViewId(Window* window) { return window ? window->content : 0; }

void WindowSetDelegate(Window* window, WindowDelegate* delegate) {
    if (window) window->delegate = delegate;
}

void WindowCenter(Window* window) {
    if (!window || !sDisplay || sDisplayDead) return;
    const int screen = DefaultScreen(sDisplay);
    const int x = (DisplayWidth(sDisplay, screen) - window->width) / 2;
    const int y = (DisplayHeight(sDisplay, screen) - window->height) / 2;
    XMoveWindow(sDisplay, window->frame, x < 0 ? 0 : x, y < 0 ? 0 : y);
    XSync(sDisplay, False);
}

void WindowShowAndFocus(Window* window) {
    if (!window || !sDisplay || sDisplayDead) return;
    XMapRaised(sDisplay, window->frame);
    window->visible = true;
    // Ask a window manager to activate it; without one, focus it directly
    // (an error if it is not viewable yet is harmless).
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = window->frame;
    ev.xclient.message_type = sNetActiveWindow;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 1;
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(sDisplay, DefaultRootWindow(sDisplay), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XSync(sDisplay, False);
    XSetInputFocus(sDisplay, window->frame, RevertToParent, CurrentTime);
    XSync(sDisplay, False);
}

void WindowHide(Window* window) {
    if (!window || !sDisplay || sDisplayDead) return;
    XUnmapWindow(sDisplay, window->frame);
    window->visible = false;
    XSync(sDisplay, False);
}

bool WindowIsVisible(Window* window) { return window && window->visible; }

void WindowSetContentSize(Window* window, int width, int height) {
    if (!window || !sDisplay || sDisplayDead || width < 1 || height < 1) return;
    if (window->pendingSizes.size() >= 16) window->pendingSizes.erase(window->pendingSizes.begin());
    window->pendingSizes.emplace_back(width, height);
    window->width = width;
    window->height = height;
    XResizeWindow(sDisplay, window->frame, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XResizeWindow(sDisplay, window->content, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XSync(sDisplay, False);
}

void WindowGetContentSize(Window* window, int& width, int& height) {
    width = window ? window->width : 0;
    height = window ? window->height : 0;
}

void WindowSetContentViewSize(Window* window, int width, int height) {
    if (!window || !sDisplay || sDisplayDead || width < 1 || height < 1) return;
    XResizeWindow(sDisplay, window->content, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XSync(sDisplay, False);
}

int WindowSystemConnectionFd() { return (sDisplay && !sDisplayDead) ? ConnectionNumber(sDisplay) : -1; }

bool WindowSystemHandleOneEvent() {
    if (!sDisplay) return false;
    if (sDisplayDead) return ReportLostConnection();
    if (XPending(sDisplay) <= 0 || sDisplayDead) return ReportLostConnection();
    XEvent ev;
    XNextEvent(sDisplay, &ev);
    if (ev.type == ClientMessage && ev.xclient.message_type == sWmProtocols &&
        static_cast<Atom>(ev.xclient.data.l[0]) == sWmDeleteWindow) {
        if (Window* w = FindByFrame(ev.xclient.window)) {
            // Closing keeps the window for the next open: it is only hidden.
            if (w->delegate) w->delegate->WindowWillClose();
            if (FindByFrame(ev.xclient.window) == w) WindowHide(w);
        }
    } else if (ev.type == ConfigureNotify) {
        if (Window* w = FindByFrame(ev.xconfigure.window)) {
            const int width = ev.xconfigure.width, height = ev.xconfigure.height;
            // Moves and restacking report the size the server already had.
            if (width == w->confirmedWidth && height == w->confirmedHeight) return true;
            w->confirmedWidth = width;
            w->confirmedHeight = height;
            auto mine = std::find(w->pendingSizes.begin(), w->pendingSizes.end(), std::make_pair(width, height));
            if (mine != w->pendingSizes.end()) {
                w->pendingSizes.erase(w->pendingSizes.begin(), mine + 1); // one of ours
                return true;
            }
            // Someone else (the user, through a window manager) resized it.
            w->pendingSizes.clear();
            w->width = width;
            w->height = height;
            XResizeWindow(sDisplay, w->content, static_cast<unsigned>(width), static_cast<unsigned>(height));
            if (w->delegate) w->delegate->WindowDidResize();
        }
    }
    return true;
}

void WindowSystemSync() {
    if (sDisplay && !sDisplayDead) XSync(sDisplay, False);
}

} // namespace Platform::os
