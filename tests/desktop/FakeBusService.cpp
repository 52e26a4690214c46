/*
 * Runs a D-Bus service on a thread of its own so that a test can call it over the session bus.
 * Start launches the thread, which connects, exports the object, claims the name and then reports
 * the outcome through the mutex and condition variable in State. After success the thread stays in
 * a GLib main loop and passes incoming calls to the handler. Stop ends the loop, joins the thread
 * and frees State, in that order.
 */
#include "tests/desktop/FakeBusService.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace Platform::test {

struct FakeBusService::State {
    Handler handler;
    std::thread thread;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::mutex mutex;
    std::condition_variable cv;
    bool ready = false, ok = false;
};

namespace {
void OnCall(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant* params,
            GDBusMethodInvocation* invocation, gpointer data) {
    auto* handler = static_cast<FakeBusService::Handler*>(data);
    g_dbus_method_invocation_return_value(invocation, (*handler)(method, params, bus, sender ? sender : ""));
}
} // namespace

bool FakeBusService::Start(const std::string& name, const std::string& path, const std::string& xml, Handler handler) {
    state_ = new State;
    state_->handler = std::move(handler);
    State* s = state_;
    s->thread = std::thread([s, name, path, xml] {
        s->context = g_main_context_new();
        // GDBus delivers method calls in the context that is thread-default at registration, so
        // this push has to come before the object is registered.
        g_main_context_push_thread_default(s->context);
        s->loop = g_main_loop_new(s->context, FALSE);
        // A connection of its own, so that the service and the code under
        // test are separate peers on the bus.
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        GDBusConnection* bus = address ? g_dbus_connection_new_for_address_sync(
                                             address,
                                             static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                             nullptr, nullptr, nullptr)
                                       : nullptr;
        g_free(address);
        bool ok = false;
        GDBusNodeInfo* info = bus ? g_dbus_node_info_new_for_xml(xml.c_str(), nullptr) : nullptr;
        if (info) {
            static const GDBusInterfaceVTable kVTable = {OnCall, nullptr, nullptr, {}};
            // Registered before the name is claimed, so a client that sees the name owned finds
            // the object already there. Just the first interface in the XML is exported. The user
            // data points into State, which therefore has to outlive the loop.
            ok = g_dbus_connection_register_object(bus, path.c_str(), info->interfaces[0], &kVTable, &s->handler,
                                                   nullptr, nullptr) != 0;
            GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "RequestName",
                                                      g_variant_new("(su)", name.c_str(), 4u), G_VARIANT_TYPE("(u)"),
                                                      G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
            guint32 result = 0;
            if (r) {
                g_variant_get(r, "(u)", &result);
                g_variant_unref(r);
            }
            // RequestName answers 1 when the caller became the primary owner. Another answer, or
            // the 0 left by a failed call, makes Start return false.
            ok = ok && result == 1;
        }
        {
            std::lock_guard<std::mutex> l(s->mutex);
            s->ready = true;
            s->ok = ok;
        }
        s->cv.notify_all();
        if (ok) g_main_loop_run(s->loop);
        if (info) g_dbus_node_info_unref(info);
        if (bus) {
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        g_main_loop_unref(s->loop);
        g_main_context_pop_thread_default(s->context);
        g_main_context_unref(s->context);
    });
    std::unique_lock<std::mutex> l(s->mutex);
    // The predicate covers spurious wakeups and a thread that reported before this wait began.
    s->cv.wait(l, [s] { return s->ready; });
    return s->ok;
}

void FakeBusService::Stop() {
    if (!state_) return;
    if (state_->ok) // quits from inside the loop, also when it has not started running yet
        g_main_context_invoke(state_->context, [](gpointer loop) {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        }, state_->loop);
    // After a failed Start the thread has skipped its loop and just needs joining. The join comes
    // before the delete because the thread reads State until it ends.
    state_->thread.join();
    delete state_;
    state_ = nullptr;
}

} // namespace Platform::test
