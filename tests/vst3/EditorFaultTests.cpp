// The X server goes away while plug-in editors are open: the layer notices,
// never hangs or ends the process, and the instances keep rendering, saving
// and tearing down.
#include "tests/vst3/EditorSupport.h"

#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

using namespace Platform;
using namespace vst3test;

namespace {

// Ends the process (failing the test) when the X server's loss hangs the layer.
class Watchdog {
public:
    explicit Watchdog(unsigned seconds) { alarm(seconds); }
    ~Watchdog() { alarm(0); }
};

bool Renders(PluginHandle* h) {
    std::vector<float> in(64, 0.5f), left(64, -1.0f), right(64, -1.0f);
    const float* ins[] = {in.data()};
    float* outs[] = {left.data(), right.data()};
    PluginVST3Render(h, ins, 1, outs, 2, 64);
    return left[0] == 0.5f;
}

} // namespace

TEST(VST3EditorXServerGone, EditorsOpenWhenTheServerDies) {
    Platform::test::XvfbServer xvfb;
    std::string error;
    ASSERT_TRUE(xvfb.Start(error)) << error;
    PluginHandle* a = CreateReady(FixtureDesc("editor"));
    PluginHandle* b = CreateReady(FixtureDesc("editor-timer"));
    ASSERT_TRUE(PluginVST3OpenEditor(a, error)) << error;
    ASSERT_TRUE(PluginVST3OpenEditor(b, error)) << error;
    PumpUntil([] { return false; }, 200);

    Watchdog watchdog(30);
    xvfb.Stop();
    // The pump goes on serving the main queue and the plug-in's timer.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < end) {
        PumpPluginEditorEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(Renders(a));
    std::string state;
    EXPECT_TRUE(PluginVST3SaveState(a, state));
    EXPECT_TRUE(PluginVST3RestoreState(a, state));

    // Closing, reopening and destroying all return; a new editor cannot open.
    PluginVST3CloseEditor(a);
    EXPECT_FALSE(PluginVST3EditorIsOpen(a));
    EXPECT_FALSE(PluginVST3OpenEditor(a, error));
    EXPECT_FALSE(error.empty());
    PluginVST3Destroy(a);
    PluginVST3Destroy(b); // its editor still open
    PumpAll();
}

// Once the server is gone, Xlib's error path unlocks its display lock from
// inside the library in a way the race detector cannot follow.
extern "C" const char* __tsan_default_suppressions() { return "mutex:libX11.so\nrace:libX11.so\n"; }
