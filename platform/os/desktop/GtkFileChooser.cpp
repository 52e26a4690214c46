// The GTK 3 file chooser, for desktops without a file chooser portal.
#include "platform/os/desktop/DesktopServices.h"

#include <gtk/gtk.h>

#include <cstdlib>
#include <string>

namespace Platform::os {
namespace {

// The display the environment names right now ("" for none).
std::string DisplaySituation() {
    const char* x = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return std::string(x ? x : "") + '\n' + (wayland ? wayland : "");
}

// GTK is started on first use and never changes the process locale. Once it
// has a display it keeps it; a failed start is tried again when the
// environment names another display (one set after the first dialog, say),
// and not on every dialog while nothing changed. Dialogs run on the main
// thread.
bool GtkReady() {
    static bool sReady = false;
    static bool sTried = false;
    static std::string sFailedWith;
    if (sReady) return true;
    const std::string situation = DisplaySituation();
    if (sTried && situation == sFailedWith) return false;
    if (!sTried) gtk_disable_setlocale();
    sTried = true;
    sReady = gtk_init_check(nullptr, nullptr) != FALSE;
    if (!sReady) sFailedWith = situation;
    return sReady;
}

void DrainEvents() {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

} // namespace

ChooserAnswer GtkChooseFile(const FileDialogRequest& request, std::string& path) {
    path.clear();
    if (!GtkReady()) return ChooserAnswer::Unavailable;
    const GtkFileChooserAction action = request.save      ? GTK_FILE_CHOOSER_ACTION_SAVE
                                        : request.folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                          : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkWidget* dialog = gtk_file_chooser_dialog_new(request.title.c_str(), nullptr, action, "_Cancel",
                                                    GTK_RESPONSE_CANCEL, request.save ? "_Save" : "_Open",
                                                    GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    for (const FileFilter& f : request.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const std::string& p : f.patterns) gtk_file_filter_add_pattern(filter, p.c_str());
        for (const std::string& m : f.mimeTypes) gtk_file_filter_add_mime_type(filter, m.c_str());
        gtk_file_chooser_add_filter(chooser, filter); // the chooser takes the filter
    }
    if (request.save) {
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (!request.suggestedName.empty()) gtk_file_chooser_set_current_name(chooser, request.suggestedName.c_str());
    }
    if (!request.startFolder.empty()) gtk_file_chooser_set_current_folder(chooser, request.startFolder.c_str());

    const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    if (response == GTK_RESPONSE_ACCEPT) {
        gchar* name = gtk_file_chooser_get_filename(chooser);
        if (name) path = name;
        g_free(name);
    }
    gtk_widget_destroy(dialog);
    DrainEvents(); // the window disappears before the caller goes on
    return path.empty() ? ChooserAnswer::Cancelled : ChooserAnswer::Chosen;
}

} // namespace Platform::os
