// A second application for the frame-sharing tests, with a headless OpenGL
// context of its own:
//   sharing_test_peer publish <name> <width> <height> [flipped]
//     publishes the test gradient about every 5 ms until killed;
//   sharing_test_peer publish-later <name> <milliseconds>
//     announces a server, publishes one 8x8 frame after that long, then
//     sleeps until killed;
//   sharing_test_peer client <uuid>
//     connects to that server and keeps fetching frames until killed.
#include "platform/os/gl/Gl.h"
#include "platform/sharing/Sharing.h"
#include "tests/sharing/Gradient.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    std::string err;
    auto gl = Platform::os::HeadlessGlContext::Create(err);
    if (!gl || !gl->MakeCurrent()) {
        std::fprintf(stderr, "sharing_test_peer: %s\n", err.c_str());
        return 1;
    }
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "publish" && argc >= 5) {
        const int w = std::atoi(argv[3]), h = std::atoi(argv[4]);
        const bool flipped = argc > 5 && std::string(argv[5]) == "flipped";
        const auto pixels = Platform::test::Gradient(w, h);
        const uint32_t texture = Platform::os::GlCreateTexture(pixels.data(), w, h);
        Platform::SyphonServerHandle* server = Platform::SyphonServerCreate(argv[2]);
        if (!server || !texture) return 1;
        for (;;) {
            Platform::SyphonServerPublish(server, texture, w, h, flipped);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    if (mode == "publish-later" && argc >= 4) {
        const auto pixels = Platform::test::Gradient(8, 8);
        const uint32_t texture = Platform::os::GlCreateTexture(pixels.data(), 8, 8);
        Platform::SyphonServerHandle* server = Platform::SyphonServerCreate(argv[2]);
        if (!server || !texture) return 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[3])));
        Platform::SyphonServerPublish(server, texture, 8, 8, false);
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (mode == "client" && argc >= 3) {
        Platform::SyphonClientHandle* client = Platform::SyphonClientCreate();
        if (!Platform::SyphonClientConnect(client, "", "", argv[2])) return 1;
        for (;;) {
            int w = 0, h = 0;
            Platform::SyphonClientGetFrameTexture(client, w, h);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    std::fprintf(stderr, "usage: sharing_test_peer publish <name> <w> <h> [flipped] | publish-later <name> <ms> | client <uuid>\n");
    return 2;
}
