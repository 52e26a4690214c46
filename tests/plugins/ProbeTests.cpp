#include "platform/os/process/ChildProcess.h"
#include "platform/plugins/PluginsInternal.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

using namespace Platform;
using Platform::test::Exists;
using Platform::test::FixtureBundle;
using Platform::test::ReadFile;
using Platform::test::TempRoot;

namespace {

struct RunResult {
    std::string out;
    os::ChildExit exit;
};

RunResult RunProgram(const std::string& exe, const std::vector<std::string>& argv) {
    RunResult r;
    os::ChildProcess child;
    EXPECT_TRUE(os::SpawnWithStdoutPipe(exe, argv, child));
    char buf[4096];
    size_t n = 0;
    while (os::ReadChildOutput(child.readFd, buf, sizeof buf, 20000, n) == os::ReadResult::Data) r.out.append(buf, n);
    os::CloseDescriptor(child.readFd);
    r.exit = os::WaitForChild(child.pid);
    return r;
}

std::string Scanner() { return Platform::test::BinDir() + "/morvanta-vst3-scanner"; }
std::string Standin() { return std::string(MORVANTA_TEST_FIXTURE_BIN_DIR) + "/scanner-standin"; }

std::vector<std::string> Names(const std::vector<PluginDesc>& descs) {
    std::vector<std::string> out;
    for (const auto& d : descs) out.push_back(d.name + "@" + d.path.substr(d.path.find_last_of('/') + 1));
    return out;
}

void UseScanner(const std::string& path, double silenceSeconds = 45.0) {
    VST3ProbeSettings s;
    s.overrideScanner = true;
    s.scannerPath = path;
    s.batchSilenceSeconds = silenceSeconds;
    SetVST3ProbeSettingsForTesting(s);
}

int StandinStarts(const std::string& log) {
    std::string text = Exists(log) ? ReadFile(log) : "";
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

} // namespace

TEST(ScannerTool, CommandLineAndOutput) {
    RunResult none = RunProgram(Scanner(), {"morvanta-vst3-scanner"});
    EXPECT_EQ(1, none.exit.exitCode);
    EXPECT_EQ("", none.out);

    RunResult batchOnly = RunProgram(Scanner(), {"morvanta-vst3-scanner", "--batch"});
    EXPECT_TRUE(batchOnly.exit.clean());
    EXPECT_EQ("", batchOnly.out);

    const std::string multi = FixtureBundle("multi"), missing = TempRoot() + "/Missing.vst3";
    RunResult r = RunProgram(Scanner(), {"morvanta-vst3-scanner", "--batch", multi, "", missing, "--batch"});
    EXPECT_TRUE(r.exit.clean());
    const std::string expected =
        "vst3\tAlpha EQ\tFixture Audio\tvst3:0102030405060708090A0B0C0D0E0F10\t" + multi + "\t0\n" +
        "vst3\tBeta Synth\tFixture Audio\tvst3:2122232425262728292A2B2C2D2E2F30\t" + multi + "\t1\n" +
        "vst3\tTab and break\tFixture Audio\tvst3:3132333435363738393A3B3C3D3E3F40\t" + multi + "\t0\n" +
        "@done\t" + multi + "\n" + "@done\t" + missing + "\n" + "@done\t--batch\n";
    EXPECT_EQ(expected, r.out);
}

TEST(ScannerTool, ApplicationStandsInWithScanArgument) {
    const std::string multi = FixtureBundle("multi");
    RunResult r = RunProgram(Platform::ExecutablePath(), {"Morvanta", "--vst3-scan-bundle", multi});
    EXPECT_TRUE(r.exit.clean());
    EXPECT_EQ(3u, ParseProbeOutput(r.out).size());
    EXPECT_EQ(std::vector<std::string>{multi}, ParseProbeDoneMarkers(r.out));
}

TEST(ProbeOutput, ReadingRules) {
    struct Case {
        std::string output;
        size_t descriptions;
        std::vector<std::string> markers;
    } cases[] = {
        {"vst3\tN\t\tvst3:AB\t/p.vst3\t1\n", 1, {}},
        {"vst3\tN\t\tvst3:AB\t/p.vst3\t1\textra\n", 0, {}},
        {"vst3\tN\tV\tvst3:AB\t/p.vst3\t1", 1, {}},           // final line without a line feed
        {"\n\n@done\t/a.vst3\r\n@done\t/b.vst3\r\r\n", 0, {"/a.vst3", "/b.vst3\r"}},
        {"@done /a.vst3\n@done\t\n@done\t/c\td.vst3\n", 0, {"", "/c\td.vst3"}},
        {"@done\t/a\t/b\t/c\t/d\t/e\n", 1, {"/a\t/b\t/c\t/d\t/e"}}, // six fields: both readers take it
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.descriptions, ParseProbeOutput(c.output).size()) << c.output;
        EXPECT_EQ(c.markers, ParseProbeDoneMarkers(c.output)) << c.output;
    }
    auto d = ParseProbeOutput("vst3\tName\t\tvst3:AB\t/p.vst3\t1\r\n");
    ASSERT_EQ(1u, d.size());
    EXPECT_EQ("", d[0].vendor);
    EXPECT_FALSE(d[0].isInstrument); // "1\r" is not "1": no carriage return is removed here
    d = ParseProbeOutput("vst3\tName\t\tvst3:AB\t/p.vst3\t1\n");
    EXPECT_TRUE(d[0].isInstrument);
    EXPECT_EQ("/p.vst3", d[0].path);
}

TEST(ProbeBatch, BatchFormingRespectsCommandLineBudget) {
    EXPECT_EQ(12483u, VST3BatchSize(std::vector<std::string>(20000, std::string(20, 'x'))));
    EXPECT_EQ(1u, VST3BatchSize({std::string(300000, 'x'), "a"})); // the first is always taken
    EXPECT_EQ(0u, VST3BatchSize({}));
    EXPECT_EQ(3u, VST3BatchSize({"a", "b", "c"}));
}

TEST(ProbeBatch, CrashOnThirdOfFiveKeepsEarlierResultsAndRetriesTheRest) {
    UseScanner(Scanner());
    std::vector<std::string> paths = {FixtureBundle("multi"), FixtureBundle("basic-factory"),
                                      FixtureBundle("crash-listing"), FixtureBundle("no-entry-export"),
                                      FixtureBundle("controller-only")};
    std::vector<PluginDesc> out;
    ProbeVST3BundlesBatch(paths, out);
    EXPECT_TRUE(paths.empty());
    EXPECT_EQ((std::vector<std::string>{"Alpha EQ@multi.vst3", "Beta Synth@multi.vst3", "Tab and break@multi.vst3",
                                        "Beta Synth@basic-factory.vst3", "Alpha EQ@no-entry-export.vst3"}),
              Names(out));
    EXPECT_EQ(std::vector<std::string>{FixtureBundle("crash-listing")}, VST3ScanFailures());
    EXPECT_EQ(std::vector<std::string>{FixtureBundle("crash-listing")}, VST3Blocklist());
}

TEST(ProbeBatch, HangIsSkippedNotBlocklistedAndLeavesNoSentinel) {
    UseScanner(Scanner(), 2.0);
    std::vector<std::string> paths = {FixtureBundle("hang-factory"), FixtureBundle("basic-factory")};
    std::vector<PluginDesc> out;
    ProbeVST3BundlesBatch(paths, out);
    EXPECT_TRUE(paths.empty());
    EXPECT_EQ(std::vector<std::string>{"Beta Synth@basic-factory.vst3"}, Names(out));
    EXPECT_EQ(std::vector<std::string>{FixtureBundle("hang-factory")}, VST3ScanFailures());
    EXPECT_TRUE(VST3Blocklist().empty());
    EXPECT_FALSE(Exists(VST3SentinelPath()));
}

TEST(ProbeBatch, ProtocolFaultsOfTheTool) {
    const std::string log = TempRoot() + "/standin.log";
    setenv("MORVANTA_STANDIN_LOG", log.c_str(), 1);
    UseScanner(Standin(), 2.0);

    // A clean exit without one bundle's marker: a failure, never retried.
    setenv("MORVANTA_STANDIN_MODE", "omit-marker:2", 1);
    std::vector<std::string> paths = {"/a.vst3", "/b.vst3", "/c.vst3"};
    std::vector<PluginDesc> out;
    ProbeVST3BundlesBatch(paths, out);
    EXPECT_TRUE(paths.empty());
    EXPECT_EQ(std::vector<std::string>{"/b.vst3"}, VST3ScanFailures());
    EXPECT_EQ(1, StandinStarts(log));
    EXPECT_TRUE(VST3Blocklist().empty());

    // A non-zero exit blames the first unmarked bundle and retries the rest.
    setenv("MORVANTA_STANDIN_MODE", "exit-nonzero", 1);
    paths = {"/d.vst3", "/e.vst3", "/f.vst3"};
    ProbeVST3BundlesBatch(paths, out);
    // Pass 1 marks d and blames e; pass 2 marks f (and exits 3 with nothing unmarked).
    EXPECT_TRUE(paths.empty());
    EXPECT_EQ(std::vector<std::string>{"/e.vst3"}, VST3Blocklist());
    EXPECT_EQ(3, StandinStarts(log));

    // Output every 0.3 s keeps a tool with a 2 s silence limit alive for 3 s.
    setenv("MORVANTA_STANDIN_MODE", "slow:300:10", 1);
    paths = {"/g.vst3"};
    ProbeVST3BundlesBatch(paths, out);
    EXPECT_TRUE(paths.empty());
    EXPECT_EQ(std::vector<std::string>{"/e.vst3"}, VST3Blocklist());
}

TEST(ProbeBatch, EveryPassCrashingHandlesOneBundleEach) {
    const std::string log = TempRoot() + "/standin.log";
    setenv("MORVANTA_STANDIN_LOG", log.c_str(), 1);
    setenv("MORVANTA_STANDIN_MODE", "crash-first", 1);
    UseScanner(Standin());
    std::vector<std::string> paths = {"/1.vst3", "/2.vst3", "/3.vst3", "/4.vst3", "/5.vst3"};
    std::vector<PluginDesc> out;
    ProbeVST3BundlesBatch(paths, out);
    EXPECT_TRUE(paths.empty());
    EXPECT_EQ(5, StandinStarts(log));
    EXPECT_EQ(5u, VST3Blocklist().size());
}

TEST(ProbeBatch, ToolThatCannotStartBlamesNobody) {
    setenv("MORVANTA_STANDIN_MODE", "exit127", 1);
    UseScanner(Standin());
    std::vector<std::string> paths = {"/1.vst3", "/2.vst3"};
    std::vector<PluginDesc> out;
    ProbeVST3BundlesBatch(paths, out);
    EXPECT_EQ(2u, paths.size());
    EXPECT_TRUE(VST3Blocklist().empty());
    EXPECT_TRUE(VST3ScanFailures().empty());

    UseScanner(TempRoot()); // a folder: exists, but cannot be executed
    ProbeVST3BundlesBatch(paths, out);
    EXPECT_EQ(2u, paths.size());
    EXPECT_TRUE(VST3Blocklist().empty());
}

TEST(ProbeFallback, SingleProbesThroughTheApplicationItself) {
    UseScanner(""); // no scanner tool
    std::vector<std::string> paths = {FixtureBundle("multi"), FixtureBundle("controller-only"),
                                      FixtureBundle("crash-listing")};
    std::vector<PluginDesc> out;
    ProbeVST3BundlesBatch(paths, out);
    EXPECT_EQ(3u, paths.size()); // the fallback leaves the list alone
    EXPECT_EQ(3u, out.size());
    EXPECT_EQ((std::vector<std::string>{FixtureBundle("controller-only"), FixtureBundle("crash-listing")}),
              VST3ScanFailures());
    EXPECT_EQ(std::vector<std::string>{FixtureBundle("crash-listing")}, VST3Blocklist());

    // Blocklisted bundles are not probed again.
    out.clear();
    std::vector<std::string> again = {FixtureBundle("crash-listing")};
    ProbeVST3BundlesBatch(again, out);
    EXPECT_EQ(3u, VST3ScanFailures().size());
}

TEST(ProbeFallback, BundleHangingPastTenSecondsIsBlocklisted) {
    UseScanner("");
    std::vector<std::string> paths = {FixtureBundle("hang-factory")};
    std::vector<PluginDesc> out;
    ProbeVST3BundlesBatch(paths, out); // the real 10 s limit
    EXPECT_EQ(std::vector<std::string>{FixtureBundle("hang-factory")}, VST3Blocklist());
}
