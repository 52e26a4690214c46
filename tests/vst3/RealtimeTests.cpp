// The audio-thread entry points allocate nothing and take no lock. This
// program counts allocations and locks (tests/support/CountingAllocator.h).
#include "tests/support/TestSupport.h"
#include "tests/vst3/InstanceSupport.h"

#include <gtest/gtest.h>

#include "tests/support/CountingAllocator.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

using namespace Platform;
using namespace vst3test;
using Platform::test::FixtureBundle;

namespace {

using Platform::test::CurrentCounts;

struct Counted : Platform::test::CountingScope {
    Counted() { Platform::test::ResetCounts(); }
};

} // namespace

TEST(VST3Realtime, RenderAndNoteSchedulingAllocateNothingAndLockNothing) {
    // The counters themselves work.
    {
        Counted c;
        int* volatile p = new int(1); // volatile: the pair cannot be elided
        delete p;
        std::mutex m;
        m.lock();
        m.unlock();
    }
    ASSERT_EQ(1, CurrentCounts().allocations);
    if (Platform::test::LocksAreCounted()) {
        ASSERT_EQ(1, CurrentCounts().locks);
    }

    struct Case {
        PluginDesc desc;
        int outputs; // 2: direct into the caller for stereo plug-ins; 3: staged
    } cases[] = {{FixtureDesc("effect"), 2},
                 {FixtureDesc("notifier"), 2}, // sends a message to its controller from every process call
                 {FixtureDesc("effect"), 3},
                 {FixtureDesc("mono-only"), 2},
                 {DescribeFirst(FixtureBundle("MorvantaSynth")), 2},
                 {DescribeFirst(FixtureBundle("MorvantaGain")), 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desc.name);
        PluginHandle* h = CreateReady(c.desc, 48000.0, 256);
        const bool sends = c.desc.name == "Test notifier";
        FixtureProbe* probe = sends ? Probe(c.desc.path) : nullptr;
        const int receivedBefore = sends ? probe->messagesReceived.load() : 0;
        std::vector<float> in(256, 0.25f), a(256), b(256), d(256);
        const float* ins[] = {in.data(), in.data()};
        float* outs[] = {a.data(), b.data(), d.data()};
        // Blocks render on an audio thread of their own, in lockstep with
        // the main thread, which sets parameters and delivers what the
        // plug-in sent in between.
        std::atomic<int> go{-1}, finished{-1};
        std::atomic<long> allocations{0}, locks{0};
        std::thread audio([&] {
            for (int block = 0; block < 200; ++block) {
                while (go.load(std::memory_order_acquire) != block) std::this_thread::yield();
                {
                    Counted counted;
                    const uint8_t on[3] = {0x90, static_cast<uint8_t>(48 + block % 24), 90};
                    const uint8_t off[3] = {0x80, static_cast<uint8_t>(48 + (block + 20) % 24), 0};
                    PluginVST3ScheduleMIDIEvent(h, block % 256, on, 3);
                    PluginVST3ScheduleMIDIEvent(h, 0, off, 3);
                    PluginVST3Render(h, ins, 2, outs, c.outputs, 256);
                }
                allocations += CurrentCounts().allocations;
                locks += CurrentCounts().locks;
                finished.store(block, std::memory_order_release);
            }
        });
        for (int block = 0; block < 200; ++block) {
            // Parameter values come from the main thread, outside the counted
            // region; render drains them inside it.
            if (block % 3 == 0) {
                PluginVST3SetParameter(h, 0, static_cast<float>(block % 10) / 10.0f);
                PluginVST3SetParameter(h, 7, 0.5f);
            }
            go.store(block, std::memory_order_release);
            while (finished.load(std::memory_order_acquire) != block) std::this_thread::yield();
            PumpAll(); // the main thread delivers what the plug-in sent
        }
        audio.join();
        EXPECT_EQ(0, allocations.load());
        EXPECT_EQ(0, locks.load());
        if (sends) {
            EXPECT_EQ(200, probe->messagesReceived.load() - receivedBefore);
            EXPECT_EQ(0, probe->messagesOffMainThread.load());
        }
        PluginVST3Destroy(h);
    }
}
