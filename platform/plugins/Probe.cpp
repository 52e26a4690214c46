// Probing bundles in child processes: the scanner tool's output protocol, the
// single-bundle prober and the batch prober.
#include "platform/core/Strings.h"
#include "platform/os/app/Application.h"
#include "platform/os/files/Files.h"
#include "platform/os/module/Module.h"
#include "platform/os/process/ChildProcess.h"
#include "platform/os/process/HelperProgram.h"
#include "platform/plugins/PluginsInternal.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

// Reads until end of data or until `deadline`; a positive `silenceSeconds`
// moves the deadline that far past every successful read (a silence limit).
// True when timed out; `deadline` is left at the limit that applied.
bool ReadUntil(int fd, std::string& output, Clock::time_point& deadline, double silenceSeconds) {
    char buffer[kReadChunk];
    for (;;) {
        if (Clock::now() >= deadline) return true;
        size_t n = 0;
        switch (os::ReadChildOutput(fd, buffer, sizeof buffer, MillisecondsUntil(deadline), n)) {
        case os::ReadResult::Data:
            output.append(buffer, n);
            if (silenceSeconds > 0.0) deadline = Clock::now() + Seconds(silenceSeconds);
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

std::string ApplicationExecutable() {
    VST3ProbeSettings settings = ProbeSettings();
    return settings.overrideApplication ? settings.applicationPath : ExecutablePath();
}

void BlocklistAndRecord(const std::string& path, bool blocklist) {
    std::lock_guard<std::mutex> lock(gVST3SafetyMutex);
    gScanFailures.push_back(path);
    if (blocklist) AddToBlocklistLocked(path);
}

// Whether a child that died left the crash sentinel naming `bundlePath`: then
// it was inside that bundle's code, and the bundle is to blame.
bool SentinelNames(const std::string& bundlePath) {
    std::string text;
    if (!os::ReadFileBytes(VST3SentinelPath(), text, 4095)) return false;
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
    return !text.empty() && text == bundlePath;
}

// Reaps a child whose output has ended, within what is left of its time: a
// child that closed its output and then hangs is killed at the limit. True
// when it had to be killed.
bool ReapWithin(int pid, Clock::time_point deadline, os::ChildExit& exit) {
    if (os::WaitForChildFor(pid, MillisecondsUntil(deadline), exit)) return false;
    os::KillChild(pid);
    exit = os::WaitForChild(pid);
    return true;
}

// What became of one child process started for bundles.
enum class ChildOutcome {
    Clean,       // exited with status 0, or its exit was unobservable but it finished the bundle
    TimedOut,    // killed at the time limit
    Crashed,     // ended by a signal, or died leaving the sentinel naming the bundle
    NotStarted,  // never began on the bundle: failed to start, or exited non-zero without a trace of it
};

// A child is blamed for a crash only when it really ran the bundle's code: a
// non-zero exit with no sentinel (an application that does not understand
// the scan argument, a program the loader could not start) says nothing
// about the bundle, and blocklisting would lose a healthy plug-in for good.
ChildOutcome Classify(bool timedOut, const os::ChildExit& exit, const std::string& bundlePath,
                      bool bundleMarked) {
    if (timedOut) return ChildOutcome::TimedOut;
    if (exit.reaped && exit.signaled) return ChildOutcome::Crashed;
    if (exit.clean()) return ChildOutcome::Clean;
    if (SentinelNames(bundlePath)) return ChildOutcome::Crashed;
    if (!exit.reaped && bundleMarked) return ChildOutcome::Clean;
    return ChildOutcome::NotStarted;
}

std::string ExitText(const os::ChildExit& exit) {
    if (!exit.reaped) return "exit status unknown";
    if (exit.signaled) return "signal " + std::to_string(exit.signal);
    return "exit status " + std::to_string(exit.exitCode);
}

// One run of a child probing bundles: started, its output read until it ends
// or the time runs out, then reaped (or killed at the limit).
struct ChildRun {
    bool started = false;
    bool timedOut = false;
    os::ChildExit exit;
    std::string output;
    std::vector<std::string> done; // bundles the child marked as finished

    bool Finished(const std::string& bundlePath) const {
        return std::find(done.begin(), done.end(), bundlePath) != done.end();
    }
};

// `seconds` is the whole run's limit, or with `silenceLimit` the longest
// silence between two reads (a batch may take long, but never goes quiet).
ChildRun RunChild(const std::string& executable, const std::vector<std::string>& argv, double seconds,
                  bool silenceLimit) {
    ChildRun run;
    os::ChildProcess child;
    if (!os::SpawnWithStdoutPipe(executable, argv, child)) return run;
    run.started = true;
    Clock::time_point deadline = Clock::now() + Seconds(seconds);
    run.timedOut = ReadUntil(child.readFd, run.output, deadline, silenceLimit ? seconds : 0.0);
    os::CloseDescriptor(child.readFd);
    if (run.timedOut) {
        os::KillChild(child.pid);
        run.exit = os::WaitForChild(child.pid);
    } else {
        // The limit also covers a child that closed its output and never exits.
        run.timedOut = ReapWithin(child.pid, deadline, run.exit);
    }
    run.done = ParseProbeDoneMarkers(run.output);
    return run;
}

// What probing one bundle gave; the values are ProbeVST3BundleOutOfProcess's.
enum class ProbeResult { Found = 0, NothingFound = 1, Failed = 2 };

// The single probe with the whole story of the child.
struct SingleProbe {
    ProbeResult result = ProbeResult::Failed;
    ChildOutcome outcome = ChildOutcome::NotStarted;
    std::string reason; // why a failed probe failed
};

SingleProbe ProbeOne(const std::string& bundlePath, std::vector<PluginDesc>& out) {
    SingleProbe p;
    std::string executable = FindScanner();
    std::vector<std::string> argv;
    if (!executable.empty()) {
        argv = {kScannerName, bundlePath};
    } else {
        executable = ApplicationExecutable();
        if (executable.empty()) {
            p.reason = "no scanner tool and no path of the running executable";
            return p;
        }
        argv = {"Morvanta", "--vst3-scan-bundle", bundlePath};
    }
    const ChildRun run = RunChild(executable, argv, ProbeSettings().singleProbeSeconds, false);
    if (!run.started) {
        p.reason = "could not start " + executable;
        return p;
    }
    p.outcome = Classify(run.timedOut, run.exit, bundlePath, run.Finished(bundlePath));
    switch (p.outcome) {
    case ChildOutcome::TimedOut:
        VST3Trace("bundle timed out during out-of-process probe: %s", bundlePath.c_str());
        p.reason = "timed out";
        return p;
    case ChildOutcome::Crashed:
        VST3Trace("bundle crashed during out-of-process probe: %s", bundlePath.c_str());
        p.reason = "crashed (" + ExitText(run.exit) + ")";
        return p;
    case ChildOutcome::NotStarted:
        p.reason = executable + " ended without trying the bundle (" + ExitText(run.exit) + ")";
        return p;
    case ChildOutcome::Clean:
        break;
    }
    std::vector<PluginDesc> found = ParseProbeOutput(run.output);
    out.insert(out.end(), found.begin(), found.end());
    p.result = found.empty() ? ProbeResult::NothingFound : ProbeResult::Found;
    return p;
}

// Without the scanner tool every bundle gets a child of its own (the
// application in scan mode), and a hang counts as a crash: there is no
// second process to skip it with. A child that never began on the bundle
// leaves it untried, not blocklisted.
void ProbeEachAlone(const std::vector<std::string>& paths, std::vector<PluginDesc>& out) {
    for (const auto& path : paths) {
        if (IsBlocklistedPath(path)) {
            RecordScanFailure(path);
            continue;
        }
        const SingleProbe p = ProbeOne(path, out);
        if (p.result == ProbeResult::NothingFound) RecordScanFailure(path);
        if (p.result != ProbeResult::Failed) continue;
        const bool blame = p.outcome == ChildOutcome::Crashed || p.outcome == ChildOutcome::TimedOut;
        if (!blame) VST3Trace("bundle not probed (%s): %s", p.reason.c_str(), path.c_str());
        BlocklistAndRecord(path, blame);
    }
}

void Forget(std::vector<std::string>& paths, const std::string& path) {
    auto it = std::find(paths.begin(), paths.end(), path);
    if (it != paths.end()) paths.erase(it);
}

// Blocklisted bundles are recorded as failed and leave the list.
void DropBlocklisted(std::vector<std::string>& paths) {
    std::lock_guard<std::mutex> lock(gVST3SafetyMutex);
    for (size_t i = 0; i < paths.size();) {
        if (IsBlocklistedLocked(paths[i])) {
            gScanFailures.push_back(paths[i]);
            paths.erase(paths.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
}

// What a batch that ended early says about the first bundle it did not
// finish; that bundle leaves the list, the rest go to a fresh tool process.
void SettleCulprit(const std::string& culprit, ChildOutcome outcome, const ChildRun& run, double silenceSeconds) {
    switch (outcome) {
    case ChildOutcome::TimedOut:
        VST3Trace("bundle went silent for %g s during scan, skipping: %s", silenceSeconds, culprit.c_str());
        RecordScanFailure(culprit);
        // A hang is not a crash: the sentinel the killed tool left must not
        // blocklist the bundle at the next start.
        ClearSentinel();
        break;
    case ChildOutcome::Crashed:
        VST3Trace("bundle crashed the scanner, blocklisting: %s", culprit.c_str());
        BlocklistAndRecord(culprit, true);
        break;
    default:
        // The tool ended without a trace of having run the bundle (it could
        // not start, or failed on its own): the bundle is recorded as failed.
        VST3Trace("scanner ended (%s) before trying, skipping: %s", ExitText(run.exit).c_str(), culprit.c_str());
        RecordScanFailure(culprit);
        break;
    }
}

// One scanner process over the first bundles of `paths`: what it found goes
// to `out`, every bundle it settled leaves `paths`. False when the tool could
// not be started.
bool ScanOneBatch(const std::string& scanner, std::vector<std::string>& paths, std::vector<PluginDesc>& out) {
    const double silenceSeconds = ProbeSettings().batchSilenceSeconds;
    const std::vector<std::string> batch(paths.begin(),
                                         paths.begin() + static_cast<std::ptrdiff_t>(VST3BatchSize(paths)));
    std::vector<std::string> argv = {kScannerName, "--batch"};
    argv.insert(argv.end(), batch.begin(), batch.end());
    const ChildRun run = RunChild(scanner, argv, silenceSeconds, true);
    if (!run.started) return false;

    std::vector<PluginDesc> found = ParseProbeOutput(run.output);
    out.insert(out.end(), found.begin(), found.end());
    auto finished = [&](const std::string& p) { return run.Finished(p); };
    paths.erase(std::remove_if(paths.begin(), paths.end(), finished), paths.end());

    auto culprit = std::find_if(batch.begin(), batch.end(), [&](const std::string& p) { return !finished(p); });
    const bool allFinished = culprit == batch.end();
    const ChildOutcome outcome = Classify(run.timedOut, run.exit, allFinished ? std::string() : *culprit, allFinished);
    if (outcome == ChildOutcome::Clean) {
        // A tool that ended well but left bundles unmarked found nothing in them.
        for (const auto& p : batch) {
            if (finished(p)) continue;
            RecordScanFailure(p);
            Forget(paths, p);
        }
        return true;
    }
    if (allFinished) return true;
    SettleCulprit(*culprit, outcome, run, silenceSeconds);
    Forget(paths, *culprit);
    return true;
}

} // namespace

void SetVST3ProbeSettingsForTesting(const VST3ProbeSettings& settings) {
    std::lock_guard<std::mutex> lock(sProbeSettingsMutex);
    sProbeSettings = settings;
}

std::string ExecutablePath() { return os::ExecutablePath(); }

void NoteInstalledPackagePrefix(const char* prefix) { os::NoteHelperPackagePrefix(prefix); }

std::string ScannerExecutablePath() {
#ifdef MORVANTA_INSTALLED_SCANNER
    const char* installed = MORVANTA_INSTALLED_SCANNER;
#else
    const char* installed = nullptr;
#endif
    return os::FindHelperProgram(kScannerName, "MORVANTA_VST3_SCANNER", installed);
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
    return static_cast<int>(ProbeOne(bundlePath, out).result);
}

void ProbeVST3BundlesBatch(std::vector<std::string>& paths, std::vector<PluginDesc>& out) {
    const std::string scanner = FindScanner();
    if (scanner.empty()) {
        ProbeEachAlone(paths, out);
        return;
    }
    // Every pass settles at least one bundle: the limit only guards the loop
    // against a tool that keeps answering in some unforeseen way.
    const size_t passLimit = paths.size() + 8;
    for (size_t pass = 0; pass < passLimit && !paths.empty(); ++pass) {
        DropBlocklisted(paths);
        if (paths.empty()) break;
        if (!ScanOneBatch(scanner, paths, out)) break;
    }
}

} // namespace Platform
