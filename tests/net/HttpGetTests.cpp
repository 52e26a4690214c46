/*
 * Calls HttpGet against servers inside the test process and checks the three things a caller gets
 * back: the return value, the body and the error text. Each test starts its own LoopbackServer or
 * SilentSocket, so the tests share no server, only the process environment, which has its proxy
 * settings removed. Where a failure's body is checked it must be empty, even if bytes had already
 * arrived. The timing tests bound the elapsed time from both sides, which shows that a limit ended
 * the call and not an early error.
 */
#include "platform/net/Net.h"
#include "tests/net/LoopbackServer.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>

namespace Platform::test {
namespace {

const char* kAgent = "MorvantaTest/1.0";

// The steady clock does not jump when the system time is set, so the bounds below hold.
double SecondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

TEST(HttpGet, BodyAtTheSizeCapArrivesIntactAndOneByteMoreFails) {
    LoopbackServer server;
    // Both start out non-empty: a success has to clear err and replace the old body, not append to
    // it.
    std::string body = "stale", err = "stale";
    ASSERT_TRUE(HttpGet(server.Url("/bytes/1048576"), kAgent, body, err, 10)) << err;
    EXPECT_EQ(err, "");
    ASSERT_EQ(body.size(), 1048576u);
    EXPECT_TRUE(body == Pattern(1048576)) << "raw bytes (zeros included) must arrive unchanged";
    EXPECT_NE(body.find('\0'), std::string::npos);

    // body still holds the megabyte from the call above, so the check for "" also shows that a
    // failure wipes an earlier result.
    EXPECT_FALSE(HttpGet(server.Url("/bytes/1048577"), kAgent, body, err, 10));
    EXPECT_EQ(err, "response exceeded size cap");
    EXPECT_EQ(body, "");

    // Without an announced length as well.
    EXPECT_FALSE(HttpGet(server.Url("/chunked/1048577"), kAgent, body, err, 10));
    EXPECT_EQ(err, "response exceeded size cap");
    EXPECT_EQ(body, "");
}

// The stream has no end, so a client that collected everything before checking the size would run
// into its time limit and report a different error.
TEST(HttpGet, OversizedBodyIsNotReadToTheEnd) {
    LoopbackServer server;
    std::string body, err;
    EXPECT_FALSE(HttpGet(server.Url("/endless"), kAgent, body, err, 10));
    EXPECT_EQ(err, "response exceeded size cap");
    EXPECT_EQ(body, "");
    // The server only gets as far as the socket buffers let it.
    EXPECT_LT(server.EndlessBytesSent(), 64u * 1024 * 1024);
}

TEST(HttpGet, StatusCodes) {
    LoopbackServer server;
    struct Case {
        int status;
        bool ok;
        const char* err;
    } cases[] = {
        {200, true, ""},
        {204, true, ""},
        {299, true, ""},
        {404, false, "http status 404"},
        {500, false, "http status 500"},
        {304, false, "http status 304"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        std::string body = "stale", err;
        EXPECT_EQ(HttpGet(server.Url("/status/" + std::to_string(c.status)), kAgent, body, err, 10), c.ok);
        EXPECT_EQ(err, c.err);
        // A 204 has no body, so its success gives an empty string. The 404 and 500 do send "error
        // page", and the failed call must drop it.
        EXPECT_EQ(body, c.ok && c.status != 204 ? "error page" : "");
    }
}

TEST(HttpGet, UserAgentIsSentVerbatimAndNothingElseIsAdded) {
    LoopbackServer server;
    const std::string agent = "Morvanta/2.1 (Linux; \"q\"=1; \xC3\xBC) extra\ttab";
    std::string body, err;
    ASSERT_TRUE(HttpGet(server.Url("/headers"), agent, body, err, 10)) << err;
    EXPECT_NE(body.find("User-Agent: " + agent + "\n"), std::string::npos) << body;
    // Only what HTTP itself needs: no cookies, caching, encodings or credentials.
    std::string names;
    for (size_t at = 0; at < body.size();) {
        size_t end = body.find('\n', at);
        names += body.substr(at, body.find(':', at) - at) + ";";
        at = end + 1;
    }
    EXPECT_EQ(names, "Accept;Host;User-Agent;") << body;
}

TEST(HttpGet, UserAgentWithLineBreaksOrNulIsRefused) {
    LoopbackServer server;
    // The last agent needs its length of 3: without it the string would end at the NUL and be a
    // harmless "a".
    for (const std::string& agent :
         {std::string("a\r\nX-Injected: 1"), std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3)}) {
        std::string body, err;
        EXPECT_FALSE(HttpGet(server.Url("/headers"), agent, body, err, 10));
        EXPECT_EQ(err, "user agent must not contain CR, LF or NUL");
    }
}

TEST(HttpGet, SilentServerEndsWithinTheTimeLimit) {
    SilentSocket silent;
    // No LoopbackServer is built here to do this, and a proxy would answer in place of the silent
    // socket.
    ClearProxyEnvironment();
    std::string body, err;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(HttpGet("http://127.0.0.1:" + std::to_string(silent.Port()) + "/", kAgent, body, err, 1));
    const double elapsed = SecondsSince(start);
    // timeoutSeconds + 2 s, plus scheduling slack.
    EXPECT_LE(elapsed, 3.5);
    // The lower bound shows that the call really waited.
    EXPECT_GE(elapsed, 0.9);
    EXPECT_FALSE(err.empty());
    // "timed out", or the transport's own time-out text when its stall limit fires first.
    EXPECT_TRUE(err == "timed out" || err == "Timeout was reached") << err;
}

// The upper bound of 2.5 s lies below the overall limit of 1 + 2 = 3 s, so passing means the
// inactivity limit ended the call.
TEST(HttpGet, StallAfterSomeDataEndsAfterTheInactivityLimit) {
    LoopbackServer server;
    std::string body, err;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(HttpGet(server.Url("/stall"), kAgent, body, err, 1));
    const double elapsed = SecondsSince(start);
    EXPECT_EQ(err, "Timeout was reached") << "the transport's own time-out fires before the overall limit";
    EXPECT_EQ(body, "");
    EXPECT_GE(elapsed, 0.95);
    EXPECT_LE(elapsed, 2.5);
}

// A byte every 200 ms never leaves a silent second, so the inactivity limit of 1 s stays quiet and
// the overall limit of 3 s has to end the call.
TEST(HttpGet, TrickleThatNeverStallsHitsTheOverallLimit) {
    LoopbackServer server;
    std::string body, err;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(HttpGet(server.Url("/trickle"), kAgent, body, err, 1));
    const double elapsed = SecondsSince(start);
    EXPECT_EQ(err, "timed out");
    EXPECT_EQ(body, "");
    EXPECT_GE(elapsed, 2.9);
    EXPECT_LE(elapsed, 3.5);
}

TEST(HttpGet, RefusedConnectionReportsTheTransportError) {
    int port;
    {
        SilentSocket s; // take a free port, then close it
        port = s.Port();
    }
    ClearProxyEnvironment();
    std::string body, err;
    EXPECT_FALSE(HttpGet("http://127.0.0.1:" + std::to_string(port) + "/", kAgent, body, err, 5));
    EXPECT_FALSE(err.empty());
    // The generic text would hide from the caller why the connection failed.
    EXPECT_NE(err, "request failed");
}

TEST(HttpGet, RedirectsAreFollowedOnlyToWebSchemes) {
    LoopbackServer server;
    std::string body, err;
    // A redirect that works comes first, so the refusals below cannot come from redirects being
    // ignored altogether.
    EXPECT_TRUE(HttpGet(server.Url("/redirect?to=" + server.Url("/bytes/10")), kAgent, body, err, 5)) << err;
    EXPECT_EQ(body, Pattern(10));
    // libcurl follows a redirect to ftp on its own; the layer must not even
    // connect. The ftp "server" takes connections and records them.
    SilentSocket ftp;
    const std::string ftpUrl = "ftp://127.0.0.1:" + std::to_string(ftp.Port()) + "/x";
    for (const std::string& target : {std::string("file:///etc/hostname"), ftpUrl}) {
        SCOPED_TRACE(target);
        EXPECT_FALSE(HttpGet(server.Url("/redirect?to=" + target), kAgent, body, err, 2));
        EXPECT_EQ(body, "");
        EXPECT_FALSE(err.empty());
        // A client that merely stopped at the 302 would report its status; the refusal has to be
        // about the target.
        EXPECT_EQ(err.find("http status"), std::string::npos) << err;
    }
    // A connection made during the calls would still be waiting in the kernel's queue, so asking
    // afterwards is enough.
    EXPECT_FALSE(ftp.WasConnected()) << "the redirect reached the ftp server";
}

TEST(HttpGet, UntrustedCertificateIsRefused) {
    LoopbackServer server(/*tls=*/true);
    // The server itself works for a client that trusts its certificate...
    httplib::SSLClient trusting("127.0.0.1", server.Port());
    trusting.set_ca_cert_path(server.CertPath().c_str());
    trusting.enable_server_certificate_verification(true);
    auto res = trusting.Get("/bytes/10");
    ASSERT_TRUE(res) << "the https loopback server does not answer";
    EXPECT_EQ(res->status, 200);
    // ...and the layer, which does not, refuses to talk to it.
    std::string body, err;
    EXPECT_FALSE(HttpGet(server.Url("/bytes/10"), kAgent, body, err, 5));
    EXPECT_EQ(body, "");
    EXPECT_NE(err.find("certificate"), std::string::npos) << err;
}

} // namespace
} // namespace Platform::test
