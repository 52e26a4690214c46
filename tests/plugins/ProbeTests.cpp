#include "platform/os/process/ChildProcess.h"
#include "platform/plugins/PluginsInternal.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>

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

// Reads until the child closes its output, an error occurs or the wait runs out, and only then
// waits for the exit. The other order could deadlock, since a child with more output than the pipe
// holds blocks until someone reads. argv[0] must be passed by the caller. The spawn check is an
// EXPECT because ASSERT macros cannot be used in a function that returns a value.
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
    // Without a slash, find_last_of gives npos, and npos + 1 wraps to 0, so the whole path is
    // kept.
    for (const auto& d : descs) out.push_back(d.name + "@" + d.path.substr(d.path.find_last_of('/') + 1));
    return out;
}

// Replaces all probe settings, so limits set by an earlier call return to their defaults. An empty
// path means there is no scanner tool, which sends batches to single probes through the
// application.
void UseScanner(const std::string& path, double silenceSeconds = 45.0) {
    VST3ProbeSettings s;
    s.overrideScanner = true;
    s.scannerPath = path;
    s.batchSilenceSeconds = silenceSeconds;
    SetVST3ProbeSettingsForTesting(s);
}

bool Contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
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
    // Only the first "--batch" is an option; the second is taken as a path and gets its own
    // marker. The empty argument yields nothing at all, and the missing bundle yields a marker
    // without descriptions.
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
    // The marker matters as much as the three descriptions: without it a reader could not tell a
    // finished bundle from one that was cut short.
    EXPECT_EQ(std::vector<std::string>{multi}, ParseProbeDoneMarkers(r.out));
}

TEST(ProbeOutput, ReadingRules) {
    // A description is a line of exactly six tab-separated fields, whatever the first one says. A
    // marker is "@done", a tab and the rest of the line, further tabs included, less one trailing
    // carriage return. That is why "\r\r" leaves one behind, and why "@done" followed by a space
    // is no marker.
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
    // With one extra byte per path, 12483 paths of 20 characters come to 12483 * 21 = 262143
    // bytes. One more would make 262164 and pass 256 KiB (262144).
    EXPECT_EQ(12483u, VST3BatchSize(std::vector<std::string>(20000, std::string(20, 'x'))));
    // A result of 0 for a list that is not empty would leave a batch loop with nothing to start
    // and no way forward.
    EXPECT_EQ(1u, VST3BatchSize({std::string(300000, 'x'), "a"})); // the first is always taken
    EXPECT_EQ(0u, VST3BatchSize({}));
    EXPECT_EQ(3u, VST3BatchSize({"a", "b", "c"}));
}

TEST(ProbeBatch, CrashOnThirdOfFiveKeepsEarlierResultsAndRetriesTheRest) {
    // The first scanner finishes two bundles and dies in the third. That one is blamed, and a
    // second scanner gets the last two.
    UseScanner(Scanner());
    std::vector<std::string> paths = {FixtureBundle("multi"), FixtureBundle("basic-factory"),
                                      FixtureBundle("crash-listing"), FixtureBundle("no-entry-export"),
                                      FixtureBundle("controller-only")};
    std::vector<PluginDesc> out;
    ProbeVST3BundlesBatch(paths, out);
    EXPECT_TRUE(paths.empty());
    // The extra parentheses keep the preprocessor from splitting the braced list at its commas
    // into several macro arguments.
    EXPECT_EQ((std::vector<std::string>{"Alpha EQ@multi.vst3", "Beta Synth@multi.vst3", "Tab and break@multi.vst3",
                                        "Beta Synth@basic-factory.vst3", "Alpha EQ@no-entry-export.vst3"}),
              Names(out));
    // controller-only offers no description, yet it is no failure here, because in a batch its
    // marker is enough. The single probes in ProbeFallback do record it as failed.
    EXPECT_EQ(std::vector<std::string>{FixtureBundle("crash-listing")}, VST3ScanFailures());
    EXPECT_EQ(std::vector<std::string>{FixtureBundle("crash-listing")}, VST3Blocklist());
}

TEST(ProbeBatch, HangIsSkippedNotBlocklistedAndLeavesNoSentinel) {
    // The short silence limit keeps the test quick. The hanging bundle comes first, so
    // basic-factory can only be found if the scan goes on after the kill.
    UseScanner(Scanner(), 2.0);
    std::vector<std::string> paths = {FixtureBundle("hang-factory"), FixtureBundle("basic-factory")};
    std::vector<PluginDesc> out;
    ProbeVST3BundlesBatch(paths, out);
    EXPECT_TRUE(paths.empty());
    EXPECT_EQ(std::vector<std::string>{"Beta Synth@basic-factory.vst3"}, Names(out));
    EXPECT_EQ(std::vector<std::string>{FixtureBundle("hang-factory")}, VST3ScanFailures());
    EXPECT_TRUE(VST3Blocklist().empty());
    // A sentinel left by the killed scanner would be taken for a crash at the next check and put
    // the bundle on the blocklist after all.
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
    // A single start proves that /b.vst3 was not handed to a second tool.
    EXPECT_EQ(1, StandinStarts(log));
    EXPECT_TRUE(VST3Blocklist().empty());

    // A non-zero exit with no sentinel says nothing about the first unmarked
    // bundle: it is recorded as failed, not blocklisted, and the rest go to a
    // fresh tool.
    setenv("MORVANTA_STANDIN_MODE", "exit-nonzero", 1);
    paths = {"/d.vst3", "/e.vst3", "/f.vst3"};
    ProbeVST3BundlesBatch(paths, out);
    // Pass 1 marks d and skips e; pass 2 marks f (and exits 3 with nothing unmarked).
    EXPECT_TRUE(paths.empty());
    // The failure list still holds /b.vst3 from the first part, so only the presence of the new
    // entry is checked.
    EXPECT_TRUE(Contains(VST3ScanFailures(), "/e.vst3"));
    EXPECT_TRUE(VST3Blocklist().empty());
    // The log also runs on: one start from the first part plus the two passes here.
    EXPECT_EQ(3, StandinStarts(log));

    // The same exit with the sentinel naming the bundle: it died inside it.
    setenv("MORVANTA_STANDIN_MODE", "exit-in-bundle", 1);
    paths = {"/h.vst3", "/i.vst3"};
    ProbeVST3BundlesBatch(paths, out);
    EXPECT_TRUE(paths.empty());
    // /h.vst3 was finished before the exit, so only the bundle named by the sentinel is blamed.
    EXPECT_EQ(std::vector<std::string>{"/i.vst3"}, VST3Blocklist());

    // A line every 0.3 s for 3 s in all: longer than the 2 s silence limit,
    // which restarts with every line, so the tool finishes.
    setenv("MORVANTA_STANDIN_MODE", "slow:300:10", 1);
    const size_t failuresBefore = VST3ScanFailures().size();
    const auto start = std::chrono::steady_clock::now();
    paths = {"/g.vst3"};
    ProbeVST3BundlesBatch(paths, out);
    // 2.5 s lies above the 2 s limit and a little below the nominal 3 s. A limit on the total time
    // would have ended the run before this.
    EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    EXPECT_TRUE(paths.empty());
    EXPECT_EQ(failuresBefore, VST3ScanFailures().size()); // /g finished: no failure
    EXPECT_EQ(std::vector<std::string>{"/i.vst3"}, VST3Blocklist());
}

TEST(ProbeBatch, EveryPassCrashingHandlesOneBundleEach) {
    const std::string log = TempRoot() + "/standin.log";
    setenv("MORVANTA_STANDIN_LOG", log.c_str(), 1);
    setenv("MORVANTA_STANDIN_MODE", "crash-first", 1);
    UseScanner(Standin());
    std::vector<std::string> paths = {"/1.vst3", "/2.vst3", "/3.vst3", "/4.vst3", "/5.vst3"};
    std::vector<PluginDesc> out;
    // Each pass blames its first bundle and hands on the others, so the list shrinks by one per
    // start and the loop ends after five.
    ProbeVST3BundlesBatch(paths, out);
    EXPECT_TRUE(paths.empty());
    EXPECT_EQ(5, StandinStarts(log));
    EXPECT_EQ(5u, VST3Blocklist().size());
}

TEST(ProbeBatch, ToolThatCannotExecuteStopsTheScan) {
    UseScanner(TempRoot()); // a folder: exists, but cannot be executed
    std::vector<std::string> paths = {"/1.vst3", "/2.vst3"};
    std::vector<PluginDesc> out;
    ProbeVST3BundlesBatch(paths, out);
    // Handled bundles are taken out of the list, so two remaining paths mean that neither was
    // tried. Going on would only repeat the same failed start for each bundle.
    EXPECT_EQ(2u, paths.size());
    EXPECT_TRUE(VST3Blocklist().empty());
    EXPECT_TRUE(VST3ScanFailures().empty());
}

// A child that never began on a bundle must not cost the user that plug-in:
// only a signal, or a sentinel naming the bundle, blames it.
TEST(ProbeNeverTried, ChildrenThatNeverRanTheBundleBlocklistNothing) {
    const std::string bundle = FixtureBundle("basic-factory");
    // What /proc/self/exe reads after a package upgrade replaced the program.
    const std::string deleted = TempRoot() + "/old-application";
    std::filesystem::copy_file("/bin/true", deleted);
    std::filesystem::remove(deleted);

    auto application = [](const std::string& path) {
        VST3ProbeSettings s;
        s.overrideScanner = true; // no scanner tool: single probes of the application
        // An empty path leaves the override off, so the probe uses the real application, as the
        // SIGCHLD case needs.
        s.overrideApplication = !path.empty();
        s.applicationPath = path;
        SetVST3ProbeSettingsForTesting(s);
    };
    // The set-up is a function because each one changes settings or signal handling for the whole
    // process. It must run just before its own case, not while the table is built.
    struct Case {
        const char* name;
        std::function<void()> setUp;
        bool described; // the bundle was really probed and found healthy
    } cases[] = {
        {"application without the scan argument", [&] { application("/bin/false"); }, false},
        {"deleted executable", [&] { application(deleted + " (deleted)"); }, false},
        {"SIGCHLD ignored, single probe", [&] { application(""); std::signal(SIGCHLD, SIG_IGN); }, true},
        {"SIGCHLD ignored, batch", [&] { UseScanner(Scanner()); std::signal(SIGCHLD, SIG_IGN); }, true},
        {"tool exits 127 first in a batch",
         [&] {
             setenv("MORVANTA_STANDIN_MODE", "exit127", 1);
             UseScanner(Standin());
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.setUp();
        // Failures add up over the cases, so each case is judged by the difference.
        const size_t failuresBefore = VST3ScanFailures().size();
        std::vector<std::string> paths = {bundle};
        std::vector<PluginDesc> out;
        ProbeVST3BundlesBatch(paths, out);
        // Ignoring the signal outlasts the case, so it is undone here before the next set-up runs.
        std::signal(SIGCHLD, SIG_DFL);
        unsetenv("MORVANTA_STANDIN_MODE");
        EXPECT_TRUE(VST3Blocklist().empty());
        EXPECT_EQ(c.described ? 1u : 0u, out.size());
        // A bundle that was never tried still counts as one failure, although it stays off the
        // blocklist.
        EXPECT_EQ(failuresBefore + (c.described ? 0u : 1u), VST3ScanFailures().size());
    }
}

// Plug-in code prints while the tool holds the protocol pipe.
TEST(ProbeOutput, PluginPrintingCannotCorruptTheProtocol) {
    const std::string bundle = FixtureBundle("prints");
    UseScanner(Scanner());
    std::vector<std::string> paths = {bundle};
    std::vector<PluginDesc> batch;
    ProbeVST3BundlesBatch(paths, batch);

    UseScanner(""); // the application itself, with --vst3-scan-bundle
    std::vector<PluginDesc> single;
    // 0 is the result for a bundle that was probed successfully; ProbeLimits expects 2 when the
    // time runs out.
    EXPECT_EQ(0, ProbeVST3BundleOutOfProcess(bundle, single));

    for (const auto* found : {&batch, &single}) {
        // Exactly one description also shows that no printed text was read as a second one. The
        // ASSERT protects the [0] below.
        ASSERT_EQ(1u, found->size());
        EXPECT_EQ("vst3", (*found)[0].format);
        EXPECT_EQ("Beta Synth", (*found)[0].name);
        EXPECT_EQ(bundle, (*found)[0].path);
    }
    EXPECT_TRUE(VST3ScanFailures().empty());
}

// A child that closes its output and then hangs is killed at the time limit
// instead of being waited for forever.
TEST(ProbeLimits, ChildClosingItsOutputThenHangingIsKilledAtTheLimit) {
    setenv("MORVANTA_STANDIN_MODE", "close-and-hang", 1);
    // The settings are built by hand because UseScanner does not set the limit for single probes.
    VST3ProbeSettings s;
    s.overrideScanner = true;
    s.scannerPath = Standin();
    s.singleProbeSeconds = 1.0;
    s.batchSilenceSeconds = 1.0;
    SetVST3ProbeSettingsForTesting(s);

    auto start = std::chrono::steady_clock::now();
    std::vector<PluginDesc> out;
    // The end of the output does not prove that the child has exited, so the wait for its exit
    // needs a limit too.
    EXPECT_EQ(2, ProbeVST3BundleOutOfProcess("/a.vst3", out));
    // The bound is loose to allow for slow machines, but far below a wait without end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));

    start = std::chrono::steady_clock::now();
    std::vector<std::string> paths = {"/a.vst3", "/b.vst3"};
    ProbeVST3BundlesBatch(paths, out);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    // a finished; b, the one it was on when it went quiet, is skipped.
    EXPECT_TRUE(paths.empty());
    EXPECT_EQ(std::vector<std::string>{"/b.vst3"}, VST3ScanFailures());
    EXPECT_TRUE(VST3Blocklist().empty());
}

// A path that is not UTF-8 is blocklisted byte for byte: a second process
// (the scanner) refuses exactly that bundle.
TEST(ProbeBlocklist, NonUtf8PathSurvivesASecondProcess) {
    namespace fs = std::filesystem;
    // 0xE9 starts a three-byte sequence in UTF-8, and the dot after it cannot continue one, so the
    // name is invalid.
    const std::string bundle = TempRoot() + "/Caf\xe9.vst3";
    fs::copy(FixtureBundle("basic-factory"), bundle, fs::copy_options::recursive);
    // The library in each architecture folder carries the name of its bundle, so it has to be
    // renamed along with the copy. Resources holds no such library.
    for (auto& arch : fs::directory_iterator(bundle + "/Contents"))
        if (arch.path().filename() != "Resources")
            fs::rename(arch.path() / "basic-factory.so", arch.path() / "Caf\xe9.so");
    RunResult before = RunProgram(Scanner(), {"morvanta-vst3-scanner", bundle});
    ASSERT_EQ(1u, ParseProbeOutput(before.out).size()); // a working bundle

    {
        // The functions ending in Locked do not take the mutex themselves; the caller must hold
        // it.
        std::lock_guard<std::mutex> lock(gVST3SafetyMutex);
        AddToBlocklistLocked("/plain/Ok.vst3");
        AddToBlocklistLocked(bundle);
    }
    RunResult after = RunProgram(Scanner(), {"morvanta-vst3-scanner", bundle});
    // The scanner is a new process and can know of the entry only through the file. A marker
    // without a description means it refused the bundle and still reported it as done.
    EXPECT_EQ("@done\t" + bundle + "\n", after.out);

    // Read back in this process too, and the readable entry stays readable.
    {
        std::lock_guard<std::mutex> lock(gVST3SafetyMutex);
        // Clearing the list alone would leave it looking loaded and empty. Resetting the flag as
        // well makes the next query read the file.
        gBlocklist.clear();
        gBlocklistLoaded = false;
    }
    EXPECT_EQ((std::vector<std::string>{"/plain/Ok.vst3", bundle}), VST3Blocklist());
    // JSON text has to be UTF-8, so the odd path needs some special form in the file. An ordinary
    // path must still appear there as a plain string.
    EXPECT_NE(std::string::npos, ReadFile(VST3BlocklistPath()).find("\"/plain/Ok.vst3\""));
}

TEST(ProbeFallback, SingleProbesThroughTheApplicationItself) {
    UseScanner(""); // no scanner tool
    std::vector<std::string> paths = {FixtureBundle("multi"), FixtureBundle("controller-only"),
                                      FixtureBundle("crash-listing")};
    std::vector<PluginDesc> out;
    ProbeVST3BundlesBatch(paths, out);
    EXPECT_EQ(3u, paths.size()); // the fallback leaves the list alone
    EXPECT_EQ(3u, out.size());
    // Each bundle gets its own child here, so the crash costs no other bundle its result.
    // controller-only counts as failed because its probe found nothing to describe.
    EXPECT_EQ((std::vector<std::string>{FixtureBundle("controller-only"), FixtureBundle("crash-listing")}),
              VST3ScanFailures());
    EXPECT_EQ(std::vector<std::string>{FixtureBundle("crash-listing")}, VST3Blocklist());

    // Blocklisted bundles are not probed again.
    out.clear();
    std::vector<std::string> again = {FixtureBundle("crash-listing")};
    ProbeVST3BundlesBatch(again, out);
    // Two failures came from the first scan. The refused bundle adds a third, so skipping it is
    // still reported.
    EXPECT_EQ(3u, VST3ScanFailures().size());
}

TEST(ProbeFallback, BundleHangingPastTenSecondsIsBlocklisted) {
    // This keeps the default single-probe limit, so the test takes that long. A hang in a single
    // probe is blocklisted, whereas a batch that falls silent only skips its bundle.
    UseScanner("");
    std::vector<std::string> paths = {FixtureBundle("hang-factory")};
    std::vector<PluginDesc> out;
    ProbeVST3BundlesBatch(paths, out); // the real 10 s limit
    EXPECT_EQ(std::vector<std::string>{FixtureBundle("hang-factory")}, VST3Blocklist());
}
