// Editors of isolated instances open in the host process: a fault in the
// editor ends the host, not this process, and closing the editor saves the
// state a restart gives back. A private Xvfb per test.
#include "platform/audiounits/AudioUnits.h"
#include "platform/audiounits/PluginEditors.h"
#include "platform/isolation/Isolation.h"
#include "platform/isolation/IsolationInternal.h"
#include "tests/support/TestSupport.h"
#include "tests/support/Xvfb.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace Platform;

namespace {

PluginDesc Fixture(const std::string& bundle, const std::string& idByte) {
    PluginDesc d;
    d.format = "vst3";
    d.name = "Test " + bundle;
    d.vendor = "Fixture Audio";
    d.identifier = "vst3:A0A1A2A3A4A5A6A7A8A9AAABACADAE" + idByte;
    d.path = test::FixtureBundle(bundle);
    return d;
}

PluginHandle* Ready(const PluginDesc& desc) {
    PluginHandle* h = PluginCreateIsolated(desc, 48000.0, 128);
    std::string error;
    int status;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((status = PluginPoll(h, error)) == kPluginStatusInstantiating && std::chrono::steady_clock::now() < until)
        if (!PumpPluginEditorEvents()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(kPluginStatusReady, status) << error;
    return h;
}

class IsolationEditor : public ::testing::Test {
protected:
    void SetUp() override {
        // Long deadlines: a loaded machine must not turn a block into silence here.
        SetIsolatedBlockDeadlineFloor(20LL * 1000000000LL);
        std::string error;
        ASSERT_TRUE(xvfb.Start(error)) << error;
    }
    void TearDown() override { xvfb.Stop(); }
    test::XvfbServer xvfb;
};

} // namespace

TEST_F(IsolationEditor, ClosingTheEditorSavesTheStateARestartGivesBack) {
    const std::string log = test::TempRoot() + "/calls.log";
    std::remove(log.c_str());
    setenv("MORVANTA_FIXTURE_CALL_LOG", log.c_str(), 1);
    PluginHandle* h = Ready(Fixture("editor", "10"));
    std::string error;
    ASSERT_TRUE(PluginOpenEditor(h, error)) << error;
    EXPECT_TRUE(PluginEditorIsOpen(h));
    EXPECT_TRUE(AnyPluginEditorOpen());
    PluginCloseEditor(h);
    EXPECT_FALSE(PluginEditorIsOpen(h));
    EXPECT_FALSE(AnyPluginEditorOpen());
    EXPECT_EQ(std::string::npos, test::ReadFile(log).find("editor.vst3 setState"));
    ASSERT_TRUE(PluginRestart(h, error)) << error;
    EXPECT_NE(std::string::npos, test::ReadFile(log).find("editor.vst3 setState")) << test::ReadFile(log);
    PluginDestroy(h);
}

// The host runs the format's own instance, crash guard included: a fault in
// the editor's timer disables that editor, as in process, and the instance
// keeps rendering in the same host.
TEST_F(IsolationEditor, AFaultInTheEditorsTimerDisablesTheEditorInTheHost) {
    PluginHandle* h = Ready(Fixture("crash-onTimer", "1C"));
    const int pid = PluginIsolatedHostProcess(h);
    std::string error;
    ASSERT_TRUE(PluginOpenEditor(h, error)) << error;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool disabled = false;
    while (!disabled && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        PluginCloseEditor(h);
        disabled = !PluginOpenEditor(h, error);
    }
    ASSERT_TRUE(disabled);
    EXPECT_EQ("plugin's editor crashed previously and is disabled for this session", error);
    EXPECT_EQ(kPluginStatusReady, PluginPoll(h, error)) << error;
    EXPECT_EQ(pid, PluginIsolatedHostProcess(h));
    float in[128], left[128], right[128];
    for (float& x : in) x = 0.25f;
    const float* ins[] = {in, in};
    float* outs[] = {left, right};
    PluginRender(h, ins, 2, outs, 2, 128);
    EXPECT_EQ(0.5f, right[100]); // the fixture doubles its second channel
    EXPECT_EQ(0u, PluginIsolatedLateBlocks(h));
    PluginDestroy(h);
}
