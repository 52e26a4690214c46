// "camera": lists the cameras, or grabs one frame of a camera into a PNG file.
#include "Commands.h"

#include "platform/camera/Camera.h"
#include "platform/import/Import.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace Morvanta::Cli {
namespace {

// Also handed to the registration at the end, so the same text serves both there and in the error
// messages here.
constexpr const char* kUsage =
    "usage: morvanta-platform camera list [--virtual]\n"
    "       morvanta-platform camera grab <id> [-o frame.png] [--size WxH] [--fps n] [--mirror]\n"
    "                                           [--timeout seconds] [--virtual]\n"
    "\n"
    "  list       cameras with their ids, formats and frame sizes\n"
    "  grab       opens a camera (an id no camera has means the default camera),\n"
    "             waits for a frame and writes it as a PNG (default frame.png)\n"
    "  -o         the PNG file to write\n"
    "  --size     1920x1080, 1280x720, 640x480 or auto (default auto)\n"
    "  --fps      frames per second to capture at (default: the highest the camera\n"
    "             offers at that size)\n"
    "  --mirror   mirrors the picture left to right\n"
    "  --timeout  how long to wait for a frame (default 5 seconds)\n"
    "  --virtual  adds a virtual camera showing a moving test picture\n";

// Returns the code it is given, so that callers can print and leave in one statement: stdout with
// 0 for requested help, stderr with 2 for a mistake.
int Usage(FILE* to, int code) {
    std::fputs(kUsage, to);
    return code;
}

// Every command line mistake goes through here and yields exit code 2; failures of the camera or
// the file return 1 instead.
int BadOption(const std::string& message) {
    std::fprintf(stderr, "camera: %s\n", message.c_str());
    return Usage(stderr, 2);
}

// Has to run before the cameras are listed or opened, or the virtual one won't be among them. List
// and Grab both call it while still parsing their options.
void AddVirtual() { Platform::CameraAddTestPatternDevice("Virtual Camera"); }

int List(const std::vector<std::string>& args) {
    for (const std::string& a : args) {
        if (a == "--virtual") AddVirtual();
        else if (a == "-h" || a == "--help") return Usage(stdout, 0);
        else return BadOption("unknown option '" + a + "'");
    }
    const std::vector<Platform::CameraDeviceDetails> cameras = Platform::CameraListDeviceDetails();
    // The hint separates cameras that exist but may not be opened by this user from there being
    // none. Either way the listing itself worked, so the exit code is 0.
    if (cameras.empty()) {
        const std::string hint = Platform::CameraAccessHint();
        if (!hint.empty()) std::printf("no cameras this user may open: %s\n", hint.c_str());
        else std::printf("no cameras\n");
        return 0;
    }
    std::vector<std::vector<std::string>> rows;
    for (const auto& c : cameras) rows.push_back({c.uniqueId, c.name, c.isDefault ? "yes" : "", c.backend});
    PrintTable({"ID", "NAME", "DEFAULT", "BACKEND"}, rows);
    // Sizes vary in number and don't fit the table, so they follow in a second pass, one line per
    // pixel format, such as "  YUYV  640x480 1280x720".
    for (const auto& c : cameras) {
        std::printf("\n%s\n", c.uniqueId.c_str());
        for (const auto& f : c.formats) {
            std::string sizes;
            for (const auto& s : f.sizes) sizes += " " + std::to_string(s.first) + "x" + std::to_string(s.second);
            std::printf("  %-5s%s\n", f.pixelFormat.c_str(), sizes.c_str());
        }
    }
    return 0;
}

// Parses everything first, then opens the camera, polls for one frame, closes the camera and only
// then writes the PNG. After a successful open, each way out has to go through CameraClose.
int Grab(const std::vector<std::string>& args) {
    std::string id, out = "frame.png";
    bool haveId = false, mirror = false;
    // An fps of 0 means that no rate was asked for, and the camera's own choice is left alone.
    double timeout = 5.0, fps = 0;
    Platform::CameraResolution resolution = Platform::CameraResolution::Auto;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool hasValue = i + 1 < args.size();
        if (a == "-h" || a == "--help") return Usage(stdout, 0);
        if ((a == "-o" || a == "--output") && hasValue) {
            out = args[++i];
        } else if (a == "--size" && hasValue) {
            const std::string& s = args[++i];
            if (s == "1920x1080") resolution = Platform::CameraResolution::P1080;
            else if (s == "1280x720") resolution = Platform::CameraResolution::P720;
            else if (s == "640x480") resolution = Platform::CameraResolution::P480;
            else if (s == "auto") resolution = Platform::CameraResolution::Auto;
            else return BadOption("--size must be 1920x1080, 1280x720, 640x480 or auto, not '" + s + "'");
        } else if (a == "--timeout" && hasValue) {
            char* end = nullptr;
            timeout = std::strtod(args[++i].c_str(), &end);
            // The comparisons are negated so that NaN, which strtod accepts as "nan", fails them
            // as well. Empty text parses as 0 and is refused by the first; infinity is refused by
            // the upper limit.
            if (!end || *end || !(timeout > 0) || !(timeout <= 3600))
                return BadOption("--timeout takes a positive number of seconds (at most an hour)");
        } else if (a == "--fps" && hasValue) {
            char* end = nullptr;
            fps = std::strtod(args[++i].c_str(), &end);
            // Same form as the timeout check: trailing text, zero, negative values and NaN are all
            // refused, so an accepted value can't be mistaken for the 0 that means "not given".
            if (!end || *end || !(fps > 0) || !(fps <= 1000)) return BadOption("--fps takes a rate above 0, at most 1000");
        } else if (a == "--mirror") {
            mirror = true;
        } else if (a == "--virtual") {
            AddVirtual();
        } else if (!haveId && (a.empty() || a[0] != '-')) {
            // An empty argument is a valid id and stands for the default camera. That is why
            // haveId records the presence of an id and id.empty() is not used for it. A second
            // bare word ends in the error below.
            id = a;
            haveId = true;
        } else {
            return BadOption("unexpected argument '" + a + "'");
        }
    }
    if (!haveId) return BadOption("grab needs a camera id (see 'camera list'; \"\" for the default camera)");

    const std::vector<Platform::CameraDeviceInfo> cameras = Platform::CameraListDevices();
    // Only decides whether to warn. An empty id asks for the default camera on purpose, so it
    // counts as known.
    bool known = id.empty();
    for (const auto& c : cameras) known = known || c.uniqueId == id;
    // A warning and not an error, as the open goes ahead with the id as given. With no cameras at
    // all it stays quiet and leaves the message to the failed open.
    if (!known && !cameras.empty()) std::fprintf(stderr, "camera: no camera has the id '%s'; using the default camera\n", id.c_str());

    std::string error;
    Platform::CameraHandle* camera = Platform::CameraOpen(id, resolution, mirror, error);
    if (!camera) {
        std::fprintf(stderr, "camera: %s\n", error.c_str());
        return 1;
    }
    if (fps > 0 && !Platform::CameraSetFrameRate(camera, fps)) {
        // The reason is copied out before the close, because the handle may not be used
        // afterwards. The same order is kept after the wait loop.
        const std::string reason = Platform::CameraStopReason(camera);
        Platform::CameraClose(camera);
        std::fprintf(stderr, "camera: cannot capture at %g fps%s%s\n", fps, reason.empty() ? "" : ": ", reason.c_str());
        return 1;
    }
    // Progress goes to stderr, so that stdout carries nothing but the final "wrote" line.
    if (const double rate = Platform::CameraFrameRate(camera); rate > 0)
        std::fprintf(stderr, "camera: capturing at %g fps\n", rate);
    std::fprintf(stderr, "camera: waiting for a frame...\n");
    std::vector<uint8_t> pixels;
    int width = 0, height = 0;
    uint64_t sequence = 0;
    // Starts after the open and the rate change, so the timeout covers only the wait for a frame.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    bool got = false;
    // Reading comes first in the condition, so a frame that is already there is taken even if the
    // camera has just stopped or the time is up. At least one read is made in any case. Otherwise
    // the loop polls every 5 ms until the camera stops or the deadline passes.
    while (!(got = Platform::CameraReadFrame(camera, pixels, width, height, sequence)) &&
           Platform::CameraIsRunning(camera) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Sampled before the close to tell the two failures apart: still running means that the time
    // ran out, not running means that the camera stopped, with its reason if it has one.
    const bool running = Platform::CameraIsRunning(camera);
    const std::string reason = running ? std::string() : Platform::CameraStopReason(camera);
    Platform::CameraClose(camera);
    if (!got) {
        if (running) std::fprintf(stderr, "camera: no frame arrived in time\n");
        else std::fprintf(stderr, "camera: the camera stopped before sending a frame%s%s\n", reason.empty() ? "" : ": ",
                          reason.c_str());
        return 1;
    }
    // The pixels are in a vector of this function and outlive the closed handle. They have 4 bytes
    // each and start with the bottom row, hence the flag; without it the picture would come out
    // upside down.
    if (!Platform::WriteImagePNG(out, pixels.data(), width, height, 4, /*bottomUp=*/true, error)) {
        std::fprintf(stderr, "camera: %s\n", error.c_str());
        return 1;
    }
    std::printf("wrote %s (%dx%d, frame %llu)\n", out.c_str(), width, height, static_cast<unsigned long long>(sequence));
    return 0;
}

// Strips the subcommand word, so List and Grab see only their own arguments. Calling it with
// nothing is a mistake and prints the usage to stderr with code 2, while -h prints it to stdout
// with 0.
int RunCamera(const std::vector<std::string>& args) {
    if (args.empty()) return Usage(stderr, 2);
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (args[0] == "list") return List(rest);
    if (args[0] == "grab") return Grab(rest);
    if (args[0] == "-h" || args[0] == "--help") return Usage(stdout, 0);
    return BadOption("unknown subcommand '" + args[0] + "'");
}

// Unlike the other commands here, this one passes its usage text as a fifth field.
RegisterCommand sCamera({"camera", "camera list | grab <id> [-o frame.png]",
                         "list cameras, or write one frame of a camera as a PNG", RunCamera, kUsage});

} // namespace
} // namespace Morvanta::Cli
