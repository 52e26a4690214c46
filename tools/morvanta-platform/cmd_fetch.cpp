// "fetch": prints a small document, or downloads a file with a progress bar.
#include "Commands.h"


#include "platform/net/Net.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace Morvanta::Cli {
namespace {

// Fetches a URL either to stdout or, with -o, into a file. RunFetch parses the options and picks
// the path; a download passes a progress callback that draws the bar on stderr and also carries
// cancellation. This flag links the two sides of that: the signal handler sets it, the callback
// reads it to stop the transfer, and RunFetch reads it again to choose the exit status.
std::atomic<bool> sInterrupted{false};

// Only stores the flag, because very little else is allowed inside a signal handler.
void OnInterrupt(int) { sInterrupted.store(true); }

std::string Size(double bytes) {
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int u = 0;
    while (bytes >= 1024.0 && u < 4) {
        bytes /= 1024.0;
        ++u;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", bytes, units[u]);
    return buf;
}

// One line, redrawn in place: bytes, total and a bar when the total is known, rate.
void DrawBar(uint64_t received, uint64_t total, double seconds) {
    // This is the average since the start, not the current speed; the test avoids dividing by zero
    // on an immediate first call.
    const double rate = seconds > 0 ? static_cast<double>(received) / seconds : 0.0;
    std::string line;
    if (total > 0) {
        const int width = 30;
        const double frac = static_cast<double>(received) / static_cast<double>(total);
        // Truncation rounds down: 512 of 2048 bytes is 0.25, which gives 7 of 30 marks and 25%.
        const int filled = static_cast<int>(frac * width);
        line = "[" + std::string(filled, '#') + std::string(width - filled, ' ') + "] ";
        char pct[16];
        std::snprintf(pct, sizeof pct, "%3d%% ", static_cast<int>(frac * 100));
        line += pct + Size(static_cast<double>(received)) + " / " + Size(static_cast<double>(total));
    } else {
        line = Size(static_cast<double>(received));
    }
    line += "  " + Size(rate) + "/s";
    // The carriage return goes back to the start of the line, and padding to 78 columns wipes what
    // a longer earlier line left behind.
    std::fprintf(stderr, "\r%-78s", line.c_str());
    std::fflush(stderr);
}

int Usage() {
    std::fprintf(stderr, "usage: morvanta-platform fetch <url> [-o file] [--user-agent text] [--timeout seconds]\n");
    return 2;
}

int RunFetch(const std::vector<std::string>& args) {
    ParsedArgs parsed;
    if (!ParseArgs("fetch", args, {"-o", "--output", "--user-agent", "--timeout"}, {}, 1, parsed)) return 2;
    const std::string url = parsed.operands.empty() ? std::string() : parsed.operands[0];
    const std::string out = parsed.Get("-o", parsed.Get("--output"));
    const std::string agent = parsed.Get("--user-agent", "morvanta-platform/0.1");
    // A missing option gives -1 and text that is not a number gives 0; the calls below replace
    // both with their own default.
    const int timeout = std::atoi(parsed.Get("--timeout", "-1").c_str());
    if (url.empty()) return Usage();

    std::string err;
    if (out.empty()) {
        std::string body;
        if (!Platform::HttpGet(url, agent, body, err, timeout > 0 ? timeout : 30)) {
            std::fprintf(stderr, "fetch: %s\n", err.c_str());
            return 1;
        }
        // Written by length, so zero bytes in the body do not cut it short, and no newline is
        // added.
        std::fwrite(body.data(), 1, body.size(), stdout);
        return 0;
    }

    // Ctrl-C is answered by the next progress call: the transfer stops, the
    // partial file goes, and a file already at the destination stays as it was.
    const auto previous = std::signal(SIGINT, OnInterrupt);

    // Descriptor 2 is stderr. When it is redirected no bar is drawn, but the callback still
    // answers Ctrl-C.
    const bool terminal = IsTerminal(2);
    const auto start = std::chrono::steady_clock::now();
    bool drew = false;
    auto progress = [&](uint64_t received, uint64_t total) {
        if (sInterrupted.load()) return false;
        if (terminal) {
            DrawBar(received, total,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            drew = true;
        }
        return true;
    };
    const bool ok = Platform::HttpDownload(url, agent, out, progress, err, timeout > 0 ? timeout : 24 * 3600);
    // SIG_ERR is not a handler that can be put back, so the default action is used in that case.
    std::signal(SIGINT, previous == SIG_ERR ? SIG_DFL : previous);
    if (drew) std::fputc('\n', stderr);
    if (!ok) {
        std::fprintf(stderr, "fetch: %s\n", err.c_str());
        // 130 is the shell convention for ending on SIGINT: 128 plus signal number 2.
        return sInterrupted.load() ? 130 : 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr, "fetch: saved %s in %.2f s\n", out.c_str(), seconds);
    return 0;
}

RegisterCommand sFetch({"fetch", "fetch <url> [-o file]", "print a small document or download a file with progress",
                        RunFetch});

} // namespace
} // namespace Morvanta::Cli
