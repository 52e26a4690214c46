#pragma once
// Desktop integration: file dialogs, documents opened from the desktop, the
// application log and folders, and process, display and input services.
#include <string>
#include <vector>

namespace Platform {

// ---- File dialogs ---------------------------------------------------------
// Modal; call on the main thread. Each returns the chosen item's path, or ""
// when the user cancels, nothing is chosen or no dialog can be shown (no
// display and no desktop portal).
std::string OpenImageDialog();
std::string OpenHdrDialog();
std::string OpenPatchDialog();
std::string SavePatchDialog(const std::string& suggestedName);
std::string OpenExtensionPackDialog();
std::string OpenDeviceDialog();
std::string SaveDeviceDialog(const std::string& suggestedName);
std::string OpenModelDialog();
std::string OpenVideoDialog();
std::string OpenAudioDialog();
std::string OpenMidiDialog();
std::string OpenFolderDialog(const char* title, const std::string& startFolder);

// ---- Documents opened from the desktop ---------------------------------------
// Call once before the application's window library starts: on this platform
// the window library needs no hook, so this does nothing.
void InitDocumentHandlingPreGlfw();
// Call once after the window library is set up: starts answering
// org.freedesktop.Application's Open (and Activate) on the session bus under
// the application id, so that the desktop's "open with" reaches the running
// application. Without a session bus it does nothing.
void InitDocumentHandlingPostGlfw();
// Queues the paths among the program's arguments (those not beginning with
// "-"; "file://" URIs of this machine become paths, relative paths are made
// absolute now) as documents to open. argv[0] is skipped.
void QueueDocumentsFromArguments(int argc, const char* const* argv);
// Takes the oldest queued path; false when none is waiting. Any thread.
bool PollPendingOpenFile(std::string& path);
// Always true; it has no other effect.
bool ForwardOpenToRunningInstance(const std::string& path);

// ---- Log, folders, crash reporting -------------------------------------------
// Writes line + "\n" to standard error, then appends "[time] line\n" to
// "log.txt" in the application-support folder (emptied first once it is
// larger than 4 MiB).
void AppendLogLine(const std::string& line);
// Creates the log file when missing and shows it in the file manager.
void RevealLogs();
// Shows an existing file or folder selected in the file manager.
void RevealInFileManager(const std::string& path);
void ShowFatalError(const std::string& title, const std::string& message);
// Installs nothing on this platform.
void InstallCrashHandler();

// ---- Process, display and input ---------------------------------------------
// Once per process: asks the session not to idle while the application renders
// and keeps the process's timers precise.
void PreventAppNap();
// Blocks until the display has refreshed `frames` times since the previous
// successful wait (at least once from now). False on time-out or when frames
// is not within 1..1000 or refreshHz is not positive. `refreshHz` (kept within 1..1000) paces the
// timer that stands in where the display gives no refresh events and sets
// the time-out.
bool WaitForDisplayRefresh(int x, int y, double refreshHz, int frames);
void StopDisplayRefreshClock();
double ProcessRssMb();       // -1 on failure
double ProcessFootprintMb(); // -1 on failure
std::string HwModelString(); // "unknown" when the machine does not say
std::vector<std::string> PreferredLanguages();
// Pinch magnification since the previous poll (0 when none).
double PollTrackpadMagnificationDelta();

} // namespace Platform

// The application's home and settings folders.
namespace AppPaths {
std::string HomeDir();       // $HOME, else $USERPROFILE, else ""
std::string AppSupportDir(); // created when needed; "" on failure
bool EnsureDir(const std::string& path);
bool DirExists(const std::string& path);
} // namespace AppPaths
