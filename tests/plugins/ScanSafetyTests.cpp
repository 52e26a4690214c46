/*
 * Checks the records that keep a crashing plug-in from being loaded again: the sentinel file
 * naming the bundle in progress, the blocklist file and its copy in memory, and the failure list.
 * A sentinel found at a check moves its bundle to the blocklist and is then deleted. The copy in
 * memory and its loaded flag are shared state under gVST3SafetyMutex, which the caller must hold
 * for functions ending in Locked. Both files live in a settings folder derived from the
 * environment, so tests steer it with variables.
 */
#include "platform/plugins/PluginsInternal.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace Platform;
using Platform::test::Exists;
using Platform::test::ReadFile;
using Platform::test::TempRoot;
using Platform::test::WriteFile;

namespace {
std::string SettingsDir() { return TempRoot() + "/data/Morvanta"; }
} // namespace

TEST(ScanSafety, SettingsFolderFollowsPlatformMapping) {
    // XDG_DATA_HOME points at a folder that does not exist yet: its parents are made.
    EXPECT_EQ(SettingsDir(), SettingsDirForVST3());
    EXPECT_TRUE(std::filesystem::is_directory(SettingsDir()));
    EXPECT_EQ(SettingsDir() + "/PluginScanSentinel.txt", VST3SentinelPath());
    EXPECT_EQ(SettingsDir() + "/PluginVST3Blocklist.json", VST3BlocklistPath());

    setenv("MORVANTA_PLUGINDRAGTEST", "", 1);
    // The folder is worked out again on each call; an answer remembered from the first one would
    // fail here.
    EXPECT_EQ(SettingsDir() + "/plugin_drag_test", SettingsDirForVST3());
    EXPECT_TRUE(std::filesystem::is_directory(SettingsDir() + "/plugin_drag_test"));
    unsetenv("MORVANTA_PLUGINDRAGTEST");

    setenv("XDG_DATA_HOME", "relative/path", 1);
    // The XDG rules demand an absolute path, so a relative one is ignored and the default below
    // HOME is used.
    EXPECT_EQ(TempRoot() + "/home/.local/share/Morvanta", SettingsDirForVST3());
}

TEST(ScanSafety, HomeUnsetWritesNothing) {
    unsetenv("HOME");
    EXPECT_EQ("", SettingsDirForVST3());
    // The path must be empty as well. Joining the file name to an empty folder would give
    // "/PluginScanSentinel.txt", a file in the root folder.
    EXPECT_EQ("", VST3SentinelPath());
    WriteSentinel("/some/bundle.vst3");
    {
        std::lock_guard<std::mutex> lock(gVST3SafetyMutex);
        AddToBlocklistLocked("/x.vst3");
    }
    EXPECT_TRUE(IsBlocklistedPath("/x.vst3")); // the in-memory list still works
    EXPECT_FALSE(IsBlocklistedPath("/y.vst3"));
    EXPECT_FALSE(Exists(TempRoot() + "/data"));
    EXPECT_FALSE(Exists(TempRoot() + "/home/.local"));
}

TEST(ScanSafety, BlocklistFileShapes) {
    // A document that is not an array gives an empty list. Inside an array, entries that are not
    // strings are skipped and nested arrays are not searched. The last file is valid JSON of a
    // little over 17 MiB, and even its good first entry is dropped.
    struct Case {
        std::string file;
        std::vector<std::string> expected;
    } cases[] = {
        {R"({"a": "/x.vst3"})", {}},
        {R"(["/a.vst3", 3, null, "/b.vst3", ["/c.vst3"]])", {"/a.vst3", "/b.vst3"}},
        {"not json", {}},
        // Far larger than any list of crashed bundles: damaged, not read whole.
        {R"(["/a.vst3", ")" + std::string(17u << 20, 'x') + R"("])", {}},
    };
    for (const auto& c : cases) {
        std::lock_guard<std::mutex> lock(gVST3SafetyMutex);
        gBlocklist.clear();
        // Without this reset the file of the next case would not be read.
        gBlocklistLoaded = false;
        WriteFile(VST3BlocklistPath(), c.file);
        LoadBlocklistLocked();
        // The message is cut to 64 characters so that a failure does not print the 17 MiB case.
        EXPECT_EQ(c.expected, gBlocklist) << c.file.substr(0, 64);
    }
}

TEST(ScanSafety, AddTwiceStoresOnceAndClearLeavesEmptyArray) {
    {
        std::lock_guard<std::mutex> lock(gVST3SafetyMutex);
        AddToBlocklistLocked("/a.vst3");
        AddToBlocklistLocked("/b.vst3");
        AddToBlocklistLocked("/a.vst3");
    }
    EXPECT_EQ((std::vector<std::string>{"/a.vst3", "/b.vst3"}), VST3Blocklist());
    // The exact text pins the layout: two spaces of indent and no final line feed.
    EXPECT_EQ("[\n  \"/a.vst3\",\n  \"/b.vst3\"\n]", ReadFile(VST3BlocklistPath()));
    ClearVST3Blocklist();
    EXPECT_EQ("[]", ReadFile(VST3BlocklistPath()));
    EXPECT_FALSE(IsBlocklistedPath("/a.vst3"));
    // The file is replaced through a temporary: none is left behind.
    int files = 0;
    // Each regular file adds 1 and folders add 0, so the blocklist must be the only file.
    for (auto& e : std::filesystem::directory_iterator(SettingsDirForVST3())) files += e.is_regular_file();
    EXPECT_EQ(1, files);
}

// A writer killed at any moment leaves the old or the new list, never a
// broken file: saves go through a temporary file renamed over the list.
TEST(ScanSafety, BlocklistWriterKilledMidSaveLeavesAWholeList) {
    // Long entries make the file grow quickly, so the writer spends more of its time saving and
    // the kill is likelier to land in a save. The name depends on i alone, which lets the parent
    // work out what to expect.
    auto entry = [](int i) { return "/plugins/" + std::string(200, 'x') + "/" + std::to_string(i) + ".vst3"; };
    for (int round = 0; round < 6; ++round) {
        // This leaves "[]" on disk before the fork, so there is a whole list to read even if the
        // writer dies before its first save.
        ClearVST3Blocklist();
        const pid_t writer = fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            for (int i = 0; i < 100000; ++i) {
                std::lock_guard<std::mutex> lock(gVST3SafetyMutex);
                AddToBlocklistLocked(entry(i));
            }
            // _exit leaves the child without running the exit handlers and buffered output it
            // copied from the test program.
            _exit(0);
        }
        // The delays run from 40 to 225 ms in uneven steps, so the kills fall at different points
        // of the work.
        std::this_thread::sleep_for(std::chrono::milliseconds(40 + 37 * round));
        kill(writer, SIGKILL);
        int status = 0;
        waitpid(writer, &status, 0);
        // A writer that had finished its loop would have exited normally, and the round would have
        // proved nothing.
        ASSERT_TRUE(WIFSIGNALED(status));

        const std::string text = ReadFile(VST3BlocklistPath());
        // The false turns exceptions off: broken text gives a discarded value, which fails the
        // array check below.
        nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
        ASSERT_TRUE(doc.is_array()) << "round " << round << ": " << text.size() << " bytes";
        // The entries must be 0, 1, 2 and so on without a gap. A whole file with a missing entry
        // would fail too.
        for (size_t i = 0; i < doc.size(); ++i) ASSERT_EQ(entry(static_cast<int>(i)), doc[i]) << "round " << round;
    }
}

TEST(ScanSafety, SentinelWithLineBreakIsBlocklistedAndDeleted) {
    WriteFile(VST3SentinelPath(), "/crashed/Bad.vst3\r\n");
    EnsureSentinelCheckedOnce();
    EXPECT_EQ(std::vector<std::string>{"/crashed/Bad.vst3"}, VST3Blocklist());
    // If the file stayed, the next check would blame the bundle again, even after the user had
    // cleared the list.
    EXPECT_FALSE(Exists(VST3SentinelPath()));
}

TEST(ScanSafety, SentinelAlreadyListedDoesNotRewriteBlocklist) {
    WriteFile(VST3BlocklistPath(), "[\"/crashed/Bad.vst3\"]"); // not the printer's layout
    WriteFile(VST3SentinelPath(), "/crashed/Bad.vst3");
    EnsureSentinelCheckedOnce();
    // A needless save would have put the entry on its own indented line, so unchanged text proves
    // that nothing was written.
    EXPECT_EQ("[\"/crashed/Bad.vst3\"]", ReadFile(VST3BlocklistPath()));
    EXPECT_FALSE(Exists(VST3SentinelPath()));
}

TEST(ScanSafety, EmptyOrBlankSentinelStays) {
    for (const char* content : {"", "\r\n\n"}) {
        std::lock_guard<std::mutex> lock(gVST3SafetyMutex);
        WriteFile(VST3SentinelPath(), content);
        // The check is called directly so that it runs for both contents. Once the line breaks are
        // cut off no bundle is named, so there is nothing to blocklist.
        CheckSentinelForCrashLocked();
        EXPECT_TRUE(Exists(VST3SentinelPath()));
        EXPECT_TRUE(gBlocklist.empty());
    }
}

TEST(ScanSafety, FailureListKeepsDuplicates) {
    RecordScanFailure("/a.vst3");
    RecordScanFailure("/a.vst3");
    // The list records attempts, not bundles, so a repeated failure appears twice, unlike in the
    // blocklist.
    EXPECT_EQ((std::vector<std::string>{"/a.vst3", "/a.vst3"}), VST3ScanFailures());
    EXPECT_TRUE(UnsupportedPluginsSeen().empty());
}

TEST(ScanSafety, TraceOnlyWhenEnabled) {
    testing::internal::CaptureStderr();
    VST3Trace("hello %d", 1);
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

TEST(ScanSafety, TraceWritesPrefixedLine) {
    setenv("MORVANTA_VST3TRACE", "", 1); // set, even empty, switches it on
    testing::internal::CaptureStderr();
    VST3Trace("hello %d", 1);
    // The caller passes neither prefix nor line feed; VST3Trace adds both.
    EXPECT_EQ("[vst3] hello 1\n", testing::internal::GetCapturedStderr());
}
