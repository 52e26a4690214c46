// "share": publishes a moving test pattern to other applications, lists the
// servers that publish frames, and grabs one frame of a server into a PNG.
#include "Commands.h"

#include "platform/os/gl/Gl.h"
#include "platform/import/Import.h"
#include "platform/os/sharing/FrameSharing.h"
#include "platform/sharing/Sharing.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace Morvanta::Cli {
namespace {

// Drives frame sharing from both ends: as a server that draws and publishes a pattern, and as a
// client that finds a server and saves one of its frames. RunShare picks the subcommand and passes
// on the whole argument list, so each parser starts at index 1. Publish and Grab hold the context
// from OpenGl until they return, because their texture calls depend on it. Signal handlers do no
// more than set this flag. Publish installs them before its loop, Grab once it has to wait for a
// server, and the loops then leave through the normal cleanup.
volatile std::sig_atomic_t sInterrupted = 0;

constexpr const char* kUsage =
    "usage: morvanta-platform share publish [name] [--seconds s] [--size WxH] [--fps n]\n"
    "       morvanta-platform share list\n"
    "       morvanta-platform share grab <name or uuid> [-o frame.png] [--timeout s] [--wait s]\n"
    "\n"
    "  publish    publishes a moving test pattern (default name \"Morvanta Output\",\n"
    "             1280x720 at 60 fps) until --seconds have passed or Ctrl-C;\n"
    "             frames may be at most 16384 a side and 256 MiB (8192x8192)\n"
    "  list       the servers of this user with their sizes and UUIDs\n"
    "  grab       writes the newest frame of a server as a PNG (default frame.png)\n"
    "  --timeout  how long grab waits for a frame once connected (default 5)\n"
    "  --wait     how long grab waits for the server to appear (default 0)\n";

// Help that was asked for goes to stdout and counts as success; after a mistake the text goes to
// stderr with status 2. Callers return the result as it is.
int Usage(FILE* to) {
    std::fputs(kUsage, to);
    return to == stdout ? 0 : 2;
}

// Accepts text only if strtod uses all of it, so "5s", an empty string, infinities, NaN and
// negative numbers fail. out is overwritten even then, so a caller must not go on with it after
// false.
bool ParseNumber(const std::string& text, double& out) {
    char* end = nullptr;
    out = std::strtod(text.c_str(), &end);
    return end && !*end && !text.empty() && std::isfinite(out) && out >= 0;
}

// Hands over a context that is already current on the calling thread. The caller owns it and must
// keep it alive as long as it uses textures; null means the error has been printed.
std::unique_ptr<Platform::os::HeadlessGlContext> OpenGl() {
    std::string err;
    auto gl = Platform::os::HeadlessGlContext::Create(err);
    if (!gl || !gl->MakeCurrent()) {
        std::fprintf(stderr, "share: no OpenGL context: %s\n", err.c_str());
        return nullptr;
    }
    return gl;
}

// Colour bars with a white bar sweeping across once every two seconds and a
// row of blocks counting frames in binary, so that motion and dropped frames
// are visible in a client.
void DrawPattern(std::vector<uint8_t>& p, int w, int h, uint64_t frame, double seconds) {
    static const uint8_t kBars[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                        {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
    // The fraction of the current two-second pass, scaled to the width: at 3 s and w 1280, 1.5
    // passes leave 0.5 and the bar starts at x 640.
    const int sweep = static_cast<int>((seconds / 2.0 - static_cast<int>(seconds / 2.0)) * w);
    // The minimums keep the bar and the counter blocks visible in tiny pictures; 1280x720 gives 20
    // and 30 pixels.
    const int barWidth = std::max(2, w / 64);
    const int block = std::max(4, h / 24);
    for (int y = 0; y < h; ++y) {
        uint8_t* row = &p[size_t(y) * size_t(w) * 4];
        for (int x = 0; x < w; ++x) {
            // As x stays below w, the index stays in 0 to 7.
            const uint8_t* c = kBars[(x * 8) / w];
            uint8_t r = c[0], g = c[1], b = c[2];
            if (x >= sweep && x < sweep + barWidth) r = g = b = 255;
            // Row 0 is the bottom of the picture. The limit of 32 blocks keeps the shift at 31 or
            // less, and frame 5 lights blocks 0 and 2. Coming after the sweep test, the counter
            // stays readable while the bar passes over it.
            if (y < block && x < 32 * block) { // bottom row: frame counter, lowest bit on the left
                const bool on = (frame >> (x / block)) & 1;
                r = g = b = on ? 255 : 32;
            }
            row[x * 4 + 0] = r;
            row[x * 4 + 1] = g;
            row[x * 4 + 2] = b;
            row[x * 4 + 3] = 255;
        }
    }
}

// Publishes until the time is up or a signal arrives; seconds left at 0 means no time limit.
int Publish(const std::vector<std::string>& args) {
    std::string name;
    double seconds = 0, fps = 60;
    int w = 1280, h = 720;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool hasValue = i + 1 < args.size();
        if (a == "--help" || a == "-h") return Usage(stdout);
        if (a == "--seconds" && hasValue) {
            if (!ParseNumber(args[++i], seconds)) return Usage(stderr);
        } else if (a == "--fps" && hasValue) {
            // ParseNumber lets 0 through, but the frame period is 1 / fps, so 0 needs its own
            // test.
            if (!ParseNumber(args[++i], fps) || fps <= 0) return Usage(stderr);
        } else if (a == "--size" && hasValue) {
            char tail = 0;
            // The extra character catches trailing text: "1280x720" converts two items,
            // "1280x720p" three, and only exactly two are accepted.
            if (std::sscanf(args[++i].c_str(), "%dx%d%c", &w, &h, &tail) != 2 || w <= 0 || h <= 0) {
                std::fprintf(stderr, "share: --size expects WxH, e.g. 1920x1080\n");
                return 2;
            }
            // Refused here rather than publishing nothing for the whole run.
            if (!Platform::os::SharedFrameFits(w, h)) {
                std::fprintf(stderr,
                             "share: %dx%d is too large to share: frames may be at most %d pixels a side and "
                             "256 MiB (8192x8192)\n",
                             w, h, Platform::os::kMaxSharedFrameDimension);
                return 2;
            }
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "share: unknown option '%s'\n", a.c_str());
            return 2;
        } else if (name.empty()) {
            name = a;
        } else {
            return Usage(stderr);
        }
    }
    auto gl = OpenGl();
    if (!gl) return 1;
    std::vector<uint8_t> pixels(size_t(w) * size_t(h) * 4);
    // Frame 0 is drawn before the texture is created, so the texture has its final size and real
    // content from the start and is only updated later.
    DrawPattern(pixels, w, h, 0, 0);
    const uint32_t texture = Platform::os::GlCreateTexture(pixels.data(), w, h);
    Platform::SyphonServerHandle* server = Platform::SyphonServerCreate(name);
    if (!server || !texture) {
        std::fprintf(stderr, "share: cannot create the server (is %s usable?)\n",
                     Platform::os::SharingDirectoryPath().c_str());
        return 1;
    }
    std::printf("publishing \"%s\" %dx%d at %.0f fps (%s)%s\n", name.empty() ? Platform::kSyphonDefaultServerName : name.c_str(),
                w, h, fps, gl->Renderer().c_str(), seconds > 0 ? "" : "; Ctrl-C stops");
    std::fflush(stdout);
    // A lambda without captures converts to the plain function pointer that signal takes. Until
    // this point Ctrl-C ends the process in the default way.
    std::signal(SIGINT, [](int) { sInterrupted = 1; });
    std::signal(SIGTERM, [](int) { sInterrupted = 1; });
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / fps));
    auto next = start;
    uint64_t frame = 0;
    double lastReport = 0;
    for (;;) {
        // Elapsed time decides both when to stop and where the sweep is, so after a delay the bar
        // is where it should be. The binary counter follows the number of frames instead.
        const double t = std::chrono::duration<double>(Clock::now() - start).count();
        if (sInterrupted || (seconds > 0 && t >= seconds)) break;
        DrawPattern(pixels, w, h, frame, t);
        // The upload has to precede the publish call, which gets just the texture and its size,
        // not the pixels.
        Platform::os::GlUpdateTexture(texture, pixels.data(), w, h);
        Platform::SyphonServerPublish(server, texture, w, h, false);
        ++frame;
        // The two client texts are padded to the same length so that the shorter one fully covers
        // the longer when the line is rewritten.
        if (t - lastReport >= 1.0) {
            std::fprintf(stderr, "\r%7.1f s  %8llu frames  %s", t, static_cast<unsigned long long>(frame),
                         Platform::SyphonServerHasClients(server) ? "clients connected   " : "no clients          ");
            lastReport = t;
        }
        // Stepping from the previous deadline makes up for small delays in the following sleep.
        // More than one period late, the schedule restarts from the present.
        next += period;
        std::this_thread::sleep_until(next);
        if (Clock::now() > next + period) next = Clock::now(); // fell behind: do not burst
    }
    std::fprintf(stderr, "\n");
    // The server goes before the texture it was publishing, and both before the context, which is
    // released when gl leaves scope.
    Platform::SyphonServerDestroy(server);
    Platform::os::GlDeleteTexture(texture);
    std::printf("published %llu frames\n", static_cast<unsigned long long>(frame));
    return 0;
}

// Takes no arguments apart from help and needs no OpenGL context, since it only reads the list of
// servers.
int List(const std::vector<std::string>& args) {
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--help" || args[i] == "-h") return Usage(stdout);
        std::fprintf(stderr, "share: unknown argument '%s'\n", args[i].c_str());
        return 2;
    }
    const auto servers = Platform::os::ListSharedServers();
    if (servers.empty()) {
        std::printf("no servers\n");
        return 0;
    }
    std::vector<std::vector<std::string>> rows;
    // A server with width 0 gets a dash in the size column instead of "0x0".
    for (const auto& s : servers)
        rows.push_back({s.name, s.appName,
                        s.width ? std::to_string(s.width) + "x" + std::to_string(s.height) : std::string("-"), s.uuid});
    PrintTable({"NAME", "APPLICATION", "SIZE", "UUID"}, rows);
    return 0;
}

// Works in three stages: find the server, wait for a frame, then read it back and write the PNG.
// Each stage has its own error message, and the status is 0 only once the file is written.
int Grab(const std::vector<std::string>& args) {
    std::string target, out = "frame.png";
    double timeout = 5, wait = 0;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool hasValue = i + 1 < args.size();
        if (a == "--help" || a == "-h") return Usage(stdout);
        if ((a == "-o" || a == "--output") && hasValue) out = args[++i];
        else if (a == "--timeout" && hasValue) {
            if (!ParseNumber(args[++i], timeout)) return Usage(stderr);
        } else if (a == "--wait" && hasValue) {
            if (!ParseNumber(args[++i], wait) || !(wait <= 24 * 3600.0)) {
                std::fprintf(stderr, "share: --wait takes a number of seconds (at most a day)\n");
                return 2;
            }
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "share: unknown option '%s'\n", a.c_str());
            return 2;
        } else if (target.empty()) target = a;
        else return Usage(stderr);
    }
    if (target.empty()) return Usage(stderr);
    auto gl = OpenGl();
    if (!gl) return 1;
    Platform::SyphonServerInfo found;
    bool any = false;
    // The server may not be up yet: look again until --wait has passed.
    const auto waitUntil = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait);
    // Time is checked after the search, so even with a wait of 0 the servers are looked through
    // once. The first entry that matches by name or UUID is taken; if several share a name, the
    // UUID tells them apart.
    for (bool told = false;;) {
        for (const auto& s : Platform::SyphonGetAvailableServers())
            if (s.name == target || s.uuid == target) {
                found = s;
                any = true;
                break;
            }
        if (any || sInterrupted || std::chrono::steady_clock::now() >= waitUntil) break;
        // Runs on the first unsuccessful look only, so the message appears once and the handlers
        // are in place before the first sleep.
        if (!told) {
            std::fprintf(stderr, "share: waiting up to %.1f s for '%s'...\n", wait, target.c_str());
            std::signal(SIGINT, [](int) { sInterrupted = 1; });
            std::signal(SIGTERM, [](int) { sInterrupted = 1; });
            told = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!any) {
        std::fprintf(stderr, "share: no server named '%s'%s (see: morvanta-platform share list)\n", target.c_str(),
                     wait > 0 ? " appeared in time" : "");
        return 1;
    }
    Platform::SyphonClientHandle* client = Platform::SyphonClientCreate();
    // Failure is assumed until the PNG is written, so the error branches need only print before
    // they reach the shared cleanup.
    int result = 1;
    if (!Platform::SyphonClientConnect(client, found.appName, found.name, found.uuid)) {
        std::fprintf(stderr, "share: cannot connect to '%s'\n", target.c_str());
    } else {
        // The server wakes us when it publishes; the wait goes in short
        // pieces so that an interrupt is answered promptly.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
        for (;;) {
            const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
            // The tests run left to right, so the wait starts only with time left and lasts 0.2 s
            // at most: 4.9 s into a 5 s timeout it is about 0.1 s. A lost connection ends the loop
            // early as well.
            if (sInterrupted || left <= 0 || Platform::SyphonClientWaitForNewFrame(client, std::min(left, 0.2)) ||
                !Platform::SyphonClientIsConnected(client))
                break;
        }
        int w = 0, h = 0;
        // Asked for however the loop ended; the texture, not the reason for leaving, decides
        // whether there is a frame to save.
        const uint32_t texture = Platform::SyphonClientGetFrameTexture(client, w, h);
        std::vector<uint8_t> pixels;
        std::string err;
        // The PNG is written only if reading the texture worked. The read does not fill err, so an
        // empty err selects the fixed message.
        if (!texture) {
            std::fprintf(stderr, "share: '%s' sent no frame within %.1f s\n", target.c_str(), timeout);
        } else if (!Platform::os::GlReadTexture(texture, w, h, pixels) ||
                   !Platform::WriteImagePNG(out, pixels.data(), w, h, 4, /*bottomUp=*/true, err)) {
            std::fprintf(stderr, "share: %s\n", err.empty() ? "cannot read the frame" : err.c_str());
        } else {
            std::printf("%s: %dx%d frame of \"%s\" (%s)\n", out.c_str(), w, h, found.name.c_str(), found.appName.c_str());
            result = 0;
        }
    }
    Platform::SyphonClientDestroy(client);
    return result;
}

// With no subcommand the usage text alone is printed, with status 2; an unknown one is named
// first. Help after a subcommand is handled by that subcommand.
int RunShare(const std::vector<std::string>& args) {
    const std::string sub = args.empty() ? "" : args[0];
    if (sub == "publish") return Publish(args);
    if (sub == "list") return List(args);
    if (sub == "grab") return Grab(args);
    if (sub == "--help" || sub == "-h") return Usage(stdout);
    if (!sub.empty()) std::fprintf(stderr, "share: unknown subcommand '%s'\n", sub.c_str());
    return Usage(stderr);
}

RegisterCommand sShare({"share", "share publish|list|grab ...",
                        "share frames with other applications: publish a test pattern, list, grab a PNG", RunShare,
                        kUsage});

} // namespace
} // namespace Morvanta::Cli
