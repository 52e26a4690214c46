/*
 * Downloads from a loopback server into a file and checks what the caller can see afterwards: the
 * result, the error text, the progress calls, the file's bytes and the folder listing. Many tests
 * put an old file at the destination first, because a failed or cancelled download must leave it
 * as it was. The listing then shows that no partial file stayed beside it.
 */
#include "platform/net/Net.h"
#include "tests/net/LoopbackServer.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <utility>
#include <vector>

namespace Platform::test {
namespace {

const char* kAgent = "MorvantaTest/1.0";

// Keeps each progress call as a pair of bytes received and total. The answer function decides the
// return value, where false cancels the download; without one the download runs on.
struct Calls {
    std::vector<std::pair<uint64_t, uint64_t>> seen;
    // The returned function holds a pointer to this object, so the Calls must outlive the
    // download.
    std::function<bool(uint64_t, uint64_t)> Recorder(std::function<bool(uint64_t, uint64_t)> answer = {}) {
        return [this, answer](uint64_t r, uint64_t t) {
            seen.emplace_back(r, t);
            return answer ? answer(r, t) : true;
        };
    }
};

class HttpDownloadTest : public ::testing::Test {
protected:
    // Only the folder is made. The destination does not exist until a test writes it or a download
    // succeeds.
    void SetUp() override {
        folder = TempRoot() + "/downloads";
        std::filesystem::create_directories(folder);
        dest = folder + "/file.bin";
    }
    LoopbackServer server;
    std::string folder, dest;
};

TEST_F(HttpDownloadTest, AnnouncedLengthReachesTheFileAndTheFinalCall) {
    Calls calls;
    // Starts with text in it, to show that success clears the error.
    std::string err = "stale";
    ASSERT_TRUE(HttpDownload(server.Url("/paced/300000?pause=15"), kAgent, dest, calls.Recorder(), err, 30)) << err;
    EXPECT_EQ(err, "");
    // Compared inside EXPECT_TRUE, so a mismatch does not print both 300000-byte strings.
    EXPECT_TRUE(ReadFile(dest) == Pattern(300000));
    ASSERT_GE(calls.seen.size(), 2u) << "a transfer of ~250 ms reports progress on the way";
    EXPECT_EQ(calls.seen.back(), std::make_pair(uint64_t{300000}, uint64_t{300000}));
    // Leaves out the final call, which was checked above. Received bytes may stand still between
    // two calls but never fall.
    for (size_t i = 0; i + 1 < calls.seen.size(); ++i) {
        EXPECT_LE(calls.seen[i].first, 300000u);
        if (i > 0) {
            EXPECT_GE(calls.seen[i].first, calls.seen[i - 1].first);
        }
        // Zero until the response headers are in, then the announced length.
        EXPECT_TRUE(calls.seen[i].second == 0 || calls.seen[i].second == 300000u) << calls.seen[i].second;
    }
    EXPECT_EQ(ListFolder(folder), "file.bin");
}

// A chunked response announces no length, so the total stays 0 while bytes come in. Only the final
// call gives it, as 200000 of 200000. The old file at the destination is replaced.
TEST_F(HttpDownloadTest, UnknownLengthReportsTotalZeroUntilTheFinalCall) {
    WriteFile(dest, "the user's old file");
    Calls calls;
    std::string err;
    ASSERT_TRUE(HttpDownload(server.Url("/chunked/200000?pause=20"), kAgent, dest, calls.Recorder(), err, 30)) << err;
    EXPECT_TRUE(ReadFile(dest) == Pattern(200000));
    // The check below reads the call before the last, and a shorter list would also prove little
    // about progress on the way.
    ASSERT_GE(calls.seen.size(), 3u);
    for (size_t i = 0; i + 1 < calls.seen.size(); ++i) EXPECT_EQ(calls.seen[i].second, 0u);
    EXPECT_GT(calls.seen[calls.seen.size() - 2].first, 0u) << "bytes are counted while they arrive";
    EXPECT_EQ(calls.seen.back(), std::make_pair(uint64_t{200000}, uint64_t{200000}));
    EXPECT_EQ(ListFolder(folder), "file.bin");
}

TEST_F(HttpDownloadTest, WorksWithoutProgressFunction) {
    std::string err;
    ASSERT_TRUE(HttpDownload(server.Url("/bytes/5000"), kAgent, dest, {}, err, 30)) << err;
    EXPECT_TRUE(ReadFile(dest) == Pattern(5000));
}

TEST_F(HttpDownloadTest, CancelWhileStreamingKeepsTheUsersFile) {
    WriteFile(dest, "the user's old file");
    Calls calls;
    std::string err;
    // Lets the calls before the first byte pass and refuses the first one that reports data, so
    // the cancel falls in the middle of the body.
    const auto answer = [](uint64_t received, uint64_t) { return received == 0; };
    EXPECT_FALSE(HttpDownload(server.Url("/paced/4000000?pause=20"), kAgent, dest, calls.Recorder(answer), err, 30));
    EXPECT_EQ(err, "cancelled");
    ASSERT_FALSE(calls.seen.empty());
    EXPECT_GT(calls.seen.back().first, 0u);
    EXPECT_LT(calls.seen.back().first, 4000000u);
    EXPECT_EQ(ReadFile(dest), "the user's old file");
    EXPECT_EQ(ListFolder(folder), "file.bin") << "no partial file is left behind";
}

// All 5000 bytes have arrived when the final call refuses, and even then the destination must stay
// as it was.
TEST_F(HttpDownloadTest, CancelAtTheFinalCallKeepsWhatWasThere) {
    const auto finalCancel = [](uint64_t received, uint64_t total) { return !(received == 5000 && total == 5000); };
    // The round without a file comes first, because the other one leaves its old file in the
    // folder.
    for (bool existed : {false, true}) {
        SCOPED_TRACE(existed ? "a file was there" : "no file was there");
        if (existed) WriteFile(dest, "the user's old file");
        std::string err;
        EXPECT_FALSE(HttpDownload(server.Url("/bytes/5000"), kAgent, dest, finalCancel, err, 30));
        EXPECT_EQ(err, "cancelled");
        if (existed)
            EXPECT_EQ(ReadFile(dest), "the user's old file");
        else
            EXPECT_FALSE(Exists(dest));
        EXPECT_EQ(ListFolder(folder), existed ? "file.bin" : "") << "no new file is left behind";
    }
}

TEST_F(HttpDownloadTest, OverallTimeLimitKeepsTheUsersFile) {
    WriteFile(dest, "the user's old file");
    Calls calls;
    std::string err;
    const auto start = std::chrono::steady_clock::now();
    // The last argument is the limit in seconds for the whole transfer. Bytes that keep trickling
    // in do not extend it.
    EXPECT_FALSE(HttpDownload(server.Url("/trickle"), kAgent, dest, calls.Recorder(), err, 1));
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(err, "timed out");
    EXPECT_GE(elapsed, 1.0);
    EXPECT_LE(elapsed, 2.0);
    // One second at that pace gives about 10 calls, so 8 leaves some room for delays.
    EXPECT_GE(calls.seen.size(), 8u) << "progress runs about every 100 ms";
    EXPECT_EQ(ReadFile(dest), "the user's old file");
    EXPECT_EQ(ListFolder(folder), "file.bin");
}

// Redirects to file: and ftp: targets must fail with some error text, whose wording is left open.
// Status 204 is the exception in the table: it counts as success with an empty body, so the old
// file is replaced by an empty one.
TEST_F(HttpDownloadTest, FailuresLeaveDestinationAlone) {
    struct Case {
        std::string path;
        std::string err; // empty: any transport error text
    } cases[] = {
        {"/status/404", "http status 404"},
        {"/status/204", ""}, // succeeds: an empty file
        {"/redirect?to=file:///etc/hostname", ""},
        {"/redirect?to=ftp://127.0.0.1/x", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Written anew for each case, since the 204 case empties it.
        WriteFile(dest, "the user's old file");
        std::string err;
        const bool ok = HttpDownload(server.Url(c.path), kAgent, dest, {}, err, 30);
        if (c.path == "/status/204") {
            EXPECT_TRUE(ok) << err;
            EXPECT_EQ(ReadFile(dest), "");
        } else {
            EXPECT_FALSE(ok);
            if (!c.err.empty()) {
                EXPECT_EQ(err, c.err);
            } else {
                EXPECT_FALSE(err.empty());
            }
            EXPECT_EQ(ReadFile(dest), "the user's old file");
        }
        EXPECT_EQ(ListFolder(folder), "file.bin");
    }
}

// The counterpart to the refused targets above: an http target is followed, and the 777 bytes show
// that the body came from there and not from the redirect.
TEST_F(HttpDownloadTest, RedirectToAWebUrlIsFollowed) {
    std::string err;
    ASSERT_TRUE(HttpDownload(server.Url("/redirect?to=" + server.Url("/bytes/777")), kAgent, dest, {}, err, 30)) << err;
    EXPECT_TRUE(ReadFile(dest) == Pattern(777));
}

// Two ways to fail on disk while the server answers normally: the destination is itself a folder,
// or its parent folder is missing. Both give the same error.
TEST_F(HttpDownloadTest, DestinationThatCannotBeWritten) {
    // A folder in the way is left alone, with its contents.
    std::filesystem::create_directories(dest);
    WriteFile(dest + "/inside.txt", "keep me");
    std::string err;
    EXPECT_FALSE(HttpDownload(server.Url("/bytes/100"), kAgent, dest, {}, err, 30));
    EXPECT_EQ(err, "cannot write the download");
    EXPECT_EQ(ReadFile(dest + "/inside.txt"), "keep me");

    // A folder that does not exist.
    EXPECT_FALSE(HttpDownload(server.Url("/bytes/100"), kAgent, folder + "/missing/file.bin", {}, err, 30));
    EXPECT_EQ(err, "cannot write the download");
    // The one entry is the folder made above; the missing folder was not created.
    EXPECT_EQ(ListFolder(folder), "file.bin");
}

// CR LF would end the User-Agent line and start another header, so the call is refused with an
// error of its own and no file is made.
TEST_F(HttpDownloadTest, UserAgentWithLineBreakIsRefused) {
    std::string err;
    EXPECT_FALSE(HttpDownload(server.Url("/bytes/100"), "a\r\nX-Injected: 1", dest, {}, err, 30));
    EXPECT_EQ(err, "user agent must not contain CR, LF or NUL");
    EXPECT_FALSE(Exists(dest));
}

} // namespace
} // namespace Platform::test
