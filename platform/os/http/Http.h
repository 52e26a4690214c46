#pragma once
// HTTP(S) GET transfers on libcurl, driven on the calling thread.
//
// A task is started, then advanced by HttpTaskWait until it ends; nothing runs
// in the background, so the caller decides how long to wait, when to report
// progress and when to cancel. Each task has its own connection state: no
// cookie jar, no cache, no stored credentials, nothing kept between tasks.
#include <cstdint>
#include <string>

namespace Platform::os {

struct HttpTask;

// True when `url` parses as an absolute URL (scheme, host, valid port, no
// spaces or control characters).
bool HttpUrlParses(const std::string& url);

struct HttpTaskSpec {
    std::string url;
    // Sent verbatim as "User-Agent"; the only header the task adds. The caller
    // has made sure it holds no CR, LF or NUL.
    std::string userAgent;
    // The request's time limit for connecting and for a stall in the data:
    // the transfer fails with the library's own text when it passes. <= 0: none.
    int inactivitySeconds = 30;
    // Where the body goes. Empty: into memory, at most `memoryCap` bytes (the
    // transfer stops as soon as the body passes the cap). Otherwise into a
    // new temporary file in the folder of this path, for HttpTaskCommitFile.
    std::string fileBeside;
    uint64_t memoryCap = 0;
};

// Starts a GET. Only http and https are allowed, also for redirects, which
// are followed; certificates are verified. Null with `error` when the task
// cannot be set up; `fileError` tells that the temporary file was the cause.
HttpTask* HttpTaskStart(const HttpTaskSpec& spec, std::string& error, bool& fileError);

// Drives the transfer for at most `waitMs` milliseconds. True once it has
// ended (then the outcome below is final). Null: true.
bool HttpTaskWait(HttpTask* task, int waitMs);

// Body bytes of the final response received so far, and the announced length
// (0 when the server did not announce one).
void HttpTaskCounts(const HttpTask* task, uint64_t& received, uint64_t& expected);

struct HttpOutcome {
    std::string transportError; // non-empty: the transfer failed below HTTP
    long status = 0;            // final status code, 0 when there was none
    bool capExceeded = false;   // a memory body passed memoryCap
    bool writeFailed = false;   // the temporary file could not be written
};
HttpOutcome HttpTaskResult(const HttpTask* task);

// Hands the memory body over (empty after a cap or a non-2xx status).
std::string HttpTaskTakeBody(HttpTask* task);

// Renames the temporary file over `destPath` (atomic on one file system).
// False when the rename fails; the temporary file is removed either way.
bool HttpTaskCommitFile(HttpTask* task, const std::string& destPath);

// Stops the transfer (if still running), removes an uncommitted temporary
// file and frees the task. Null is ignored.
void HttpTaskDestroy(HttpTask* task);

} // namespace Platform::os
