#include "tests/net/LoopbackServer.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include "tests/support/TestSupport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

// POSIX leaves it to the program to declare this; it passes the current environment on to the
// openssl child.
extern char** environ;

namespace Platform::test {

// 7 is odd, so each block of 256 bytes holds every value once, and i / 256 shifts the next block
// by one, which exposes swapped or repeated blocks. Byte 1 is 7, byte 37 is 259 & 255 = 3, byte
// 256 is 1793 & 255 = 1. The sequence repeats after 65536 bytes.
std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
    return s;
}

struct LoopbackServer::Impl {
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    // Shared because the route handlers keep their own copies of the pointer.
    std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);
};

namespace {

// atoi gives 0 for text that is not a number, so a missing or unreadable pause means no pause.
int PauseMs(const httplib::Request& req) {
    return req.has_param("pause") ? std::atoi(req.get_param_value("pause").c_str()) : 0;
}

// Streams `total` bytes of the pattern in 16 KiB pieces with a pause between them.
httplib::ContentProviderWithoutLength PacedProvider(size_t total, int pauseMs,
                                                    std::shared_ptr<std::atomic<bool>> stopping) {
    // Built once and held by pointer, so copies of the returned function share one body instead of
    // duplicating it.
    auto body = std::make_shared<std::string>(Pattern(total));
    return [body, total, pauseMs, stopping](size_t offset, httplib::DataSink& sink) {
        // offset counts the bytes already sent. With a total of 0 the first call ends the stream
        // without writing.
        if (offset >= total || stopping->load()) {
            sink.done();
            return true;
        }
        // Nothing waits before the first piece: 40000 bytes go out as 16384, 16384 and 7232 with
        // two pauses.
        if (offset > 0 && pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        const size_t n = std::min<size_t>(16384, total - offset);
        return sink.write(body->data() + offset, n);
    };
}

} // namespace

namespace {

// A self-signed certificate for 127.0.0.1 from the openssl command.
bool MakeCertificate(const std::string& cert, const std::string& key) {
    // With -nodes the key is stored unencrypted, so the server can load it without a passphrase.
    // The subjectAltName entry is what lets a client match the certificate to an IP address.
    std::vector<std::string> args = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                     "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                                     "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                                     "subjectAltName=IP:127.0.0.1"};
    // These pointers lead into the strings of args, which must stay unchanged until the spawn; the
    // null pointer marks the end of the list.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    // Looks openssl up on PATH and passes the arguments without a shell, so spaces in the file
    // paths do no harm. A non-zero rc means there is no child to wait for.
    const int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    // A signal can interrupt the wait. Without the retry, status would still be 0, which reads as
    // success.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

LoopbackServer::LoopbackServer(bool tls) : impl_(std::make_unique<Impl>()), tls_(tls) {
    ClearProxyEnvironment();
    endlessSent_ = std::make_shared<std::atomic<uint64_t>>(0);
    if (tls) {
        certPath_ = TempRoot() + "/loopback-cert.pem";
        const std::string key = TempRoot() + "/loopback-key.pem";
        if (!MakeCertificate(certPath_, key)) {
            ADD_FAILURE() << "the openssl command could not make a certificate for the https server";
            // The destructor calls stop() on the server, so the pointer must not stay null. On
            // this path no port is bound and no thread starts.
            impl_->server = std::make_unique<httplib::Server>();
            return;
        }
        impl_->server = std::make_unique<httplib::SSLServer>(certPath_.c_str(), key.c_str());
    } else {
        impl_->server = std::make_unique<httplib::Server>();
    }
    auto& s = *impl_->server;
    // The handlers capture these shared pointers by value and not the LoopbackServer itself.
    auto stopping = impl_->stopping;
    auto endless = endlessSent_;

    s.Get(R"(/bytes/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(Pattern(std::stoull(req.matches[1])), "application/octet-stream");
    });
    s.Get(R"(/chunked/(\d+))", [stopping](const httplib::Request& req, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream",
                                         PacedProvider(std::stoull(req.matches[1]), PauseMs(req), stopping));
    });
    s.Get(R"(/paced/(\d+))", [stopping](const httplib::Request& req, httplib::Response& res) {
        const size_t total = std::stoull(req.matches[1]);
        auto paced = PacedProvider(total, PauseMs(req), stopping);
        // The skipped argument is the length still to send, which the paced provider works out
        // from its own total.
        res.set_content_provider(total, "application/octet-stream",
                                 [paced](size_t offset, size_t, httplib::DataSink& sink) { return paced(offset, sink); });
    });
    s.Get("/endless", [stopping, endless](const httplib::Request&, httplib::Response& res) {
        // 65536 bytes is exactly one period of the pattern, so sending the block again and again
        // continues the sequence without a seam.
        auto block = std::make_shared<std::string>(Pattern(65536));
        res.set_chunked_content_provider("application/octet-stream",
                                         [block, stopping, endless](size_t, httplib::DataSink& sink) {
                                             if (stopping->load()) return false;
                                             if (!sink.write(block->data(), block->size())) return false;
                                             // Counted after the write succeeded. Once the client
                                             // stops reading and the socket buffers are full,
                                             // writes no longer get through and the count stands
                                             // still.
                                             endless->fetch_add(block->size());
                                             return true;
                                         });
    });
    s.Get("/trickle", [stopping](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream",
                                         [stopping](size_t, httplib::DataSink& sink) {
                                             // 20 naps of 10 ms make the 200 ms between bytes, and
                                             // the destructor waits for one nap at most.
                                             for (int i = 0; i < 20 && !stopping->load(); ++i)
                                                 std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                             if (stopping->load()) return false;
                                             return sink.write("x", 1);
                                         });
    });
    s.Get("/stall", [stopping](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream",
                                         [stopping](size_t offset, httplib::DataSink& sink) {
                                             // offset is 0 only until the first piece is out;
                                             // later calls go on to the silence.
                                             if (offset == 0) return sink.write(Pattern(1000).data(), 1000);
                                             // Up to 10 s of silence in short naps; returning
                                             // false then breaks the stream off without a proper
                                             // end.
                                             for (int i = 0; i < 1000 && !stopping->load(); ++i)
                                                 std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                             return false;
                                         });
    });
    s.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        res.status = std::stoi(req.matches[1]);
        // HTTP allows no body with these two statuses.
        if (res.status != 204 && res.status != 304) res.set_content("error page", "text/plain");
    });
    s.Get("/headers", [](const httplib::Request& req, httplib::Response& res) {
        std::string out;
        for (const auto& [name, value] : req.headers) {
            // The server library adds its own entries for the peer's address.
            if (name.rfind("REMOTE_", 0) == 0 || name.rfind("LOCAL_", 0) == 0) continue;
            out += name + ": " + value + "\n";
        }
        res.set_content(out, "text/plain");
    });
    s.Get("/redirect", [](const httplib::Request& req, httplib::Response& res) {
        res.set_redirect(req.get_param_value("to"), 302);
    });

    // Binding happens before the thread starts, so port_ is settled by the time Url() can be
    // called.
    port_ = s.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        ADD_FAILURE() << "the loopback HTTP server cannot bind to 127.0.0.1";
        return;
    }
    impl_->thread = std::thread([this] { impl_->server->listen_after_bind(); });
    // Waits up to 500 * 2 ms = 1 s, so that the first request, or a stop() soon after
    // construction, finds the server running.
    for (int i = 0; i < 500 && !impl_->server->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (!impl_->server->is_running()) ADD_FAILURE() << "the loopback HTTP server did not start";
}

LoopbackServer::~LoopbackServer() {
    // The flag goes up first: handlers in the middle of a nap must see it, or the join below would
    // wait for them to finish.
    impl_->stopping->store(true);
    impl_->server->stop();
    // There is no thread to join when the constructor gave up early.
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::string LoopbackServer::Url(const std::string& path) const {
    return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + path;
}

SilentSocket::SilentSocket() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks a free one; getsockname then reads it back into addr.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The kernel completes the handshake for queued connections; nobody ever
    // accepts or reads them, so the client waits for an answer that never comes.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ADD_FAILURE() << "cannot open the silent socket on 127.0.0.1";
        return;
    }
    port_ = ntohs(addr.sin_port);
}

// Takes one queued connection per call, so after a single client a second call returns false.
bool SilentSocket::WasConnected() {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // A timeout of 0 only looks. Without this check accept4 would block on an empty queue.
    if (::poll(&p, 1, 0) != 1) return false;  // nothing queued
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    ::close(c);
    return true;
}

SilentSocket::~SilentSocket() {
    if (fd_ >= 0) ::close(fd_);
}

// Changes the whole process and is not undone. Both spellings are listed because variable names
// are case-sensitive.
void ClearProxyEnvironment() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        ::unsetenv(name);
}

std::string ListFolder(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    // With ec a missing folder gives an empty list instead of an exception, so "" can mean empty
    // or unreadable.
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) names.push_back(e.path().filename());
    // Directory order is unspecified; sorted, two files always read as "a.txt b.txt".
    std::sort(names.begin(), names.end());
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : " ") + n;
    return out;
}

} // namespace Platform::test
