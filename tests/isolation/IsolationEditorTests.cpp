// Editors of isolated instances: the host makes the plug-in's editor window
// inside a window of this process, so that the user sees one window of the
// application, while a fault in the editor still ends only the host. A
// private Xvfb per test, and a second connection that plays the user (there
// is no window manager: every viewable top-level window is one the user sees).
#include "platform/audiounits/AudioUnits.h"
#include "platform/audiounits/PluginEditors.h"
#include "platform/isolation/Isolation.h"
#include "platform/isolation/IsolationInternal.h"
#include "tests/isolation/IsolationFixtures.h"
#include "tests/support/Pump.h"
#include "tests/support/TestSupport.h"
#include "tests/support/Xvfb.h"

#include <gtest/gtest.h>
// After gtest: Xlib defines macros (None, Bool) that clash with its names.
#include "tests/support/XUser.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include <sys/stat.h>

using namespace Platform;
using test::WindowSize;

namespace {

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
        user = XOpenDisplay(nullptr);
        ASSERT_NE(nullptr, user);
        log = test::TempRoot() + "/calls.log";
        std::remove(log.c_str());
        setenv("MORVANTA_FIXTURE_CALL_LOG", log.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("MORVANTA_FIXTURE_CALL_LOG");
        if (user) XCloseDisplay(user);
        xvfb.Stop();
    }

    static bool PumpUntil(const std::function<bool()>& done) {
        return test::PumpUntil(PumpPluginEditorEvents, done, 15000);
    }
    // Our window around the editor: the top-level window of its content view.
    ::Window FrameOf(PluginHandle* h) { return test::ParentOf(user, IsolatedEditorContentView(h)); }
    size_t CountInLog(const std::string& line) const {
        const std::string text = test::ReadFile(log);
        size_t n = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
        return n;
    }

    test::XvfbServer xvfb;
    Display* user = nullptr;
    std::string log;
};

} // namespace

TEST_F(IsolationEditor, TheEditorIsAWindowOfTheHostInsideOneWindowOfTheApplication) {
    PluginHandle* h = Ready(test::FixtureDesc("editor", "10"));
    std::string error;
    ASSERT_TRUE(PluginOpenEditor(h, error)) << error;
    EXPECT_TRUE(PluginEditorIsOpen(h));
    EXPECT_TRUE(AnyPluginEditorOpen());

    const ::Window content = IsolatedEditorContentView(h);
    ASSERT_NE(0u, content);
    const ::Window frame = FrameOf(h);
    EXPECT_EQ(std::vector<::Window>{frame}, test::ViewableTopLevels(user));
    // The host's window inside ours, and inside that the window the plug-in's
    // view was attached to; both shown, at the size the view asked for.
    const ::Window hostWindow = test::FirstChild(user, content);
    ASSERT_NE(0u, hostWindow);
    const ::Window viewParent = test::FirstChild(user, hostWindow);
    ASSERT_NE(0u, viewParent);
    EXPECT_TRUE(test::IsShown(user, viewParent));
    EXPECT_EQ((WindowSize{300, 200}), test::SizeOf(user, content));
    EXPECT_EQ((WindowSize{300, 200}), test::SizeOf(user, frame));
    EXPECT_EQ((WindowSize{300, 200}), test::SizeOf(user, viewParent));

    // Opening again shows the same window, with nothing else on the desktop.
    ASSERT_TRUE(PluginOpenEditor(h, error)) << error;
    EXPECT_EQ(std::vector<::Window>{frame}, test::ViewableTopLevels(user));
    EXPECT_EQ(1u, CountInLog("editor.vst3 attached"));
    PluginDestroy(h);
    EXPECT_TRUE(test::ViewableTopLevels(user).empty());
}

// Each format's editor, the ones shown later from the host's main queue
// included, goes inside our window, and comes back there after a close.
TEST_F(IsolationEditor, EveryFormatsEditorShowsInsideTheApplicationsWindow) {
    setenv("LV2_PATH", MORVANTA_TEST_LV2_DIR, 1);
    for (const PluginDesc& desc : {test::FixtureDesc("editor", "10"), test::DescOf("au", "au:aufx:gain:Mrvt"),
                                   test::DescOf("lv2", "lv2:http://morvanta.test/lv2/gain")}) {
        SCOPED_TRACE(desc.format);
        PluginHandle* h = Ready(desc);
        std::string error;
        for (int open = 0; open < 2; ++open) {
            ASSERT_TRUE(PluginOpenEditor(h, error)) << error;
            const ::Window content = IsolatedEditorContentView(h);
            EXPECT_EQ(std::vector<::Window>{FrameOf(h)}, test::ViewableTopLevels(user));
            const ::Window hostWindow = test::FirstChild(user, content);
            EXPECT_TRUE(hostWindow && test::IsShown(user, hostWindow));
            EXPECT_EQ(test::SizeOf(user, content), test::SizeOf(user, hostWindow));
            PluginCloseEditor(h);
            EXPECT_TRUE(test::ViewableTopLevels(user).empty());
        }
        PluginDestroy(h);
    }
}

// The example gain asks for its larger size when its size box is clicked
// (read from its own connection, in the host): our window follows. The user
// then resizes our window: the window the plug-in's view lives in follows.
TEST_F(IsolationEditor, ResizesCrossBetweenTheProcessesBothWays) {
    PluginHandle* h = Ready(test::GainDesc());
    std::string error;
    ASSERT_TRUE(PluginOpenEditor(h, error)) << error;
    const ::Window content = IsolatedEditorContentView(h), frame = FrameOf(h);
    const ::Window viewParent = test::FirstChild(user, test::FirstChild(user, content));
    ASSERT_NE(0u, viewParent);
    EXPECT_EQ((WindowSize{360, 160}), test::SizeOf(user, frame));
    ::Window view = 0;
    ASSERT_TRUE(PumpUntil([&] { return (view = test::FirstChild(user, viewParent)) != 0; }));

    test::Click(user, view, 360 - 20 - 14, 20 + 14);
    EXPECT_TRUE(PumpUntil([&] { return test::SizeOf(user, frame) == WindowSize{520, 240}; }))
        << test::SizeOf(user, frame).width;
    EXPECT_EQ((WindowSize{520, 240}), test::SizeOf(user, content));
    EXPECT_EQ((WindowSize{520, 240}), test::SizeOf(user, view));

    XResizeWindow(user, frame, 600, 420);
    XSync(user, False);
    EXPECT_TRUE(PumpUntil([&] { return test::SizeOf(user, viewParent) == WindowSize{600, 420}; }))
        << test::SizeOf(user, viewParent).width;
    // The host's answer to the user's size does not bounce our window back.
    test::PumpUntilIdle(PumpPluginEditorEvents);
    EXPECT_EQ((WindowSize{600, 420}), test::SizeOf(user, frame));
    PluginDestroy(h);
}

// However the editor is closed (by the application, or by the user with our
// window's close button), the host takes its editor down, our window leaves
// the screen, and the state saved then is what a restart gives back.
TEST_F(IsolationEditor, ClosingTheEditorSavesTheStateARestartGivesBack) {
    struct Case {
        const char* name;
        bool byUser;
    };
    for (const Case& c : {Case{"application", false}, Case{"user", true}}) {
        SCOPED_TRACE(c.name);
        std::remove(log.c_str());
        PluginHandle* h = Ready(test::FixtureDesc("editor", "10"));
        std::string error;
        ASSERT_TRUE(PluginOpenEditor(h, error)) << error;
        const ::Window frame = FrameOf(h);
        if (c.byUser) {
            test::SendCloseRequest(user, frame);
            EXPECT_TRUE(PumpUntil([&] { return !AnyPluginEditorOpen(); }));
        } else {
            PluginCloseEditor(h);
        }
        EXPECT_FALSE(PluginEditorIsOpen(h));
        EXPECT_FALSE(AnyPluginEditorOpen());
        EXPECT_TRUE(test::ViewableTopLevels(user).empty());
        EXPECT_EQ(1u, CountInLog("editor.vst3 removed"));
        EXPECT_EQ(0u, CountInLog("editor.vst3 setState"));

        // Opened again: the host's new editor window in the same window of ours.
        ASSERT_TRUE(PluginOpenEditor(h, error)) << error;
        EXPECT_EQ(std::vector<::Window>{frame}, test::ViewableTopLevels(user));
        PluginCloseEditor(h);

        ASSERT_TRUE(PluginRestart(h, error)) << error;
        EXPECT_NE(0u, CountInLog("editor.vst3 setState")) << test::ReadFile(log);
        PluginDestroy(h);
    }
}

// A host that dies with its editor open (killed here) takes its window with
// it; ours goes too, the editor counts as closed and this process carries on.
TEST_F(IsolationEditor, KillingTheHostClosesTheApplicationsWindow) {
    PluginHandle* h = Ready(test::FixtureDesc("editor", "10"));
    std::string error;
    ASSERT_TRUE(PluginOpenEditor(h, error)) << error;
    const ::Window frame = FrameOf(h);
    ASSERT_TRUE(test::IsShown(user, frame));
    ASSERT_EQ(0, kill(PluginIsolatedHostProcess(h), SIGKILL));

    EXPECT_TRUE(PumpUntil([&] { return !test::IsShown(user, frame); }));
    EXPECT_FALSE(AnyPluginEditorOpen());
    EXPECT_FALSE(PluginEditorIsOpen(h));
    EXPECT_EQ(kPluginStatusFailed, PluginPoll(h, error));
    EXPECT_NE(std::string::npos, error.find("signal 9")) << error;
    EXPECT_FALSE(PluginOpenEditor(h, error));
    EXPECT_TRUE(test::ViewableTopLevels(user).empty());
    PluginDestroy(h);
}

// The front end's editor command tells the user when the host ends under
// its editor. The command runs from a folder of its own, so that it finds
// the host through $MORVANTA_PLUGIN_HOST: a wrapper that kills the real
// host a few seconds after it starts.
TEST_F(IsolationEditor, TheEditorCommandSaysWhenTheHostEndsUnderIt) {
    const std::string dir = test::TempRoot() + "/cli";
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(test::BinDir() + "/morvanta-platform", dir + "/morvanta-platform",
                               std::filesystem::copy_options::overwrite_existing);
    const std::string wrapper = dir + "/host";
    test::WriteFile(wrapper, "#!/bin/sh\n(exec 3>&- 4>&-; sleep 3; kill -9 $$) &\nexec '" + test::BinDir() +
                                 "/morvanta-plugin-host' \"$@\"\n");
    ASSERT_EQ(0, chmod(wrapper.c_str(), 0755));
    const auto r = test::RunProgram({dir + "/morvanta-platform", "editor", test::FixtureBundle("editor"),
                                     "--isolated", "--close-after", "120"},
                                    {"MORVANTA_PLUGIN_HOST=" + wrapper});
    ASSERT_TRUE(r.started);
    EXPECT_EQ(1, r.code) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.err.find("plugin host ended: signal 9")) << r.err;
}

// Restart and destruction with the editor open: the old host's window went
// with it and ours goes too; the new host's editor opens in a new window.
TEST_F(IsolationEditor, RestartAndDestructionWithTheEditorOpen) {
    PluginHandle* h = Ready(test::FixtureDesc("editor", "10"));
    std::string error;
    ASSERT_TRUE(PluginOpenEditor(h, error)) << error;
    ASSERT_TRUE(PluginRestart(h, error)) << error;
    EXPECT_FALSE(PluginEditorIsOpen(h));
    EXPECT_FALSE(AnyPluginEditorOpen());
    EXPECT_TRUE(test::ViewableTopLevels(user).empty());
    EXPECT_EQ(0u, IsolatedEditorContentView(h));

    ASSERT_TRUE(PluginOpenEditor(h, error)) << error;
    const ::Window frame = FrameOf(h);
    EXPECT_EQ(std::vector<::Window>{frame}, test::ViewableTopLevels(user));
    EXPECT_NE(0u, test::FirstChild(user, IsolatedEditorContentView(h)));
    EXPECT_EQ(2u, CountInLog("editor.vst3 attached"));
    PluginDestroy(h);
    EXPECT_TRUE(test::ViewableTopLevels(user).empty());
    EXPECT_FALSE(AnyPluginEditorOpen());
}

// The host runs the format's own instance, crash guard included: a fault in
// the editor's timer disables that editor, as in process, and the instance
// keeps rendering in the same host.
TEST_F(IsolationEditor, AFaultInTheEditorsTimerDisablesTheEditorInTheHost) {
    PluginHandle* h = Ready(test::FixtureDesc("crash-onTimer", "1C"));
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
