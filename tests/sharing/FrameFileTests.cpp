// Frame files without OpenGL: torn copies, and peers that break the file.
#include "platform/os/sharing/FrameFileLayout.h"
#include "platform/os/sharing/FrameSharing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <thread>
#include <unistd.h>

namespace Platform::os {
namespace {

using namespace frame_file;

// Exercises the frame file between a server and a client living in one process: whole frames under
// concurrent publishing, row order and size limits, waits that end, and files damaged while a
// client is connected. A server writes pixels with Publish, and a client bound to it by uuid picks
// up the newest frame with ReadNewest, which hands out a frame once. The two helpers record a
// failure but still return the pointer, so the tests check both before going on.
std::unique_ptr<FrameServer> NewServer(const std::string& name) {
    std::string err;
    auto s = FrameServer::Create(name, "tests", err);
    EXPECT_TRUE(s) << err;
    return s;
}

std::unique_ptr<FrameClient> NewClient(const std::string& uuid) {
    std::string err;
    auto c = FrameClient::Connect(uuid, err);
    EXPECT_TRUE(c) << err;
    return c;
}

TEST(SharingFrames, ReaderNeverSeesATornFrame) {
    // Every frame is one byte value throughout; a copy that mixes two frames
    // shows up as a frame with two values.
    constexpr int kW = 512, kH = 512, kFrames = 400;
    auto server = NewServer("torn");
    auto client = NewClient(server->Uuid());
    ASSERT_TRUE(server && client);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        std::vector<uint8_t> frame(size_t(kW) * kH * 4);
        for (int i = 1; i <= kFrames; ++i) {
            // The value wraps at 256, but neighbouring frames still differ, so a mix of two
            // successive frames is visible.
            std::memset(frame.data(), i & 0xFF, frame.size());
            server->Publish(frame.data(), kW * 4, kW, kH);
        }
        done = true;
    });
    std::vector<uint8_t> pixels;
    int reads = 0, torn = 0, w = 0, h = 0, last = -1;
    while (!done.load()) {
        if (client->ReadNewest(pixels, w, h) != FrameClient::Read::NewFrame) continue;
        ++reads;
        last = pixels[0];
        ASSERT_EQ(pixels.size(), size_t(kW) * kH * 4);
        for (uint8_t b : pixels)
            if (b != pixels[0]) {
                ++torn;
                break;
            }
    }
    writer.join();
    EXPECT_EQ(torn, 0);
    EXPECT_GT(reads, 0);
    // The last frame arrives, complete, and only once.
    if (client->ReadNewest(pixels, w, h) == FrameClient::Read::NewFrame) last = pixels[0];
    // The loop may have ended with the final frame read or still pending; either way last must be
    // 400 & 0xFF, which is 144.
    EXPECT_EQ(last, kFrames & 0xFF);
    EXPECT_EQ(client->ReadNewest(pixels, w, h), FrameClient::Read::NoNewFrame);
}

TEST(SharingFrames, PublishAppliesRowOrderAndRefusesSizesOutOfRange) {
    auto server = NewServer("rows");
    auto client = NewClient(server->Uuid());
    ASSERT_TRUE(server && client);
    const uint8_t rows[3][8] = {{1, 1, 1, 1, 2, 2, 2, 2}, {3, 3, 3, 3, 4, 4, 4, 4}, {5, 5, 5, 5, 6, 6, 6, 6}};
    // A negative stride publishes a picture stored top-down.
    ASSERT_TRUE(server->Publish(rows[2], -8, 2, 3));
    std::vector<uint8_t> pixels;
    int w = 0, h = 0;
    ASSERT_EQ(client->ReadNewest(pixels, w, h), FrameClient::Read::NewFrame);
    EXPECT_EQ(w, 2);
    EXPECT_EQ(h, 3);
    EXPECT_EQ(pixels, std::vector<uint8_t>({5, 5, 5, 5, 6, 6, 6, 6, 3, 3, 3, 3, 4, 4, 4, 4, 1, 1, 1, 1, 2, 2, 2, 2}));

    // The refusals cover empty and negative sides, a side one past the limit, and 16384x16384,
    // which at 4 bytes a pixel comes to 1 GiB.
    struct Case { int w, h; } refused[] = {{0, 1}, {1, 0}, {-4, 4}, {kMaxSharedFrameDimension + 1, 1}, {16384, 16384}};
    for (const auto& c : refused) EXPECT_FALSE(server->Publish(rows[0], 8, c.w, c.h)) << c.w << "x" << c.h;
    EXPECT_FALSE(client->HasNewFrame());
}

TEST(SharingFrames, AWaitEndsOnAFrameOnAStopOrAtItsBound) {
    auto server = NewServer("wait");
    auto client = NewClient(server->Uuid());
    ASSERT_TRUE(server && client);
    // NaN fails every ordered comparison, so a check that merely looks for values below zero or
    // above the maximum would let it through.
    for (double refused : {-1.0, std::nan(""), HUGE_VAL, kMaxFrameWaitSeconds + 1})
        EXPECT_FALSE(client->WaitForNewFrame(refused)) << refused;
    EXPECT_FALSE(client->WaitForNewFrame(0.02)); // nothing published yet

    const std::vector<uint8_t> frame(4 * 4 * 4, 0x33);
    std::thread publisher([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        server->Publish(frame.data(), 16, 4, 4);
    });
    // The bound is far above the publisher's 50 ms, so a true result comes from the frame's
    // arrival.
    EXPECT_TRUE(client->WaitForNewFrame(600));
    publisher.join();
    std::vector<uint8_t> pixels;
    int w = 0, h = 0;
    EXPECT_EQ(client->ReadNewest(pixels, w, h), FrameClient::Read::NewFrame);
    EXPECT_FALSE(client->WaitForNewFrame(0.02)); // that frame has been read

    // A server that stops wakes its waiting clients, which then give up.
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        server.reset();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client->WaitForNewFrame(600));
    stopper.join();
    // Sixty seconds lies well between the 50 ms before the stop and the 600 s bound, so a wait
    // that merely ran out would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

// A peer that rewrites its frame file: whatever it writes, the client reads
// nothing outside the file and its own buffer, allocates at most one bounded
// frame and returns at once.
TEST(SharingFrames, GarbageInAFrameFileIsRefused) {
    const uint64_t slot1 = SlotHeaderOffset(1);
    struct Case {
        const char* what;
        std::function<void(int fd)> spoil;
    } cases[] = {
        {"magic", [](int fd) { uint32_t v = 0xdeadbeef; pwrite(fd, &v, 4, offsetof(FileHeader, magic)); }},
        {"slot size", [](int fd) { uint64_t v = 1; pwrite(fd, &v, 8, offsetof(FileHeader, slotBytes)); }},
        {"slot count", [](int fd) { uint32_t v = 1000; pwrite(fd, &v, 4, offsetof(FileHeader, slotCount)); }},
        {"closed", [](int fd) { uint32_t v = 1; pwrite(fd, &v, 4, offsetof(FileHeader, closed)); }},
        {"latest far ahead", [](int fd) { uint64_t v = ~0ull; pwrite(fd, &v, 8, offsetof(FileHeader, latest)); }},
        {"width huge", [=](int fd) { uint32_t v = 0xffffffff; pwrite(fd, &v, 4, slot1 + offsetof(SlotHeader, width)); }},
        {"size over the limit",
         [=](int fd) {
             uint32_t v[2] = {16384, 16384};
             // Eight bytes from width on also set the height, which relies on the two fields being
             // adjacent in SlotHeader.
             pwrite(fd, v, 8, slot1 + offsetof(SlotHeader, width));
         }},
        {"size beyond a shortened file",
         [=](int fd) {
             // This size comes to 256 MiB, while the cut below leaves 64 bytes of pixels, just
             // enough for the 4x4 frame published first.
             uint32_t v[2] = {16384, 4096};
             pwrite(fd, v, 8, slot1 + offsetof(SlotHeader, width));
             ASSERT_EQ(ftruncate(fd, static_cast<off_t>(SlotPixelsOffset(1) + 64)), 0);
         }},
        {"width zero", [=](int fd) { uint32_t v = 0; pwrite(fd, &v, 4, slot1 + offsetof(SlotHeader, width)); }},
        {"always being written", [=](int fd) { uint64_t v = 7; pwrite(fd, &v, 8, slot1 + offsetof(SlotHeader, seq)); }},
        {"emptied (the mapping faults)", [](int fd) { ASSERT_EQ(ftruncate(fd, 0), 0); }},
        {"truncated pixels", [](int fd) { ASSERT_EQ(ftruncate(fd, static_cast<off_t>(SlotPixelsOffset(1) + 8)), 0); }},
    };
    const std::vector<uint8_t> frame(4 * 4 * 4, 0x80);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto server = NewServer("garbage");
        // Connecting before the damage means the file is sound at that moment and the reads are
        // what meet the change.
        auto client = NewClient(server->Uuid());
        ASSERT_TRUE(server && client);
        ASSERT_TRUE(server->Publish(frame.data(), 16, 4, 4)); // frame 1, slot 1
        const std::string path = SharingDirectoryPath() + "/" + server->Uuid() + ".frames";
        const int fd = open(path.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        c.spoil(fd);
        close(fd);
        std::vector<uint8_t> pixels;
        // Values no frame can have, so a refused read that still wrote the width is noticed.
        int w = -1, h = -1;
        EXPECT_NE(client->ReadNewest(pixels, w, h), FrameClient::Read::NewFrame);
        EXPECT_LE(pixels.size(), frame.size());
        EXPECT_EQ(w, -1);
        // The results do not matter here; these calls have to come back without crashing, and the
        // short bound keeps the wait brief.
        client->HasNewFrame();
        client->IsValid();
        client->WaitForNewFrame(0.05);
    }
}

} // namespace
} // namespace Platform::os
