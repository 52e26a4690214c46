// Frame sharing between two processes at 1080p RGBA: how many frames per
// second reach a client, how old they are when they arrive, and what one
// frame costs each side compared with a plain memcpy of the same bytes.
//
//   bench_sharing [seconds]     runs everything (the publisher is a child process)
//
// Transport first: the child publishes frames from memory at 60 and at 240
// frames per second, stamping each with the steady clock; the parent sleeps
// until the publisher wakes it and copies out every new frame. Then OpenGL, both ends in one
// process with Mesa's software renderer: the cost of SyphonServerPublish
// (texture read-back and copy) and of SyphonClientGetFrameTexture (copy and
// upload) per frame.
#include "platform/os/gl/Gl.h"
#include "platform/os/sharing/FrameSharing.h"
#include "platform/sharing/Sharing.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Measures what sharing a 1080p frame costs and how late it arrives. Transport starts this program
// again as a publisher, whose frames carry a time stamp and a running number; the parent copies
// them out, works out latency and missed frames from those two values, and gets the publisher's
// own cost through a pipe. OpenGlPath then runs server and client in one process. Costs are
// medians, set against a memcpy of one frame. main runs Transport at 60 and 240 fps before the
// OpenGL part.
extern char** environ;

namespace {

constexpr int kW = 1920, kH = 1080;
// 1920 x 1080 x 4 = 8,294,400 bytes; the cast comes first so the product is worked out in size_t.
constexpr size_t kBytes = size_t(kW) * kH * 4;
using Clock = std::chrono::steady_clock;

// On Linux the steady clock is the same for all processes of one machine, so the parent can
// subtract a stamp that the child wrote.
uint64_t NowNs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// Takes a copy, so sorting leaves the caller's order alone. The index is p times the size, cut to
// a whole number: of 120 values, 0.5 picks index 60 and 0.99 picks 118. The min keeps p = 1 inside
// the vector, and an empty one gives 0.
double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

double MemcpyMs() {
    std::vector<uint8_t> a(kBytes, 1), b(kBytes, 0);
    std::vector<double> t;
    for (int i = 0; i < 40; ++i) {
        // A new first byte each round, checked after the copy, makes the result count, so the
        // compiler cannot drop the memcpy. Both buffers were filled beforehand, which keeps
        // first-touch page faults out of the times.
        a[0] = static_cast<uint8_t>(i);
        const auto s = Clock::now();
        std::memcpy(b.data(), a.data(), kBytes);
        t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
        if (b[0] != a[0]) std::abort();
    }
    return Percentile(t, 0.5);
}

// Child: publishes stamped frames until `seconds` pass, then prints the median
// cost of one Publish.
int RunPublisher(double seconds, const std::string& name, double fps) {
    std::string err;
    auto server = Platform::os::FrameServer::Create(name, "bench_sharing", err);
    if (!server) {
        std::fprintf(stderr, "publisher: %s\n", err.c_str());
        return 1;
    }
    std::vector<uint8_t> frame(kBytes, 0x55);
    std::vector<double> costs;
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / fps));
    auto next = Clock::now();
    // Numbers start at 1 because the parent uses 0 for "no frame seen yet".
    for (uint64_t index = 1; Clock::now() < end; ++index) {
        // Adding the period to the previous target, not to the current time, keeps delays from
        // piling up. After a late frame sleep_until returns at once until the schedule is caught
        // up.
        next += period;
        std::this_thread::sleep_until(next);
        const uint64_t stamp = NowNs();
        // Bytes 0 to 7 hold the stamp and 8 to 15 the number, over the first four pixels;
        // Transport reads the same layout. The stamp is taken before Publish, so latency includes
        // the write.
        std::memcpy(frame.data(), &stamp, sizeof stamp);
        std::memcpy(frame.data() + sizeof stamp, &index, sizeof index);
        const auto s = Clock::now();
        server->Publish(frame.data(), kW * 4, kW, kH);
        costs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
    }
    // Transport parses this line with sscanf, so the count and the median must stay in this order
    // and come first on stdout.
    std::printf("%zu %.3f\n", costs.size(), Percentile(costs, 0.5));
    return 0;
}

void Transport(double seconds, const char* self, double fps) {
    // The process id sets this run's server apart from others in the list searched below.
    const std::string name = "bench-" + std::to_string(getpid());
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout becomes the write end of the pipe, and the child has no use for the read
    // end.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // The publisher runs one second longer than the measurement, to cover the time the parent
    // needs to find it and connect.
    const std::string secs = std::to_string(seconds + 1.0), rate = std::to_string(fps);
    char* argv[] = {const_cast<char*>(self), const_cast<char*>("--publisher"), const_cast<char*>(secs.c_str()),
                    const_cast<char*>(name.c_str()), const_cast<char*>(rate.c_str()), nullptr};
    pid_t pid = -1;
    // /proc/self/exe is this very program, wherever it was started from; argv[0] is only passed
    // along as its name.
    if (posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, environ) != 0) {
        std::fprintf(stderr, "cannot start the publisher\n");
        return;
    }
    // While the parent held a write end, read below would never see the end of the pipe if the
    // child printed nothing.
    close(out[1]);
    std::string uuid;
    // Looks up to 500 times, 10 ms apart, so about 5 s. If the server never shows up, client stays
    // null, the measuring loop is skipped and the report shows no frames.
    for (int i = 0; i < 500 && uuid.empty(); ++i) {
        for (const auto& s : Platform::os::ListSharedServers())
            if (s.name == name) uuid = s.uuid;
        if (uuid.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string err;
    auto client = uuid.empty() ? nullptr : Platform::os::FrameClient::Connect(uuid, err);
    std::vector<uint8_t> pixels;
    std::vector<double> latency, readCost;
    uint64_t firstIndex = 0, lastIndex = 0; // publisher's frame numbers, to count frames missed
    int w = 0, h = 0;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (client && Clock::now() < end) {
        // Asleep until the publisher wakes us: no polling, no missed frame.
        if (!client->WaitForNewFrame(0.1)) continue;
        const auto s = Clock::now();
        const auto r = client->ReadNewest(pixels, w, h);
        // Taken right after the copy, before anything else can add to the latency.
        const uint64_t now = NowNs();
        // A wake-up without a new frame counts neither as a read nor as a latency.
        if (r != Platform::os::FrameClient::Read::NewFrame) continue;
        readCost.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
        uint64_t stamp = 0, index = 0;
        std::memcpy(&stamp, pixels.data(), sizeof stamp);
        std::memcpy(&index, pixels.data() + sizeof stamp, sizeof index);
        latency.push_back(static_cast<double>(now - stamp) / 1e6);
        if (firstIndex == 0) firstIndex = index;
        lastIndex = index;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    // Waiting before reading cannot block the child, because its one short line fits in the pipe's
    // buffer.
    waitpid(pid, nullptr, 0);
    char buf[128] = {};
    // One byte less than the zeroed buffer, so the text always ends in a zero for sscanf.
    const ssize_t n = read(out[0], buf, sizeof buf - 1);
    close(out[0]);
    size_t published = 0;
    double publishMs = 0;
    if (n > 0) std::sscanf(buf, "%zu %lf", &published, &publishMs);
    const double memcpyMs = MemcpyMs();
    std::printf("transport, two processes, %dx%d RGBA (%.1f MB per frame), published at %.0f fps for %.1f s:\n", kW, kH,
                kBytes / 1e6, fps, elapsed);
    // Counts both ends: first 10 and last 14 make 5 sent, so 4 received means 1 missed. With no
    // frame received it is 0.
    const uint64_t sent = lastIndex >= firstIndex && firstIndex ? lastIndex - firstIndex + 1 : 0;
    std::printf("  received        %.1f fps (%zu frames of the %llu published meanwhile: %llu missed)\n",
                static_cast<double>(latency.size()) / elapsed, latency.size(), static_cast<unsigned long long>(sent),
                static_cast<unsigned long long>(sent > latency.size() ? sent - latency.size() : 0));
    std::printf("  latency         p50 %.2f ms, p99 %.2f ms (publish start to frame copied out)\n",
                Percentile(latency, 0.5), Percentile(latency, 0.99));
    std::printf("  publish (write) %.2f ms per frame = %.2fx memcpy (%.2f ms)\n", publishMs, publishMs / memcpyMs,
                memcpyMs);
    const double readMs = Percentile(readCost, 0.5);
    std::printf("  receive (read)  %.2f ms per frame = %.2fx memcpy (fastest %.2f ms)\n", readMs, readMs / memcpyMs,
                readCost.empty() ? 0.0 : *std::min_element(readCost.begin(), readCost.end()));
}

void OpenGlPath(int frames) {
    std::string err;
    // The texture calls below need a current context, so gl has to live until the texture is
    // deleted at the end.
    auto gl = Platform::os::HeadlessGlContext::Create(err);
    if (!gl || !gl->MakeCurrent()) {
        std::printf("OpenGL: no context (%s)\n", err.c_str());
        return;
    }
    std::vector<uint8_t> pixels(kBytes, 0x40);
    const uint32_t texture = Platform::os::GlCreateTexture(pixels.data(), kW, kH);
    auto* server = Platform::SyphonServerCreate("bench-gl-" + std::to_string(getpid()));
    auto* client = Platform::SyphonClientCreate();
    if (!server || !Platform::SyphonClientConnect(client, "", "", Platform::SyphonGetAvailableServers().back().uuid)) {
        std::printf("OpenGL: cannot set up\n");
        return;
    }
    std::vector<double> publish, receive;
    for (int i = 0; i < frames; ++i) {
        auto s = Clock::now();
        Platform::SyphonServerPublish(server, texture, kW, kH, false);
        publish.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
        // The receive time includes the check for a new frame. A round without one adds no value,
        // so fewer frames may be received than published.
        s = Clock::now();
        int w = 0, h = 0;
        if (Platform::SyphonClientHasNewFrame(client) && Platform::SyphonClientGetFrameTexture(client, w, h))
            receive.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
    }
    const double memcpyMs = MemcpyMs();
    std::printf("OpenGL (%s), %dx%d, %d frames:\n", gl->Renderer().c_str(), kW, kH, frames);
    std::printf("  SyphonServerPublish          p50 %.2f ms = %.2fx memcpy\n", Percentile(publish, 0.5),
                Percentile(publish, 0.5) / memcpyMs);
    std::printf("  SyphonClientGetFrameTexture  p50 %.2f ms = %.2fx memcpy (%zu frames received)\n",
                Percentile(receive, 0.5), Percentile(receive, 0.5) / memcpyMs, receive.size());
    // One frame costs a publish plus a receive: medians of 4 ms and 6 ms would give 100 fps.
    std::printf("  both sides in one process    %.1f fps\n",
                1000.0 / (Percentile(publish, 0.5) + Percentile(receive, 0.5)));
    Platform::SyphonClientDestroy(client);
    Platform::SyphonServerDestroy(server);
    Platform::os::GlDeleteTexture(texture);
}

} // namespace

int main(int argc, char** argv) {
    // The child's form of the command line, in the order Transport builds it: flag, seconds,
    // server name, frame rate. It has to be tested before argv[1] is read as a duration.
    if (argc >= 5 && std::string(argv[1]) == "--publisher")
        return RunPublisher(std::atof(argv[2]), argv[3], std::atof(argv[4]));
    // atof gives 0 for text that is not a number; the loop below turns zero or less into 5 s.
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    // Frames live in the runtime directory (memory on a desktop); without one
    // the bench would measure a disk.
    for (double fps : {60.0, 240.0}) Transport(seconds > 0 ? seconds : 5.0, argv[0], fps);
    OpenGlPath(120);
    return 0;
}
