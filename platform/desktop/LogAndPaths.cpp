#include "platform/desktop/Desktop.h"

#include "platform/os/desktop/DesktopServices.h"
#include "platform/os/files/Files.h"
#include "platform/os/opener/Opener.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace AppPaths {

std::string HomeDir() {
    if (const char* home = std::getenv("HOME")) return home;
    if (const char* profile = std::getenv("USERPROFILE")) return profile;
    return {};
}

std::string AppSupportDir() {
    const std::string home = HomeDir();
    if (home.empty()) return {};
    // The desktop's data folder, as every other file of the layer uses it.
    const char* xdg = std::getenv("XDG_DATA_HOME");
    const std::string dir = (xdg && xdg[0] == '/') ? std::string(xdg) + "/Morvanta" : home + "/.local/share/Morvanta";
    return EnsureDir(dir) ? dir : std::string();
}

bool EnsureDir(const std::string& path) {
    if (path.empty()) return false;
    if (DirExists(path)) return true;
    std::error_code ec;
    std::filesystem::create_directories(path, ec); // failures show in the check below
    return DirExists(path);
}

bool DirExists(const std::string& path) {
    std::error_code ec;
    return !path.empty() && std::filesystem::is_directory(path, ec);
}

} // namespace AppPaths

namespace Platform {
namespace {
constexpr std::uintmax_t kLogLimit = 4194305; // a log this large or larger starts again
} // namespace

void AppendLogLine(const std::string& line) {
    // Written by length: a NUL inside the message is kept, not an end.
    const std::string toStderr = line + "\n";
    std::fwrite(toStderr.data(), 1, toStderr.size(), stderr);
    std::fflush(stderr);
    const std::string dir = AppPaths::AppSupportDir();
    if (dir.empty()) return;
    // The whole line goes out in one write, so that lines of several
    // processes sharing the log never interleave.
    os::AppendToLogFile(dir + "/log.txt", "[" + os::LocalTimeStamp() + "] " + line + "\n", kLogLimit);
}

void RevealInFileManager(const std::string& path) {
    // A zero byte inside the path would make the system see a shorter path:
    // another file than the one asked for.
    if (path.empty() || path.find('\0') != std::string::npos || !os::PathExists(path)) return;
    std::error_code failed;
    const std::filesystem::path full = std::filesystem::absolute(path, failed);
    if (failed) return;
    const std::string absolute = full.lexically_normal().string();
    if (os::FileManagerShowItem(absolute)) return;
    // Without a file manager service, open the containing folder. The opener
    // gets a file URI, so a name beginning with "-" never reads as an option.
    const std::string folder = os::IsDirectory(absolute) ? absolute : std::filesystem::path(absolute).parent_path().string();
    os::OpenWithDesktopHandler(os::FileUriFromPath(folder));
}

void RevealLogs() {
    const std::string dir = AppPaths::AppSupportDir();
    if (dir.empty()) return;
    const std::string path = dir + "/log.txt";
    os::AppendToLogFile(path, "", UINT64_MAX); // creates it when missing, never blocks on a FIFO
    RevealInFileManager(path);
}

void ShowFatalError(const std::string& title, const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", title.c_str(), message.c_str());
}

void InstallCrashHandler() {}

} // namespace Platform
