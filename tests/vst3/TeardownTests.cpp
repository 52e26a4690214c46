// Destroying VST3 instances: the order of the plug-in calls, and a render
// call still inside the plug-in.
#include "platform/audiounits/PluginEditorsInternal.h"
#include "tests/vst3/EditorSupport.h"

#include <filesystem>
#include <thread>
#include <vector>

using namespace Platform;
using namespace vst3test;
using Platform::test::FixtureBundle;

using VST3Teardown = EditorTest;

TEST_F(VST3Teardown, TakesTheEditorAndThePluginApartInOrder) {
    PluginHandle* h = CreateReady(FixtureDesc("editor"));
    FixtureProbe* p = Probe(FixtureBundle("editor"));
    std::string error;
    ASSERT_TRUE(PluginVST3OpenEditor(h, error)) << error;
    // The window's id is noted while the handle is still valid, for the lookup after destruction.
    const unsigned long content = ContentOf(h);
    // Marks the end of the log so far; the calls that created the instance and opened the editor
    // are cut off before the order is checked.
    const size_t before = CallLog().size();
    PluginVST3Destroy(h);

    const std::string calls = CallLog().substr(before);
    // The view goes before the controller, and processing stops before the component is made
    // inactive, as VST3 requires. The module's exit comes last because the objects' code lives in
    // that module.
    EXPECT_TRUE(InOrder(calls, {
                                   "editor.vst3 removed",
                                   "editor.vst3 view-released",
                                   "editor.vst3 disconnect",
                                   "editor.vst3 disconnect",
                                   "editor.vst3 setProcessing",
                                   "editor.vst3 setActive",
                                   "editor.vst3 setComponentHandler(null)",
                                   "editor.vst3 terminate", // controller
                                   "editor.vst3 controller-released",
                                   "editor.vst3 terminate", // component
                                   "editor.vst3 component-released",
                                   "editor.vst3 factory-released",
                                   "editor.vst3 ModuleExit",
                               }));
    EXPECT_EQ(std::string::npos, calls.find("processor-still-held")) << calls;
    EXPECT_EQ(1, p->removedCalls.load());
    // A global count, so this holds only if no other editor is open in the process.
    EXPECT_EQ(0, gOpenPluginEditorCount.load());
    XSync(user, False);
    XWindowAttributes gone{};
    // XGetWindowAttributes gives zero for a window that no longer exists.
    EXPECT_FALSE(XGetWindowAttributes(user, content, &gone));
    PluginVST3Destroy(nullptr);
}

// The render thread sits inside the plug-in's process call for much longer
// than a short spin; destruction must wait for it before switching the plug-in
// off.
TEST(VST3TeardownThreads, DestroyWaitsForARenderInsideThePlugin) {
    const std::string dir = test::TempRoot() + "/pause", log = test::TempRoot() + "/calls.log";
    std::filesystem::create_directories(dir);
    // Set before the instance and the threads exist: the plug-in can see both from its first call,
    // and changing the environment while another thread reads it is not thread-safe.
    setenv("MORVANTA_FIXTURE_PAUSE_DIR", dir.c_str(), 1);
    setenv("MORVANTA_FIXTURE_CALL_LOG", log.c_str(), 1);
    PluginHandle* h = CreateReady(FixtureDesc("render-pause"), 48000.0, 64);
    FixtureProbe* p = Probe(FixtureBundle("render-pause"));

    std::vector<float> in(64, 0.25f), left(64), right(64);
    // The sample buffers live outside the lambda because the test reads left after the thread has
    // ended.
    std::thread render([&] {
        const float* ins[] = {in.data()};
        float* outs[] = {left.data(), right.data()};
        PluginVST3Render(h, ins, 1, outs, 2, 64);
    });
    while (!test::Exists(dir + "/entered")) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Destruction blocks the main thread, so the file that lets the plug-in go on must come from
    // another one. The 100 ms give PluginVST3Destroy time to start waiting while the block is
    // still unfinished.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        test::WriteFile(dir + "/continue", "");
    });
    PluginVST3Destroy(h);
    render.join();
    release.join();
    unsetenv("MORVANTA_FIXTURE_CALL_LOG");

    EXPECT_EQ(0, p->teardownWhileProcessing.load());
    // The input value arrives at the output, and 0.25 is exact in binary, so a plain comparison
    // will do.
    EXPECT_EQ(0.25f, left[0]); // the block was finished
    EXPECT_TRUE(InOrder(test::ReadFile(log), {"render-pause.vst3 process-done", "render-pause.vst3 setProcessing",
                                              "render-pause.vst3 terminate"}));
}

TEST(VST3TeardownThreads, RenderStartingDuringDestructionStaysOutOfThePlugin) {
    PluginHandle* h = CreateReady(FixtureDesc("effect"), 48000.0, 64);
    FixtureProbe* p = Probe(FixtureBundle("effect"));
    // Setting the flag by hand creates the moment between the start of destruction and its end
    // without a race between threads.
    h->tearingDown.store(true); // as destruction does before it waits
    // The outputs start at 9, so a zero found later was written by the render call and is not left
    // over from the buffer's creation.
    std::vector<float> in(64, 0.5f), left(64, 9.0f), right(64, 9.0f);
    const float* ins[] = {in.data()};
    float* outs[] = {left.data(), right.data()};
    const int before = p->processCalls.load();
    PluginVST3Render(h, ins, 1, outs, 2, 64);
    EXPECT_EQ(before, p->processCalls.load());
    // A render call that turns back must not leave the handle marked as rendering.
    EXPECT_FALSE(h->rendering.load());
    EXPECT_EQ(0.0f, left[0]);
    EXPECT_EQ(0.0f, right[63]);

    // More frames than the instance was prepared for: silence goes only
    // where a normal block writes, the first 64.
    std::vector<float> wide(128, 9.0f);
    float* wideOuts[] = {wide.data(), wide.data()};
    // The instance was prepared for 64 frames and is asked for 128. Index 63 is the last sample to
    // be silenced and 64 the first to keep its 9. The input holds only 64 samples, so it must not
    // be read for the full count.
    PluginVST3Render(h, ins, 1, wideOuts, 1, 128);
    EXPECT_EQ(0.0f, wide[63]);
    EXPECT_EQ(9.0f, wide[64]);
    PluginVST3Destroy(h);
}
