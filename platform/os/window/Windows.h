#pragma once
// Top-level editor windows on the layer's own window-system connection.
// Each window has a plain child window as its content view, into which a
// plug-in embeds its editor. Everything here runs on the main thread, and a
// call that changes a window returns once the server has carried it out (a
// plug-in asked to follow a new size finds its parent already resized).
#include <string>

namespace Platform::os {

struct Window;

// What the layer wants to hear about a window: the user pressed its close
// button (the window is then hidden, not destroyed) or resized it.
class WindowDelegate {
public:
    virtual void WindowWillClose() = 0;
    virtual void WindowDidResize() = 0;

protected:
    ~WindowDelegate() = default;
};

// The connection is opened on first use; never in a process whose activation
// policy is "prohibited". False (with a message) when there is no display.
bool WindowSystemAvailable(std::string& error);

// Creates a titled, closable, resizable window whose content area is
// width x height, with a child content view of the same size. Not shown yet.
Window* WindowCreate(const std::string& title, int width, int height, std::string& error);
void WindowDestroy(Window* window);

// The content view's native id (an X window id) for embedding.
unsigned long WindowContentViewId(Window* window);

void WindowSetDelegate(Window* window, WindowDelegate* delegate);
// Centres the window on its screen.
void WindowCenter(Window* window);
// Shows the window, raised above others, with keyboard focus.
void WindowShowAndFocus(Window* window);
void WindowHide(Window* window);
bool WindowIsVisible(Window* window);

// Resizes so that the content area (and the content view) is width x height.
// Not reported to the delegate as a user resize.
void WindowSetContentSize(Window* window, int width, int height);
// The content size the layer last saw (after the server confirmed resizes).
void WindowGetContentSize(Window* window, int& width, int& height);
void WindowSetContentViewSize(Window* window, int width, int height);

// The connection's file descriptor (-1 when closed), so a run loop can wait on it.
int WindowSystemConnectionFd();
// Handles one pending window-system event, also one already queued inside
// the client library. True when one was handled.
bool WindowSystemHandleOneEvent();
// Sends pending requests to the server and waits until it processed them.
void WindowSystemSync();

// ---- Editors that live in another process, shown inside our windows ----
// An isolated plug-in's editor runs in its host process, yet the user should
// see one window of the application: the host makes its editor window inside
// the application's content view, and the application keeps the two together.
// A foreign window may vanish at any moment (its process ended); requests on
// it then fail quietly.

// Sides of a foreign window beyond this are refused: no editor needs them.
constexpr int kMaxForeignWindowSide = 16384;
// Window ids are X resource ids: their top three bits are clear, so a larger
// number is not a window.
constexpr unsigned long kMaxWindowId = 0x1fffffff;

// Host side. While set, windows created here are made inside `parent`, a
// window of another process, instead of on the desktop: at its origin, never
// centred or focused. 0 goes back to top-level windows. False (with a
// message) when the server does not know `parent`.
bool WindowSetForeignParent(unsigned long parent, std::string& error);
// Host side. The window most recently shown inside the current foreign
// parent that is still shown; 0 when none.
unsigned long WindowShownInForeignParent();

// Application side. Takes `child`, a window another process made inside this
// window's content view, as the window's content. The server must confirm
// that `child` exists and is a child of the content view, with sane sides.
// From then on the window takes the child's size whenever it changes, passes
// the user's resizes on to the child, and when the child is unmapped or
// destroyed reports itself closed to its delegate (then hides).
bool WindowEmbedForeign(Window* window, unsigned long child, std::string& error);
// Forgets the embedded child; nothing is done to it.
void WindowReleaseForeign(Window* window);

} // namespace Platform::os
