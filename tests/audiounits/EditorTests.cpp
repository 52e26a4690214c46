// Audio Unit editors under a private X server: the asynchronous view
// request, sizing, closing and reopening, the frame follower, and the
// generic editor for units without one.
#include "tests/audiounits/FakeUnits.h"
#include "tests/support/Pump.h"
#include "tests/support/TestSupport.h"
#include "tests/support/Xvfb.h"

#include "platform/os/window/Windows.h"
#include "platform/audiounits/PluginEditorsInternal.h"

#include <gtest/gtest.h>

#include "tests/support/XUser.h"

#include <thread>

using namespace Platform;
using namespace autest;

namespace {

// A unit's own editor whose sizes the test sets; it changes its preferred size
// on request and tells the window, as a resizing plug-in view would.
class FakeView final : public os::ViewController {
public:
    FakeView(int prefW, int prefH, int frameW, int frameH, int fitW, int fitH)
        : prefW_(prefW), prefH_(prefH), frameW_(frameW), frameH_(frameH), fitW_(fitW), fitH_(fitH) {}
    void PreferredContentSize(int& w, int& h) const override { w = prefW_, h = prefH_; }
    void ViewFrameSize(int& w, int& h) const override { w = frameW_, h = frameH_; }
    void ViewFittingSize(int& w, int& h) const override { w = fitW_, h = fitH_; }
    void SetViewFrameSize(int w, int h) override { frameW_ = w, frameH_ = h; }
    bool AttachToParent(unsigned long, std::string&) override { return attached = true; }
    void Detach() override { attached = false; }
    void Prefer(int w, int h) {
        prefW_ = w, prefH_ = h;
        NotifyFrameChanged();
    }
    bool attached = false;

private:
    int prefW_, prefH_, frameW_, frameH_, fitW_, fitH_;
};

class AUEditor : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(xvfb.Start(error)) << error;
        user = XOpenDisplay(nullptr);
        ASSERT_NE(nullptr, user);
    }
    void TearDown() override {
        if (user) XCloseDisplay(user);
    }
    static bool PumpUntil(const std::function<bool()>& done, int ms = 3000) {
        return Platform::test::PumpUntil(PumpPluginEditorEvents, done, ms);
    }
    static void Settle() { Platform::test::PumpUntil(PumpPluginEditorEvents, [] { return false; }, 100); }
    static void ContentSize(PluginHandle* h, int& w, int& hgt) { os::WindowGetContentSize(h->au->editorWindow, w, hgt); }

    Platform::test::XvfbServer xvfb;
    Display* user = nullptr;
};

} // namespace

TEST_F(AUEditor, SizingOfTheUnitsOwnView) {
    const struct {
        const char* name;
        int pref[2], frame[2], fit[2];
        int expect[2];
    } cases[] = {
        {"preferred size wins", {300, 200}, {600, 400}, {0, 0}, {300, 200}},
        {"frame when no preference", {0, 0}, {600, 400}, {0, 0}, {600, 400}},
        {"fitting size next", {0, 0}, {10, 10}, {250, 150}, {250, 150}},
        {"too small everywhere", {100, 500}, {100, 500}, {100, 500}, {480, 500}},
        {"nothing at all", {0, 0}, {0, 0}, {0, 0}, {480, 320}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeComponent fake("view", {});
        PluginHandle* h = CreateReady(fake.Desc());
        std::string error;
        ASSERT_TRUE(PluginOpenEditor(h, error)) << error;
        auto view = std::make_shared<FakeView>(c.pref[0], c.pref[1], c.frame[0], c.frame[1], c.fit[0], c.fit[1]);
        fake.record->pendingView(view);
        ASSERT_TRUE(PumpUntil([&] { return PluginEditorIsOpen(h); }));
        int w = 0, hh = 0;
        ContentSize(h, w, hh);
        EXPECT_EQ(c.expect[0], w);
        EXPECT_EQ(c.expect[1], hh);
        EXPECT_TRUE(view->attached);
        PluginDestroy(h);
        EXPECT_FALSE(view->attached);
        EXPECT_EQ(0, gOpenPluginEditorCount.load());
    }
}

TEST_F(AUEditor, OneRequestForTwoOpensCloseAndReopen) {
    FakeComponent fake("once", {});
    PluginHandle* h = CreateReady(fake.Desc());
    std::string error;
    EXPECT_TRUE(PluginOpenEditor(h, error));
    EXPECT_TRUE(PluginOpenEditor(h, error));
    EXPECT_EQ(1, fake.record->viewRequests);
    EXPECT_FALSE(PluginEditorIsOpen(h));
    // The answer comes from another thread.
    std::thread([&] { fake.record->pendingView(std::make_shared<FakeView>(300, 200, 0, 0, 0, 0)); }).join();
    ASSERT_TRUE(PumpUntil([&] { return PluginEditorIsOpen(h); }));
    EXPECT_EQ(1, gOpenPluginEditorCount.load());
    os::Window* window = h->au->editorWindow;

    PluginCloseEditor(h);
    EXPECT_FALSE(PluginEditorIsOpen(h));
    EXPECT_EQ(0, gOpenPluginEditorCount.load());
    PluginCloseEditor(h); // already hidden: the count stays
    EXPECT_EQ(0, gOpenPluginEditorCount.load());

    ASSERT_TRUE(PluginOpenEditor(h, error));
    EXPECT_TRUE(PluginEditorIsOpen(h));
    EXPECT_EQ(window, h->au->editorWindow);
    EXPECT_EQ(1, fake.record->viewRequests);

    // The user closes it with the close button; the next open shows it again.
    const ::Window frame = Platform::test::ParentOf(user, os::WindowContentViewId(window));
    Platform::test::SendCloseRequest(user, frame);
    ASSERT_TRUE(PumpUntil([&] { return !PluginEditorIsOpen(h); }));
    EXPECT_EQ(0, gOpenPluginEditorCount.load());
    EXPECT_TRUE(PluginOpenEditor(h, error));
    EXPECT_TRUE(PluginEditorIsOpen(h));
    EXPECT_TRUE(os::WindowIsVisible(window));
    PluginDestroy(h);
    EXPECT_EQ(0, gOpenPluginEditorCount.load());
}

TEST_F(AUEditor, WindowFollowsTheViewUntilTheUserResizes) {
    FakeComponent fake("foll", {});
    PluginHandle* h = CreateReady(fake.Desc());
    std::string error;
    ASSERT_TRUE(PluginOpenEditor(h, error));
    auto view = std::make_shared<FakeView>(300, 200, 0, 0, 0, 0);
    fake.record->pendingView(view);
    ASSERT_TRUE(PumpUntil([&] { return PluginEditorIsOpen(h); }));

    view->Prefer(500, 350);
    int w = 0, hh = 0;
    ContentSize(h, w, hh);
    EXPECT_EQ(500, w);
    EXPECT_EQ(350, hh);
    Settle();
    EXPECT_FALSE(h->editorUserResized); // the follower's own resize

    view->Prefer(50, 50); // unusable: the view's frame (set when presented) counts
    ContentSize(h, w, hh);
    EXPECT_EQ(300, w);
    EXPECT_EQ(200, hh);

    // The user drags the window bigger: from then on the window stays.
    const ::Window frame = Platform::test::ParentOf(user, os::WindowContentViewId(h->au->editorWindow));
    XResizeWindow(user, frame, 640, 480);
    XSync(user, False);
    ASSERT_TRUE(PumpUntil([&] { return h->editorUserResized; }));
    view->Prefer(300, 300);
    ContentSize(h, w, hh);
    EXPECT_NE(300, w);
    PluginDestroy(h);
}

TEST_F(AUEditor, UnitsWithoutAnEditorGetTheGenericOne) {
    PluginHandle* h = CreateReady(ReferenceDesc(os::kReferenceGain));
    std::string error;
    ASSERT_TRUE(PluginOpenEditor(h, error)) << error;
    ASSERT_TRUE(PumpUntil([&] { return PluginEditorIsOpen(h); }));
    int w = 0, hh = 0;
    ContentSize(h, w, hh);
    EXPECT_GE(w, 120);
    EXPECT_GE(hh, 80);
    EXPECT_EQ(h->desc.name, "reference");

    // Dragging the slider is the user's change: learn hears it.
    PluginBeginLearn(h);
    const ::Window content = os::WindowContentViewId(h->au->editorWindow);
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    XSync(user, False);
    ASSERT_TRUE(XQueryTree(user, content, &root, &parent, &children, &n));
    ASSERT_GE(n, 1u);
    const ::Window sliders = children[0];
    XFree(children);
    Settle();
    XWarpPointer(user, 0, sliders, 0, 0, 0, 0, w - 100, 20);
    XSync(user, False);
    // Press and release through the XTEST-free path: send the button events.
    for (int type : {ButtonPress, ButtonRelease}) {
        XEvent ev{};
        ev.xbutton.type = type;
        ev.xbutton.window = sliders;
        ev.xbutton.button = Button1;
        ev.xbutton.x = w - 100;
        ev.xbutton.y = 20;
        ev.xbutton.same_screen = True;
        XSendEvent(user, sliders, False, type == ButtonPress ? ButtonPressMask : ButtonReleaseMask, &ev);
    }
    XSync(user, False);
    uint64_t address = 99;
    ASSERT_TRUE(PumpUntil([&] { return PluginPollLearned(h, address); }));
    EXPECT_EQ(0u, address);
    float v = 0;
    ASSERT_TRUE(PluginGetParameter(h, 0, v));
    EXPECT_GT(v, 1.0f);
    PluginDestroy(h);
}

TEST_F(AUEditor, AnswerAfterDestroyIsDiscarded) {
    FakeComponent fake("gone", {});
    PluginHandle* h = CreateReady(fake.Desc());
    std::string error;
    ASSERT_TRUE(PluginOpenEditor(h, error));
    auto answer = fake.record->pendingView;
    PluginDestroy(h);
    answer(std::make_shared<FakeView>(300, 200, 0, 0, 0, 0));
    Settle(); // the delivery runs and finds no live handle (sanitizers watch)
    EXPECT_EQ(0, gOpenPluginEditorCount.load());
}

// The X server goes away while the generic editor is open: the process lives
// on, the editor is reported closed, the pump goes quiet (the dead connection
// is not readable forever) and opening again fails as without a display.
TEST_F(AUEditor, LosingTheServerClosesTheEditorAndTheProcessLives) {
    PluginHandle* h = CreateReady(ReferenceDesc(os::kReferenceGain));
    std::string error;
    ASSERT_TRUE(PluginOpenEditor(h, error)) << error;
    ASSERT_TRUE(PumpUntil([&] { return PluginEditorIsOpen(h); }));
    Settle();
    // The test's own connection would end the process on its next request.
    XCloseDisplay(user);
    user = nullptr;

    xvfb.Stop();
    // Values change meanwhile, so the view's redraw timer has drawing to do.
    PluginSetParameter(h, 0, 0.25f);
    ASSERT_TRUE(PumpUntil([&] { return !PluginEditorIsOpen(h); }));
    EXPECT_EQ(0, gOpenPluginEditorCount.load());
    PluginSetParameter(h, 0, 0.5f);
    EXPECT_TRUE(PumpUntil([] { return !PumpPluginEditorEvents(); }, 1000));

    error.clear();
    EXPECT_FALSE(PluginOpenEditor(h, error));
    EXPECT_EQ("cannot open the X display", error);
    EXPECT_FALSE(PluginEditorIsOpen(h));
    PluginDestroy(h);
    EXPECT_EQ(0, gOpenPluginEditorCount.load());
}

// Without any display the failure is reported at once, through the facade
// and by the front end's exit status.
TEST(AUEditorHeadless, OpeningWithoutADisplayFails) {
    setenv("DISPLAY", ":4095", 1);
    PluginHandle* h = CreateReady(ReferenceDesc(os::kReferenceGain));
    std::string error;
    EXPECT_FALSE(PluginOpenEditor(h, error));
    EXPECT_EQ("cannot open the X display", error);
    Platform::test::PumpUntil(PumpPluginEditorEvents, [] { return false; }, 100);
    EXPECT_FALSE(PluginEditorIsOpen(h));
    PluginDestroy(h);

    const auto r = Platform::test::RunProgram({Platform::test::BinDir() + "/morvanta-platform", "editor",
                                               "au:aufx:gain:Mrvt", "--close-after", "1"},
                                              {"DISPLAY=:4095"});
    ASSERT_TRUE(r.started);
    EXPECT_NE(0, r.code) << r.out;
    EXPECT_NE(std::string::npos, r.err.find("cannot open the X display")) << r.err;
    EXPECT_EQ(std::string::npos, r.out.find("open;")) << r.out;
}

// Once the server is gone, Xlib's error path unlocks its display lock from
// inside the library in a way the race detector cannot follow.
extern "C" const char* __tsan_default_suppressions() { return "mutex:libX11.so\nrace:libX11.so\n"; }
