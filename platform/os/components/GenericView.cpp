// The platform's generic editor for plug-ins without one of their own: a
// list of sliders, one per parameter, drawn with Xlib into a child of the window's
// content view. It has its own connection to the display, served by the main
// run loop, and follows the content view when the user resizes the window.
// Losing that connection (the X server went away) must not end the process,
// which is what the client library does by default: the view then stops
// drawing and stops watching the connection; the window layer, which loses
// its own connection at the same moment, reports the editor closed.
#include "platform/os/components/Components.h"
#include "platform/os/runloop/RunLoop.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace Platform::os {
namespace {

constexpr int kRowHeight = 30;
constexpr int kMargin = 10;
constexpr int kLabelWidth = 130;
constexpr int kValueWidth = 70;
constexpr int kFittingWidth = 420;

// A unit's parameter tree as the view's list; a change made in the view is
// the user's, so it is reported to every observer.
class TreeSource final : public ParameterSource {
public:
    explicit TreeSource(std::shared_ptr<Unit> unit) : unit_(std::move(unit)) {}
    int Count() const override {
        return unit_ && unit_->Parameters() ? static_cast<int>(unit_->Parameters()->AllParameters().size()) : 0;
    }
    bool Describe(int index, Info& info) const override {
        const Parameter* p = At(index);
        if (!p) return false;
        info.name = p->displayName.value_or(std::string());
        if (info.name.empty()) info.name = p->identifier;
        info.unit = p->unitName.value_or(std::string());
        info.minValue = p->minValue;
        info.maxValue = p->maxValue;
        return true;
    }
    float Value(int index) const override {
        const Parameter* p = At(index);
        return p ? p->value.load() : 0.0f;
    }
    void SetValue(int index, float value) override {
        if (Parameter* p = At(index)) unit_->Parameters()->SetValue(*p, value);
    }

private:
    Parameter* At(int index) const {
        if (index < 0 || index >= Count()) return nullptr;
        return unit_->Parameters()->AllParameters()[static_cast<size_t>(index)].get();
    }
    std::shared_ptr<Unit> unit_;
};

class GenericView final : public ViewController {
public:
    explicit GenericView(std::shared_ptr<ParameterSource> source) : source_(std::move(source)) {}
    ~GenericView() override { Detach(); }

    void PreferredContentSize(int& w, int& h) const override { w = h = 0; }
    void ViewFrameSize(int& w, int& h) const override {
        w = width_;
        h = height_;
    }
    void ViewFittingSize(int& w, int& h) const override {
        w = kFittingWidth;
        h = std::max(80, 2 * kMargin + kRowHeight * Count());
    }
    void SetViewFrameSize(int w, int h) override {
        if (w == width_ && h == height_) return;
        width_ = w;
        height_ = h;
        if (Live() && window_) {
            XResizeWindow(display_, window_, static_cast<unsigned>(std::max(w, 1)), static_cast<unsigned>(std::max(h, 1)));
            XFlush(display_);
        }
        NotifyFrameChanged();
    }

    bool AttachToParent(unsigned long parentId, std::string& error) override {
        Detach();
        display_ = XOpenDisplay(nullptr);
        if (!display_) {
            error = "cannot open the display";
            return false;
        }
        XSetIOErrorExitHandler(display_, &GenericView::OnConnectionLost, this);
        lost_ = false;
        parent_ = parentId;
        const int screen = DefaultScreen(display_);
        window_ = XCreateSimpleWindow(display_, parent_, 0, 0, static_cast<unsigned>(std::max(width_, 1)),
                                      static_cast<unsigned>(std::max(height_, 1)), 0, BlackPixel(display_, screen),
                                      WhitePixel(display_, screen));
        XSelectInput(display_, window_, ExposureMask | ButtonPressMask | ButtonReleaseMask | Button1MotionMask);
        // The content view's size changes when the user resizes the window.
        XSelectInput(display_, parent_, StructureNotifyMask);
        gc_ = XCreateGC(display_, window_, 0, nullptr);
        XMapWindow(display_, window_);
        XFlush(display_);
        fdId_ = RunLoopAddFd(ConnectionNumber(display_), &GenericView::OnReadable, this);
        // Values also change from the unit and from automation: redraw when
        // they did, a few times a second.
        timerId_ = RunLoopAddTimer(100, &GenericView::OnTimer, this);
        return true;
    }

    void Detach() override {
        StopWatching();
        if (!display_) return;
        // The graphics context's memory is ours to free either way; requests on
        // a lost connection go nowhere.
        if (gc_) XFreeGC(display_, gc_);
        if (window_ && !lost_) XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
        display_ = nullptr;
        window_ = 0;
        gc_ = nullptr;
    }

private:
    bool Live() const { return display_ && !lost_; }

    void StopWatching() {
        if (fdId_) RunLoopRemoveFd(fdId_);
        if (timerId_) RunLoopRemoveTimer(timerId_);
        fdId_ = timerId_ = 0;
    }

    // Called by the client library once the connection failed; returning
    // keeps the process alive, and every later call on the connection is a
    // harmless no-op.
    static void OnConnectionLost(Display*, void* self) { static_cast<GenericView*>(self)->lost_ = true; }

    // Reads what the server sent without writing anything, so that a server
    // that went away is noticed before a draw would write to a closed socket.
    bool CheckConnection() {
        if (!Live()) return false;
        XEventsQueued(display_, QueuedAfterReading);
        if (lost_) StopWatching();
        return !lost_;
    }

    int Count() const { return source_ ? source_->Count() : 0; }

    static void OnReadable(void* self) { static_cast<GenericView*>(self)->HandleEvents(); }
    static void OnTimer(void* self) {
        auto* v = static_cast<GenericView*>(self);
        if (!v->CheckConnection()) return;
        // Events that reading brought in no longer make the descriptor readable.
        if (XQLength(v->display_) > 0) v->HandleEvents();
        if (v->ValuesChanged()) v->Draw();
    }

    bool ValuesChanged() {
        bool changed = false;
        const int count = Count();
        drawn_.resize(static_cast<size_t>(count), -1e30f);
        for (int i = 0; i < count; ++i)
            if (source_->Value(i) != drawn_[static_cast<size_t>(i)]) changed = true;
        return changed;
    }

    void HandleEvents() {
        if (!Live()) return;
        bool redraw = false;
        while (!lost_ && XPending(display_) > 0) {
            XEvent ev;
            XNextEvent(display_, &ev);
            if (ev.type == Expose && ev.xexpose.count == 0) redraw = true;
            else if (ev.type == ConfigureNotify && ev.xconfigure.window == static_cast<::Window>(parent_)) {
                width_ = ev.xconfigure.width;
                height_ = ev.xconfigure.height;
                XResizeWindow(display_, window_, static_cast<unsigned>(width_), static_cast<unsigned>(height_));
                redraw = true;
            } else if (ev.type == ButtonPress && ev.xbutton.button == Button1) {
                dragRow_ = (ev.xbutton.y - kMargin) / kRowHeight;
                redraw |= Drag(ev.xbutton.x);
            } else if (ev.type == MotionNotify && dragRow_ >= 0) {
                redraw |= Drag(ev.xmotion.x);
            } else if (ev.type == ButtonRelease) {
                dragRow_ = -1;
            }
        }
        if (lost_) {
            StopWatching(); // its end-of-file would be readable forever
            return;
        }
        if (redraw) Draw();
    }

    // A change made here is the user's, so it is reported to every observer.
    bool Drag(int x) {
        ParameterSource::Info p;
        if (dragRow_ < 0 || dragRow_ >= Count() || !source_->Describe(dragRow_, p)) return false;
        const int left = kMargin + kLabelWidth, right = width_ - kMargin - kValueWidth;
        if (right <= left) return false;
        const float f = std::clamp(static_cast<float>(x - left) / static_cast<float>(right - left), 0.0f, 1.0f);
        source_->SetValue(dragRow_, p.minValue + f * (p.maxValue - p.minValue));
        return true;
    }

    void Draw() {
        if (!Live() || !window_) return;
        ValuesChanged();
        const int screen = DefaultScreen(display_);
        XClearWindow(display_, window_);
        const int count = Count();
        if (count == 0) {
            XSetForeground(display_, gc_, BlackPixel(display_, screen));
            const char* text = "This plug-in has no parameters.";
            XDrawString(display_, window_, gc_, kMargin, kMargin + 14, text, static_cast<int>(std::strlen(text)));
            XFlush(display_);
            return;
        }
        const int left = kMargin + kLabelWidth, right = std::max(left + 1, width_ - kMargin - kValueWidth);
        for (int i = 0; i < count; ++i) {
            ParameterSource::Info p;
            if (!source_->Describe(i, p)) continue;
            const int y = kMargin + i * kRowHeight;
            const float v = source_->Value(i);
            drawn_[static_cast<size_t>(i)] = v;
            const std::string& name = p.name;
            XSetForeground(display_, gc_, BlackPixel(display_, screen));
            XDrawString(display_, window_, gc_, kMargin, y + 18, name.c_str(), static_cast<int>(name.size()));
            XDrawRectangle(display_, window_, gc_, left, y + 8, static_cast<unsigned>(right - left), 12);
            const float range = p.maxValue > p.minValue ? p.maxValue - p.minValue : 1.0f;
            const float f = std::clamp((v - p.minValue) / range, 0.0f, 1.0f);
            XFillRectangle(display_, window_, gc_, left, y + 8, static_cast<unsigned>(f * static_cast<float>(right - left)),
                           12);
            char text[64];
            std::snprintf(text, sizeof text, "%.3g %s", static_cast<double>(v), p.unit.c_str());
            XDrawString(display_, window_, gc_, right + 8, y + 18, text, static_cast<int>(std::strlen(text)));
        }
        XFlush(display_);
    }

    std::shared_ptr<ParameterSource> source_;
    Display* display_ = nullptr;
    ::Window window_ = 0;
    unsigned long parent_ = 0;
    GC gc_ = nullptr;
    int fdId_ = 0, timerId_ = 0;
    int width_ = 0, height_ = 0;
    int dragRow_ = -1;
    bool lost_ = false;
    std::vector<float> drawn_;
};

} // namespace

std::shared_ptr<ViewController> CreateGenericViewController(const std::shared_ptr<Unit>& unit) {
    return std::make_shared<GenericView>(std::make_shared<TreeSource>(unit));
}

std::shared_ptr<ViewController> CreateGenericViewController(std::shared_ptr<ParameterSource> source) {
    return std::make_shared<GenericView>(std::move(source));
}

} // namespace Platform::os
