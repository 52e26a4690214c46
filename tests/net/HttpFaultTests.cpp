// Downloads onto a disk that fills up part way: a clear error, the user's
// file as it was, and no partial file left in the folder. Two ways to fill a
// disk: a small tmpfs of the test's own (a real "no space left"), and a file
// size limit on the process (the same failure where mounting is not allowed).
#include "platform/net/Net.h"
#include "tests/net/LoopbackServer.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

namespace Platform::test {
namespace {

const char* kAgent = "MorvantaTest/1.0";
constexpr size_t kBody = 3 * 1024 * 1024; // three times what either disk takes

// A 1 MiB tmpfs on `folder`, in a mount namespace of this test process alone,
// so nothing outside sees it and it goes away with the process.
bool MountSmallDisk(const std::string& folder, std::string& why) {
    if (unshare(CLONE_NEWNS) != 0) return why = "unshare(CLONE_NEWNS) failed", false;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return why = "cannot make / private", false;
    if (mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m") != 0) return why = "cannot mount a tmpfs", false;
    return true;
}

// Files written by this process may grow to 256 KiB, until the scope ends.
class FileSizeLimit {
public:
    FileSizeLimit() {
        getrlimit(RLIMIT_FSIZE, &old_);
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN); // a write past the limit fails with EFBIG instead
        rlimit small = old_;
        small.rlim_cur = 256 * 1024;
        ok_ = setrlimit(RLIMIT_FSIZE, &small) == 0;
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, oldHandler_);
    }
    bool ok() const { return ok_; }

private:
    rlimit old_{};
    void (*oldHandler_)(int) = nullptr;
    bool ok_ = false;
};

class HttpDiskFull : public ::testing::Test {
protected:
    void SetUp() override {
        ClearProxyEnvironment();
        folder = TempRoot() + "/disk";
        std::filesystem::create_directories(folder);
    }
    // Starts from the user's old file, downloads over it, checks the outcome.
    void DownloadOntoFullDisk() {
        const std::string dest = folder + "/movie.mp4";
        WriteFile(dest, "the user's old file");
        std::string err;
        EXPECT_FALSE(HttpDownload(server.Url("/bytes/" + std::to_string(kBody)), kAgent, dest, {}, err, 60));
        EXPECT_EQ(err, "cannot write the download");
        EXPECT_EQ(ReadFile(dest), "the user's old file");
        EXPECT_EQ(ListFolder(folder), "movie.mp4") << "no partial file is left behind";
        // The space is given back: a small download still fits afterwards.
        ASSERT_TRUE(HttpDownload(server.Url("/bytes/1000"), kAgent, dest, {}, err, 60)) << err;
        EXPECT_TRUE(ReadFile(dest) == Pattern(1000));
    }
    LoopbackServer server;
    std::string folder;
};

TEST_F(HttpDiskFull, NoSpaceLeftOnATmpfs) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    std::string why;
    ASSERT_TRUE(MountSmallDisk(folder, why)) << why;
    DownloadOntoFullDisk();
}

TEST_F(HttpDiskFull, FileSizeLimitReached) {
    FileSizeLimit limit;
    ASSERT_TRUE(limit.ok());
    DownloadOntoFullDisk();
}

} // namespace
} // namespace Platform::test
