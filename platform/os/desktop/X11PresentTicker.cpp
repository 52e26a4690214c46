// Vertical refreshes of the X display through the Present extension.
#include "platform/os/desktop/DesktopServices.h"
#include "platform/os/queue/Thread.h"

#include <xcb/present.h>
#include <xcb/xcb.h>

#include <poll.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace Platform::os {
namespace {

// Calls a function each time the X server reports a display refresh, on a worker thread of its
// own. StartDisplayRefreshTicker opens a separate connection, checks that the server has Present,
// subscribes to completion events on the root window and hands everything to the ticker. The loop
// then repeats one cycle: request a notification, wait for its event, call the function, request
// again. The ticker owns the connection, so its destructor ends the thread before closing it.
class PresentTicker final : public RefreshTicker {
public:
    PresentTicker(xcb_connection_t* c, xcb_special_event_t* special, xcb_window_t window, std::function<void()> tick)
        : c_(c), special_(special), window_(window), tick_(std::move(tick)) {
        thread_ = Thread("mv-present", [this] { Run(); });
    }
    ~PresentTicker() override {
        // Run uses the connection and the event queue, so the join must come first. It can wait
        // for a running tick_ or one 50 ms poll.
        stopping_ = true;
        thread_.Join();
        xcb_unregister_for_special_event(c_, special_);
        xcb_disconnect(c_);
    }

private:
    void Run() {
        uint32_t serial = 0;
        // True while a request is unanswered, so a poll timeout does not pile up further requests.
        bool asked = false;
        pollfd pfd{xcb_get_file_descriptor(c_), POLLIN, 0};
        while (!stopping_.load(std::memory_order_acquire)) {
            if (!asked) {
                // Target 0 with divisor 1: the next refresh of the display
                // the window is on.
                xcb_present_notify_msc(c_, window_, ++serial, 0, 1, 0);
                xcb_flush(c_);
                asked = true;
            }
            if (xcb_connection_has_error(c_)) return; // the server went away: no more refreshes
            while (xcb_generic_event_t* ev = xcb_poll_for_special_event(c_, special_)) {
                std::free(ev);
                asked = false;
                tick_();
            }
            if (asked) poll(&pfd, 1, 50); // wakes to notice a stop request
        }
    }

    xcb_connection_t* c_;
    xcb_special_event_t* special_;
    xcb_window_t window_;
    std::function<void()> tick_;
    std::atomic<bool> stopping_{false};
    Thread thread_;
};

} // namespace

std::unique_ptr<RefreshTicker> StartDisplayRefreshTicker(std::function<void()> tick) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return nullptr;
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    // xcb_connect reports failure through an error connection, not null, and that object still has
    // to be disconnected.
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return nullptr;
    }
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_present_id);
    if (!ext || !ext->present) {
        xcb_disconnect(c);
        return nullptr;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const xcb_present_event_t eid = xcb_generate_id(c);
    // Registered before events are selected, so the first completion already finds its queue.
    xcb_special_event_t* special = xcb_register_for_special_xge(c, &xcb_present_id, eid, nullptr);
    xcb_present_select_input(c, eid, root, XCB_PRESENT_EVENT_MASK_COMPLETE_NOTIFY);
    return std::make_unique<PresentTicker>(c, special, root, std::move(tick));
}

} // namespace Platform::os
