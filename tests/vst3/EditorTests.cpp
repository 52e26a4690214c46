// VST3 editor views in real X windows, under the crash guard.
#include "platform/audiounits/EditorDelegate.h"
#include "platform/audiounits/PluginEditorsInternal.h"
#include "platform/os/app/Application.h"
#include "tests/vst3/EditorSupport.h"
#include "tests/support/XUser.h"

#include <cstring>
#include <vector>

using namespace Platform;
using namespace vst3test;
using Platform::test::FixtureBundle;

namespace {

// Calls a function exported by the fixture's own binary, so the request starts on the plug-in's
// side of the interface. A missing symbol gives -2, which equals neither kResultOk nor
// kResultFalse, so a test expecting either one fails instead of passing by accident.
int32_t RequestResize(const std::string& bundle, int32_t width, int32_t height, bool foreign = false) {
    auto fn = reinterpret_cast<FixtureResizeFn>(FixtureSymbol(FixtureBundle(bundle), "MorvantaFixtureResize"));
    return fn ? fn(width, height, foreign ? 1 : 0) : -2;
}

// Proves that an instance still works after its editor failed: one block of 64 frames must cause
// exactly one process call and pass the 0.5 input through to the left channel. The state is only
// asked for once rendering has succeeded, because the conditions are joined with a short circuit.
bool RendersAndSaves(PluginHandle* h, FixtureProbe* p) {
    const int before = p->processCalls.load();
    std::vector<float> in(64, 0.5f), left(64), right(64);
    const float* ins[] = {in.data()};
    float* outs[] = {left.data(), right.data()};
    PluginVST3Render(h, ins, 1, outs, 2, 64);
    std::string state;
    return p->processCalls.load() == before + 1 && left[0] == 0.5f && PluginVST3SaveState(h, state);
}

using VST3Editor = EditorTest;

} // namespace

// Each bundle crashes in a different call made while an editor opens. One instance per bundle goes
// through the same checks: the first open fails with its own message, the second is refused, and
// audio and state still work.
TEST_F(VST3Editor, EachCrashPointDisablesTheEditorAndKeepsTheInstance) {
    struct Case {
        const char* bundle;
        const char* label;
        const char* message;
    };
    const Case cases[] = {
        {"crash-createView", "createView", "plugin crashed creating its editor view"},
        {"crash-getSize", "getSize", "plugin crashed sizing its editor view"},
        {"crash-setFrame", "setFrame", "plugin crashed setting its editor frame"},
        {"crash-attached", "attached", "plugin crashed opening its editor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bundle);
        PluginHandle* h = CreateReady(FixtureDesc(c.bundle));
        FixtureProbe* p = Probe(FixtureBundle(c.bundle));
        std::string error;
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(PluginVST3OpenEditor(h, error));
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.message, error);
        // The fixture's plug-in name is its bundle name with "Test " in front, so crash-getSize
        // must log "[VST3] plugin 'Test crash-getSize' crashed inside getSize - call aborted".
        EXPECT_NE(std::string::npos, err.find(CrashLine(std::string("Test ") + c.bundle, c.label))) << err;
        EXPECT_TRUE(h->vst3->editorCrashed);
        EXPECT_FALSE(PluginVST3EditorIsOpen(h));
        EXPECT_EQ(nullptr, h->vst3->editorWindow); // closed again
        // Here the view had already been handed its parent window when it crashed, so it must
        // still get its removed() call before the last reference goes.
        if (std::strcmp(c.label, "attached") == 0) {
            EXPECT_EQ(1, p->removedCalls.load()); // told, then released
            EXPECT_EQ(1, p->viewsDestroyed.load());
            EXPECT_EQ(nullptr, h->vst3->plugView);
        }

        // Later opens fail at once without calling the plug-in.
        const std::string before = CallLog();
        EXPECT_FALSE(PluginVST3OpenEditor(h, error));
        EXPECT_EQ("plugin's editor crashed previously and is disabled for this session", error);
        // The fixtures write their calls to this log, so an unchanged log shows that the refusal
        // came from the layer alone.
        EXPECT_EQ(before, CallLog());
        EXPECT_TRUE(RendersAndSaves(h, p));
        PluginVST3Destroy(h);
    }
    // A failed open must leave no trace in the global count, whichever call crashed.
    EXPECT_EQ(0, gOpenPluginEditorCount.load());
}

TEST_F(VST3Editor, CrashInOnSizeRefusesTheResizeAndDisablesLaterOpens) {
    PluginHandle* h = CreateReady(FixtureDesc("crash-onSize"));
    FixtureProbe* p = Probe(FixtureBundle("crash-onSize"));
    std::string error;
    ASSERT_TRUE(PluginVST3OpenEditor(h, error)) << error;
    ::testing::internal::CaptureStderr();
    // The crash happens below the plug-in's own request: the guard stops onSize, and the requester
    // gets an ordinary refusal back instead of a dead process.
    EXPECT_EQ(Steinberg::kResultFalse, RequestResize("crash-onSize", 400, 300));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find(CrashLine("Test crash-onSize", "onSize"))) << err;
    EXPECT_TRUE(h->vst3->editorCrashed);

    // Closed first, so that the next call has to open an editor again instead of finding one that
    // is still open.
    PluginVST3CloseEditor(h);
    EXPECT_FALSE(PluginVST3OpenEditor(h, error));
    EXPECT_EQ("plugin's editor crashed previously and is disabled for this session", error);
    EXPECT_TRUE(RendersAndSaves(h, p));
    PluginVST3Destroy(h);
}

// A plug-in that asks for a resize while it is being attached makes a guarded
// call inside a guarded call; a crash after the inner call returned must still
// be caught by the outer one.
TEST_F(VST3Editor, CrashAfterANestedGuardedCallIsStillCaught) {
    PluginHandle* h = CreateReady(FixtureDesc("resize-then-crash"));
    FixtureProbe* p = Probe(FixtureBundle("resize-then-crash"));
    std::string error;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(PluginVST3OpenEditor(h, error));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ("plugin crashed opening its editor", error);
    EXPECT_EQ(1, p->onSizeCalls.load()); // the inner guarded call ran
    // The stored width shows that the nested resize really reached the view, so the crash that
    // follows comes after a complete inner call.
    EXPECT_EQ(400, p->onSizeWidth);
    EXPECT_NE(std::string::npos, err.find(CrashLine("Test resize-then-crash", "attached"))) << err;
    PluginVST3Destroy(h);
}

// A usable view size is taken over as it is, here 300 by 200. For the other two bundles both
// dimensions are replaced together, giving 640 by 420, rather than just the bad one being mended.
TEST_F(VST3Editor, WindowSizeFollowsTheViewWithAFallbackForUnusableSizes) {
    struct Case {
        const char* bundle;
        int width, height;
    };
    for (const Case& c : {Case{"editor", 300, 200}, Case{"editor-tiny", 640, 420}, Case{"editor-flat", 640, 420}}) {
        SCOPED_TRACE(c.bundle);
        PluginHandle* h = CreateReady(FixtureDesc(c.bundle));
        FixtureProbe* p = Probe(FixtureBundle(c.bundle));
        std::string error;
        ASSERT_TRUE(PluginVST3OpenEditor(h, error)) << error;
        const unsigned long content = ContentOf(h);
        ASSERT_NE(0u, content);
        // The view was embedded into the content view, by X window id.
        EXPECT_STREQ("X11EmbedWindowID", p->attachedType);
        EXPECT_EQ(content, p->attachedParent);
        // The content view sits inside a top-level window; size, title and mapping are checked on
        // that outer window, because it is the one the user sees.
        const ::Window frame = FrameOf(content);
        EXPECT_EQ(c.width, SizeOf(frame).width);
        EXPECT_EQ(c.height, SizeOf(frame).height);
        EXPECT_EQ(c.width, SizeOf(content).width);
        EXPECT_TRUE(IsMapped(frame));
        char* title = nullptr;
        ASSERT_TRUE(XFetchName(user, frame, &title));
        EXPECT_EQ(std::string("Test ") + c.bundle, title);
        // XFetchName hands over memory that belongs to Xlib's allocator and has to go back through
        // XFree.
        XFree(title);
        PluginVST3Destroy(h);
    }
}

// The global open count runs 1, 0, 0, 1, 0 through this test: open, close, a second close, reopen,
// destroy. The second open of an open editor adds nothing to it and creates no second view.
TEST_F(VST3Editor, OpenTwiceMakesOneWindowAndCloseTearsTheViewDown) {
    PluginHandle* h = CreateReady(FixtureDesc("editor"));
    FixtureProbe* p = Probe(FixtureBundle("editor"));
    std::string error;
    ASSERT_TRUE(PluginVST3OpenEditor(h, error)) << error;
    const unsigned long content = ContentOf(h);
    ASSERT_TRUE(PluginVST3OpenEditor(h, error)) << error;
    EXPECT_EQ(content, ContentOf(h));
    EXPECT_EQ(1, p->viewsCreated.load());
    EXPECT_EQ(1, p->attachedCalls.load());
    EXPECT_TRUE(PluginVST3EditorIsOpen(h));
    EXPECT_EQ(1, gOpenPluginEditorCount.load());
    EXPECT_TRUE(AnyPluginEditorOpen());

    PluginVST3CloseEditor(h);
    EXPECT_FALSE(PluginVST3EditorIsOpen(h));
    EXPECT_EQ(0, gOpenPluginEditorCount.load());
    EXPECT_EQ(1, p->removedCalls.load());
    EXPECT_EQ(1, p->viewsDestroyed.load());
    // The layer destroyed the window over its own connection, so this one has to ask the server
    // again; the attribute query returns 0 once the id no longer names a window.
    XSync(user, False);
    XWindowAttributes gone{};
    EXPECT_FALSE(XGetWindowAttributes(user, content, &gone)); // the window is destroyed
    PluginVST3CloseEditor(h);                                   // nothing left to close
    EXPECT_EQ(0, gOpenPluginEditorCount.load());

    ASSERT_TRUE(PluginVST3OpenEditor(h, error)) << error;
    EXPECT_EQ(2, p->viewsCreated.load()); // a new view in a new window
    EXPECT_EQ(1, gOpenPluginEditorCount.load());
    PluginVST3Destroy(h);
    EXPECT_EQ(0, gOpenPluginEditorCount.load());
}

// The user's close button and PluginVST3CloseEditor do different things. The button takes the
// window off the screen and lowers the open count but keeps the view attached; the call removes
// the view and destroys the window.
TEST_F(VST3Editor, UserCloseHidesTheWindowAndTheNextOpenShowsItAgain) {
    PluginHandle* h = CreateReady(FixtureDesc("editor"));
    FixtureProbe* p = Probe(FixtureBundle("editor"));
    std::string error;
    ASSERT_TRUE(PluginVST3OpenEditor(h, error)) << error;
    const unsigned long content = ContentOf(h);
    const ::Window frame = FrameOf(content);

    SendClose(frame);
    // The close request is an event sent from another connection, so nothing happens until the
    // layer pumps its events.
    EXPECT_TRUE(PumpUntil([&] { return !PluginVST3EditorIsOpen(h); }));
    EXPECT_EQ(0, gOpenPluginEditorCount.load());
    EXPECT_FALSE(IsMapped(frame));
    EXPECT_EQ(0, p->removedCalls.load()); // view and window stay

    ASSERT_TRUE(PluginVST3OpenEditor(h, error)) << error;
    // The same content id and a view count of 1 show that the hidden window came back, not a new
    // one in its place.
    EXPECT_EQ(content, ContentOf(h));
    EXPECT_TRUE(IsMapped(frame));
    EXPECT_EQ(1, p->viewsCreated.load());
    EXPECT_EQ(1, gOpenPluginEditorCount.load());
    PluginVST3CloseEditor(h);
    EXPECT_EQ(0, gOpenPluginEditorCount.load());
    PluginVST3Destroy(h);
}

TEST_F(VST3Editor, ResizeRequestsFromTheViewResizeTheWindow) {
    PluginHandle* h = CreateReady(FixtureDesc("editor"));
    FixtureProbe* p = Probe(FixtureBundle("editor"));
    std::string error;
    ASSERT_TRUE(PluginVST3OpenEditor(h, error)) << error;
    const unsigned long content = ContentOf(h);
    const ::Window frame = FrameOf(content);

    // The sizes below are read from the server without pumping in between, so the whole resize,
    // window included, must be done when the request returns.
    EXPECT_EQ(Steinberg::kResultOk, RequestResize("editor", 450, 330));
    EXPECT_EQ(1, p->onSizeCalls.load());
    EXPECT_EQ(450, p->onSizeWidth);
    EXPECT_EQ(450, SizeOf(frame).width);
    EXPECT_EQ(330, SizeOf(frame).height);
    EXPECT_EQ(330, SizeOf(content).height);

    // Refused: an empty size, and a view that is not the editor's.
    EXPECT_EQ(Steinberg::kResultFalse, RequestResize("editor", 0, 300));
    EXPECT_EQ(Steinberg::kResultFalse, RequestResize("editor", 500, 300, true));
    // Still one call: both requests were turned down before the view was told a size, and the
    // window keeps its 450 pixels.
    EXPECT_EQ(1, p->onSizeCalls.load());
    EXPECT_EQ(450, SizeOf(frame).width);
    // The layer's own resizes never count as the user's.
    PumpUntil([] { return false; }, 100);
    // Checked after 100 ms of pumping, so that size events caused by the accepted resize had time
    // to arrive and could have set the flag.
    EXPECT_FALSE(h->editorUserResized);
    PluginVST3Destroy(h);
}

// A null handle and an instance without a controller give the same error. A controller that offers
// no view is not an error: it gets the generic editor, and close and reopen must keep that same
// object.
TEST_F(VST3Editor, OpenNeedsAReadyInstanceWithAController) {
    std::string error;
    EXPECT_FALSE(PluginVST3OpenEditor(nullptr, error));
    EXPECT_EQ("plugin not loaded", error);
    PluginHandle* h = CreateReady(FixtureDesc("no-controller"));
    EXPECT_FALSE(PluginVST3OpenEditor(h, error));
    EXPECT_EQ("plugin not loaded", error);
    PluginVST3Destroy(h);

    // A controller without a view: the generic editor, kept across opens.
    h = CreateReady(FixtureDesc("effect"));
    ASSERT_TRUE(PluginVST3OpenEditor(h, error)) << error;
    EXPECT_TRUE(PluginVST3EditorIsOpen(h));
    PluginGenericEditor* generic = h->genericEditor;
    EXPECT_NE(nullptr, generic);
    PluginVST3CloseEditor(h);
    EXPECT_FALSE(PluginVST3EditorIsOpen(h));
    EXPECT_TRUE(PluginVST3OpenEditor(h, error)) << error;
    EXPECT_EQ(generic, h->genericEditor);
    EXPECT_TRUE(PluginVST3EditorIsOpen(h));
    PluginVST3Destroy(h);
    EXPECT_FALSE(AnyPluginEditorOpen());
    // Null is accepted by both calls, and a missing instance counts as having no open editor.
    PluginVST3CloseEditor(nullptr);
    EXPECT_FALSE(PluginVST3EditorIsOpen(nullptr));
}

// Uses plain TEST instead of the fixture, so no X server is started here. With the activation
// policy set to Prohibited the open must fail before the plug-in is asked for a view, and the
// descriptor of -1 shows that no display connection was made on the way.
TEST(VST3EditorHeadless, NoDisplayIsOpenedAndThePluginIsNotAsked) {
    os::SetActivationPolicy(os::ActivationPolicy::Prohibited);
    PluginHandle* h = CreateReady(FixtureDesc("editor"));
    FixtureProbe* p = Probe(FixtureBundle("editor"));
    std::string error;
    EXPECT_FALSE(PluginVST3OpenEditor(h, error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(0, p->viewsCreated.load());
    EXPECT_EQ(-1, os::WindowSystemConnectionFd());
    PluginVST3Destroy(h);
}

// The count goes 2, 1, 1, 1, 0, 0: both open, the user closes a, a is closed again by call, b is
// marked open a second time, b is destroyed, and a null handle is ignored. It changes only when an
// editor's open state really changes.
TEST_F(VST3Editor, OpenCountStaysExactAcrossInstancesAndUserCloses) {
    PluginHandle* a = CreateReady(FixtureDesc("editor"));
    PluginHandle* b = CreateReady(FixtureDesc("editor-tiny"));
    std::string error;
    ASSERT_TRUE(PluginVST3OpenEditor(a, error)) << error;
    ASSERT_TRUE(PluginVST3OpenEditor(b, error)) << error;
    EXPECT_EQ(2, gOpenPluginEditorCount.load());

    SendClose(FrameOf(ContentOf(a)));
    EXPECT_TRUE(PumpUntil([&] { return !PluginVST3EditorIsOpen(a); }));
    EXPECT_EQ(1, gOpenPluginEditorCount.load());
    PluginVST3CloseEditor(a); // a hidden editor closes without counting twice
    EXPECT_EQ(1, gOpenPluginEditorCount.load());
    SetPluginEditorOpen(b, true); // already open: no change
    EXPECT_EQ(1, gOpenPluginEditorCount.load());
    // Destruction has to take the open editor out of the count itself, because no close call comes
    // before it.
    PluginVST3Destroy(b); // destroyed with its editor open
    EXPECT_EQ(0, gOpenPluginEditorCount.load());
    EXPECT_FALSE(AnyPluginEditorOpen());
    PluginVST3Destroy(a);
    SetPluginEditorOpen(nullptr, true);
    EXPECT_EQ(0, gOpenPluginEditorCount.load());
}

// A view that registered a timer and never unregistered it: destruction drops
// the registration before the plug-in's code is unloaded.
TEST_F(VST3Editor, TimersAViewLeftBehindStopWithTheInstance) {
    PluginHandle* h = CreateReady(FixtureDesc("editor-timer"));
    FixtureProbe* p = Probe(FixtureBundle("editor-timer"));
    std::string error;
    ASSERT_TRUE(PluginVST3OpenEditor(h, error)) << error;
    // Two ticks prove that the timer repeats while the editor is open; without that, the silence
    // checked later would mean nothing.
    EXPECT_TRUE(PumpUntil([&] { return p->timerTicks.load() >= 2; }));
    PluginVST3Destroy(h);
    // Read after the destroy, so a tick during teardown is allowed; the next 60 ms of pumping must
    // add none.
    const int ticks = p->timerTicks.load();
    PumpUntil([] { return false; }, 60);
    EXPECT_EQ(ticks, p->timerTicks.load());
}

// A view whose timer crashes: the editor is disabled and its sources stop,
// the instance keeps rendering and saving.
TEST_F(VST3Editor, CrashInARunLoopTimerDisablesTheEditor) {
    PluginHandle* h = CreateReady(FixtureDesc("crash-onTimer"));
    FixtureProbe* p = Probe(FixtureBundle("crash-onTimer"));
    std::string error;
    ::testing::internal::CaptureStderr();
    const bool opened = PluginVST3OpenEditor(h, error);
    const bool crashed = opened && PumpUntil([&] { return h->vst3->editorCrashed; });
    // Taken back before the assertion on opened, because an ASSERT leaves the test at once and
    // would leave stderr captured.
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(opened) << error;
    EXPECT_TRUE(crashed);
    EXPECT_NE(std::string::npos, err.find(CrashLine("Test crash-onTimer", "onTimer"))) << err;
    // It crashed in its first tick and was given no other.
    PumpUntil([] { return false; }, 60);
    // One logged call but no counted tick: the timer was entered, did not finish, and was not
    // called again.
    EXPECT_EQ(1u, CountInLog(" onTimer\n"));
    EXPECT_EQ(0, p->timerTicks.load());

    PluginVST3CloseEditor(h);
    EXPECT_FALSE(PluginVST3OpenEditor(h, error));
    EXPECT_EQ("plugin's editor crashed previously and is disabled for this session", error);
    EXPECT_TRUE(RendersAndSaves(h, p));
    PluginVST3Destroy(h);
}

// The example gain's own editor: drawn with its own X connection, served
// through the descriptor and the timer it registered with the run loop.
TEST_F(VST3Editor, GainEditorRedrawsFromItsTimerAndAsksForResizes) {
    PluginHandle* h = CreateReady(DescribeFirst(FixtureBundle("MorvantaGain")));
    std::string error;
    ASSERT_TRUE(PluginVST3OpenEditor(h, error)) << error;
    const unsigned long content = ContentOf(h);
    EXPECT_EQ(360, SizeOf(content).width);
    ::Window view = 0;
    // The plug-in creates its window over its own connection, so the child may show up a little
    // later and has to be waited for.
    ASSERT_TRUE(PumpUntil([&] { return (view = FirstChild(content)) != 0; }));

    // The bar at 3/4 of the track: empty at unity gain (0.5).
    const int x = 20 + (360 - 40) * 3 / 4, y = 160 / 2 + 10;
    unsigned long track = 0;
    // Waiting until the track differs from the background at (5, 5) makes sure that the first
    // drawing is done and that track holds the colour of the empty bar.
    ASSERT_TRUE(PumpUntil([&] { return (track = PixelAt(view, x, y)) != PixelAt(view, 5, 5); }));
    PluginVST3SetParameter(h, 0, 1.0f); // the controller's value changes; no window event says so
    EXPECT_TRUE(PumpUntil([&] { return PixelAt(view, x, y) != track; }));

    // A click on the size box: the plug-in reads it from its own connection and
    // asks the host for the larger size.
    Platform::test::Click(user, view, 360 - 20 - 14, 20 + 14);
    // The click landed at (326, 34). It passes through the plug-in's connection and comes back as
    // a resize request, so the result has to be polled for.
    EXPECT_TRUE(PumpUntil([&] { return SizeOf(content).width == 520; }));
    EXPECT_EQ(240, SizeOf(content).height);
    // The plug-in's window must grow along with the content view around it, or the new area would
    // stay blank.
    EXPECT_EQ(520, SizeOf(view).width);
    PluginVST3Destroy(h);
}
