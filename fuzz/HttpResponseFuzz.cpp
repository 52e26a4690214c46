// HTTP responses from a server that says anything: a raw socket server on
// loopback writes the fuzz input as the whole response (status line, headers,
// body) and closes. The process runs in a network namespace of its own, so a
// fuzzed redirect reaches nothing but loopback. Input: a mode byte (bit 0:
// download to a file instead of a request into memory), then the response.
#include "fuzz/FuzzSupport.h"
#include "platform/net/Net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

std::mutex gMutex;
std::string gResponse;
int gPort = 0;

void Serve(int listener) {
    for (;;) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        fuzz::ReadRequestHead(fd);
        std::string response;
        {
            std::lock_guard<std::mutex> lock(gMutex);
            response = gResponse;
        }
        size_t done = 0;
        while (done < response.size()) {
            const ssize_t n = send(fd, response.data() + done, response.size() - done, MSG_NOSIGNAL);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        close(fd);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::PrivateRoot();
    fuzz::IsolateNetwork();
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) unsetenv(v);
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, 16) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::perror("loopback server");
        std::abort();
    }
    gPort = ntohs(addr.sin_port);
    std::thread(Serve, listener).detach();
    mkdir((fuzz::PrivateRoot() + "/downloads").c_str(), 0700);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        gResponse.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(gPort) + "/file";
    std::string err;
    if (data[0] & 1) {
        const std::string folder = fuzz::PrivateRoot() + "/downloads";
        const std::string dest = folder + "/file";
        const bool ok = Platform::HttpDownload(url, "fuzz", dest, {}, err, 5);
        // A failed download leaves nothing behind; a finished one leaves the file alone.
        const std::string left = fuzz::ListFolder(folder);
        if (ok ? left != "file\n" : (!left.empty() || err.empty())) {
            std::fprintf(stderr, "download ok=%d err='%s' left='%s'\n", ok, err.c_str(), left.c_str());
            std::abort();
        }
        unlink(dest.c_str());
    } else {
        std::string body;
        const bool ok = Platform::HttpGet(url, "fuzz", body, err, 5);
        if (ok ? body.size() > Platform::kHttpGetMaxBody : err.empty()) std::abort();
    }
    return 0;
}
