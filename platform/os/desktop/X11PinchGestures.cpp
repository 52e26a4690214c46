// Pinch gestures on the application's own top-level window through XInput 2.4.
#include "platform/os/desktop/DesktopServices.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <unistd.h>

#include <cstdlib>

namespace Platform::os {
namespace {

// Main thread only, like the gesture state above this layer.
Display* sDisplay = nullptr;
int sXiOpcode = -1;
bool sUnavailable = false;
double sGestureScale = 1.0;

long WindowPid(Display* d, Window w) {
    static const Atom kPid = XInternAtom(d, "_NET_WM_PID", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    long pid = -1;
    if (XGetWindowProperty(d, w, kPid, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
        data && count == 1 && format == 32)
        pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
    if (data) XFree(data);
    return pid;
}

// The active window when it is ours, else any top-level window of ours.
Window ApplicationWindow(Display* d) {
    const Window root = DefaultRootWindow(d);
    static const Atom kActive = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    Window active = None;
    if (XGetWindowProperty(d, root, kActive, 0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
        data && count == 1)
        active = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
    if (data) XFree(data);
    const long self = getpid();
    if (active != None && WindowPid(d, active) == self) return active;
    Window rootOut = None, parent = None, *children = nullptr;
    unsigned int n = 0;
    Window found = None;
    if (XQueryTree(d, root, &rootOut, &parent, &children, &n)) {
        for (unsigned int i = 0; i < n && found == None; ++i)
            if (WindowPid(d, children[i]) == self) found = children[i];
        if (children) XFree(children);
    }
    return found;
}

// Errors of requests sent while a trap is set, on our connection only; the
// handler that was installed before sees everything else.
XErrorHandler sPreviousHandler = nullptr;
int sTrappedError = 0;

int TrapError(Display* d, XErrorEvent* e) {
    if (d == sDisplay) {
        if (!sTrappedError) sTrappedError = e->error_code;
        return 0;
    }
    return sPreviousHandler ? sPreviousHandler(d, e) : 0;
}

// While one lives, errors of our connection are noted instead of reaching
// Xlib's default handler, which ends the process: a window that went away
// between listing and reading it (BadWindow), or pinch events another client
// already selected on our window (BadAccess). Main thread only.
class ErrorTrap {
public:
    ErrorTrap() {
        XSync(sDisplay, False); // earlier errors are not ours to trap
        sTrappedError = 0;
        sPreviousHandler = XSetErrorHandler(TrapError);
    }
    ~ErrorTrap() {
        XSetErrorHandler(sPreviousHandler);
        sPreviousHandler = nullptr;
    }
    // Waits for the server's answers to everything sent so far.
    bool Failed() {
        XSync(sDisplay, False);
        return sTrappedError != 0;
    }
};

} // namespace

bool PinchGesturesAttach() {
    if (sUnavailable) return false;
    if (!sDisplay) {
        const char* name = std::getenv("DISPLAY");
        if (!name || !*name || !(sDisplay = XOpenDisplay(nullptr))) return false; // try again next time
        int event = 0, error = 0, major = 2, minor = 4;
        if (!XQueryExtension(sDisplay, "XInputExtension", &sXiOpcode, &event, &error) ||
            XIQueryVersion(sDisplay, &major, &minor) != Success || major < 2 || (major == 2 && minor < 4)) {
            XCloseDisplay(sDisplay);
            sDisplay = nullptr;
            sUnavailable = true; // the server has no gestures: stop asking
            return false;
        }
    }
    ErrorTrap trap;
    const Window window = ApplicationWindow(sDisplay);
    if (window == None || trap.Failed()) return false; // try again next time
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_GesturePinchBegin);
    XISetMask(bits, XI_GesturePinchUpdate);
    XISetMask(bits, XI_GesturePinchEnd);
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    XISelectEvents(sDisplay, window, &mask, 1);
    if (trap.Failed()) {
        // A window that went away meanwhile: try again next time. Another
        // client taking the gestures on our window: no pinch input for
        // this process.
        if (sTrappedError != BadAccess) return false;
        XCloseDisplay(sDisplay);
        sDisplay = nullptr;
        sUnavailable = true;
        return false;
    }
    return true;
}

void PinchGesturesDrain(const std::function<void(bool began, double magnification)>& onPinch) {
    if (!sDisplay) return;
    while (XPending(sDisplay) > 0) {
        XEvent ev;
        XNextEvent(sDisplay, &ev);
        if (ev.xcookie.type != GenericEvent || ev.xcookie.extension != sXiOpcode || !XGetEventData(sDisplay, &ev.xcookie))
            continue;
        const int type = ev.xcookie.evtype;
        if (type == XI_GesturePinchBegin || type == XI_GesturePinchUpdate || type == XI_GesturePinchEnd) {
            const auto* pinch = static_cast<const XIGesturePinchEvent*>(ev.xcookie.data);
            // The scale is absolute within a gesture (1 at its start); the
            // magnification above counts from 0.
            sGestureScale = pinch->scale;
            onPinch(type == XI_GesturePinchBegin, sGestureScale - 1.0);
        }
        XFreeEventData(sDisplay, &ev.xcookie);
    }
}

} // namespace Platform::os
