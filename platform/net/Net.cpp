#include "platform/net/Net.h"

#include "platform/os/files/Files.h"
#include "platform/os/http/Http.h"
#include "platform/os/opener/Opener.h"

#include <chrono>

namespace Platform {
namespace {

constexpr int kStepMs = 100;
constexpr int kDownloadInactivitySeconds = 30;

bool HasWebPrefix(const std::string& url) { return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0; }

// Shared checks of both transfer functions, in the order the caller sees them.
bool CheckRequest(const std::string& url, const std::string& userAgent, std::string& error) {
    if (!HasWebPrefix(url)) {
        error = "url must be http(s)";
        return false;
    }
    if (!os::HttpUrlParses(url)) {
        error = "malformed url";
        return false;
    }
    // A line break in a header value would start a header of the caller's
    // choosing (or a second request); refuse rather than strip.
    if (userAgent.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
        error = "user agent must not contain CR, LF or NUL";
        return false;
    }
    return true;
}

bool IsSuccessStatus(long status) { return status >= 200 && status <= 299; }

// The message of a finished transfer that did not succeed.
std::string FailureText(const os::HttpOutcome& o) {
    if (!o.transportError.empty()) return o.transportError;
    if (!IsSuccessStatus(o.status)) return "http status " + std::to_string(o.status);
    return "request failed";
}

struct TaskOwner {
    os::HttpTask* task = nullptr;
    ~TaskOwner() { os::HttpTaskDestroy(task); }
};

} // namespace

bool HttpGet(const std::string& url, const std::string& userAgent, std::string& body, std::string& error,
             int timeoutSeconds) {
    body.clear();
    error.clear();
    if (!CheckRequest(url, userAgent, error)) return false;

    os::HttpTaskSpec request;
    request.url = url;
    request.userAgent = userAgent;
    request.inactivitySeconds = timeoutSeconds;
    request.memoryCap = kHttpGetMaxBody;
    bool fileError = false;
    TaskOwner owner{os::HttpTaskStart(request, error, fileError)};
    if (!owner.task) return false;

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(static_cast<long long>(timeoutSeconds) + 2);
    while (!os::HttpTaskWait(owner.task, kStepMs)) {
        if (Clock::now() >= deadline) {
            error = "timed out";
            return false; // the owner stops the transfer
        }
    }

    const os::HttpOutcome o = os::HttpTaskResult(owner.task);
    if (o.transportError.empty() && IsSuccessStatus(o.status)) {
        if (o.capExceeded) {
            error = "response exceeded size cap";
            return false;
        }
        body = os::HttpTaskTakeBody(owner.task);
        return true;
    }
    error = FailureText(o);
    return false;
}

bool HttpDownload(const std::string& url, const std::string& userAgent, const std::string& destPath,
                  const std::function<bool(uint64_t received, uint64_t total)>& progress, std::string& error,
                  int timeoutSeconds) {
    error.clear();
    if (!CheckRequest(url, userAgent, error)) return false;
    // A folder in the way would only be found after the whole transfer.
    if (destPath.empty() || os::IsDirectory(destPath)) {
        error = "cannot write the download";
        return false;
    }
    // The finished download takes destPath's place: a device, FIFO or socket
    // there would be replaced by a plain file (as root even /dev/null).
    uint64_t existingSize = 0;
    int64_t existingStamp = 0;
    if (os::PathExists(destPath) && !os::RegularFileStamp(destPath, existingSize, existingStamp)) {
        error = "cannot write the download: not a regular file";
        return false;
    }

    os::HttpTaskSpec request;
    request.url = url;
    request.userAgent = userAgent;
    request.inactivitySeconds = kDownloadInactivitySeconds;
    request.fileBeside = destPath;
    bool fileError = false;
    TaskOwner owner{os::HttpTaskStart(request, error, fileError)};
    if (!owner.task) {
        if (fileError) error = "cannot write the download";
        return false;
    }

    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto limit = std::chrono::seconds(timeoutSeconds);
    while (!os::HttpTaskWait(owner.task, kStepMs)) {
        uint64_t received = 0, expected = 0;
        os::HttpTaskCounts(owner.task, received, expected);
        if (progress && !progress(received, expected)) {
            error = "cancelled";
            return false; // the owner stops the transfer and removes the partial file
        }
        if (Clock::now() - start > limit) {
            error = "timed out";
            return false;
        }
    }

    const os::HttpOutcome o = os::HttpTaskResult(owner.task);
    if (!o.transportError.empty() || !IsSuccessStatus(o.status)) {
        error = FailureText(o);
        return false;
    }
    if (o.writeFailed) {
        error = "cannot write the download";
        return false;
    }
    // The final call comes before the new file replaces the old one: a
    // cancel there must leave the user's file as it was.
    uint64_t finalSize = 0, expected = 0;
    os::HttpTaskCounts(owner.task, finalSize, expected);
    if (progress && !progress(finalSize, finalSize)) {
        error = "cancelled";
        return false; // the owner removes the new file
    }
    if (!os::HttpTaskCommitFile(owner.task, destPath)) {
        error = "cannot write the download";
        return false;
    }
    return true;
}

void OpenExternalUrl(const std::string& url) {
    if (!HasWebPrefix(url) || !os::HttpUrlParses(url)) return;
    os::OpenWithDesktopHandler(url);
}

} // namespace Platform
