// Probing bundles in child processes: the scanner tool's output protocol, the
// single-bundle prober and the batch prober.
#include "platform/core/Strings.h"
#include "platform/os/app/Application.h"
#include "platform/os/files/Files.h"
#include "platform/os/process/ChildProcess.h"
#include "platform/plugins/PluginsInternal.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace Platform {

namespace {

constexpr const char* kPrefix = "@done\t";
constexpr size_t kReadChunk = 4096;
constexpr size_t kBatchBudget = 262144;
constexpr const char* kScannerName = "morvanta-vst3-scanner";

std::mutex sProbeSettingsMutex;
VST3ProbeSettings sProbeSettings;

VST3ProbeSettings ProbeSettings() {
    std::lock_guard<std::mutex> lock(sProbeSettingsMutex);
    return sProbeSettings;
}

// Lines of the child's output: split at line feeds, the text after the last
// one is a final line, empty lines dropped.
std::vector<std::string> OutputLines(const std::string& output) {
    std::vector<std::string> lines;
    for (auto& line : core::SplitKeepEmpty(output, '\n'))
        if (!line.empty()) lines.push_back(std::move(line));
    return lines;
}

using Clock = std::chrono::steady_clock;

int MillisecondsUntil(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Round up so that a wait never ends just before the deadline and spins.
    return left <= 0 ? 0 : static_cast<int>(left) + 1;
}

Clock::duration Seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// Reads until end of data or until `limitSeconds` have passed; with
// `restartOnRead` the limit counts from the last successful read instead
// (a silence limit). True when timed out.
bool ReadUntilDone(int fd, std::string& output, double limitSeconds, bool restartOnRead) {
    char buffer[kReadChunk];
    Clock::time_point deadline = Clock::now() + Seconds(limitSeconds);
    for (;;) {
        if (Clock::now() >= deadline) return true;
        size_t n = 0;
        switch (os::ReadChildOutput(fd, buffer, sizeof buffer, MillisecondsUntil(deadline), n)) {
        case os::ReadResult::Data:
            output.append(buffer, n);
            if (restartOnRead) deadline = Clock::now() + Seconds(limitSeconds);
            break;
        case os::ReadResult::EndOfData:
            return false;
        case os::ReadResult::TimedOut:
            if (Clock::now() >= deadline) return true;
            break;
        }
    }
}

std::string FindScanner() {
    VST3ProbeSettings settings = ProbeSettings();
    std::string path = settings.overrideScanner ? settings.scannerPath : ScannerExecutablePath();
    return (!path.empty() && os::PathExists(path)) ? path : std::string();
}

void BlocklistAndRecord(const std::string& path, bool blocklist) {
    std::lock_guard<std::mutex> lock(gVST3SafetyMutex);
    gScanFailures.push_back(path);
    if (blocklist) AddToBlocklistLocked(path);
}

} // namespace

void SetVST3ProbeSettingsForTesting(const VST3ProbeSettings& settings) {
    std::lock_guard<std::mutex> lock(sProbeSettingsMutex);
    sProbeSettings = settings;
}

std::string ExecutablePath() { return os::ExecutablePath(); }

std::string ScannerExecutablePath() {
    std::string exe = ExecutablePath();
    if (exe.empty()) return {};
    std::string dir = exe.substr(0, exe.find_last_of('/'));
    std::string beside = dir + "/" + kScannerName;
    if (os::PathExists(beside)) return beside;
    std::string parent = dir.substr(0, dir.find_last_of('/'));
    std::string helpers = parent + "/Helpers/" + kScannerName;
    if (os::PathExists(helpers)) return helpers;
    return {};
}

void SuppressAppUIForHeadlessProcess() {
    os::EnsureSharedApplication();
    os::SetActivationPolicy(os::ActivationPolicy::Prohibited);
}

void AttachConsoleForHeadless() {}

std::vector<PluginDesc> ParseProbeOutput(const std::string& output) {
    std::vector<PluginDesc> out;
    for (const auto& line : OutputLines(output)) {
        std::vector<std::string> f = core::SplitKeepEmpty(line, '\t');
        if (f.size() != 6) continue;
        PluginDesc d;
        d.format = f[0];
        d.name = f[1];
        d.vendor = f[2];
        d.identifier = f[3];
        d.path = f[4];
        d.isInstrument = f[5] == "1";
        out.push_back(std::move(d));
    }
    return out;
}

std::vector<std::string> ParseProbeDoneMarkers(const std::string& output) {
    std::vector<std::string> out;
    const size_t prefixLength = std::strlen(kPrefix);
    for (auto line : OutputLines(output)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.compare(0, prefixLength, kPrefix) == 0) out.push_back(line.substr(prefixLength));
    }
    return out;
}

size_t VST3BatchSize(const std::vector<std::string>& paths) {
    if (paths.empty()) return 0;
    size_t count = 1;
    size_t used = paths[0].size() + 1;
    while (count < paths.size() && used + paths[count].size() < kBatchBudget) {
        used += paths[count].size() + 1;
        ++count;
    }
    return count;
}

int ProbeVST3BundleOutOfProcess(const std::string& bundlePath, std::vector<PluginDesc>& out) {
    std::string executable = FindScanner();
    std::vector<std::string> argv;
    if (!executable.empty()) {
        argv = {kScannerName, bundlePath};
    } else {
        executable = ExecutablePath();
        if (executable.empty()) return 2;
        argv = {"Morvanta", "--vst3-scan-bundle", bundlePath};
    }
    os::ChildProcess child;
    if (!os::SpawnWithStdoutPipe(executable, argv, child)) return 2;

    std::string output;
    const bool timedOut = ReadUntilDone(child.readFd, output, ProbeSettings().singleProbeSeconds, false);
    os::CloseDescriptor(child.readFd);
    if (timedOut) {
        VST3Trace("bundle timed out during out-of-process probe: %s", bundlePath.c_str());
        os::KillChild(child.pid);
        os::WaitForChild(child.pid);
        return 2;
    }
    if (!os::WaitForChild(child.pid).clean()) {
        VST3Trace("bundle crashed during out-of-process probe: %s", bundlePath.c_str());
        return 2;
    }
    std::vector<PluginDesc> found = ParseProbeOutput(output);
    out.insert(out.end(), found.begin(), found.end());
    return found.empty() ? 1 : 0;
}

void ProbeVST3BundlesBatch(std::vector<std::string>& paths, std::vector<PluginDesc>& out) {
    const std::string scanner = FindScanner();
    if (scanner.empty()) {
        for (const auto& path : paths) {
            if (IsBlocklistedPath(path)) {
                RecordScanFailure(path);
                continue;
            }
            int result = ProbeVST3BundleOutOfProcess(path, out);
            if (result == 1) RecordScanFailure(path);
            if (result == 2) BlocklistAndRecord(path, true);
        }
        return;
    }

    const double silenceSeconds = ProbeSettings().batchSilenceSeconds;
    const size_t passLimit = paths.size() + 8;
    for (size_t pass = 0; pass < passLimit && !paths.empty(); ++pass) {
        for (size_t i = 0; i < paths.size();) {
            std::lock_guard<std::mutex> lock(gVST3SafetyMutex);
            if (IsBlocklistedLocked(paths[i])) {
                gScanFailures.push_back(paths[i]);
                paths.erase(paths.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                ++i;
            }
        }
        if (paths.empty()) break;

        const std::vector<std::string> batch(paths.begin(),
                                             paths.begin() + static_cast<std::ptrdiff_t>(VST3BatchSize(paths)));
        std::vector<std::string> argv = {kScannerName, "--batch"};
        argv.insert(argv.end(), batch.begin(), batch.end());
        os::ChildProcess child;
        if (!os::SpawnWithStdoutPipe(scanner, argv, child)) break;

        std::string output;
        const bool timedOut = ReadUntilDone(child.readFd, output, silenceSeconds, true);
        os::CloseDescriptor(child.readFd);
        if (timedOut) os::KillChild(child.pid);
        const os::ChildExit exit = os::WaitForChild(child.pid);

        // A tool that could not even start (the loader gives up with 126 or
        // 127 before main) has said nothing about any bundle: blaming the
        // first one would blocklist plug-ins that never ran.
        if (!timedOut && !exit.signaled && (exit.exitCode == 126 || exit.exitCode == 127) && output.empty()) break;

        std::vector<PluginDesc> found = ParseProbeOutput(output);
        out.insert(out.end(), found.begin(), found.end());

        std::vector<std::string> done = ParseProbeDoneMarkers(output);
        auto isDone = [&](const std::string& p) { return std::find(done.begin(), done.end(), p) != done.end(); };
        paths.erase(std::remove_if(paths.begin(), paths.end(), isDone), paths.end());

        const bool clean = !timedOut && exit.clean();
        if (clean) {
            for (const auto& p : batch) {
                if (isDone(p)) continue;
                RecordScanFailure(p);
                auto it = std::find(paths.begin(), paths.end(), p);
                if (it != paths.end()) paths.erase(it);
            }
            continue;
        }
        auto culprit = std::find_if(batch.begin(), batch.end(), [&](const std::string& p) { return !isDone(p); });
        if (culprit == batch.end()) continue;
        if (timedOut) {
            VST3Trace("bundle went silent for 45 s during scan, skipping: %s", culprit->c_str());
            RecordScanFailure(*culprit);
            // A hang is not a crash: the sentinel the killed tool left must not
            // blocklist the bundle at the next start.
            ClearSentinel();
        } else {
            VST3Trace("bundle crashed the scanner, blocklisting: %s", culprit->c_str());
            BlocklistAndRecord(*culprit, true);
        }
        auto it = std::find(paths.begin(), paths.end(), *culprit);
        if (it != paths.end()) paths.erase(it);
    }
}

} // namespace Platform
