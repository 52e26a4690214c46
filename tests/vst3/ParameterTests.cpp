// Parameters and learn of VST3 instances, and a render thread running beside
// the main thread.
#include "tests/support/TestSupport.h"
#include "tests/vst3/InstanceSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace Platform;
using namespace vst3test;
using Platform::test::FixtureBundle;

namespace {

void RenderOnce(PluginHandle* h, int frames = 32) {
    std::vector<float> l(static_cast<size_t>(frames)), r(static_cast<size_t>(frames));
    float* outs[] = {l.data(), r.data()};
    PluginVST3Render(h, nullptr, 0, outs, 2, frames);
}

} // namespace

TEST(VST3Parameters, InfoFromTheController) {
    PluginHandle* h = CreateReady(FixtureDesc("effect"));
    ASSERT_EQ(3, PluginVST3ParameterCount(h));
    PluginParamInfo info;
    ASSERT_TRUE(PluginVST3ParameterInfo(h, 0, info));
    EXPECT_EQ(0u, info.address);
    EXPECT_EQ("Level", info.name);
    EXPECT_EQ("dB", info.unit);
    EXPECT_EQ(0.0f, info.minValue);
    EXPECT_EQ(1.0f, info.maxValue);
    EXPECT_EQ(0.5f, info.value);
    ASSERT_TRUE(PluginVST3ParameterInfo(h, 1, info));
    EXPECT_EQ("Mix", info.name); // empty title: the short title
    EXPECT_EQ(7u, info.address);

    PluginParamInfo untouched;
    untouched.name = "keep";
    EXPECT_FALSE(PluginVST3ParameterInfo(h, 3, untouched));
    EXPECT_FALSE(PluginVST3ParameterInfo(h, -1, untouched));
    EXPECT_EQ("keep", untouched.name);

    struct Case {
        uint64_t address;
        bool found;
        const char* name;
    } cases[] = {{7, true, "Mix"}, {4294967295ull, true, "Last"}, {4294967296ull + 7, false, "keep"}, {8, false, "keep"}};
    for (const Case& c : cases) {
        PluginParamInfo byAddress;
        byAddress.name = "keep";
        EXPECT_EQ(c.found, PluginVST3ParameterInfoByAddress(h, c.address, byAddress)) << c.address;
        EXPECT_EQ(c.name, byAddress.name) << c.address;
    }
    PluginVST3Destroy(h);
}

TEST(VST3Parameters, SetClampsTellsTheControllerAndReachesTheNextBlock) {
    PluginHandle* h = CreateReady(FixtureDesc("effect"));
    FixtureProbe* p = Probe(FixtureBundle("effect"));
    struct Case {
        float value;
        double sent;
    } cases[] = {{1.5f, 1.0}, {-0.2f, 0.0}, {0.25f, 0.25}};
    for (const Case& c : cases) {
        PluginVST3SetParameter(h, 7, c.value);
        EXPECT_EQ(7u, p->lastSetParamId);
        EXPECT_DOUBLE_EQ(c.sent, p->lastSetParamValue);
        float got = -1;
        EXPECT_TRUE(PluginVST3GetParameter(h, 7, got));
        EXPECT_FLOAT_EQ(static_cast<float>(c.sent), got);
        RenderOnce(h);
        ASSERT_EQ(1, p->paramQueues);
        EXPECT_EQ(7u, p->paramIds[0]);
        EXPECT_EQ(1, p->paramPoints[0]);
        EXPECT_DOUBLE_EQ(c.sent, p->paramLastValue[0]);
    }
    RenderOnce(h);
    EXPECT_EQ(0, p->paramQueues); // emptied after each block

    // 33 distinct parameters before one block: 32 queues; nine values of one: 8 points, the last wins.
    for (uint32_t id = 100; id < 133; ++id) PluginVST3SetParameter(h, id, 0.5f);
    for (int i = 1; i <= 9; ++i) PluginVST3SetParameter(h, 100, static_cast<float>(i) / 10.0f);
    RenderOnce(h);
    EXPECT_EQ(32, p->paramQueues);
    EXPECT_EQ(8, p->paramPoints[0]);
    EXPECT_FLOAT_EQ(0.9f, static_cast<float>(p->paramLastValue[0]));
    PluginVST3Destroy(h);
}

TEST(VST3Parameters, LearnReportsTheLastEditOnce) {
    PluginHandle* h = CreateReady(FixtureDesc("effect"));
    auto edit = reinterpret_cast<FixtureEditFn>(FixtureSymbol(FixtureBundle("effect"), "MorvantaFixtureEdit"));
    ASSERT_NE(nullptr, edit);
    uint64_t address = 999;

    edit(0, 7); // not learning: ignored
    EXPECT_FALSE(PluginVST3PollLearned(h, address));

    PluginVST3BeginLearn(h);
    edit(1, 7);
    edit(0, 0);
    edit(2, 4); // endEdit does not count
    EXPECT_TRUE(PluginVST3PollLearned(h, address));
    EXPECT_EQ(0u, address);
    EXPECT_FALSE(PluginVST3PollLearned(h, address));

    edit(1, 7);
    PluginVST3BeginLearn(h); // discards what was not collected
    EXPECT_FALSE(PluginVST3PollLearned(h, address));

    edit(1, 4294967295u);
    EXPECT_TRUE(PluginVST3PollLearned(h, address));
    EXPECT_EQ(4294967295ull, address);

    edit(1, 7);
    PluginVST3EndLearn(h);
    EXPECT_FALSE(PluginVST3PollLearned(h, address));
    edit(1, 7);
    EXPECT_FALSE(PluginVST3PollLearned(h, address));

    // A thread of the plug-in's own reports too.
    PluginVST3BeginLearn(h);
    std::thread([&] { edit(1, 7); }).join();
    EXPECT_TRUE(PluginVST3PollLearned(h, address));
    EXPECT_EQ(7u, address);
    PluginVST3Destroy(h);
}

TEST(VST3Parameters, WithoutAControllerThereIsNothing) {
    PluginHandle* h = CreateReady(FixtureDesc("no-controller"));
    FixtureProbe* p = Probe(FixtureBundle("no-controller"));
    PluginParamInfo info;
    float value = -1;
    uint64_t address = 0;
    EXPECT_EQ(0, PluginVST3ParameterCount(h));
    EXPECT_FALSE(PluginVST3ParameterInfo(h, 0, info));
    EXPECT_FALSE(PluginVST3ParameterInfoByAddress(h, 0, info));
    PluginVST3SetParameter(h, 0, 0.5f);
    EXPECT_FALSE(PluginVST3GetParameter(h, 0, value));
    PluginVST3BeginLearn(h);
    EXPECT_FALSE(PluginVST3PollLearned(h, address));
    RenderOnce(h);
    EXPECT_EQ(0, p->paramQueues);

    EXPECT_EQ(0, PluginVST3ParameterCount(nullptr));
    EXPECT_FALSE(PluginVST3GetParameter(nullptr, 0, value));
    PluginVST3SetParameter(nullptr, 0, 0.5f);
    PluginVST3EndLearn(nullptr);
    EXPECT_FALSE(PluginVST3PollLearned(nullptr, address));
    PluginVST3Destroy(h);
}

// The application's threads: its audio thread schedules notes and renders
// while its main thread sets parameters, collects learned edits and pumps
// the main queue, which carries the plug-in's messages from process().
TEST(VST3Threads, RenderThreadBesideTheMainThread) {
    PluginHandle* h = CreateReady(FixtureDesc("notifier"), 48000.0, 64);
    FixtureProbe* p = Probe(FixtureBundle("notifier"));
    auto edit = reinterpret_cast<FixtureEditFn>(FixtureSymbol(FixtureBundle("notifier"), "MorvantaFixtureEdit"));
    constexpr int kBlocks = 1500;
    const int processed = p->processCalls.load(), received = p->messagesReceived.load();
    const uint64_t dropped = vst3::DroppedPluginMessages();
    std::atomic<bool> done{false};
    std::thread audio([&] {
        std::vector<float> in(64, 0.5f), l(64), r(64);
        const float* ins[] = {in.data()};
        float* outs[] = {l.data(), r.data()};
        for (int b = 0; b < kBlocks; ++b) {
            const uint8_t on[3] = {0x90, static_cast<uint8_t>(b % 128), 100};
            PluginVST3ScheduleMIDIEvent(h, b % 64, on, 3);
            PluginVST3Render(h, ins, 1, outs, 2, 64);
        }
        done = true;
    });
    PluginVST3BeginLearn(h);
    uint64_t learned = 0;
    int sets = 0;
    // At least once: the audio thread may finish its blocks before this starts.
    do {
        PluginVST3SetParameter(h, 7, static_cast<float>(sets % 100) / 100.0f);
        ++sets;
        edit(1, 0);
        PluginVST3PollLearned(h, learned);
        float v = 0;
        PluginVST3GetParameter(h, 7, v);
        PumpPluginEditorEvents();
    } while (!done);
    audio.join();
    PumpAll();
    EXPECT_EQ(kBlocks, p->processCalls.load() - processed);
    // One message per block, all delivered on the main thread, except those a
    // full queue dropped (the audio thread here runs far ahead of real time).
    EXPECT_EQ(kBlocks, p->messagesReceived.load() - received +
                           static_cast<int>(vst3::DroppedPluginMessages() - dropped));
    EXPECT_EQ(0, p->messagesOffMainThread.load());
    EXPECT_GT(sets, 0);

    // The last value set arrives with the next block.
    PluginVST3SetParameter(h, 7, 0.75f);
    RenderOnce(h);
    ASSERT_EQ(1, p->paramQueues);
    EXPECT_DOUBLE_EQ(0.75, p->paramLastValue[0]);
    PumpAll();
    PluginVST3Destroy(h);
}
