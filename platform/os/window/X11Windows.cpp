#include "platform/os/app/Application.h"
#include "platform/os/window/Windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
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

    // Application side: another process's window shown as our content, and
    // the user's sizes passed on to it that it has not confirmed yet.
    ::Window foreign = 0;
    std::vector<std::pair<int, int>> forwardedSizes;
    // Host side: made inside another process's window, when last shown.
    ::Window foreignParent = 0;
    uint64_t shownAt = 0;
};

namespace {

Display* sDisplay = nullptr;
bool sDisplayTried = false;
bool sDisplayDead = false;
bool sLossReported = false;
Atom sWmProtocols = 0, sWmDeleteWindow = 0, sNetWmName = 0, sUtf8String = 0, sNetActiveWindow = 0;
std::unordered_map<::Window, Window*> sWindows;
::Window sForeignParent = 0;
uint64_t sShowCount = 0;

// Other processes' windows we have touched. Once their process is gone every
// request on them fails, which is expected and not worth a line. The error
// handler reads this from whichever thread's connection failed.
constexpr unsigned kForeignSlots = 32;
std::atomic<unsigned long> sForeignIds[kForeignSlots];
std::atomic<unsigned> sForeignNext{0};

bool IsForeign(unsigned long id) {
    for (const auto& slot : sForeignIds)
        if (id != 0 && slot.load(std::memory_order_relaxed) == id) return true;
    return false;
}

void NoteForeign(unsigned long id) {
    if (IsForeign(id)) return;
    sForeignIds[sForeignNext.fetch_add(1, std::memory_order_relaxed) % kForeignSlots].store(id, std::memory_order_relaxed);
}

bool PlausibleWindowId(unsigned long id) { return id != 0 && id <= kMaxWindowId; }

bool SaneForeignSize(int width, int height) {
    return width >= 1 && height >= 1 && width <= kMaxForeignWindowSide && height <= kMaxForeignWindowSide;
}

// A failed request (a window that went away, focus on an unmapped window)
// must never end the process: note it and carry on.
int OnXError(Display*, XErrorEvent* e) {
    // Focusing a window a window manager has not mapped yet fails routinely.
    if (e->request_code == X_SetInputFocus) return 0;
    if ((e->error_code == BadWindow || e->error_code == BadDrawable) && IsForeign(e->resourceid)) return 0;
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

// The window whose content view `parent` holds `child` as its embedded window.
Window* FindByForeign(::Window parent, ::Window child) {
    if (!child) return nullptr;
    for (const auto& [frame, w] : sWindows)
        if (w->content == parent && w->foreign == child) return w;
    return nullptr;
}

bool Exists(::Window id) {
    XWindowAttributes a{};
    return XGetWindowAttributes(sDisplay, id, &a) != 0;
}

// Records a size we asked for, oldest first, so that its notification is not
// taken for someone else's resize.
void NoteOwnSize(std::vector<std::pair<int, int>>& sizes, int width, int height) {
    if (sizes.size() >= 16) sizes.erase(sizes.begin());
    sizes.emplace_back(width, height);
}

// True (and forgotten, with the older ones) when the size is one we asked for.
bool TakeOwnSize(std::vector<std::pair<int, int>>& sizes, int width, int height) {
    auto mine = std::find(sizes.begin(), sizes.end(), std::make_pair(width, height));
    if (mine == sizes.end()) return false;
    sizes.erase(sizes.begin(), mine + 1);
    return true;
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
    if (sForeignParent && !Exists(sForeignParent)) {
        error = "the window to show this in is gone";
        return nullptr;
    }
    auto* w = new Window;
    w->width = w->confirmedWidth = width;
    w->height = w->confirmedHeight = height;
    w->foreignParent = sForeignParent;
    w->frame = XCreateSimpleWindow(d, sForeignParent ? sForeignParent : RootWindow(d, screen), 0, 0,
                                   static_cast<unsigned>(width),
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
    if (!window || !sDisplay || sDisplayDead || window->foreignParent) return;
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
    window->shownAt = ++sShowCount;
    // Inside another process's window: focus belongs to that window's owner.
    if (window->foreignParent) {
        XSync(sDisplay, False);
        return;
    }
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
    NoteOwnSize(window->pendingSizes, width, height);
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

namespace {

// The embedded window changed size: unless we asked for that size, its
// process did (the plug-in wants a new size), and our window follows.
void FollowForeignSize(Window* w, int width, int height) {
    if (TakeOwnSize(w->forwardedSizes, width, height)) return;
    if (!SaneForeignSize(width, height) || (width == w->width && height == w->height)) return;
    w->forwardedSizes.clear();
    WindowSetContentSize(w, width, height);
}

// The embedded window was hidden or destroyed (its process closed the editor
// or ended): for the user the window closes, as if its close button had been
// pressed.
void ForeignContentGone(Window* w) {
    const ::Window frame = w->frame;
    w->foreign = 0;
    w->forwardedSizes.clear();
    if (!w->visible) return;
    if (w->delegate) w->delegate->WindowWillClose();
    if (FindByFrame(frame) == w) WindowHide(w);
}

} // namespace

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
            if (TakeOwnSize(w->pendingSizes, width, height)) return true; // one of ours
            // Someone else (the user, through a window manager) resized it.
            w->pendingSizes.clear();
            w->width = width;
            w->height = height;
            XResizeWindow(sDisplay, w->content, static_cast<unsigned>(width), static_cast<unsigned>(height));
            if (w->foreign) {
                // The embedded editor's process hears it as its own user's resize.
                NoteOwnSize(w->forwardedSizes, width, height);
                XResizeWindow(sDisplay, w->foreign, static_cast<unsigned>(width), static_cast<unsigned>(height));
                XFlush(sDisplay);
            }
            if (w->delegate) w->delegate->WindowDidResize();
        } else if (Window* w = FindByForeign(ev.xconfigure.event, ev.xconfigure.window)) {
            FollowForeignSize(w, ev.xconfigure.width, ev.xconfigure.height);
        }
    } else if (ev.type == DestroyNotify) {
        if (Window* w = FindByForeign(ev.xdestroywindow.event, ev.xdestroywindow.window)) ForeignContentGone(w);
    } else if (ev.type == UnmapNotify) {
        if (Window* w = FindByForeign(ev.xunmap.event, ev.xunmap.window)) ForeignContentGone(w);
    }
    return true;
}

void WindowSystemSync() {
    if (sDisplay && !sDisplayDead) XSync(sDisplay, False);
}

bool WindowSetForeignParent(unsigned long parent, std::string& error) {
    if (!parent) {
        sForeignParent = 0;
        return true;
    }
    if (!WindowSystemAvailable(error)) return false;
    if (!PlausibleWindowId(parent)) {
        error = "not a window id";
        return false;
    }
    NoteForeign(parent);
    if (!Exists(parent)) {
        error = "the window to show this in does not exist";
        return false;
    }
    sForeignParent = parent;
    return true;
}

unsigned long WindowShownInForeignParent() {
    if (!sForeignParent) return 0;
    const Window* newest = nullptr;
    for (const auto& [frame, w] : sWindows)
        if (w->foreignParent == sForeignParent && w->visible && (!newest || w->shownAt > newest->shownAt)) newest = w;
    return newest ? newest->frame : 0;
}

bool WindowEmbedForeign(Window* window, unsigned long child, std::string& error) {
    if (!window || !sDisplay || sDisplayDead) {
        error = "no window to embed into";
        return false;
    }
    if (!PlausibleWindowId(child)) {
        error = "not a window id";
        return false;
    }
    NoteForeign(child);
    // Told of the child's changes from now on, before its size is read, so
    // that no change falls in between.
    XSelectInput(sDisplay, window->content, SubstructureNotifyMask);
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(sDisplay, child, &root, &parent, &children, &count)) {
        error = "the window to embed does not exist";
        return false;
    }
    if (children) XFree(children);
    XWindowAttributes a{};
    if (parent != window->content || !XGetWindowAttributes(sDisplay, child, &a)) {
        error = "the window to embed is not inside this window";
        return false;
    }
    if (a.map_state == IsUnmapped) {
        error = "the window to embed is not shown";
        return false;
    }
    if (!SaneForeignSize(a.width, a.height)) {
        error = "the window to embed has an absurd size";
        return false;
    }
    window->foreign = child;
    window->forwardedSizes.clear();
    if (a.width != window->width || a.height != window->height) WindowSetContentSize(window, a.width, a.height);
    return true;
}

void WindowReleaseForeign(Window* window) {
    if (!window) return;
    window->foreign = 0;
    window->forwardedSizes.clear();
}

} // namespace Platform::os
