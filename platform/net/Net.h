#pragma once
// HTTP requests, downloads and external links.
//
// Both transfer functions block the calling thread until the transfer ends,
// times out or is cancelled; the transfer runs on that same thread, so the
// progress function is called there too. Only absolute URLs starting with
// "http://" or "https://" (case-sensitive) are accepted, also for redirects.
#include <cstdint>
#include <functional>
#include <string>

namespace Platform {

// Largest body HttpGet accepts.
inline constexpr uint64_t kHttpGetMaxBody = 1048576;

// Fetches `url` with `userAgent` as the "User-Agent" header (the only header
// added). True with the response body (raw bytes, may contain zeros) for a
// 2xx status; false with a message in error. `timeoutSeconds` limits a stall in
// the transfer; the call returns after timeoutSeconds + 2 s at the latest.
bool HttpGet(const std::string& url, const std::string& userAgent, std::string& body, std::string& error,
             int timeoutSeconds);

// Downloads `url` to `destPath`. The body goes to a temporary file in
// destPath's folder that replaces destPath only when the transfer succeeded,
// so a failed, cancelled or timed-out download leaves destPath as it was.
// `progress` (may be empty) is called about every 100 ms with the bytes
// received and the announced total (0 when unknown), and once more with
// (size, size) when the whole body has arrived, just before the file is put in
// place; returning false cancels ("cancelled") and leaves destPath as it was,
// also at that final call. The whole download must finish within
// `timeoutSeconds`; a stall of 30 s ends it too.
bool HttpDownload(const std::string& url, const std::string& userAgent, const std::string& destPath,
                  const std::function<bool(uint64_t received, uint64_t total)>& progress, std::string& error,
                  int timeoutSeconds);

// Hands a web URL to the desktop's default handler (the browser). Anything
// that is not an http(s) URL is ignored without a message.
void OpenExternalUrl(const std::string& url);

} // namespace Platform
