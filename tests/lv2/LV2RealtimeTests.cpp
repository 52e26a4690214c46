// The LV2 render path allocates nothing and locks nothing, with MIDI and
// parameter changes arriving meanwhile.
#include "tests/lv2/LV2Support.h"
#include "tests/support/CountingAllocator.h"

#include <atomic>
#include <thread>

using namespace Platform;
using namespace lv2test;

TEST(LV2Realtime, RenderAndMidiAllocateNothingAndLockNothing) {
    UseTestPath();
    for (const char* id : {kGain, kSynth, kMdaDX10}) {
        SCOPED_TRACE(id);
        PluginHandle* h = CreateReady(id, 48000.0, 256);
        ASSERT_NE(nullptr, h);
        std::vector<float> in(256, 0.25f), a(256), b(256), c(256);
        // Both inputs share one buffer, which the render only reads.
        const float* ins[] = {in.data(), in.data()};
        float* outs[] = {a.data(), b.data(), c.data()};
        std::atomic<bool> stop{false};
        std::thread changer([&] {
            // Cycles through 0.0 to 0.9 until told to stop, so changes keep arriving while blocks
            // are counted.
            for (int i = 0; !stop.load(); ++i) {
                PluginSetParameter(h, 0, static_cast<float>(i % 10) / 10.0f);
                std::this_thread::yield();
            }
        });
        PluginRender(h, ins, 2, outs, 2, 256); // the thread's first guarded call sets up its signal stack
        for (int block = 0; block < 200; ++block) {
            test::ResetCounts();
            test::CountingScope counting;
            const uint8_t on[3] = {0x90, static_cast<uint8_t>(48 + block % 24), 90};
            // Ends the note begun four blocks earlier: in block 4 this is 48 + 24 % 24 = 48, the
            // note of block 0.
            const uint8_t off[3] = {0x80, static_cast<uint8_t>(48 + (block + 20) % 24), 0};
            PluginScheduleMIDIEvent(h, block % 256, on, 3);
            PluginScheduleMIDIEvent(h, 0, off, 3);
            // Switches between two and three outputs, so both layouts are held to the rule.
            PluginRender(h, ins, 2, outs, 2 + block % 2, 256);
            // Copied before the checks, whose own failure messages may allocate.
            const auto counts = test::CurrentCounts();
            EXPECT_EQ(0, counts.allocations) << "block " << block;
            EXPECT_EQ(0, counts.locks) << "block " << block;
        }
        stop.store(true);
        // The thread uses the handle, so it must end before the handle is destroyed.
        changer.join();
        PluginDestroy(h);
    }
}
