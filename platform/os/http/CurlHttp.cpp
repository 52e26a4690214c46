/*
 * Drives one HTTP GET per task with libcurl's multi interface, on whichever thread calls
 * HttpTaskWait. HttpTaskStart builds the task and attaches its handle, and repeated HttpTaskWait
 * calls move the transfer along until the task is marked done. During those calls libcurl runs the
 * callbacks here, which record activity and push the body into memory or a temporary file. Flags
 * set by the callbacks later let HttpTaskResult tell a deliberate stop from a network failure. A
 * file download is kept by HttpTaskCommitFile, which has to come before HttpTaskDestroy, since
 * that deletes an uncommitted file.
 */
#include "platform/os/http/Http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <sys/random.h>
#include <unistd.h>

namespace Platform::os {

// Owns its libcurl handles, header list and temporary file. The null and -1 defaults let
// HttpTaskDestroy clean up a task whose setup stopped halfway.
struct HttpTask {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    CURLU* url = nullptr;
    curl_slist* headers = nullptr;
    // libcurl writes through a pointer to this array, so the task must stay at one address and
    // outlive the easy handle.
    char errorBuffer[CURL_ERROR_SIZE] = {};

    // The stall limit: no connection progress, header or body bytes for this
    // long ends the transfer. Measured here because the library's own speed
    // check samples once a second and can fire early against a slow trickle.
    std::chrono::milliseconds inactivity{0};
    // Starts at task creation, so name lookup and connecting count against the stall limit too.
    std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();

    // True once the easy handle was added to the multi handle; HttpTaskDestroy then has to remove
    // it first.
    bool attached = false;
    bool done = false;
    CURLcode result = CURLE_OK;
    std::string multiError;

    // Body sink: memory up to a cap, or a temporary file.
    bool toFile = false;
    int fd = -1;
    // Non-empty while the task owns a file on disk; cleared by HttpTaskCommitFile.
    std::string tempPath;
    std::string body;
    uint64_t cap = 0;
    // Counts body bytes accepted by either sink; a block refused by the cap is not added.
    uint64_t received = 0;

    // Set when the write callback stopped the transfer on purpose, so that
    // the resulting write error is not mistaken for a network failure.
    bool capExceeded = false;
    bool writeFailed = false;
    bool stoppedOnStatus = false;
};

namespace {

// libcurl's global setup has to come before its other calls, so HttpUrlParses and HttpTaskStart
// both pass through here; call_once lets them race.
void InitOnce() {
    static std::once_flag sOnce;
    std::call_once(sOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IsSuccessStatus(long status) { return status >= 200 && status <= 299; }

// The header text is ignored; its arrival is what matters. Returning less than the full size would
// make libcurl abort the transfer.
size_t OnHeader(char*, size_t size, size_t count, void* user) {
    static_cast<HttpTask*>(user)->lastActivity = std::chrono::steady_clock::now();
    return size * count;
}

// Called once a connection (TLS included) stands, before the request goes out.
int OnConnected(void* user, char*, char*, int, int) {
    static_cast<HttpTask*>(user)->lastActivity = std::chrono::steady_clock::now();
    return CURL_PREREQFUNC_OK;
}

// Returning anything but the length received makes libcurl end the transfer with a write error.
// Each deliberate stop therefore sets its flag before returning 0.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* task = static_cast<HttpTask*>(user);
    const size_t len = size * count;
    if (len == 0) return 0;
    task->lastActivity = std::chrono::steady_clock::now();
    // The body of an error response is never wanted; stop reading it.
    long status = 0;
    curl_easy_getinfo(task->easy, CURLINFO_RESPONSE_CODE, &status);
    if (!IsSuccessStatus(status)) {
        task->stoppedOnStatus = true;
        return 0;
    }
    if (task->toFile) {
        const char* p = data;
        size_t left = len;
        // write may take only part of the block, so the loop goes on from where it stopped, and a
        // signal interruption is simply retried.
        while (left > 0) {
            ssize_t n = ::write(task->fd, p, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                task->writeFailed = true;
                return 0;
            }
            p += n;
            left -= static_cast<size_t>(n);
        }
    } else {
        // A body of exactly the cap is accepted. With a cap of 10 and 8 bytes received, 2 more
        // pass, while 3 more make 11 and stop the transfer. The partial body is dropped, so
        // HttpTaskTakeBody gives back nothing.
        if (task->received + len > task->cap) {
            task->capExceeded = true;
            task->body.clear();
            task->body.shrink_to_fit();
            return 0;
        }
        task->body.append(data, len);
    }
    task->received += len;
    return len;
}

// Creates "<folder>/.<name>.part-XXXXXXXX" exclusively, with the usual 0666
// mode minus the umask so the finished download has ordinary permissions.
int CreateTemporaryBeside(const std::string& path, std::string& tempPath) {
    // "/data/a.bin" gives folder "/data" and name "a.bin"; a bare "a.bin" gives folder "."; for
    // "/a.bin" the text before the slash is empty, so the folder is set to "/".
    const size_t slash = path.find_last_of('/');
    std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    if (slash == 0) folder = "/";
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // The additions take 15 bytes (a dot, ".part-" and 8 characters), so the name stays within
    // 215, below the usual 255-byte limit of a file name.
    if (name.size() > 200) name.resize(200);
    static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    for (int attempt = 0; attempt < 64; ++attempt) {
        unsigned char random[8] = {};
        // If the system gives no full set of random bytes, the clock fills in. Adding the attempt
        // number helps a retry differ from the name that just collided.
        if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
            const auto t = std::chrono::steady_clock::now().time_since_epoch().count() + attempt;
            for (size_t i = 0; i < sizeof random; ++i) random[i] = static_cast<unsigned char>(t >> (i * 8));
        }
        std::string suffix;
        for (unsigned char r : random) suffix += kDigits[r % 36];
        std::string candidate = (folder == "/" ? "" : folder) + "/." + name + ".part-" + suffix;
        // O_EXCL refuses an existing name, so another download's file is never opened. Only that
        // collision is worth another attempt; a missing folder or denied permission would fail
        // again.
        int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            tempPath = candidate;
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

// Setting the descriptor to -1 makes repeated calls harmless: HttpTaskWait, HttpTaskCommitFile and
// HttpTaskDestroy may each get here for one task.
void CloseFile(HttpTask* task) {
    if (task->fd >= 0) {
        ::close(task->fd);
        task->fd = -1;
    }
}

} // namespace

bool HttpUrlParses(const std::string& url) {
    // c_str() would end at an embedded NUL, and only the part before it would be judged.
    if (url.find('\0') != std::string::npos) return false;
    InitOnce();
    CURLU* u = curl_url();
    if (!u) return false;
    // With no flags libcurl does not guess a scheme, so "example.com/x" is refused. The limit to
    // http and https is set in HttpTaskStart, not here.
    bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
    if (ok) {
        char* host = nullptr;
        ok = curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host;
        curl_free(host);
    }
    curl_url_cleanup(u);
    return ok;
}

HttpTask* HttpTaskStart(const HttpTaskSpec& request, std::string& error, bool& fileError) {
    fileError = false;
    InitOnce();
    auto* task = new (std::nothrow) HttpTask;
    if (!task) {
        error = "out of memory";
        return nullptr;
    }
    // Usable at any point of the setup, because HttpTaskDestroy skips what was not yet created and
    // removes a temporary file that was.
    auto fail = [&](const std::string& why) {
        error = why;
        HttpTaskDestroy(task);
        return nullptr;
    };
    task->multi = curl_multi_init();
    task->easy = curl_easy_init();
    task->url = curl_url();
    if (!task->multi || !task->easy || !task->url) return fail("cannot set up the request");
    if (request.url.find('\0') != std::string::npos ||
        curl_url_set(task->url, CURLUPART_URL, request.url.c_str(), 0) != CURLUE_OK)
        return fail("malformed url");

    // To libcurl a header ending in a semicolon means "send it with an empty value"; "User-Agent:"
    // with nothing after it would suppress the header instead.
    const std::string agent = request.userAgent.empty() ? "User-Agent;" : "User-Agent: " + request.userAgent;
    task->headers = curl_slist_append(nullptr, agent.c_str());
    if (!task->headers) return fail("cannot set up the request");

    if (!request.fileBeside.empty()) {
        task->toFile = true;
        task->fd = CreateTemporaryBeside(request.fileBeside, task->tempPath);
        if (task->fd < 0) {
            fileError = true;
            return fail("cannot create a temporary file beside the destination");
        }
    } else {
        task->cap = request.memoryCap;
    }

    CURL* e = task->easy;
    // The easy handle refers to the URL handle and the header list without copying them, so both
    // must live until it is cleaned up.
    curl_easy_setopt(e, CURLOPT_CURLU, task->url);
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, task->headers);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 16L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    // Keeps libcurl from using signals for its timeouts, which would be unsuitable in a program
    // with several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, task->errorBuffer);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, task);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, task);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, OnConnected);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, task);
    if (task->toFile) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024L);
    if (request.inactivitySeconds > 0) {
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, static_cast<long>(request.inactivitySeconds));
        task->inactivity = std::chrono::seconds(request.inactivitySeconds);
    }

    if (curl_multi_add_handle(task->multi, e) != CURLM_OK) return fail("cannot set up the request");
    task->attached = true;
    return task;
}

// Performs at least one step even when waitMs is zero or negative, so a caller can poll without
// blocking.
bool HttpTaskWait(HttpTask* task, int waitMs) {
    if (!task || task->done) return true;
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs > 0 ? waitMs : 0);
    for (;;) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(task->multi, &running);
        if (mc != CURLM_OK) {
            task->multiError = curl_multi_strerror(mc);
            // The result field stays CURLE_OK here, which is why HttpTaskResult looks at
            // multiError first.
            task->done = true;
        }
        int queued = 0;
        while (CURLMsg* m = curl_multi_info_read(task->multi, &queued)) {
            if (m->msg == CURLMSG_DONE && m->easy_handle == task->easy) {
                task->result = m->data.result;
                task->done = true;
            }
        }
        // Read after the transfer step, so bytes that just arrived have already renewed
        // lastActivity. A transfer that finished in this step is not turned into a timeout.
        const auto now = Clock::now();
        if (!task->done && task->inactivity.count() > 0 && now - task->lastActivity >= task->inactivity) {
            task->result = CURLE_OPERATION_TIMEDOUT;
            task->done = true;
        }
        if (task->done) {
            CloseFile(task);
            return true;
        }
        using std::chrono::ceil;
        using Ms = std::chrono::milliseconds;
        // Rounds up: 0.4 ms left becomes 1, where truncation would give 0 and return before the
        // deadline.
        long long waitFor = ceil<Ms>(deadline - now).count();
        if (waitFor <= 0) return false;
        // Wakes in time for the stall check. With 500 ms left to the deadline and a 30 s limit
        // last renewed 29.9 s ago, the poll lasts at most 100 ms.
        if (task->inactivity.count() > 0)
            waitFor = std::min(waitFor, std::max<long long>(1, ceil<Ms>(task->lastActivity + task->inactivity - now).count()));
        // Returns early when a socket is ready or the library's own timer is due.
        curl_multi_poll(task->multi, nullptr, 0, static_cast<int>(waitFor), nullptr);
    }
}

void HttpTaskCounts(const HttpTask* task, uint64_t& received, uint64_t& expected) {
    received = expected = 0;
    if (!task) return;
    received = task->received;
    // Only the length of a successful response counts: a redirect's or an
    // error page's length is not the size of the download.
    long status = 0;
    curl_easy_getinfo(task->easy, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t length = -1;
    if (IsSuccessStatus(status) &&
        curl_easy_getinfo(task->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0)
        expected = static_cast<uint64_t>(length);
}

HttpOutcome HttpTaskResult(const HttpTask* task) {
    HttpOutcome out;
    if (!task) {
        out.transportError = "no request";
        return out;
    }
    long status = 0;
    curl_easy_getinfo(task->easy, CURLINFO_RESPONSE_CODE, &status);
    out.status = status;
    out.capExceeded = task->capExceeded;
    out.writeFailed = task->writeFailed;
    // After such a stop the transport error stays empty, and the caller learns the reason from the
    // status or the flags.
    const bool stoppedByUs = task->capExceeded || task->writeFailed || task->stoppedOnStatus;
    if (!task->multiError.empty()) {
        out.transportError = task->multiError;
    } else if (task->result == CURLE_OPERATION_TIMEDOUT) {
        // The buffer would say "Operation too slow" or name the milliseconds of
        // a connect; the caller needs to see that the request timed out.
        out.transportError = curl_easy_strerror(task->result);
    } else if (task->result != CURLE_OK && !stoppedByUs) {
        // The buffer holds the more specific text when libcurl filled it in.
        out.transportError = task->errorBuffer[0] ? task->errorBuffer : curl_easy_strerror(task->result);
        if (out.transportError.empty()) out.transportError = "request failed";
    }
    return out;
}

std::string HttpTaskTakeBody(HttpTask* task) {
    if (!task) return {};
    std::string out;
    // Moves the body out without copying; a second call returns an empty string.
    out.swap(task->body);
    return out;
}

bool HttpTaskCommitFile(HttpTask* task, const std::string& destPath) {
    // Also false for a memory download and for a second commit.
    if (!task || task->tempPath.empty()) return false;
    CloseFile(task);
    const bool ok = ::rename(task->tempPath.c_str(), destPath.c_str()) == 0;
    if (!ok) ::unlink(task->tempPath.c_str());
    // The file no longer belongs to the task, so HttpTaskDestroy must not unlink it.
    task->tempPath.clear();
    return ok;
}

void HttpTaskDestroy(HttpTask* task) {
    if (!task) return;
    // The order matters: the easy handle leaves the multi handle before either is cleaned up, and
    // the URL and headers it refers to are freed after it.
    if (task->attached) curl_multi_remove_handle(task->multi, task->easy);
    if (task->easy) curl_easy_cleanup(task->easy);
    if (task->multi) curl_multi_cleanup(task->multi);
    if (task->url) curl_url_cleanup(task->url);
    if (task->headers) curl_slist_free_all(task->headers);
    CloseFile(task);
    if (!task->tempPath.empty()) ::unlink(task->tempPath.c_str());
    delete task;
}

} // namespace Platform::os
