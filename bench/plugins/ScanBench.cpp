// Scanning 200 copies of a bundle (or as many as the first argument says)
// three ways: the batch prober, one child process per bundle, and in-process
// description (the limit without isolation); then enumeration twice, the
// rescan answered by the scan cache. Prints times and ratios.
#include "platform/plugins/Plugins.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Copies one VST3 bundle many times into a temporary tree and times several ways of scanning the
// copies. The in-process pass runs first, and its class count is what the batch pass and both
// enumerations must match for exit code 0. HOME and XDG_DATA_HOME point into the same tree before
// any scan, and the whole tree is deleted at the end. Results gather in one vector, which is
// cleared between passes.
double Seconds(const std::chrono::steady_clock::time_point& start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::vector<std::string> MakeCopies(const fs::path& root, int count) {
    const fs::path source = fs::path(MORVANTA_BENCH_BUNDLE_DIR) / "multi.vst3";
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) {
        const std::string name = "Copy" + std::to_string(i);
        const fs::path dest = root / (name + ".vst3");
        fs::copy(source, dest, fs::copy_options::recursive);
        // A VST3 bundle's binary carries the bundle's name, so Copy7.vst3 needs Copy7.so in its
        // architecture folder; a plain folder copy would still hold multi.so.
        for (auto& arch : fs::directory_iterator(dest / "Contents"))
            if (fs::exists(arch.path() / "multi.so")) fs::rename(arch.path() / "multi.so", arch.path() / (name + ".so"));
        paths.push_back(dest.string());
    }
    return paths;
}

} // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 200;
    // The clock's tick count in the name keeps separate runs from sharing a folder.
    const fs::path root = fs::temp_directory_path() / ("morvanta-scan-bench-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(root / "home");
    // Has to come before the first Platform call, since paths worked out from these variables
    // would otherwise lead to the user's own folders.
    setenv("HOME", (root / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    fs::create_directories(root / "bundles");
    const std::vector<std::string> paths = MakeCopies(root / "bundles", count);

    std::vector<Platform::PluginDesc> out;
    auto t0 = std::chrono::steady_clock::now();
    for (const auto& p : paths) Platform::DescribeVST3Bundle(p, out);
    const double inProcess = Seconds(t0);
    const size_t expected = out.size();

    // The loop above adds each bundle's classes to the same vector; without clearing it the next
    // count would include them.
    out.clear();
    // The batch call gets its own list, because paths is const and the one-child pass still needs
    // it.
    std::vector<std::string> batch = paths;
    t0 = std::chrono::steady_clock::now();
    Platform::ProbeVST3BundlesBatch(batch, out);
    const double batched = Seconds(t0);
    const size_t batchFound = out.size();

    out.clear();
    t0 = std::chrono::steady_clock::now();
    for (const auto& p : paths) Platform::ProbeVST3BundleOutOfProcess(p, out);
    const double single = Seconds(t0);

    std::printf("VST3 scan of %d bundles (%zu classes)\n", count, expected);
    std::printf("  in process (DescribeVST3Bundle) %8.3f s\n", inProcess);
    std::printf("  batch prober                    %8.3f s  (%zu classes)  %.2fx in-process\n", batched, batchFound,
                batched / inProcess);
    std::printf("  one child per bundle            %8.3f s  %.2fx in-process, %.2fx batch\n", single, single / inProcess,
                single / batched);
    // If the in-process pass takes 2 s, the batch may take up to 3 s.
    std::printf("  target: batch within 1.5x of in-process: %s\n", batched <= 1.5 * inProcess ? "met" : "NOT met");

    // Enumeration with the scan cache: the first scan probes every bundle and
    // fills the cache; a rescan of the unchanged folder reads descriptions
    // from it and loads no bundle.
    out.clear();
    t0 = std::chrono::steady_clock::now();
    Platform::EnumerateVST3Plugins({(root / "bundles").string()}, out);
    const double firstScan = Seconds(t0);
    const size_t firstFound = out.size();
    out.clear();
    // Nothing in the folder has changed since the first enumeration, which is what lets the cache
    // answer.
    t0 = std::chrono::steady_clock::now();
    Platform::EnumerateVST3Plugins({(root / "bundles").string()}, out);
    const double rescan = Seconds(t0);
    std::printf("  enumeration, first scan         %8.3f s  (%zu classes)  %.2fx batch prober\n", firstScan, firstFound,
                firstScan / batched);
    // A rescan of 200 bundles in 0.05 s prints as 250 us per bundle.
    std::printf("  enumeration, rescan (cached)    %8.3f s  (%zu classes)  %.1f us per bundle\n", rescan, out.size(),
                1e6 * rescan / count);
    std::printf("  target: rescan of %d unchanged bundles under 1 s: %s\n", count, rescan < 1.0 ? "met" : "NOT met");
    std::error_code ec;
    fs::remove_all(root, ec);
    // Only class counts decide the exit code; a missed time target is printed but does not fail
    // the run. Here out still holds the rescan's classes.
    return batchFound == expected && firstFound == expected && out.size() == expected ? 0 : 1;
}
