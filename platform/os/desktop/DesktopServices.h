#pragma once
// The desktop around the application: the session bus (file chooser portal,
// file manager, the application's own service), logind, the GTK file chooser,
// and what the kernel says about the process and the machine.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Platform::os {

// ---- File choosers -----------------------------------------------------------
struct FileFilter {
    std::string name;
    std::vector<std::string> patterns;  // globs such as "*.[mM][vV][tT]"
    std::vector<std::string> mimeTypes; // such as "video/*"
};

struct FileDialogRequest {
    bool save = false;
    bool folders = false; // choose a folder instead of a file
    std::string title;
    std::string suggestedName; // save dialogs
    std::string extension;     // save dialogs: added to a chosen name that has none ("mvt")
    std::string startFolder;   // empty: the chooser decides
    std::vector<FileFilter> filters;
};

enum class ChooserAnswer { Chosen, Cancelled, Unavailable };

// The desktop portal's FileChooser on the session bus. Blocks until the user
// has answered. Unavailable when there is no session bus or no portal, or the
// portal leaves the bus before answering (another chooser may stand in);
// Cancelled when the user cancels or the portal has not taken the request
// within a minute (its dialog may yet appear, so no other chooser should).
ChooserAnswer PortalChooseFile(const FileDialogRequest& request, std::string& path);
// The GTK file chooser on the display. Unavailable without a display.
ChooserAnswer GtkChooseFile(const FileDialogRequest& request, std::string& path);

// ---- Session services ----------------------------------------------------------
// Asks the file manager (org.freedesktop.FileManager1) to show `path`
// selected; false when none answers.
bool FileManagerShowItem(const std::string& path);

// Answers org.freedesktop.Application (Activate, Open, ActivateAction) for
// `appId` on the session bus from a thread of its own; Open hands the file
// paths of its URIs to `onOpen`. Started once; false without a session bus.
bool StartApplicationService(const std::string& appId, std::function<void(const std::vector<std::string>&)> onOpen);

// Asks logind (system bus) not to let the session idle while the process
// lives. False when there is no system bus or logind refuses.
bool InhibitIdle(const std::string& who, const std::string& why);

// The smallest timer slack, so that short sleeps are not coalesced.
void UseMinimalTimerSlack();

// "file:///a%20b" -> "/a b"; empty when `uri` is not a file URI of this
// machine (its host empty or "localhost").
std::string PathFromFileUri(const std::string& uri);
// Absolute path -> "file://" URI.
std::string FileUriFromPath(const std::string& path);

// ---- Display refresh -------------------------------------------------------------
// Calls `tick` on a thread of its own at every vertical refresh until it is
// destroyed.
class RefreshTicker {
public:
    virtual ~RefreshTicker() = default;
};
// Refreshes of the X display (Present extension); null without a display or
// without the extension.
std::unique_ptr<RefreshTicker> StartDisplayRefreshTicker(std::function<void()> tick);

// ---- Pinch gestures -----------------------------------------------------------------
// Starts listening for pinch gestures on the application's own top-level
// window (the active one when it is ours). False while there is no such
// window yet; main thread only.
bool PinchGesturesAttach();
// Hands every pinch event received since the last call to `onPinch`:
// `began` on a gesture's first event, `magnification` cumulative within it.
void PinchGesturesDrain(const std::function<void(bool began, double magnification)>& onPinch);

// ---- Log file ------------------------------------------------------------------------
// Appends `text` to the regular file `path` (created 0644 when missing) with
// one write() on an O_APPEND descriptor, after emptying the file when it is
// `restartAt` bytes or larger. A FIFO, device or folder at `path` is refused
// without blocking. False when nothing could be written.
bool AppendToLogFile(const std::string& path, const std::string& text, uint64_t restartAt);

// ---- Process and machine ---------------------------------------------------------
// The local time as "%Y-%m-%d %H:%M:%S".
std::string LocalTimeStamp();
int64_t ResidentBytes();  // -1 on failure
int64_t FootprintBytes(); // private and swapped memory; -1 on failure
std::string MachineModel(); // empty when the machine does not say
// Language identifiers from LANGUAGE, LC_ALL, LC_MESSAGES and LANG, most
// preferred first, as "en-US"; "C" and "POSIX" are skipped.
std::vector<std::string> LocaleLanguages();

} // namespace Platform::os
