// The audio thread's side of an isolated instance allocates nothing and takes
// no lock: rendering, scheduling notes and changing parameters. This program
// counts allocations and locks (tests/support/CountingAllocator.h).
#include "platform/audiounits/AudioUnits.h"
#include "platform/audiounits/PluginEditors.h"
#include "platform/isolation/Isolation.h"
#include "platform/isolation/IsolationInternal.h"
#include "tests/support/CountingAllocator.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

using namespace Platform;

TEST(IsolationRealtime, NotesParametersAndRenderAllocateNothingAndLockNothing) {
    // A high floor keeps a slow machine from making a block late, which the zero late blocks
    // expected at the end depend on.
    SetIsolatedBlockDeadlineFloor(20LL * 1000000000LL);
    std::vector<PluginDesc> found;
    ASSERT_TRUE(DescribeVST3Bundle(test::FixtureBundle("MorvantaSynth"), found));
    PluginHandle* h = PluginCreateIsolated(found[0], 48000.0, 256);
    std::string error;
    int status;
    // Polls until the instance leaves the instantiating state or a minute has passed, pumping
    // events meanwhile and sleeping only when there were none.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((status = PluginPoll(h, error)) == kPluginStatusInstantiating && std::chrono::steady_clock::now() < until)
        if (!PumpPluginEditorEvents()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(kPluginStatusReady, status) << error;

    // The buffers are allocated before counting starts, so that they don't show up in the result.
    std::vector<float> left(256), right(256);
    float* outs[] = {left.data(), right.data()};
    const uint8_t on[] = {0x90, 60, 100};
    bool sound = false;
    test::ResetCounts();
    {
        // Only this block is counted. The expectations stay outside it, since gtest's own work
        // could allocate or lock.
        test::CountingScope counting;
        PluginScheduleMIDIEvent(h, 10, on, 3);
        for (int block = 0; block < 20; ++block) {
            PluginSetParameter(h, 0, 0.5f);
            PluginRender(h, nullptr, 0, outs, 2, 256);
            // Gathers sound over all 20 blocks, so the note need not be heard in the first one.
            for (float x : left) sound = sound || x != 0.0f;
        }
    }
    EXPECT_EQ(0, test::CurrentCounts().allocations);
    // Lock counts are checked only where this build can count them.
    if (test::LocksAreCounted()) {
        EXPECT_EQ(0, test::CurrentCounts().locks);
    }
    EXPECT_TRUE(sound); // the note crossed to the host
    EXPECT_EQ(0u, PluginIsolatedLateBlocks(h));
    PluginDestroy(h);
}
