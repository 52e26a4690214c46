// "scan [folder...]": finds and probes VST3 plug-ins out of process.
#include "Commands.h"

#include "platform/audiounits/AudioUnits.h"
#include "platform/lv2/LV2.h"
#include "platform/plugins/Plugins.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>

namespace Morvanta::Cli {
namespace {

// Gathers plug-ins of three formats into one list and prints it, followed by tables of failed
// bundles, unreadable LV2 bundles and unsupported plug-ins. Folder arguments replace the standard
// and bundled folders for VST3 only; Audio Units and LV2 plug-ins are listed in any case. On a
// terminal a second thread draws a spinner while this one enumerates. The two share the done flag
// and the start time, and the thread is joined before the tables so that their output does not
// mix.
int RunScan(const std::vector<std::string>& args) {
    ParsedArgs parsed;
    if (!ParseArgs("scan", args, {}, {}, SIZE_MAX, parsed)) return 2;
    std::vector<std::string> folders = parsed.operands;
    if (folders.empty()) {
        folders = Platform::StandardVST3Folders();
        for (const auto& f : BundledPluginFolders()) folders.push_back(f);
    }
    std::printf("Scanning %zu folder(s):\n", folders.size());
    for (const auto& f : folders) std::printf("  %s\n", f.c_str());
    // Brings the folder list out before the long enumeration, even when stdout is a fully buffered
    // pipe.
    std::fflush(stdout);

    std::vector<Platform::PluginDesc> found;
    std::atomic<bool> done{false};
    const auto start = std::chrono::steady_clock::now();
    // The probers block while child processes run; on a terminal show that
    // the scan is alive.
    std::thread progress;
    // Descriptor 1 is stdout. When it is redirected no thread is started, which is why the join
    // further down tests joinable first.
    if (IsTerminal(1)) {
        // Capturing by reference works because done and start outlive the thread, which is joined
        // in this function.
        progress = std::thread([&] {
            static const char kSpin[] = "|/-\\";
            for (int i = 0; !done.load(); ++i) {
                double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                std::printf("\r%c probing bundles in child processes... %.1f s", kSpin[i % 4], s);
                std::fflush(stdout);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            std::printf("\r\033[K");
            std::fflush(stdout);
        });
    }
    Platform::EnumerateVST3Plugins(folders, found);
    // The platform's own units come from its component registry.
    std::vector<Platform::PluginDesc> units;
    Platform::EnumerateAudioUnits(units);
    found.insert(found.end(), units.begin(), units.end());
    // LV2 plug-ins of LV2_PATH, read from their bundles' data only.
    Platform::EnumerateLV2Plugins(found);
    // Set only after all three formats are done. The spinner may sleep up to 100 ms before it
    // notices, and the join then waits until it has erased its line.
    done.store(true);
    if (progress.joinable()) progress.join();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::printf("\nPlug-ins found (%zu, %.2f s):\n\n", found.size(), seconds);
    std::vector<std::vector<std::string>> rows;
    for (const auto& d : found)
        rows.push_back({d.name, d.vendor, d.format, d.isInstrument ? "instrument" : "effect", d.identifier, d.path});
    PrintTable({"name", "vendor", "format", "kind", "identifier", "bundle"}, rows);

    std::vector<std::string> failures = Platform::VST3ScanFailures();
    std::vector<std::string> blocklist = Platform::VST3Blocklist();
    std::printf("\nFailures (%zu):\n\n", failures.size());
    rows.clear();
    for (const auto& f : failures) {
        bool listed = false;
        // Once a match is found, listed stays true for the remaining entries.
        for (const auto& b : blocklist) listed = listed || b == f;
        rows.push_back({f, listed ? "blocklisted (crashed a scanner)" : "skipped (no audio class, hang or unreadable)"});
    }
    PrintTable({"bundle", "reason"}, rows);

    const std::vector<std::string> lv2Failures = Platform::LV2ScanFailures();
    std::printf("\nLV2 bundles that could not be read (%zu):\n\n", lv2Failures.size());
    rows.clear();
    // Each entry is a single string holding both bundle and reason, hence a table with one column.
    for (const auto& f : lv2Failures) rows.push_back({f});
    PrintTable({"bundle: reason"}, rows);

    std::vector<std::string> unsupported = Platform::UnsupportedPluginsSeen();
    std::printf("\nUnsupported plug-ins (%zu):\n\n", unsupported.size());
    rows.clear();
    for (const auto& u : unsupported) rows.push_back({u});
    PrintTable({"path"}, rows);
    // Failures are part of the report, so the status is 0 with or without them.
    return 0;
}

RegisterCommand sScan({"scan", "scan [folder...]", "find and probe VST3 plug-ins out of process", RunScan});

} // namespace
} // namespace Morvanta::Cli
