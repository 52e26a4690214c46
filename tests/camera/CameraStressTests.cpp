// A camera pushing frames as fast as it can while the render loop reads and
// the application flips mirroring and resolution. Meant for the tsan preset,
// where any unsynchronised access is reported; every frame read must be
// whole, in order, and sized as it was sent.
#include "platform/camera/Camera.h"
#include "platform/os/camera/Capture.h"
#include "tests/camera/CameraTestSupport.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace Platform::test {
namespace {

int WidthOf(uint32_t k) { return 64 + int(k % 7); }
int HeightOf(uint32_t k) { return 48 + int(k % 5); }

using CameraStress = CameraEnvironment;

TEST_F(CameraStress, FramesStayWholeUnderLoad) {
    const std::string id = os::VirtualCameraAdd("Stress");
    std::string error;
    CameraHandle* h = CameraOpen(id, CameraResolution::Auto, false, error);
    ASSERT_NE(h, nullptr) << error;

    std::atomic<bool> done{false};
    std::atomic<long> pushed{0};
    std::thread writer([&] {
        std::vector<uint8_t> frame;
        for (uint32_t k = 1; !done; ++k) {
            // Frame k: every pixel carries k (B, G, R = its three low bytes).
            const int w = WidthOf(k), hgt = HeightOf(k);
            frame.resize(size_t(w) * hgt * 4);
            for (size_t i = 0; i < frame.size(); i += 4) {
                frame[i] = uint8_t(k);
                frame[i + 1] = uint8_t(k >> 8);
                frame[i + 2] = uint8_t(k >> 16);
                frame[i + 3] = 255;
            }
            if (os::VirtualCameraPush(id, frame.data(), w, hgt, size_t(w) * 4)) ++pushed;
        }
    });
    std::thread application([&] {
        for (int i = 0; !done; ++i) {
            CameraSetMirror(h, i % 2);
            if (i % 20 == 0) CameraSetResolution(h, i % 40 ? CameraResolution::P720 : CameraResolution::P480);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    long reads = 0, torn = 0, outOfOrder = 0;
    uint64_t lastSequence = 0;
    uint32_t lastK = 0;
    std::vector<uint8_t> pixels;
    int w = 0, hgt = 0;
    uint64_t sequence = 0;
    // Long enough for many frames even on a loaded machine under tsan.
    const auto start = std::chrono::steady_clock::now();
    auto enough = [&] {
        const auto elapsed = std::chrono::steady_clock::now() - start;
        return (reads >= 100 && elapsed >= std::chrono::milliseconds(500)) || elapsed >= std::chrono::seconds(5);
    };
    while (!enough()) {
        if (!CameraReadFrame(h, pixels, w, hgt, sequence)) {
            std::this_thread::yield();
            continue;
        }
        ++reads;
        const uint32_t k = pixels[2] | uint32_t(pixels[1]) << 8 | uint32_t(pixels[0]) << 16;
        bool whole = w == WidthOf(k) && hgt == HeightOf(k) && pixels.size() == size_t(w) * hgt * 4;
        for (size_t i = 0; whole && i < pixels.size(); i += 4)
            whole = pixels[i] == pixels[0] && pixels[i + 1] == pixels[1] && pixels[i + 2] == pixels[2] &&
                    pixels[i + 3] == 255;
        if (!whole) ++torn;
        if (sequence <= lastSequence || k <= lastK) ++outOfOrder;
        lastSequence = sequence;
        lastK = k;
    }
    done = true;
    writer.join();
    application.join();
    CameraClose(h);

    EXPECT_GT(reads, 10);
    EXPECT_GE(pushed, reads); // a frame is read at most once
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(outOfOrder, 0);
}

} // namespace
} // namespace Platform::test
