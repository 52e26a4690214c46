// Download of a 256 MiB body from a loopback server: HttpDownload against the
// curl command, in the same run, same server, same destination folder.
// Prints both rates and the ratio (target: at least 0.9x curl).
#include "platform/net/Net.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Serves a generated body from an HTTP server thread in this process and times two clients
// fetching it into a fresh temporary folder: HttpDownload and a spawned curl. They take turns in
// each round, every file is checked by size and deleted before the next download, and the best
// time of each client counts. The server is stopped, its thread joined and the folder removed
// before the result decides the exit code.
extern char** environ;

namespace {

constexpr size_t kBodyBytes = size_t{256} << 20;
constexpr int kRounds = 3;

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Runs curl without a shell; true when it exits 0.
bool RunCurl(const std::string& url, const std::string& out) {
    // posix_spawnp takes pointers to writable characters, so each argument gets its own named
    // string that lives until the call returns.
    std::string a0 = "curl", a1 = "-s", a2 = "-o";
    std::string path = out, u = url;
    char* argv[] = {a0.data(), a1.data(), a2.data(), path.data(), u.data(), nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv, environ) != 0) return false;
    int status = 0;
    // waitpid returns -1 when a signal interrupts it, so the wait is repeated until the child's
    // status is in.
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

int main() {
    // curl inherits this environment, and a proxy set there could take its requests off the
    // loopback path.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);

    std::string block(1 << 20, '\0');
    // Only the low 8 bits stay, so the bytes run 7, 38, 69 and so on, and repeat every 256.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31 + 7);
    httplib::Server server;
    server.Get("/big", [&block](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(kBodyBytes, "application/octet-stream",
                                 [&block](size_t offset, size_t length, httplib::DataSink& sink) {
                                     // The 1 MiB block is repeated to fill the body, and one write
                                     // never runs past its end. At offset 1.5 MiB at most 512 KiB
                                     // are sent, and the server then asks again from the new
                                     // offset.
                                     const size_t n = std::min(length, block.size() - offset % block.size());
                                     return sink.write(block.data() + offset % block.size(), n);
                                 });
    });
    // The system picks a free port, and binding before the thread starts makes the number known
    // here.
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        std::fprintf(stderr, "bench_net_download: cannot bind the loopback server\n");
        return 1;
    }
    std::thread serving([&server] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    const char* tmp = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the X's in place, so the
    // string must be writable.
    std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/morvanta-bench-net-XXXXXX";
    if (!mkdtemp(folder.data())) return 1;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/big";
    const std::string ours = folder + "/ours.bin", theirs = folder + "/curl.bin";

    double bestOurs = 1e9, bestCurl = 1e9;
    bool ok = true;
    for (int round = 0; round < kRounds && ok; ++round) {
        std::string err;
        auto t0 = std::chrono::steady_clock::now();
        ok = Platform::HttpDownload(url, "bench", ours, {}, err, 600);
        bestOurs = std::min(bestOurs, Seconds(t0));
        if (!ok || std::filesystem::file_size(ours) != kBodyBytes) {
            std::fprintf(stderr, "HttpDownload failed: %s\n", err.c_str());
            ok = false;
            break;
        }
        std::filesystem::remove(ours);

        t0 = std::chrono::steady_clock::now();
        ok = RunCurl(url, theirs);
        bestCurl = std::min(bestCurl, Seconds(t0));
        if (!ok || std::filesystem::file_size(theirs) != kBodyBytes) {
            std::fprintf(stderr, "curl failed\n");
            ok = false;
            break;
        }
        std::filesystem::remove(theirs);
    }
    server.stop();
    serving.join();
    // With an error_code a failed clean-up does not throw and leaves the result as it is.
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    if (!ok) return 1;

    // 256 MiB in 0.5 s gives 512 MiB/s; a ratio above 1 means HttpDownload was faster.
    const double mib = static_cast<double>(kBodyBytes) / (1 << 20);
    const double rateOurs = mib / bestOurs, rateCurl = mib / bestCurl;
    std::printf("256 MiB from a loopback server, best of %d rounds\n", kRounds);
    std::printf("  HttpDownload  %8.1f MiB/s  (%.3f s)\n", rateOurs, bestOurs);
    std::printf("  curl command  %8.1f MiB/s  (%.3f s)\n", rateCurl, bestCurl);
    std::printf("  ratio         %8.2fx curl  (target >= 0.90x)\n", rateOurs / rateCurl);
    return 0;
}
