/*
 * Checks which URLs HttpGet, HttpDownload and OpenExternalUrl refuse, and how an accepted one
 * reaches the desktop's opener. A script named xdg-open, placed first on PATH, stands in for the
 * opener and writes what it was given to a log. The opener runs as a process of its own, so the
 * tests wait for the log to fill before they compare it. StandInOpener has to be built before the
 * first OpenExternalUrl call, and its change to PATH outlives it.
 */
#include "platform/net/Net.h"
#include "tests/net/LoopbackServer.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace Platform::test {
namespace {

// A stand-in for the desktop's opener, first on PATH, that appends its
// argument count and arguments to a log.
class StandInOpener {
public:
    StandInOpener() {
        const std::string bin = TempRoot() + "/opener-bin";
        std::filesystem::create_directories(bin);
        log_ = TempRoot() + "/opener.log";
        // The script prints the argument count, then each argument through %s, so percent signs
        // and backslashes in a URL are logged as they are. The braces send all of it through one
        // append.
        WriteFile(bin + "/xdg-open",
                  "#!/bin/sh\n"
                  "{ printf 'argc=%s\\n' \"$#\"; for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done; } >> '" +
                      log_ + "'\n");
        // A PATH search passes over files that are not executable.
        chmod((bin + "/xdg-open").c_str(), 0755);
        const char* path = std::getenv("PATH");
        setenv("PATH", (bin + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    }
    // No log yet means the opener has not run, which reads as empty.
    std::string Log() const { return Exists(log_) ? ReadFile(log_) : ""; }
    // Waits (up to 10 s) until the log holds `text`.
    bool WaitFor(const std::string& text) const {
        for (int i = 0; i < 1000; ++i) {
            if (Log().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    std::string log_;
};

// Children of this process (any state), from /proc.
int ChildCount() {
    int count = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(e.path() / "stat");
        std::string line;
        // A process can end between the listing and this read, and many entries in /proc are not
        // processes; both are skipped.
        if (!std::getline(stat, line)) continue;
        // The command name stands in parentheses and may itself hold spaces or a ")", so the last
        // one counts. From "812 (a) b) S 700" the rest is "S 700" and the parent is 700.
        size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        int ppid = 0;
        rest >> state >> ppid;
        // A zombie keeps its entry until its parent waits for it, so it counts as well.
        if (ppid == getpid()) ++count;
    }
    return count;
}

TEST(UrlChecks, OnlyWebUrlsAreAcceptedByEveryFunction) {
    LoopbackServer server;
    StandInOpener opener;
    const std::string dest = TempRoot() + "/never.bin";
    struct Case {
        std::string url;
        const char* err;
    } cases[] = {
        {"HTTP://127.0.0.1/", "url must be http(s)"},
        {"Https://127.0.0.1/", "url must be http(s)"},
        {"hTTp://127.0.0.1/", "url must be http(s)"},
        {"ftp://127.0.0.1/", "url must be http(s)"},
        {"file:///etc/hostname", "url must be http(s)"},
        {"javascript:alert(1)", "url must be http(s)"},
        {" http://127.0.0.1/", "url must be http(s)"},
        {"http:/127.0.0.1/", "url must be http(s)"},
        {"", "url must be http(s)"},
        {"http://", "malformed url"},
        {"https://", "malformed url"},
        {"http://exa mple.com/", "malformed url"},
        {"http://[::1/", "malformed url"},
        {"http://127.0.0.1:99999/", "malformed url"},
        {"http://127.0.0.1/\x01", "malformed url"},
        {std::string("http://127.0.0.1/\0tail", 22), "malformed url"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        std::string body = "stale", err;
        EXPECT_FALSE(HttpGet(c.url, "ua", body, err, 5));
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(body, "");
        err.clear();
        EXPECT_FALSE(HttpDownload(c.url, "ua", dest, {}, err, 5));
        EXPECT_EQ(err, c.err);
        EXPECT_FALSE(Exists(dest));
        // Gives no result to check here; a call that got through would show up in the log compared
        // at the end.
        OpenExternalUrl(c.url);
    }
    // A good URL afterwards: once its call shows up in the log, the refused
    // ones would have shown up before it.
    OpenExternalUrl("https://example.invalid/done");
    ASSERT_TRUE(opener.WaitFor("arg=https://example.invalid/done\n")) << "the stand-in opener never ran";
    EXPECT_EQ(opener.Log(), "argc=1\narg=https://example.invalid/done\n");
}

TEST(UrlChecks, OpenerGetsTheUrlAsOneArgumentWithoutAShell) {
    StandInOpener opener;
    const std::string marker = TempRoot() + "/shell-ran";
    const std::string url = "https://example.invalid/p?q=$(touch%20" + marker + ")&r=`touch%20" + marker +
                            "`;touch%20" + marker + "|x'\"";
    OpenExternalUrl(url);
    // The stand-in writes its two lines one after the other: wait for both.
    ASSERT_TRUE(opener.WaitFor("arg=" + url + "\n"));
    // The exact match shows that the quotes, backticks, $( ) and semicolon arrived unchanged and
    // did not split the URL.
    EXPECT_EQ(opener.Log(), "argc=1\narg=" + url + "\n");
    EXPECT_FALSE(Exists(marker)) << "the URL went through a shell";
    // The opener is reaped: no zombie stays behind.
    for (int i = 0; i < 500 && ChildCount() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop above allows 5 s for the reaping. The count covers the whole process, so a child
    // left over from elsewhere would fail this too.
    EXPECT_EQ(ChildCount(), 0);
}

} // namespace
} // namespace Platform::test
