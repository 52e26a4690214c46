// Sleep and wake from logind: its PrepareForSleep(true) signal on the system
// bus comes before the machine sleeps, PrepareForSleep(false) after it woke.
// The watch runs on a thread of its own with its own GLib main context, so
// that connecting never delays the caller (a machine without a system bus,
// or with one that does not answer, only leaves the thread without events).
#include "platform/os/audio/AudioDriver.h"
#include "platform/os/audio/AudioHost.h"
#include "platform/os/queue/Thread.h"

#include <gio/gio.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace Platform::os {
namespace {

constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kManagerInterface = "org.freedesktop.login1.Manager";

class PowerWatch {
public:
    PowerWatch() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)), cancel_(g_cancellable_new()) {
        thread_ = Thread("mv-power-watch", [this] { Run(); });
    }
    ~PowerWatch() {
        g_cancellable_cancel(cancel_);
        // Queued on the watch's context: quits the loop whether it runs yet
        // or not (a thread that found no bus never runs it).
        g_main_context_invoke(context_, &PowerWatch::Quit, loop_);
        thread_.Join();
        g_object_unref(cancel_);
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    // Subscribed, and the bus has the match rule.
    bool Ready() const { return ready_.load(std::memory_order_acquire); }

private:
    static gboolean Quit(gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
    }

    static void OnSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                         GVariant* parameters, gpointer) {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
        gboolean start = FALSE;
        g_variant_get(parameters, "(b)", &start);
        AudioHostReportPower(start != FALSE);
    }

    // The bus went away: no more events until the next process start.
    static void OnClosed(GDBusConnection*, gboolean, GError*, gpointer self) {
        static_cast<PowerWatch*>(self)->ready_.store(false, std::memory_order_release);
    }

    void Run() {
        g_main_context_push_thread_default(context_);
        // A connection of our own rather than GLib's shared one, which ends
        // the process when the bus goes away: a restarted system bus must not
        // take the application with it.
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, cancel_, &error);
        GDBusConnection* bus =
            address ? g_dbus_connection_new_for_address_sync(
                          address,
                          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                          nullptr, cancel_, &error)
                    : nullptr;
        g_free(address);
        if (!bus) {
            g_clear_error(&error);
            g_main_context_pop_thread_default(context_);
            return;
        }
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        const gulong closedId = g_signal_connect(bus, "closed", G_CALLBACK(&PowerWatch::OnClosed), this);
        // Matched by the bus against the name's current owner: only logind
        // itself can make the layer believe the machine sleeps.
        const guint id = g_dbus_connection_signal_subscribe(bus, kLogindName, kManagerInterface, "PrepareForSleep",
                                                            kLogindPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                            &PowerWatch::OnSignal, nullptr, nullptr);
        if (id != 0 && !g_cancellable_is_cancelled(cancel_)) {
            // The match rule reaches the bus before the loop serves signals:
            // a round trip makes the subscription effective before Ready()
            // says so.
            GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                          "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                                          G_DBUS_CALL_FLAGS_NONE, 5000, cancel_, nullptr);
            if (reply) g_variant_unref(reply);
            ready_.store(true, std::memory_order_release);
            g_main_loop_run(loop_);
        }
        ready_.store(false, std::memory_order_release);
        if (id != 0) g_dbus_connection_signal_unsubscribe(bus, id);
        g_signal_handler_disconnect(bus, closedId);
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
        g_main_context_pop_thread_default(context_);
    }

    GMainContext* context_;
    GMainLoop* loop_;
    GCancellable* cancel_;
    std::atomic<bool> ready_{false};
    Thread thread_;
};

std::once_flag gWatchOnce;
PowerWatch* gWatch = nullptr;

// Ends the watch at exit, before GLib's own state goes.
struct WatchOwner {
    ~WatchOwner() { delete gWatch; }
};

} // namespace

void AudioHostStartPowerWatch() {
    std::call_once(gWatchOnce, [] {
        static WatchOwner owner;
        gWatch = new PowerWatch;
    });
}

bool AudioHostPowerWatchActive() { return gWatch && gWatch->Ready(); }

} // namespace Platform::os
