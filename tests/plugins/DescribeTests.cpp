/*
 * Checks how a VST3 bundle is described inside the calling process, with fixture bundles that each
 * behave or fail in one way. A description loads the module, goes through its factory's classes
 * and appends the audio ones to the caller's list. Two files carry the evidence: a log where
 * fixtures record entry, factory release and exit, and a sentinel naming the bundle being
 * described. A bundle's sentinel is gone after a normal return, good or bad, so a leftover one
 * marks a crash, which the next process turns into a blocklist entry.
 */
#include "platform/plugins/PluginsInternal.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

using namespace Platform;
using Platform::test::Exists;
using Platform::test::FixtureBundle;
using Platform::test::ReadFile;
using Platform::test::TempRoot;
using Platform::test::WriteFile;

namespace {

class Describe : public ::testing::Test {
protected:
    void SetUp() override {
        callLog = TempRoot() + "/calls.log";
        // The fixtures learn the log's path from the environment, so it is set before a test loads
        // one.
        setenv("MORVANTA_FIXTURE_CALL_LOG", callLog.c_str(), 1);
    }
    // A log that was never created reads as empty, so comparing with "" shows that no fixture code
    // ran.
    std::string Calls() { return Exists(callLog) ? ReadFile(callLog) : std::string(); }
    std::string callLog;
};

bool DiedOfCrash(int status) {
    // A plain build dies of the signal; a sanitizer reports the fault and exits
    // non-zero. The child exits 0 if the description returned at all.
    return (WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) || (WIFEXITED(status) && WEXITSTATUS(status) != 0);
}

} // namespace

TEST_F(Describe, ListsAudioClassesInFactoryOrder) {
    // The needless "/./" must come back unchanged in the descriptions and from the path lookup: a
    // path is kept as the caller spelled it.
    const std::string path = std::string(MORVANTA_TEST_BUNDLE_DIR) + "/./multi.vst3";
    std::vector<PluginDesc> out(1); // elements already there stay
    ASSERT_TRUE(DescribeVST3Bundle(path, out));
    ASSERT_EQ(4u, out.size());
    EXPECT_EQ("au", out[0].format);

    const PluginDesc& eq = out[1];
    EXPECT_EQ("vst3", eq.format);
    EXPECT_EQ("Alpha EQ", eq.name);
    EXPECT_EQ("Fixture Audio", eq.vendor);
    // The prefix is followed by the 16 bytes of the class id as 32 upper-case hex digits.
    EXPECT_EQ("vst3:0102030405060708090A0B0C0D0E0F10", eq.identifier);
    EXPECT_EQ(path, eq.path);
    EXPECT_FALSE(eq.isInstrument);

    EXPECT_EQ("Beta Synth", out[2].name); // the controller class between them is skipped
    EXPECT_TRUE(out[2].isInstrument);
    EXPECT_EQ("Tab\tand\nbreak", out[3].name);
    EXPECT_EQ(path, out[3].path);

    EXPECT_EQ(path, GetCachedVST3BundlePath(eq.identifier));
    EXPECT_EQ(path, GetCachedVST3BundlePath(out[2].identifier));
    EXPECT_EQ("", GetCachedVST3BundlePath("vst3:FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"));
    EXPECT_FALSE(Exists(VST3SentinelPath()));
}

TEST_F(Describe, FactoryWithoutExtendedInfoGivesNoVendorAndNoInstrument) {
    std::vector<PluginDesc> out;
    ASSERT_TRUE(DescribeVST3Bundle(FixtureBundle("basic-factory"), out));
    ASSERT_EQ(1u, out.size());
    // The multi fixture reports a class of this name as an instrument; without extended class info
    // the flag stays false and the vendor empty.
    EXPECT_EQ("Beta Synth", out[0].name);
    EXPECT_EQ("", out[0].vendor);
    EXPECT_FALSE(out[0].isInstrument);
}

TEST_F(Describe, FactoryReferenceIsReleasedBeforeExit) {
    std::vector<PluginDesc> out;
    ASSERT_TRUE(DescribeVST3Bundle(FixtureBundle("multi"), out));
    const std::string calls = Calls();
    // Offsets in the log stand in for time: the release has to come before the exit, because a
    // factory reference must not outlive its module.
    const size_t released = calls.find("multi.vst3 factory-released");
    ASSERT_NE(std::string::npos, released) << calls;
    EXPECT_LT(released, calls.find("multi.vst3 ModuleExit"));
    EXPECT_EQ(0u, calls.find("multi.vst3 ModuleEntry"));
}

TEST_F(Describe, EveryFailureReturnsFalseAndLeavesNoSentinel) {
    setenv("MORVANTA_VST3TRACE", "1", 1);
    struct Case {
        std::string bundle;
        std::string trace;
    } cases[] = {
        {FixtureBundle("does-not-exist"), "CFBundleCreate failed: "},
        {FixtureBundle("no-binary"), "CFBundleLoadExecutable failed: "},
        {FixtureBundle("not-a-library"), "CFBundleLoadExecutable failed: "},
        {FixtureBundle("entry-fails"), "bundleEntry failed: "},
        {FixtureBundle("no-factory-export"), "no GetPluginFactory symbol: "},
        {FixtureBundle("factory-null"), "GetPluginFactory returned null: "},
        {FixtureBundle("controller-only"), "  class[0] category='Component Controller Class' name='Alpha Controller'"},
    };
    // The cases run from a bundle that does not exist to one that loads and lists its classes but
    // has no audio class among them. Capturing afresh each round keeps one case's message from
    // satisfying another.
    for (const auto& c : cases) {
        std::vector<PluginDesc> out;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(DescribeVST3Bundle(c.bundle, out)) << c.bundle;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(out.empty());
        EXPECT_NE(std::string::npos, err.find("[vst3] " + c.trace)) << err;
        EXPECT_FALSE(Exists(VST3SentinelPath())) << c.bundle;
    }
    // A failed load also says why in the loader's words.
    std::vector<PluginDesc> out;
    testing::internal::CaptureStderr();
    DescribeVST3Bundle(FixtureBundle("not-a-library"), out);
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("[vst3] dlopen: "));
    EXPECT_TRUE(DescribeVST3Bundle(FixtureBundle("no-entry-export"), out)); // accepted
    // The failing exits ran in the right cases: entry failure never calls exit.
    const std::string calls = Calls();
    EXPECT_EQ(std::string::npos, calls.find("entry-fails.vst3 ModuleExit"));
    EXPECT_NE(std::string::npos, calls.find("factory-null.vst3 ModuleExit"));
    EXPECT_NE(std::string::npos, calls.find("no-factory-export.vst3 ModuleExit"));
}

TEST_F(Describe, BlocklistedBundleRunsNoCodeAndLeavesSentinelAlone) {
    // The one check for a leftover sentinel has to be spent first; otherwise the description below
    // could take the file written here for a crash, blocklist the bundle it names and delete it.
    EnsureSentinelCheckedOnce();
    const std::string path = FixtureBundle("multi");
    {
        std::lock_guard<std::mutex> lock(gVST3SafetyMutex);
        AddToBlocklistLocked(path);
    }
    WriteFile(VST3SentinelPath(), "/another/One.vst3");
    std::vector<PluginDesc> out;
    EXPECT_FALSE(DescribeVST3Bundle(path, out));
    EXPECT_EQ("/another/One.vst3", ReadFile(VST3SentinelPath()));
    EXPECT_EQ("", Calls());
}

TEST_F(Describe, CrashLeavesSentinelThatTheNextProcessBlocklists) {
    const std::string crashing = FixtureBundle("crash-listing");
    // The child process dies inside the plug-in's class listing.
    EXPECT_EXIT(
        {
            std::vector<PluginDesc> out;
            DescribeVST3Bundle(crashing, out);
            std::_Exit(0);
        },
        DiedOfCrash, "");
    // Nothing in the child's memory outlives it, so the sentinel must be on disk before the class
    // listing runs.
    ASSERT_EQ(crashing, ReadFile(VST3SentinelPath()));

    // This process has not examined the sentinel yet: its first description does.
    std::vector<PluginDesc> out;
    EXPECT_TRUE(DescribeVST3Bundle(FixtureBundle("multi"), out));
    EXPECT_EQ(std::vector<std::string>{crashing}, VST3Blocklist());
    EXPECT_FALSE(Exists(VST3SentinelPath()));
    EXPECT_FALSE(DescribeVST3Bundle(crashing, out));
    EXPECT_EQ(std::string::npos, Calls().find("crash-listing.vst3 ModuleEntry\ncrash-listing.vst3 ModuleEntry"));
}
