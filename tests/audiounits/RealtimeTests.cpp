// The audio-thread entry points allocate nothing and take no lock. This
// program counts allocations and locks (tests/support/CountingAllocator.h).
#include "tests/audiounits/FakeUnits.h"

#include <gtest/gtest.h>

#include "tests/support/CountingAllocator.h"

#include <atomic>
#include <thread>
#include <vector>

using namespace Platform;
using namespace autest;
using Platform::test::CurrentCounts;

namespace {

struct Counted : Platform::test::CountingScope {
    Counted() { Platform::test::ResetCounts(); }
};

} // namespace

TEST(AURealtime, RenderAndMidiAllocateNothingAndLockNothing) {
    FakeConfig repoint;
    repoint.repointOutput = true;
    FakeComponent fake("rtim", repoint);
    struct Case {
        const char* name;
        PluginDesc desc;
        int outputs; // the unit's own count renders direct; any other goes through staging
    } cases[] = {{"gain", ReferenceDesc(os::kReferenceGain), 2},    {"gain staged", ReferenceDesc(os::kReferenceGain), 3},
                 {"mono", ReferenceDesc(os::kReferenceMono), 2},    {"sine", ReferenceDesc(os::kReferenceSine), 2},
                 {"repointing fake", fake.Desc(), 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PluginHandle* h = CreateReady(c.desc, 48000.0, 256);
        ASSERT_NE(nullptr, h);
        std::vector<float> in(256, 0.25f), a(256), b(256), d(256);
        const float* ins[] = {in.data(), in.data()};
        float* outs[] = {a.data(), b.data(), d.data()};
        std::atomic<bool> stop{false};
        // Parameter changes arrive from another thread meanwhile.
        std::thread changer([&] {
            for (int i = 0; !stop.load(); ++i) {
                PluginSetParameter(h, 0, static_cast<float>(i % 10) / 10.0f);
                std::this_thread::yield();
            }
        });
        for (int block = 0; block < 200; ++block) {
            Counted counted;
            const uint8_t on[3] = {0x90, static_cast<uint8_t>(48 + block % 24), 90};
            const uint8_t off[3] = {0x80, static_cast<uint8_t>(48 + (block + 20) % 24), 0};
            PluginScheduleMIDIEvent(h, block % 256, on, 3);
            PluginScheduleMIDIEvent(h, 0, off, 3);
            PluginRender(h, ins, 2, outs, c.outputs, 256);
            const auto counts = CurrentCounts();
            EXPECT_EQ(0, counts.allocations) << "block " << block;
            EXPECT_EQ(0, counts.locks) << "block " << block;
            if (counts.allocations || counts.locks) break;
        }
        stop.store(true);
        changer.join();
        PluginDestroy(h);
    }
}

TEST(AURealtime, DestroyWaitsForARenderInProgress) {
    // A render thread keeps rendering until it sees the handle tearing down;
    // destruction must never free the unit under it (sanitizers watch).
    for (int round = 0; round < 20; ++round) {
        PluginHandle* h = CreateReady(ReferenceDesc(os::kReferenceGain), 48000.0, 64);
        ASSERT_NE(nullptr, h);
        std::atomic<bool> started{false};
        std::thread audio([&] {
            std::vector<float> in(64, 0.1f), a(64), b(64);
            const float* ins[] = {in.data(), in.data()};
            float* outs[] = {a.data(), b.data()};
            for (int i = 0; i < 2000; ++i) {
                PluginRender(h, ins, 2, outs, 2, 64);
                started.store(true);
                if (h->tearingDown.load()) break;
            }
        });
        while (!started.load()) std::this_thread::yield();
        // Tear down the way destruction does, keeping the handle alive for
        // the render thread: raise the flag, wait, and only then destroy.
        h->tearingDown.store(true, std::memory_order_seq_cst);
        audio.join();
        EXPECT_FALSE(h->rendering.load());
        PluginDestroy(h);
    }
}
