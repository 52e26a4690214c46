#include "platform/desktop/Desktop.h"

#include "platform/os/desktop/DesktopServices.h"

#include <algorithm>
#include <mutex>

namespace Platform {
namespace {

constexpr const char* kApplicationId = "com.keldrawen.morvanta";

std::mutex sOpenFileMutex;
std::vector<std::string> sPendingOpenFiles;

void PushPendingOpenFileLocked(const std::string& path) {
    if (path.empty()) return;
    if (std::find(sPendingOpenFiles.begin(), sPendingOpenFiles.end(), path) != sPendingOpenFiles.end()) return;
    sPendingOpenFiles.push_back(path);
}

void QueuePaths(const std::vector<std::string>& paths) {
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
            paths.push_back(arg);
        }
    }
    QueuePaths(paths);
}

bool PollPendingOpenFile(std::string& path) {
    std::lock_guard<std::mutex> lock(sOpenFileMutex);
    if (sPendingOpenFiles.empty()) return false;
    path = sPendingOpenFiles.front();
    sPendingOpenFiles.erase(sPendingOpenFiles.begin());
    return true;
}

bool ForwardOpenToRunningInstance(const std::string&) { return true; }

} // namespace Platform
