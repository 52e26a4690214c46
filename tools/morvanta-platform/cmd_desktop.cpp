// "open-dialog", "paths" and "system": the desktop services as a person sees them.
#include "Commands.h"

#include "platform/desktop/Desktop.h"

#include <chrono>
#include <cstdio>
#include <string>

namespace Morvanta::Cli {
namespace {

// Three commands that print what the desktop layer reports: a chosen path, the application
// folders, and process, machine and display figures. Each handler takes the arguments that follow
// its command name and returns the exit status: 0 for success, 2 for bad usage, and 1 when a
// dialog gives no path. Results go to stdout and complaints to stderr, so a script can capture the
// output alone. The static objects at the end tie the handlers to their names.
const char* kDialogUsage = "usage: morvanta-platform open-dialog [--save] [--type patch|image|movie|audio|model|midi|hdr|device|folder]\n"
                           "Shows the desktop's file chooser and prints the chosen path (nothing when cancelled).\n";

int RunOpenDialog(const std::vector<std::string>& args) {
    bool save = false;
    std::string type = "patch";
    for (size_t i = 0; i < args.size(); ++i) {
        // A --type in last place has no value to take, so it falls through to the unknown-argument
        // error. A repeated --type overrides the earlier one.
        if (args[i] == "--save") save = true;
        else if (args[i] == "--type" && i + 1 < args.size()) type = args[++i];
        else {
            std::fprintf(stderr, "open-dialog: unknown argument %s\n%s", args[i].c_str(), kDialogUsage);
            return 2;
        }
    }
    std::string path;
    // Patch and device must be tested before the plain save branch below, which refuses --save for
    // whatever type is left.
    if (type == "patch") path = save ? Platform::SavePatchDialog("") : Platform::OpenPatchDialog();
    else if (type == "device") path = save ? Platform::SaveDeviceDialog("") : Platform::OpenDeviceDialog();
    else if (save) {
        std::fprintf(stderr, "open-dialog: only patch and device have save dialogs\n");
        return 2;
    } else if (type == "image") path = Platform::OpenImageDialog();
    else if (type == "hdr") path = Platform::OpenHdrDialog();
    else if (type == "movie") path = Platform::OpenVideoDialog();
    else if (type == "audio") path = Platform::OpenAudioDialog();
    else if (type == "model") path = Platform::OpenModelDialog();
    else if (type == "midi") path = Platform::OpenMidiDialog();
    else if (type == "folder") path = Platform::OpenFolderDialog("Choose a folder", "");
    else {
        std::fprintf(stderr, "open-dialog: unknown type %s\n%s", type.c_str(), kDialogUsage);
        return 2;
    }
    // An empty path is the only sign of a cancelled dialog, and it becomes status 1 with nothing
    // on stdout.
    if (path.empty()) {
        std::fprintf(stderr, "cancelled\n");
        return 1;
    }
    std::printf("%s\n", path.c_str());
    return 0;
}

int RunPaths(const std::vector<std::string>& args) {
    if (!args.empty()) {
        std::fprintf(stderr, "usage: morvanta-platform paths\n");
        return 2;
    }
    const std::string support = AppPaths::AppSupportDir();
    std::printf("home                %s\n", AppPaths::HomeDir().c_str());
    std::printf("application folder  %s\n", support.empty() ? "(none: no home directory)" : support.c_str());
    // The joined string is a temporary that lives until printf returns, so its c_str() stays valid
    // for the call.
    std::printf("log                 %s\n", support.empty() ? "(none)" : (support + "/log.txt").c_str());
    return 0;
}

int RunSystem(const std::vector<std::string>& args) {
    if (!args.empty()) {
        std::fprintf(stderr, "usage: morvanta-platform system\n");
        return 2;
    }
    std::printf("resident memory     %.1f MiB\n", Platform::ProcessRssMb());
    std::printf("footprint           %.1f MiB\n", Platform::ProcessFootprintMb());
    std::printf("machine             %s\n", Platform::HwModelString().c_str());
    std::string langs;
    // The separator is chosen before the append, so the first entry gets none: "en" then "de"
    // gives "en, de".
    for (const std::string& l : Platform::PreferredLanguages()) langs += (langs.empty() ? "" : ", ") + l;
    std::printf("languages           %s\n", langs.empty() ? "(none set)" : langs.c_str());
    const auto start = std::chrono::steady_clock::now();
    int refreshes = 0, missed = 0;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(1))
        (Platform::WaitForDisplayRefresh(0, 0, 60.0, 1) ? refreshes : missed)++;
    // Time is checked only between waits, so the last wait can run past the second. Dividing by
    // the real span corrects for that: 60 refreshes in 1.2 s give 50.0 Hz.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Platform::StopDisplayRefreshClock();
    std::printf("display refresh     %.1f Hz measured (%d waits, %d missed)\n", refreshes / seconds, refreshes, missed);
    return 0;
}

// The type list here repeats the one in kDialogUsage and the branches of RunOpenDialog; a new type
// has to be added to all three.
RegisterCommand sDialog({"open-dialog", "open-dialog [--save] [--type patch|image|movie|audio|model|midi|hdr|device|folder]",
                         "show the desktop's file chooser and print the chosen path", RunOpenDialog});
RegisterCommand sPaths({"paths", "paths", "print the application folders and log location", RunPaths});
RegisterCommand sSystem({"system", "system", "print memory, machine, languages and display refresh", RunSystem});

} // namespace
} // namespace Morvanta::Cli
