/*
 * Collects paths of documents to open until the application polls for them. Program arguments and
 * the desktop's open requests both arrive through QueuePaths, and PollPendingOpenFile hands the
 * paths out oldest first. A deque keeps the order and a set finds duplicates; one mutex guards
 * both, and they must always hold the same paths.
 */
#include "platform/desktop/Desktop.h"

#include "platform/os/desktop/DesktopServices.h"

#include <deque>
#include <filesystem>
#include <mutex>
#include <unordered_set>

namespace Platform {
namespace {

constexpr const char* kApplicationId = "com.keldrawen.morvanta";

std::mutex sOpenFileMutex;
std::deque<std::string> sPendingOpenFiles;
// The same paths as a set: one open request may carry tens of thousands.
std::unordered_set<std::string> sPendingOpenFileSet;

// The caller holds sOpenFileMutex. A path already waiting is skipped and keeps its earlier place.
void PushPendingOpenFileLocked(const std::string& path) {
    if (path.empty()) return;
    if (!sPendingOpenFileSet.insert(path).second) return;
    sPendingOpenFiles.push_back(path);
}

void QueuePaths(const std::vector<std::string>& paths) {
    // Held for the whole batch, so paths from another thread cannot land in the middle of it.
    std::lock_guard<std::mutex> lock(sOpenFileMutex);
    for (const std::string& p : paths) PushPendingOpenFileLocked(p);
}

} // namespace

void InitDocumentHandlingPreGlfw() {}

void InitDocumentHandlingPostGlfw() { os::StartApplicationService(kApplicationId, QueuePaths); }

void QueueDocumentsFromArguments(int argc, const char* const* argv) {
    std::vector<std::string> paths;
    for (int i = 1; i < argc && argv; ++i) {
        if (!argv[i] || argv[i][0] == '\0' || argv[i][0] == '-') continue;
        const std::string arg = argv[i];
        if (arg.rfind("file:", 0) == 0) {
            std::string path = os::PathFromFileUri(arg);
            if (!path.empty()) paths.push_back(path);
        } else if (arg.find("://") == std::string::npos) {
            // Relative to the folder the program was started in, which the
            // application may leave before it polls.
            std::error_code ec;
            const std::filesystem::path absolute = std::filesystem::absolute(arg, ec);
            if (!ec) paths.push_back(absolute.string());
        }
    }
    QueuePaths(paths);
}

bool PollPendingOpenFile(std::string& path) {
    std::lock_guard<std::mutex> lock(sOpenFileMutex);
    if (sPendingOpenFiles.empty()) return false;
    path = std::move(sPendingOpenFiles.front());
    sPendingOpenFiles.pop_front();
    // Once taken, a path may be queued again, so opening the same document later works.
    sPendingOpenFileSet.erase(path);
    return true;
}

bool ForwardOpenToRunningInstance(const std::string&) { return true; }

} // namespace Platform
