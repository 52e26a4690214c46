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

} // namespace Platform::os
