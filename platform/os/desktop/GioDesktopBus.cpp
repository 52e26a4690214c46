// Session and system bus services through GDBus: the file chooser portal, the
// file manager, the application's own org.freedesktop.Application service
// and logind's idle inhibitor.
#include "platform/os/desktop/DesktopServices.h"
#include "platform/os/queue/Thread.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace Platform::os {
namespace {

constexpr int kCallTimeoutMs = 3000;
constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
// A portal being started by the bus, or busy, may take a while to take a
// request; one that has not answered the call in this long is stuck.
constexpr int kPortalCallTimeoutMs = 60000;

struct Unref {
    void operator()(gpointer p) const {
        if (p) g_object_unref(p);
    }
};

GDBusConnection* SessionBus() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    g_clear_error(&error);
    return bus; // a reference of the process-wide shared connection
}

// One filter as the portal takes it: (name, [(0, glob) | (1, MIME type)]).
GVariant* FilterTuple(const FileFilter& f) {
    GVariantBuilder rules;
    g_variant_builder_init(&rules, G_VARIANT_TYPE("a(us)"));
    for (const std::string& p : f.patterns) g_variant_builder_add(&rules, "(us)", 0u, p.c_str());
    for (const std::string& m : f.mimeTypes) g_variant_builder_add(&rules, "(us)", 1u, m.c_str());
    return g_variant_new("(sa(us))", f.name.c_str(), &rules);
}

GVariant* Filters(const std::vector<FileFilter>& filters) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa(us))"));
    for (const FileFilter& f : filters) g_variant_builder_add_value(&list, FilterTuple(f));
    return g_variant_builder_end(&list);
}

GVariant* Bytestring(const std::string& s) { return g_variant_new_bytestring(s.c_str()); }

struct PortalWait {
    bool answered = false;  // the Response signal arrived
    guint32 response = 2;
    std::string uri;
    bool callDone = false;  // the OpenFile/SaveFile call returned
    bool callFailed = false;
    bool callTimedOut = false;
    bool portalGone = false; // the portal's name lost its owner
};

void OnPortalResponse(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                      gpointer data) {
    auto* wait = static_cast<PortalWait*>(data);
    guint32 response = 2;
    GVariant* results = nullptr;
    g_variant_get(params, "(u@a{sv})", &response, &results);
    wait->response = response;
    if (results) {
        const gchar** uris = nullptr;
        if (g_variant_lookup(results, "uris", "^a&s", &uris) && uris && uris[0]) wait->uri = uris[0];
        g_free(uris);
        g_variant_unref(results);
    }
    wait->answered = true;
}

void OnPortalOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                          gpointer data) {
    const gchar *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
    g_variant_get(params, "(&s&s&s)", &name, &oldOwner, &newOwner);
    // The request object belonged to the old owner: once it has gone (also
    // when another process took the name over) no answer will come.
    if (oldOwner && oldOwner[0]) static_cast<PortalWait*>(data)->portalGone = true;
}

void OnPortalCallDone(GObject* source, GAsyncResult* result, gpointer data) {
    auto* wait = static_cast<PortalWait*>(data);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply) g_variant_unref(reply);
    if (error) {
        wait->callFailed = true;
        wait->callTimedOut = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
        g_error_free(error);
    }
    wait->callDone = true;
}

// "/org/freedesktop/portal/desktop/request/SENDER/TOKEN", where SENDER is our
// unique name without ":" and with "." as "_": the path is known before the
// call, so the answer cannot arrive before we listen for it.
std::string RequestPath(GDBusConnection* bus, const std::string& token) {
    std::string sender = g_dbus_connection_get_unique_name(bus);
    if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
    for (char& c : sender)
        if (c == '.') c = '_';
    return "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
}

} // namespace

std::string PathFromFileUri(const std::string& uri) {
    gchar* host = nullptr;
    gchar* path = g_filename_from_uri(uri.c_str(), &host, nullptr);
    // "file://otherhost/etc/passwd" names a file of another machine: taking
    // its path here would open a different, local file.
    const bool local = !host || host[0] == '\0' || g_ascii_strcasecmp(host, "localhost") == 0;
    std::string out = path && local ? path : "";
    g_free(host);
    g_free(path);
    return out;
}

std::string FileUriFromPath(const std::string& path) {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string out = uri ? uri : "";
    g_free(uri);
    return out;
}

ChooserAnswer PortalChooseFile(const FileDialogRequest& request, std::string& path) {
    path.clear();
    std::unique_ptr<GDBusConnection, Unref> bus(SessionBus());
    if (!bus) return ChooserAnswer::Unavailable;

    static std::atomic<unsigned> sCounter{0};
    const std::string token = "morvanta" + std::to_string(getpid()) + "_" + std::to_string(++sCounter);
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    PortalWait wait;
    // Both subscriptions come before the call, so that neither the answer
    // nor the portal's end can slip past.
    const guint subscription = g_dbus_connection_signal_subscribe(
        bus.get(), kPortalName, "org.freedesktop.portal.Request", "Response", RequestPath(bus.get(), token).c_str(),
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE, OnPortalResponse, &wait, nullptr);
    const guint ownerWatch = g_dbus_connection_signal_subscribe(
        bus.get(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
        kPortalName, G_DBUS_SIGNAL_FLAGS_NONE, OnPortalOwnerChanged, &wait, nullptr);
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(TRUE));
    if (!request.save) {
        g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
        g_variant_builder_add(&options, "{sv}", "directory", g_variant_new_boolean(request.folders));
    }
    if (!request.filters.empty()) {
        g_variant_builder_add(&options, "{sv}", "filters", Filters(request.filters));
        g_variant_builder_add(&options, "{sv}", "current_filter", FilterTuple(request.filters[0]));
    }
    if (request.save && !request.suggestedName.empty())
        g_variant_builder_add(&options, "{sv}", "current_name", g_variant_new_string(request.suggestedName.c_str()));
    if (!request.startFolder.empty())
        g_variant_builder_add(&options, "{sv}", "current_folder", Bytestring(request.startFolder));

    GCancellable* cancellable = g_cancellable_new();
    g_dbus_connection_call(bus.get(), kPortalName, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.FileChooser",
                           request.save ? "SaveFile" : "OpenFile",
                           g_variant_new("(ss@a{sv})", "", request.title.c_str(), g_variant_builder_end(&options)),
                           G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kPortalCallTimeoutMs, cancellable,
                           OnPortalCallDone, &wait);
    // The user may take as long as they like once the portal has taken the
    // request; the wait ends with the answer, a failed call, or the portal
    // leaving the bus (its dialog and its answer go with it).
    while (!wait.answered && !wait.portalGone && !wait.callFailed) g_main_context_iteration(context, TRUE);

    ChooserAnswer answer = ChooserAnswer::Cancelled;
    if (wait.answered) {
        if (wait.response == 0) {
            path = PathFromFileUri(wait.uri);
            answer = path.empty() ? ChooserAnswer::Cancelled : ChooserAnswer::Chosen;
        }
    } else if (wait.callTimedOut) {
        // A portal that is merely slow may still show its dialog: opening
        // another chooser now could put two in front of the user.
        answer = ChooserAnswer::Cancelled;
    } else {
        // No portal on the bus, or it went away: another chooser may stand in.
        answer = ChooserAnswer::Unavailable;
    }
    g_cancellable_cancel(cancellable);
    while (!wait.callDone) g_main_context_iteration(context, TRUE); // the callback refers to `wait`
    g_object_unref(cancellable);
    g_dbus_connection_signal_unsubscribe(bus.get(), subscription);
    g_dbus_connection_signal_unsubscribe(bus.get(), ownerWatch);
    g_main_context_pop_thread_default(context);
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_unref(context);
    return answer;
}

bool FileManagerShowItem(const std::string& path) {
    std::unique_ptr<GDBusConnection, Unref> bus(SessionBus());
    if (!bus) return false;
    const std::string uri = FileUriFromPath(path);
    if (uri.empty()) return false;
    const gchar* uris[] = {uri.c_str(), nullptr};
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    g_clear_error(&error);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
}

namespace {

struct AppService {
    std::function<void(const std::vector<std::string>&)> onOpen;
    Thread thread;
};

void HandleAppCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                   GDBusMethodInvocation* invocation, gpointer data) {
    auto* service = static_cast<AppService*>(data);
    if (g_strcmp0(method, "Open") == 0) {
        const gchar** uris = nullptr;
        GVariant* platformData = nullptr;
        g_variant_get(params, "(^a&s@a{sv})", &uris, &platformData);
        std::vector<std::string> paths;
        for (const gchar** u = uris; u && *u; ++u) {
            std::string p = PathFromFileUri(*u);
            if (!p.empty()) paths.push_back(std::move(p)); // web addresses and the like are ignored
        }
        g_free(uris);
        if (platformData) g_variant_unref(platformData);
        if (!paths.empty()) service->onOpen(paths);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

const char kApplicationXml[] =
    "<node><interface name='org.freedesktop.Application'>"
    "<method name='Activate'><arg type='a{sv}' name='platform_data' direction='in'/></method>"
    "<method name='Open'><arg type='as' name='uris' direction='in'/><arg type='a{sv}' name='platform_data' direction='in'/></method>"
    "<method name='ActivateAction'><arg type='s' name='action_name' direction='in'/><arg type='av' name='parameter' direction='in'/>"
    "<arg type='a{sv}' name='platform_data' direction='in'/></method>"
    "</interface></node>";

} // namespace

bool StartApplicationService(const std::string& appId, std::function<void(const std::vector<std::string>&)> onOpen) {
    static std::mutex sMutex;
    static AppService* sService = nullptr; // lives for the process, like the bus name it owns
    std::lock_guard<std::mutex> lock(sMutex);
    if (sService) return true;
    std::unique_ptr<GDBusConnection, Unref> probe(SessionBus());
    if (!probe) return false;
    sService = new AppService{std::move(onOpen), {}};
    std::string objectPath = "/" + appId;
    for (char& c : objectPath)
        if (c == '.') c = '/';
    // Calls are dispatched in the context of the thread that registered the
    // object, so the service runs a loop of its own and never needs the
    // application's main loop.
    std::mutex readyMutex;
    std::condition_variable readyCv;
    bool ready = false;
    sService->thread = Thread("mv-app-service", [appId, objectPath, &readyMutex, &readyCv, &ready] {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        GDBusConnection* bus = SessionBus();
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kApplicationXml, nullptr);
        static const GDBusInterfaceVTable kVTable = {HandleAppCall, nullptr, nullptr, {}};
        g_dbus_connection_register_object(bus, objectPath.c_str(), info->interfaces[0], &kVTable, sService, nullptr, nullptr);
        GVariant* owned = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                      "RequestName", g_variant_new("(su)", appId.c_str(), 4u /* do not queue */),
                                                      nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
        if (owned) g_variant_unref(owned);
        {
            // Notified under the lock: the waiter owns these and may leave
            // (destroying them) as soon as it can see `ready`.
            std::lock_guard<std::mutex> l(readyMutex);
            ready = true;
            readyCv.notify_all();
        }
        GMainLoop* loop = g_main_loop_new(context, FALSE);
        g_main_loop_run(loop); // for the life of the process
    });
    if (!sService->thread.Joinable()) {
        delete sService;
        sService = nullptr;
        return false;
    }
    std::unique_lock<std::mutex> l(readyMutex);
    readyCv.wait(l, [&] { return ready; });
    sService->thread.Detach();
    return true;
}

bool InhibitIdle(const std::string& who, const std::string& why) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    g_clear_error(&error);
    if (!bus) return false;
    GUnixFDList* fds = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
        g_variant_new("(ssss)", "idle", who.c_str(), why.c_str(), "block"), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE,
        kCallTimeoutMs, nullptr, &fds, nullptr, &error);
    g_clear_error(&error);
    g_object_unref(bus);
    if (!reply) return false;
    // The inhibitor holds while this descriptor stays open: for the process's life.
    gint32 index = 0;
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    const int fd = fds ? g_unix_fd_list_get(fds, index, nullptr) : -1;
    if (fds) g_object_unref(fds);
    return fd >= 0;
}

} // namespace Platform::os
