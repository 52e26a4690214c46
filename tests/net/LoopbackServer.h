#pragma once
// An HTTP server on 127.0.0.1 (free port) inside the test process, and a
// socket that takes connections and never answers.
//
// Routes:
//   /bytes/N             N bytes of Pattern(), Content-Length announced
//   /chunked/N?pause=MS  N bytes of Pattern() in 16 KiB chunks, no length
//                        announced, MS milliseconds between chunks
//   /paced/N?pause=MS    like /chunked but with Content-Length
//   /endless             unannounced stream of Pattern() until the client
//                        goes away; the bytes written are counted
//   /stall               1000 bytes, then silence (no length announced)
//   /trickle             one byte every 200 ms, no length, until the client goes away
//   /status/N            status N (body "error page" unless 204 or 304)
//   /headers             the request's header lines, "Name: value\n" each
//   /redirect?to=URL     302 to URL
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace Platform::test {

// Byte i of every body: covers all 256 values, zeros included.
std::string Pattern(size_t n);

class LoopbackServer {
public:
    // Starts listening; a failure to start fails the test. With `tls`, serves
    // https with a fresh self-signed certificate for 127.0.0.1 (CertPath()).
    explicit LoopbackServer(bool tls = false);
    ~LoopbackServer();  // stops and joins the server
    int Port() const { return port_; }
    std::string Url(const std::string& path) const;
    const std::string& CertPath() const { return certPath_; }
    // Bytes of /endless written to the socket so far.
    uint64_t EndlessBytesSent() const { return endlessSent_->load(); }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
    bool tls_ = false;
    std::string certPath_;
    std::shared_ptr<std::atomic<uint64_t>> endlessSent_;
};

// A listening socket on 127.0.0.1 that completes connections and never
// sends a byte.
class SilentSocket {
public:
    SilentSocket();
    ~SilentSocket();
    int Port() const { return port_; }
    // True when a client has connected (the connection is taken and closed).
    bool WasConnected();

private:
    int fd_ = -1;
    int port_ = 0;
};

// Removes proxy settings from the environment so that loopback requests go
// straight to the loopback server.
void ClearProxyEnvironment();

// Entries of a folder (names only, sorted), for "nothing left behind" checks.
std::string ListFolder(const std::string& folder);

} // namespace Platform::test
