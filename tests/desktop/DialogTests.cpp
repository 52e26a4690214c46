// The dialog family: requests, the portal's chooser played on a private
// session bus, and the GTK chooser without a display.
#include "platform/desktop/Desktop.h"
#include "platform/desktop/DialogTypes.h"

#include "tests/desktop/FakeBusService.h"
#include "tests/support/Services.h"
#include "tests/support/TestSupport.h"

#include "tests/support/Xvfb.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <mutex>

namespace Platform::test {
namespace {

using desktop::DialogKind;
using desktop::DialogRequest;

// Whether the chooser's own matcher (GTK's, as the portal's GTK back end
// also uses) offers a file of this name under the request's filters.
bool Offered(const os::FileDialogRequest& r, const std::string& name) {
    for (const auto& f : r.filters) {
        // A new filter has a floating reference. Sinking it makes it ours, so that the unref below
        // frees the filter.
        GtkFileFilter* filter = gtk_file_filter_new();
        g_object_ref_sink(filter);
        for (const std::string& p : f.patterns) gtk_file_filter_add_pattern(filter, p.c_str());
        GtkFileFilterInfo info{};
        // Tells GTK which fields of the struct are filled in. Patterns are matched against the
        // display name, so nothing else is needed and no file has to exist.
        info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
        info.display_name = name.c_str();
        const bool match = gtk_file_filter_filter(filter, &info);
        g_object_unref(filter);
        // One matching filter is enough, since the user can switch between them.
        if (match) return true;
    }
    return false;
}

TEST(DesktopDialogs, RequestsCarryTitlesTypesAndSuggestedNames) {
    // Each row is one kind of dialog with the request it must produce. Only the save kinds have a
    // suggested name and an extension; an empty suggestion turns into "Untitled" with that
    // extension, while "My Show.mvt" is kept as it is.
    const struct {
        DialogKind kind;
        std::string suggestion;
        std::string title;
        bool save;
        std::string name;
        std::string extension;
        std::vector<std::string> offered; // in any letter case
    } cases[] = {
        {DialogKind::OpenPatch, "", "Open patch", false, "", "", {"a.mvt", "Show.Morvanta", "B.MORVANTA"}},
        {DialogKind::SavePatch, "", "Save patch", true, "Untitled.mvt", "mvt", {"a.mvt", "A.Mvt"}},
        {DialogKind::SavePatch, "My Show.mvt", "Save patch", true, "My Show.mvt", "mvt", {"a.MVT"}},
        {DialogKind::SaveDevice, "", "Save device", true, "Untitled.field", "field", {"a.field", "b.MvtDev"}},
        {DialogKind::OpenHdr, "", "Open HDRI", false, "", "", {"a.hdr", "b.EXR", "c.Exr"}},
        {DialogKind::OpenExtensionPack, "", "Install extension pack", false, "", "", {"a.mvtpack", "b.Zip"}},
        {DialogKind::OpenModel, "", "Open 3D model", false, "", "", {"a.obj", "b.PLY", "c.stl", "d.GLTF", "e.glb", "f.Dae"}},
        {DialogKind::OpenMidi, "", "Open MIDI file", false, "", "", {"a.mid", "b.MIDI"}},
        {DialogKind::OpenVideo, "", "Open video", false, "", "", {"a.mov", "b.MP4"}},
        {DialogKind::OpenAudio, "", "Open audio", false, "", "", {"a.wav", "b.Aiff"}},
        {DialogKind::OpenImage, "", "Open image", false, "", "", {"a.png", "b.JPG"}},
    };
    for (const auto& c : cases) {
        const os::FileDialogRequest r = DialogRequest(c.kind, c.suggestion);
        SCOPED_TRACE(c.title);
        EXPECT_EQ(r.title, c.title);
        EXPECT_EQ(r.save, c.save);
        EXPECT_FALSE(r.folders);
        EXPECT_EQ(r.suggestedName, c.name);
        EXPECT_EQ(r.extension, c.extension);
        // The names mix upper and lower case on purpose: the matcher compares letters exactly, so
        // the patterns themselves have to cover both.
        for (const std::string& name : c.offered) EXPECT_TRUE(Offered(r, name)) << name;
        EXPECT_FALSE(Offered(r, "a.txt"));
        // The extension alone, without a dot, is a file name and must not pass for a match.
        EXPECT_FALSE(Offered(r, "mvt"));
    }
}

TEST(DesktopDialogs, SavedNamesWithoutAnExtensionGetTheDocumentsOne) {
    // Only the last part of the path counts, so the dot in "u.d" is no extension, and neither is
    // the leading dot of ".hidden". A trailing dot is completed and not doubled, a different
    // extension stays, and an empty path, meaning cancelled, stays empty.
    const struct {
        const char* chosen;
        const char* saved;
    } cases[] = {
        {"/home/u/myshow", "/home/u/myshow.mvt"},
        {"/home/u/myshow.", "/home/u/myshow.mvt"},
        {"/home/u/.hidden", "/home/u/.hidden.mvt"},
        {"/home/u.d/myshow", "/home/u.d/myshow.mvt"},
        {"/home/u/myshow.mvt", "/home/u/myshow.mvt"},
        {"/home/u/my.show", "/home/u/my.show"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(desktop::WithExtension(c.chosen, "mvt"), c.saved) << c.chosen;
    EXPECT_EQ(desktop::WithExtension("/home/u/myshow", ""), "/home/u/myshow");
}

// Both methods take a parent window, a title and an options dictionary. They return only the
// object path of a request; the user's choice follows as a signal on that object.
const char kPortalXml[] =
    "<node><interface name='org.freedesktop.portal.FileChooser'>"
    "<method name='OpenFile'><arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='a{sv}' direction='in'/>"
    "<arg type='o' direction='out'/></method>"
    "<method name='SaveFile'><arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='a{sv}' direction='in'/>"
    "<arg type='o' direction='out'/></method></interface></node>";

// A file chooser portal that answers every request at once with `uri`
// (response 0), or cancels (response 1) when `uri` is empty.
struct FakePortal {
    // Guards the plain fields below, which the handler fills while the test reads and changes
    // them.
    std::mutex m;
    std::string method, title, currentName, currentFolder, filters, uri;
    bool directory = false;
    bool respond = true;          // false: takes the request and never answers
    int delayMs = 0;              // before taking the request
    std::atomic<int> requests{0}; // taken so far
    // Declared last and so destroyed first, while the fields that its handler uses still exist.
    FakeBusService service;

    bool Start() {
        return service.Start("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", kPortalXml,
                             [this](const std::string& name, GVariant* params, GDBusConnection* bus,
                                    const std::string& sender) { return Answer(name, params, bus, sender); });
    }

    // Records what was asked, sends the Response signal and then returns the request's handle. An
    // option missing from a request leaves the value of an earlier one in place, so a test should
    // look only at fields its last call sets.
    GVariant* Answer(const std::string& name, GVariant* params, GDBusConnection* bus, const std::string& sender) {
        const gchar *parent = nullptr, *t = nullptr;
        GVariant* options = nullptr;
        // The two strings are borrowed from params, but "@a{sv}" hands over a reference to the
        // dictionary, which is released further down.
        g_variant_get(params, "(&s&s@a{sv})", &parent, &t, &options);
        std::lock_guard<std::mutex> l(m);
        method = name;
        title = t;
        const gchar* token = "none";
        // A failed lookup leaves "none" in place. The token points into `options`, so the handle
        // has to be built before that is released.
        g_variant_lookup(options, "handle_token", "&s", &token);
        const gchar* s = nullptr;
        if (g_variant_lookup(options, "current_name", "&s", &s)) currentName = s;
        // The folder travels as a byte string and not as text, because a path need not be valid
        // UTF-8.
        if (g_variant_lookup(options, "current_folder", "^&ay", &s)) currentFolder = s;
        // GLib writes a gboolean, which has the size of an int; passing the address of the bool
        // member would overwrite what lies next to it.
        gboolean dir = FALSE;
        if (g_variant_lookup(options, "directory", "b", &dir)) directory = dir;
        if (GVariant* f = g_variant_lookup_value(options, "filters", nullptr)) {
            gchar* text = g_variant_print(f, FALSE);
            filters = text;
            g_free(text);
            g_variant_unref(f);
        }
        // The path of a request follows from the caller's bus name and token: ":1.42" loses its
        // colon and becomes "1_42", giving .../request/1_42/token. The caller can work this out in
        // advance and listen there before it calls.
        std::string owner = sender.substr(1);
        std::replace(owner.begin(), owner.end(), '.', '_');
        const std::string handle = "/org/freedesktop/portal/desktop/request/" + owner + "/" + token;
        g_variant_unref(options);
        GVariantBuilder results;
        g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
        if (!uri.empty()) {
            const gchar* uris[] = {uri.c_str(), nullptr};
            g_variant_builder_add(&results, "{sv}", "uris", g_variant_new_strv(uris, 1));
        }
        // The sleep comes before the method returns, so the call itself is slow and not just the
        // signal after it. The mutex is held all the while.
        if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        // The signal leaves before the method's reply, so a caller that subscribed only after the
        // reply would miss it. Sending uses up the builder; without a signal it has to be cleared
        // to free its contents.
        if (respond)
            g_dbus_connection_emit_signal(bus, sender.c_str(), handle.c_str(), "org.freedesktop.portal.Request",
                                          "Response", g_variant_new("(ua{sv})", uri.empty() ? 1u : 0u, &results), nullptr);
        else
            g_variant_builder_clear(&results);
        // Counted last, so a test that sees the count rise knows that the request has been
        // recorded.
        ++requests;
        return g_variant_new("(o)", handle.c_str());
    }
};

TEST(DesktopDialogs, PortalChooserAnswersWithAPathOrNothing) {
    SessionBus bus;
    std::string why;
    ASSERT_TRUE(bus.Start(why)) << why;
    FakePortal portal;
    portal.uri = "file:///home/user/My%20Show.morvanta";
    ASSERT_TRUE(portal.Start());

    EXPECT_EQ(OpenPatchDialog(), "/home/user/My Show.morvanta");
    {
        std::lock_guard<std::mutex> l(portal.m);
        EXPECT_EQ(portal.method, "OpenFile");
        EXPECT_EQ(portal.title, "Open patch");
        // Patterns in portal filters are case-sensitive, so each letter is spelled as a pair:
        // "[mM]" matches both forms.
        EXPECT_NE(portal.filters.find("'*.[mM][oO][rR][vV][aA][nN][tT][aA]'"), std::string::npos) << portal.filters;
        EXPECT_NE(portal.filters.find("application/x-morvanta-patch"), std::string::npos);
    }
    // The portal answers a save with a .morvanta name. It has an extension already, so .mvt is not
    // added.
    EXPECT_EQ(SavePatchDialog(""), "/home/user/My Show.morvanta");
    {
        std::lock_guard<std::mutex> l(portal.m);
        EXPECT_EQ(portal.method, "SaveFile");
        EXPECT_EQ(portal.currentName, "Untitled.mvt");
        portal.uri = "file:///home/user/myshow"; // typed without a type
    }
    // "myshow" comes back without an extension and gets the one for devices, not the one for
    // patches.
    EXPECT_EQ(SaveDeviceDialog("x"), "/home/user/myshow.field");
    {
        // The suggestion "x" is passed on as given; the extension is added to the answer, not to
        // the proposal.
        std::lock_guard<std::mutex> l(portal.m);
        EXPECT_EQ(portal.currentName, "x");
        portal.uri.clear(); // the user cancels from now on
    }
    EXPECT_EQ(OpenFolderDialog("Pick a folder", "/srv/media"), "");
    // Held to the end of the test, which works because locals go in reverse order: the lock is
    // released before the portal is destroyed.
    std::lock_guard<std::mutex> l(portal.m);
    EXPECT_EQ(portal.title, "Pick a folder");
    EXPECT_TRUE(portal.directory);
    EXPECT_EQ(portal.currentFolder, "/srv/media");
}

TEST(DesktopDialogs, PortalThatLeavesOrIsSlowIsNeitherWaitedForeverNorDoubled) {
    SessionBus bus;
    std::string why;
    ASSERT_TRUE(bus.Start(why)) << why;
    unsetenv("DISPLAY"); // no GTK chooser to fall back on
    unsetenv("WAYLAND_DISPLAY");
    // Slower than a plain call's time-out: its answer still counts, and no
    // other chooser is opened meanwhile.
    {
        FakePortal slow;
        slow.uri = "file:///home/user/slow.mvt";
        slow.delayMs = 3500;
        ASSERT_TRUE(slow.Start());
        EXPECT_EQ(OpenPatchDialog(), "/home/user/slow.mvt");
    }
    // Takes the request, then leaves the bus without answering.
    FakePortal portal;
    portal.respond = false;
    ASSERT_TRUE(portal.Start());
    std::atomic<bool> done{false};
    // A value the dialog would not return, so an empty string at the end proves that the dialog
    // really came back as cancelled.
    std::string chosen = "unset";
    std::thread user([&] {
        chosen = OpenPatchDialog();
        done = true;
    });
    // The portal may leave only after it has taken the request; earlier, the dialog would find no
    // portal at all and a different path would be tested.
    ASSERT_TRUE(WaitFor([&] { return portal.requests.load() > 0; }));
    portal.service.Stop();
    EXPECT_TRUE(WaitFor([&] { return done.load(); }));
    if (!done) {
        ADD_FAILURE() << "the dialog still waits for a portal that has gone";
        user.detach();
        return;
    }
    user.join();
    EXPECT_EQ(chosen, "");
}

TEST(DesktopDialogs, WithoutPortalOrDisplayEveryDialogIsCancelled) {
    // No socket exists at this address, so connecting to the session bus fails and no portal can
    // be reached.
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + TempRoot() + "/no-bus").c_str(), 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    EXPECT_EQ(OpenImageDialog(), "");
    EXPECT_EQ(SaveDeviceDialog("x.field"), "");
    // A null title and an empty start folder are accepted too.
    EXPECT_EQ(OpenFolderDialog(nullptr, ""), "");
}

} // namespace
} // namespace Platform::test

namespace Platform::test {
namespace {

// Plays the user of the GTK chooser from inside its modal loop: selects
// `path` in the first chooser window, waits until the chooser shows it as
// selected, then presses the accept (or cancel) button.
struct GtkUser {
    std::string path;
    bool accept = true;
    int polls = 0;
    // Goes back to zero as soon as one poll finds a different selection or none.
    int steady = 0; // polls in a row that saw the file selected
    std::string title;

    // A GLib timeout callback: returning G_SOURCE_CONTINUE asks for another call after the
    // interval, G_SOURCE_REMOVE ends the timer.
    static gboolean Step(gpointer data) {
        auto* self = static_cast<GtkUser*>(data);
        GList* windows = gtk_window_list_toplevels();
        GtkWidget* dialog = nullptr;
        for (GList* w = windows; w; w = w->next)
            if (GTK_IS_FILE_CHOOSER_DIALOG(w->data)) dialog = GTK_WIDGET(w->data);
        // The list belongs to the caller but the windows in it do not, so only the list is freed.
        g_list_free(windows);
        // At one poll every 20 ms this gives up after about ten seconds.
        if (++self->polls > 500) return G_SOURCE_REMOVE; // the test fails on its own
        if (!dialog) return G_SOURCE_CONTINUE;
        // Copied now, because the dialog is gone by the time the test looks at the title.
        self->title = gtk_window_get_title(GTK_WINDOW(dialog));
        if (!self->accept) {
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
            return G_SOURCE_REMOVE;
        }
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        // Returns a new string, or null while nothing is selected, so the comparison checks for
        // null first and the string is freed afterwards.
        gchar* selected = gtk_file_chooser_get_filename(chooser);
        const bool there = selected && self->path == selected;
        g_free(selected);
        if (!there) {
            self->steady = 0;
            gtk_file_chooser_select_filename(chooser, self->path.c_str());
            return G_SOURCE_CONTINUE;
        }
        // The chooser loads its folder in the background and may reset the
        // selection once: accept only a selection that stays.
        if (++self->steady < 5) return G_SOURCE_CONTINUE;
        // Reached at the fifth matching poll in a row, about 80 ms after the first. The response
        // ends the modal loop, and the dialog call in the test returns.
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
        return G_SOURCE_REMOVE;
    }
};

TEST(DesktopDialogs, GtkChooserUnderAVirtualDisplay) {
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + TempRoot() + "/no-bus").c_str(), 1); // no portal
    setenv("GSETTINGS_BACKEND", "memory", 1); // the chooser's settings stay in this process
    // A dialog before there is a display does not keep GTK away for good.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    // Nothing can be shown yet, so this is a plain cancel. The same call has to work further down,
    // once the server runs, so the failure must not be remembered.
    EXPECT_EQ(OpenPatchDialog(), "");
    XvfbServer x;
    std::string why;
    ASSERT_TRUE(x.Start(why)) << why;
    const std::string file = TempRoot() + "/show.morvanta";
    WriteFile(file, "patch");

    GtkUser user{file, true, 0, 0, {}};
    // The dialog call blocks the test, so the user's part is set up beforehand. The timer fires
    // inside the modal loop and works on `user`, which outlives the call.
    g_timeout_add(20, &GtkUser::Step, &user);
    EXPECT_EQ(OpenPatchDialog(), file);
    EXPECT_EQ(user.title, "Open patch");

    // Never selects anything: as soon as a chooser appears, it notes the title and cancels.
    GtkUser cancel{file, false, 0, 0, {}};
    g_timeout_add(20, &GtkUser::Step, &cancel);
    EXPECT_EQ(OpenHdrDialog(), "");
    EXPECT_EQ(cancel.title, "Open HDRI");
}

} // namespace
} // namespace Platform::test
