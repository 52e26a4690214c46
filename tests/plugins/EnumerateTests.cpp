/*
 * Checks the folder scan that finds VST3 bundles, has a separate scanner program probe them and
 * keeps the answers in a cache file. Tests build a plug-in tree from copied fixtures, enumerate
 * it, and compare the descriptions with the lists of failures and of unsupported plug-ins, which
 * belong to the process and start afresh with a scan. To tell a cached answer from a new probe, a
 * test first scans with the real scanner, then swaps in one that always fails and scans again.
 */
#include "platform/os/module/Module.h"
#include "platform/plugins/PluginsInternal.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

using namespace Platform;
using Platform::test::FixtureBundle;
using Platform::test::TempRoot;
namespace fs = std::filesystem;

namespace {

// A real copy of a fixture bundle under a new name (the shared object inside
// carries the bundle's name).
void CopyBundle(const std::string& fixture, const fs::path& dest) {
    // The parents must exist beforehand, since fs::copy creates only the last directory of the
    // destination.
    fs::create_directories(dest.parent_path());
    fs::copy(FixtureBundle(fixture), dest, fs::copy_options::recursive);
    const std::string stem = dest.stem().string();
    // For A.vst3 made from basic-factory, basic-factory.so becomes A.so in each architecture
    // folder. Every entry except Resources must hold the fixture's library, as rename throws when
    // the file is missing.
    for (auto& arch : fs::directory_iterator(dest / "Contents")) {
        if (arch.path().filename() == "Resources") continue;
        fs::rename(arch.path() / (fixture + ".so"), arch.path() / (stem + ".so"));
    }
}

// Lets tests compare whole lists without relying on the order in which a directory yields its
// entries.
std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Gives one name per description, not per bundle, so repeats stay visible and the order is kept.
std::vector<std::string> BundleNames(const std::vector<PluginDesc>& descs) {
    std::vector<std::string> out;
    for (const auto& d : descs) out.push_back(fs::path(d.path).filename().string());
    return out;
}

class Enumerate : public ::testing::Test {
protected:
    // Also called in the middle of a test to bring the real scanner back after a failing one; an
    // existing root does no harm.
    void SetUp() override {
        VST3ProbeSettings s;
        s.overrideScanner = true;
        s.scannerPath = Platform::test::BinDir() + "/morvanta-vst3-scanner";
        SetVST3ProbeSettingsForTesting(s);
        root = fs::path(TempRoot()) / "plugins";
        fs::create_directories(root);
    }
    fs::path root;
};

} // namespace

TEST_F(Enumerate, ClassifiesTheTree) {
    CopyBundle("basic-factory", root / "A.vst3");
    fs::create_directories(root / "A.vst3" / "Contents" / "Inner.vst3"); // never visited
    CopyBundle("basic-factory", root / "sub" / "B.vst3");
    // The .vst folder is reported as one unsupported plug-in, and the bundle name inside it is not
    // looked at.
    fs::create_directories(root / "C.vst" / "X.vst3");
    Platform::test::WriteFile((root / "D.dll").string(), "");
    Platform::test::WriteFile((root / "E.vst").string(), "");
    Platform::test::WriteFile((root / "notes.txt").string(), "");
    CopyBundle("basic-factory", root / "Upper.VST3" / "F.vst3"); // an upper-case extension is a folder
    // Following this link would find A.vst3 again as sub/loop/A.vst3, so the exact list of three
    // names below shows that the walk does not.
    fs::create_directory_symlink(root, root / "sub" / "loop");   // a cycle

    std::vector<PluginDesc> out;
    EnumerateVST3Plugins({root.string()}, out);
    EXPECT_EQ((std::vector<std::string>{"A.vst3", "B.vst3", "F.vst3"}), Sorted(BundleNames(out)));
    EXPECT_EQ((std::vector<std::string>{(root / "C.vst").string(), (root / "D.dll").string(),
                                        (root / "E.vst").string()}),
              Sorted(UnsupportedPluginsSeen()));
    EXPECT_TRUE(VST3ScanFailures().empty());
}

TEST_F(Enumerate, SameFolderTwiceProbesTwice) {
    CopyBundle("basic-factory", root / "A.vst3");
    std::vector<PluginDesc> out;
    // The empty folder name is skipped, and results are not merged: a folder given twice lists its
    // bundle twice.
    EnumerateVST3Plugins({root.string(), "", root.string()}, out);
    EXPECT_EQ((std::vector<std::string>{"A.vst3", "A.vst3"}), BundleNames(out));
}

TEST_F(Enumerate, FolderWithTrailingSlashGivesOneSpelling) {
    CopyBundle("basic-factory", root / "sub" / "A.vst3");
    std::vector<PluginDesc> out;
    // Joined as they stand, the second folder would give "plugins//sub/A.vst3"; both must yield
    // the spelling with single separators.
    EnumerateVST3Plugins({root.string() + "/", root.string() + "//"}, out);
    EXPECT_EQ((std::vector<std::string>{(root / "sub" / "A.vst3").string(), (root / "sub" / "A.vst3").string()}),
              (std::vector<std::string>{out.at(0).path, out.at(1).path}));
}

TEST_F(Enumerate, FailuresAndEmptyFolderList) {
    CopyBundle("controller-only", root / "Ctl.vst3");
    // A working bundle whose name could forge protocol lines: refused before
    // any scanner sees it, so it yields no description.
    CopyBundle("basic-factory", root / "Line\nBreak.vst3");
    std::vector<PluginDesc> out;
    EnumerateVST3Plugins({root.string(), (root / "missing").string()}, out);
    EXPECT_TRUE(out.empty());
    // The scanner finished the controller-only bundle (its marker came), so
    // it is simply done; the unsafe name never reached the scanner.
    EXPECT_EQ(std::vector<std::string>{(root / "Line\nBreak.vst3").string()}, VST3ScanFailures());

    // A planted failure shows that even a scan of no folders clears what an earlier one recorded.
    RecordScanFailure("/old.vst3");
    EnumerateVST3Plugins({}, out);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(VST3ScanFailures().empty());
    EXPECT_TRUE(UnsupportedPluginsSeen().empty());
}

TEST(SearchFolders, StandardAndExtraFolders) {
    const std::string home = TempRoot() + "/home";
    EXPECT_EQ((std::vector<std::string>{"/usr/lib/vst3", "/usr/local/lib/vst3", home + "/.vst3"}),
              StandardVST3Folders());
    SetVST3SearchFolders({"/x", "/y"});
    // The global is read directly here, so the test takes its mutex itself.
    std::lock_guard<std::mutex> lock(gSearchFoldersMutex);
    EXPECT_EQ((std::vector<std::string>{"/x", "/y"}), gExtraVST3SearchFolders);
}

namespace {

// A scanner that fails every bundle: a rescan that still finds descriptions
// found them in the cache.
void UseAFailingScanner() {
    VST3ProbeSettings s;
    s.overrideScanner = true;
    // This program exits non-zero and prints nothing, so no bundle given to it is ever reported as
    // finished.
    s.scannerPath = "/bin/false";
    SetVST3ProbeSettingsForTesting(s);
}

} // namespace

TEST_F(Enumerate, RescanOfUnchangedBundlesComesFromTheCache) {
    CopyBundle("multi", root / "A.vst3");
    CopyBundle("basic-factory", root / "B.vst3");
    std::vector<PluginDesc> first;
    EnumerateVST3Plugins({root.string()}, first);
    ASSERT_FALSE(first.empty());
    ASSERT_TRUE(Platform::test::Exists(VST3ScanCachePath()));

    UseAFailingScanner();
    std::vector<PluginDesc> again;
    // The multi copy gives three descriptions and the basic one gives one, so the first scan finds
    // 4 and this one, with the folder named twice, must find 8.
    EnumerateVST3Plugins({root.string(), root.string()}, again);
    ASSERT_EQ(2 * first.size(), again.size());
    for (size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(first[i].identifier, again[i].identifier);
        EXPECT_EQ(first[i].name, again[i].name);
        EXPECT_EQ(first[i].path, again[i].path);
        EXPECT_EQ(first[i].isInstrument, again[i].isInstrument);
    }
    EXPECT_TRUE(VST3ScanFailures().empty());
}

TEST_F(Enumerate, ChangedOrBlocklistedBundlesAreNeverAnsweredFromTheCache) {
    CopyBundle("basic-factory", root / "Changed.vst3");
    CopyBundle("basic-factory", root / "Blocked.vst3");
    std::vector<PluginDesc> out;
    EnumerateVST3Plugins({root.string()}, out);
    ASSERT_EQ(2u, out.size());

    // A rebuilt module (same size, new time) and a bundle blocklisted since.
    const fs::path module = os::ModuleExecutablePath((root / "Changed.vst3").string());
    // Only the time moves, so a cache that compared sizes alone would still answer for this
    // bundle.
    fs::last_write_time(module, fs::last_write_time(module) + std::chrono::seconds(5));
    {
        std::lock_guard<std::mutex> lock(gVST3SafetyMutex);
        // The files of this bundle stay as they were: only the blocklist can overrule its cached
        // answer, and the bundle then counts as a failure.
        AddToBlocklistLocked((root / "Blocked.vst3").string());
    }
    UseAFailingScanner();
    out.clear();
    EnumerateVST3Plugins({root.string()}, out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(Sorted({(root / "Blocked.vst3").string(), (root / "Changed.vst3").string()}), Sorted(VST3ScanFailures()));
}

TEST_F(Enumerate, ADamagedCacheIsIgnoredAndWrittenAnew) {
    CopyBundle("basic-factory", root / "A.vst3");
    std::vector<PluginDesc> out;
    EnumerateVST3Plugins({root.string()}, out);
    ASSERT_EQ(1u, out.size());
    const std::string good = Platform::test::ReadFile(VST3ScanCachePath());
    // Each damaged file would, if believed, answer for A.vst3 without the
    // scanner: with a failing scanner the bundle must be a failure instead.
    std::string foreign = good;
    const std::string encodedPath = "\"path\":\"";
    // Four characters replace four, so the file keeps its length and form but its entry names a
    // different bundle.
    foreign.replace(foreign.find(encodedPath) + encodedPath.size(), 4, "L2V0");
    // The damage covers an empty file, broken or cut syntax, a wrong top-level type, zero bytes of
    // the right length, another scanner tag ("mor" becomes "old") and the foreign path.
    const std::string damaged[] = {"", "{", "[]", std::string(good.size(), '\0'),
                                   good.substr(0, good.size() / 2),
                                   std::string(good).replace(good.find("morvanta-vst3-scanner/"), 3, "old"),
                                   foreign};
    for (const std::string& bytes : damaged) {
        SCOPED_TRACE(bytes.substr(0, 40));
        Platform::test::WriteFile(VST3ScanCachePath(), bytes);
        UseAFailingScanner();
        out.clear();
        EnumerateVST3Plugins({root.string()}, out);
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(std::vector<std::string>{(root / "A.vst3").string()}, VST3ScanFailures());
        // With the real scanner back, the bundle must be found again: the failure just recorded
        // may not be kept as its answer.
        SetUp();
        EnumerateVST3Plugins({root.string()}, out);
        EXPECT_EQ(1u, out.size());
        // The comparison is byte for byte, so the cache must not hold anything that differs
        // between scans of the same files, such as the time of writing.
        EXPECT_EQ(good, Platform::test::ReadFile(VST3ScanCachePath()));
    }
}
