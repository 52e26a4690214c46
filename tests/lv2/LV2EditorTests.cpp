// LV2 editors under a private X server: the plug-in's own X11 UI embedded in
// the layer's window (size, idle, values both ways, close and reopen), the
// generic editor for plug-ins without a usable UI, and a third-party UI.
#include "tests/lv2/LV2Support.h"
#include "tests/support/Pump.h"
#include "tests/support/TestSupport.h"
#include "tests/support/Xvfb.h"

#include "platform/audiounits/EditorDelegate.h"
#include "platform/audiounits/PluginEditors.h"
#include "platform/plugins/PluginHandle.h"
#include "platform/os/window/Windows.h"

#include <dlfcn.h>

#include <gtest/gtest.h>

#include "tests/support/XUser.h"

using namespace Platform;
using namespace lv2test;

extern "C" struct MorvantaTestUiProbe {
    int instantiated;
    int cleanups;
    int gainEvents;
    float lastGain;
    int parentResizes;
    int lastWidth, lastHeight;
    unsigned long window;
    float writeGain;
    int closeRequest;
};

namespace {

class LV2Editor : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(xvfb.Start(error)) << error;
        user = XOpenDisplay(nullptr);
        ASSERT_NE(nullptr, user);
        UseTestPath();
        // Held open for the whole test, so the host's load of the UI finds
        // this copy and the probe stays readable after the UI is unloaded.
        const std::string ui = std::string(MORVANTA_TEST_LV2_DIR) + "/morvanta-test.lv2/morvanta-test-ui.so";
        library = dlopen(ui.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, library) << dlerror();
        probe = static_cast<MorvantaTestUiProbe*>(dlsym(library, "morvanta_test_ui_probe"));
        ASSERT_NE(nullptr, probe);
        *probe = MorvantaTestUiProbe{0, 0, 0, NAN, 0, 0, 0, 0, NAN, 0};
    }
    void TearDown() override {
        if (user) XCloseDisplay(user);
        if (library) dlclose(library);
    }
    static bool PumpUntil(const std::function<bool()>& done, int ms = 3000) {
        return Platform::test::PumpUntil(PumpPluginEditorEvents, done, ms);
    }
    static void Settle() { Platform::test::PumpUntil(PumpPluginEditorEvents, [] { return false; }, 100); }
    XWindowAttributes Attributes(::Window w) {
        XWindowAttributes a{};
        XSync(user, False);
        XGetWindowAttributes(user, w, &a);
        return a;
    }

    Platform::test::XvfbServer xvfb;
    Display* user = nullptr;
    void* library = nullptr;
    MorvantaTestUiProbe* probe = nullptr;
};

float GainOfABlock(PluginHandle* h) {
    std::vector<float> in(256, 0.5f), out(256, 0.0f);
    const float* ins[] = {in.data()};
    float* outs[] = {out.data()};
    PluginRender(h, ins, 1, outs, 1, 256);
    return out[100] / 0.5f;
}

} // namespace

TEST_F(LV2Editor, OwnUiIsEmbeddedSizedAndTradesValuesBothWays) {
    PluginHandle* h = CreateReady(kGain);
    ASSERT_NE(nullptr, h);
    std::string error;
    ASSERT_TRUE(PluginOpenEditor(h, error)) << error;
    EXPECT_TRUE(PluginEditorIsOpen(h));
    EXPECT_EQ(nullptr, h->genericEditor);
    ASSERT_EQ(1, probe->instantiated);

    // Inside the window's content view, which took the size the UI asked for.
    const ::Window content = Platform::test::ParentOf(user, probe->window);
    ASSERT_NE(0u, content);
    EXPECT_EQ(360, Attributes(content).width);
    EXPECT_EQ(240, Attributes(content).height);
    // The UI starts from the current values.
    EXPECT_EQ(1.0f, probe->lastGain);

    // The host's changes reach the UI.
    PluginSetParameter(h, 0, 0.25f);
    ASSERT_TRUE(PumpUntil([&] { return probe->lastGain == 0.25f; }));

    // The UI's writes reach the plug-in's control (and learn); the host's own
    // changes above did not count as the user's.
    PluginBeginLearn(h);
    uint64_t address = 99;
    EXPECT_FALSE(PluginPollLearned(h, address));
    probe->writeGain = 1.5f;
    ASSERT_TRUE(PumpUntil([&] { return PluginPollLearned(h, address); }));
    EXPECT_EQ(0u, address);
    PluginEndLearn(h);
    float v = 0.0f;
    ASSERT_TRUE(PluginGetParameter(h, 0, v));
    EXPECT_EQ(1.5f, v);
    EXPECT_NEAR(1.5f, GainOfABlock(h), 1e-5f);
    // Out-of-range writes are held to the port's range.
    probe->writeGain = 9.0f;
    ASSERT_TRUE(PumpUntil([&] { return std::isnan(probe->writeGain); }));
    ASSERT_TRUE(PluginGetParameter(h, 0, v));
    EXPECT_EQ(2.0f, v);

    // The user resizes the window: the UI hears the new size.
    const ::Window frame = Platform::test::ParentOf(user, content);
    XResizeWindow(user, frame, 500, 300);
    XSync(user, False);
    ASSERT_TRUE(PumpUntil([&] { return probe->lastWidth == 500 && probe->lastHeight == 300; }));

    // The UI asks to be closed: the editor closes, and reopening shows the same UI.
    probe->closeRequest = 1;
    ASSERT_TRUE(PumpUntil([&] { return !PluginEditorIsOpen(h); }));
    probe->closeRequest = 0;
    ASSERT_TRUE(PluginOpenEditor(h, error)) << error;
    EXPECT_TRUE(PluginEditorIsOpen(h));
    EXPECT_EQ(1, probe->instantiated);
    PluginCloseEditor(h);
    EXPECT_FALSE(PluginEditorIsOpen(h));

    PluginDestroy(h);
    EXPECT_EQ(1, probe->cleanups);
    EXPECT_FALSE(AnyPluginEditorOpen());
}

// No usable UI: the generic editor, whose slider is the user's change.
TEST_F(LV2Editor, PluginsWithoutAUsableUiGetTheGenericEditor) {
    const struct {
        const char* name;
        const char* identifier;
        bool hasParameter;
    } cases[] = {
        {"UI needs a feature we do not offer", kSynth, false},
        {"no UI at all", kEgAmp, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PluginHandle* h = CreateReady(c.identifier);
        ASSERT_NE(nullptr, h);
        std::string error;
        ASSERT_TRUE(PluginOpenEditor(h, error)) << error;
        EXPECT_EQ(0, probe->instantiated);
        ASSERT_NE(nullptr, h->genericEditor);
        EXPECT_TRUE(PluginEditorIsOpen(h));
        PluginGenericEditor* generic = h->genericEditor;
        PluginCloseEditor(h);
        EXPECT_FALSE(PluginEditorIsOpen(h));
        ASSERT_TRUE(PluginOpenEditor(h, error)) << error;
        EXPECT_EQ(generic, h->genericEditor);
        EXPECT_TRUE(PluginEditorIsOpen(h));

        if (c.hasParameter) {
            PluginParamInfo info;
            ASSERT_TRUE(PluginParameterInfo(h, 0, info));
            PluginBeginLearn(h);
            int w = 0, hh = 0;
            os::WindowGetContentSize(generic->window, w, hh);
            ::Window root = 0, parent = 0, *children = nullptr;
            unsigned n = 0;
            XSync(user, False);
            ASSERT_TRUE(XQueryTree(user, os::WindowContentViewId(generic->window), &root, &parent, &children, &n));
            ASSERT_GE(n, 1u);
            const ::Window sliders = children[0];
            XFree(children);
            Settle();
            for (int type : {ButtonPress, ButtonRelease}) {
                XEvent ev{};
                ev.xbutton.type = type;
                ev.xbutton.window = sliders;
                ev.xbutton.button = Button1;
                ev.xbutton.x = w - 80; // the slider's right end
                ev.xbutton.y = 20;
                ev.xbutton.same_screen = True;
                XSendEvent(user, sliders, False, type == ButtonPress ? ButtonPressMask : ButtonReleaseMask, &ev);
            }
            XSync(user, False);
            uint64_t address = 99;
            ASSERT_TRUE(PumpUntil([&] { return PluginPollLearned(h, address); }));
            EXPECT_EQ(info.address, address);
            float v = 0.0f;
            ASSERT_TRUE(PluginGetParameter(h, info.address, v));
            EXPECT_EQ(info.maxValue, v);
        }
        PluginDestroy(h);
        EXPECT_FALSE(AnyPluginEditorOpen());
    }
}

// A third-party X11 UI from Debian, drawn with OpenGL: embedded and idled
// without trouble, and taken down with the instance.
TEST_F(LV2Editor, DebiansX11UiOpensInOurWindow) {
    // Kept loaded after the host unloads it, so that what it never frees is
    // reported under its name (and excused) rather than as unknown code.
    void* uiLibrary = dlopen("/usr/lib/lv2/DragonflyRoomReverb.lv2/DragonflyRoomReverb_ui.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, uiLibrary) << dlerror();
    // Likewise the OpenGL driver it draws with, which its dispatcher unloads.
    dlopen("libGLX_mesa.so.0", RTLD_NOW | RTLD_LOCAL);
    dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", RTLD_NOW | RTLD_LOCAL);
    PluginHandle* h = CreateReady("lv2:urn:dragonfly:room");
    ASSERT_NE(nullptr, h);
    std::string error;
    ASSERT_TRUE(PluginOpenEditor(h, error)) << error;
    EXPECT_EQ(nullptr, h->genericEditor) << "fell back to the generic editor";
    EXPECT_TRUE(PluginEditorIsOpen(h));
    PluginSetParameter(h, 0, 50.0f);
    Settle();
    PluginCloseEditor(h);
    EXPECT_FALSE(PluginEditorIsOpen(h));
    PluginDestroy(h);
    EXPECT_FALSE(AnyPluginEditorOpen());
}
