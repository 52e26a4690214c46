// Every test runs in its own process (gtest_discover_tests) and gets a fresh
// home and XDG folders, so files the layer writes never leak between tests or
// into the developer's account.
#include "platform/plugins/Plugins.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform::test {
namespace {
std::string gTempRoot;
}
const std::string& TempRoot() { return gTempRoot; }
} // namespace Platform::test

int main(int argc, char** argv) {
    // Without a scanner tool the probers start the application itself with
    // "--vst3-scan-bundle"; test programs play the application's part.
    int scanExit = 0;
    if (Platform::HandleVST3ScanArguments(argc, argv, scanExit)) return scanExit;
    ::testing::InitGoogleTest(&argc, argv);
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/morvanta-test-XXXXXX";
    if (!mkdtemp(tmpl.data())) return 2;
    Platform::test::gTempRoot = tmpl;
    const std::string home = tmpl + "/home", data = tmpl + "/data", run = tmpl + "/run";
    mkdir(home.c_str(), 0755);
    mkdir(run.c_str(), 0700);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    const pid_t owner = getpid();
    int rc = RUN_ALL_TESTS();
    if (getpid() == owner && !std::getenv("MORVANTA_KEEP_TEST_DIRS")) {
        std::error_code ec;
        std::filesystem::remove_all(tmpl, ec);
    }
    return rc;
}
