// The cost of hosting the example gain in a process of its own against in
// process, at 64, 128 and 512 frames: wall time per block (median and p99 of
// the round trip) and CPU per block (this thread, plus the host process for
// the isolated instance). Blocks follow each other without pause here, so a
// host that falls behind would make the following blocks silent at once; the
// table therefore waits for every answer (a long deadline) and measures true
// round trips, and late blocks are counted only in the paced mode. The two run interleaved in rounds in the same
// process, so a loaded machine weighs on both alike; compare the ratios.
//
//   bench_isolation_render [blocks per round, default 2000] [rounds, default 5]
//   bench_isolation_render --paced <seconds> [frames]
//       renders the isolated gain at the pace of real time (one block per
//       block period) and reports the blocks that came late.
#include "bench/support/PluginRig.h"
#include "platform/isolation/Isolation.h"
#include "platform/isolation/IsolationInternal.h"
#include "platform/os/queue/Thread.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sched.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace Platform;

namespace {

constexpr double kRate = 48000.0;

int64_t Now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

int64_t ThreadCpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Nanoseconds the process has run on a CPU, all its threads together.
int64_t ProcessCpu(int pid) {
    if (pid <= 0) return 0;
    int64_t total = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream stat(task.path() / "schedstat");
        int64_t onCpu = 0;
        if (stat >> onCpu) total += onCpu;
    }
    return total;
}

bench::PluginRig* Isolated(int frames) {
    auto* rig = bench::MakeReadyRig(bench::ExampleGainDesc(), frames); // buffers; its instance is replaced
    PluginDestroy(rig->handle);
    rig->handle = PluginCreateIsolated(bench::ExampleGainDesc(), kRate, frames);
    std::string error;
    int status;
    while ((status = PluginPoll(rig->handle, error)) == kPluginStatusInstantiating)
        if (!PumpPluginEditorEvents()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (status != kPluginStatusReady) {
        std::fprintf(stderr, "bench: isolated gain not ready: %s\n", error.c_str());
        std::exit(1);
    }
    return rig;
}

struct Samples {
    std::vector<int64_t> wall;
    int64_t cpu = 0, hostCpu = 0;
    long blocks = 0;
};

void Run(bench::PluginRig* rig, int frames, long blocks, Samples& s) {
    const int pid = PluginIsolatedHostProcess(rig->handle);
    const int64_t cpu0 = ThreadCpu(), host0 = ProcessCpu(pid);
    for (long i = 0; i < blocks; ++i) {
        const int64_t t0 = Now();
        PluginRender(rig->handle, rig->ins, 2, rig->outs, 2, frames);
        s.wall.push_back(Now() - t0);
    }
    s.cpu += ThreadCpu() - cpu0;
    s.hostCpu += ProcessCpu(pid) - host0;
    s.blocks += blocks;
}

double Percentile(std::vector<int64_t> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))] / 1000.0;
}

void PacedRender(bench::PluginRig* rig, double seconds, int frames) {
    if (sched_getscheduler(0) != SCHED_FIFO)
        std::printf("(no real-time priority for the render thread: it runs at normal priority)\n");
    const int64_t period = int64_t(frames / kRate * 1e9);
    const long blocks = long(seconds * kRate / frames);
    // The machine's own share: wake-ups of this thread that come more than
    // a block period after they were due would make a block late with no
    // second process involved at all.
    long lateWakeups = 0;
    int64_t next = Now();
    for (long i = 0; i < blocks; ++i) {
        PluginRender(rig->handle, rig->ins, 2, rig->outs, 2, frames);
        next += period;
        const int64_t left = next - Now();
        if (left > 0) {
            std::this_thread::sleep_for(std::chrono::nanoseconds(left));
            lateWakeups += Now() - next > period;
        }
    }
    std::printf("paced %.0f s at %d frames: %ld blocks, %llu late; this thread woke more than a block late %ld times\n",
                seconds, frames, blocks, static_cast<unsigned long long>(PluginIsolatedLateBlocks(rig->handle)),
                lateWakeups);
}

// An application renders from its audio thread, which runs at real-time
// priority when the system grants it (as audio servers' callbacks do).
int Paced(double seconds, int frames) {
    bench::PluginRig* rig = Isolated(frames);
    os::Thread render("bench-render", [&] { PacedRender(rig, seconds, frames); }, os::ThreadPriority::Realtime);
    render.Join();
    PluginDestroy(rig->handle);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--paced")
        return Paced(std::atof(argv[2]), argc >= 4 ? std::atoi(argv[3]) : 128);
    SetIsolatedBlockDeadlineFloor(1000000000);
    const long blocks = argc >= 2 ? std::atol(argv[1]) : 2000;
    const int rounds = argc >= 3 ? std::atoi(argv[2]) : 5;
    std::printf("%6s  %-10s %10s %10s %12s %12s\n", "frames", "instance", "median us", "p99 us", "cpu us/blk",
                "host us/blk");
    for (int frames : {64, 128, 512}) {
        bench::PluginRig* local = bench::MakeReadyRig(bench::ExampleGainDesc(), frames);
        bench::PluginRig* isolated = Isolated(frames);
        Samples a, b;
        for (int r = 0; r < rounds; ++r) {
            Run(local, frames, blocks, a);
            Run(isolated, frames, blocks, b);
        }
        std::printf("%6d  %-10s %10.2f %10.2f %12.2f %12s\n", frames, "in-process", Percentile(a.wall, 0.5),
                    Percentile(a.wall, 0.99), a.cpu / 1000.0 / double(a.blocks), "-");
        std::printf("%6d  %-10s %10.2f %10.2f %12.2f %12.2f\n", frames, "isolated", Percentile(b.wall, 0.5),
                    Percentile(b.wall, 0.99), b.cpu / 1000.0 / double(b.blocks), b.hostCpu / 1000.0 / double(b.blocks));
        PluginDestroy(local->handle);
        PluginDestroy(isolated->handle);
    }
    return 0;
}
