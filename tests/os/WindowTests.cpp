#include "platform/os/app/Application.h"
#include "platform/os/window/Windows.h"
#include "tests/support/Xvfb.h"

#include <gtest/gtest.h>
// After gtest: Xlib defines macros (None, Bool) that clash with its names.
#include "tests/support/XUser.h"

#include <cstdlib>

using namespace Platform;

namespace {

struct Recorder : os::WindowDelegate {
    int closes = 0, resizes = 0;
    void WindowWillClose() override { ++closes; }
    void WindowDidResize() override { ++resizes; }
};

class Windows : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(xvfb.Start(error)) << error;
        user = XOpenDisplay(nullptr); // plays the user and the window manager
        ASSERT_NE(nullptr, user);
    }
    void TearDown() override {
        if (user) XCloseDisplay(user);
    }
    // Pumps until nothing is pending for a while.
    static void Drain() {
        for (int idle = 0; idle < 20;) {
            os::WindowSystemSync();
            if (os::WindowSystemHandleOneEvent())
                idle = 0;
            else
                ++idle;
        }
    }
    // A shown window of ours that reports to `rec`.
    os::Window* ShownWindow(const char* title) {
        std::string error;
        os::Window* w = os::WindowCreate(title, 320, 200, error);
        EXPECT_NE(nullptr, w) << error;
        if (!w) return nullptr;
        os::WindowSetDelegate(w, &rec);
        os::WindowCenter(w);
        os::WindowShowAndFocus(w);
        Drain();
        return w;
    }
    test::XvfbServer xvfb;
    Display* user = nullptr;
    Recorder rec;
};

} // namespace

TEST_F(Windows, CloseButtonAndUserResizeReachTheDelegate) {
    os::Window* w = ShownWindow("Gain");
    ASSERT_NE(nullptr, w);
    EXPECT_TRUE(os::WindowIsVisible(w));
    EXPECT_NE(0u, os::WindowContentViewId(w));

    // The layer's own resize is not a user resize.
    os::WindowSetContentSize(w, 400, 300);
    Drain();
    EXPECT_EQ(0, rec.resizes);
    int width = 0, height = 0;
    os::WindowGetContentSize(w, width, height);
    EXPECT_EQ(400, width);

    // A resize made by someone else is.
    const ::Window frame = test::ParentOf(user, os::WindowContentViewId(w));
    XResizeWindow(user, frame, 500, 350);
    XSync(user, False);
    Drain();
    EXPECT_EQ(1, rec.resizes);
    os::WindowGetContentSize(w, width, height);
    EXPECT_EQ(500, width);
    EXPECT_EQ(350, height);

    // The close button: WM_DELETE_WINDOW from another connection.
    test::SendCloseRequest(user, frame);
    Drain();
    EXPECT_EQ(1, rec.closes);
    EXPECT_FALSE(os::WindowIsVisible(w)); // hidden, not destroyed
    os::WindowShowAndFocus(w);
    EXPECT_TRUE(os::WindowIsVisible(w));
    os::WindowDestroy(w);
    Drain();
}

TEST_F(Windows, XErrorsDoNotEndTheProcess) {
    std::string error;
    os::Window* w = os::WindowCreate("Doomed", 200, 100, error);
    ASSERT_NE(nullptr, w);
    XDestroyWindow(user, os::WindowContentViewId(w)); // someone else destroys our view
    XSync(user, False);
    os::WindowSetContentViewSize(w, 300, 200); // BadWindow, reported and ignored
    os::WindowSystemSync();
    os::WindowDestroy(w);
    os::WindowSystemSync();
    SUCCEED();
}

// Another process's window inside ours (the user's connection plays that
// process). It is taken only when the server confirms that it is a shown child
// of our content view with sane sides; then sizes cross both ways, and its
// going away closes our window. Requests on it after it vanished fail quietly.
TEST_F(Windows, AForeignWindowIsEmbeddedOnlyWhenTheServerVouchesForIt) {
    os::Window* w = ShownWindow("Editor");
    ASSERT_NE(nullptr, w);
    std::string error;
    const ::Window content = os::WindowContentViewId(w), frame = test::ParentOf(user, content);
    auto make = [&](::Window parent, int width, int height, bool shown) {
        const ::Window c = XCreateSimpleWindow(user, parent, 0, 0, static_cast<unsigned>(width),
                                               static_cast<unsigned>(height), 0, 0, 0);
        if (shown) XMapWindow(user, c);
        XSync(user, False);
        return c;
    };
    const ::Window gone = make(content, 50, 50, true);
    XDestroyWindow(user, gone);
    struct Refused {
        const char* what;
        unsigned long id;
    };
    testing::internal::CaptureStderr();
    for (const Refused& r : {Refused{"no id", 0}, Refused{"beyond X ids", 0x20000000ul}, Refused{"vanished", gone},
                             Refused{"elsewhere", make(DefaultRootWindow(user), 50, 50, true)},
                             Refused{"hidden", make(content, 50, 50, false)},
                             Refused{"absurd size", make(content, 20000, 50, true)}}) {
        EXPECT_FALSE(os::WindowEmbedForeign(w, r.id, error)) << r.what;
        EXPECT_FALSE(error.empty()) << r.what;
    }
    os::WindowSystemSync();

    const ::Window child = make(content, 250, 150, true);
    ASSERT_TRUE(os::WindowEmbedForeign(w, child, error)) << error;
    int width = 0, height = 0;
    os::WindowGetContentSize(w, width, height);
    EXPECT_EQ(250, width);
    EXPECT_EQ(150, height);
    // Its process resizes it: ours follows, and that is not the user's resize.
    XResizeWindow(user, child, 400, 300);
    XSync(user, False);
    Drain();
    EXPECT_EQ((test::WindowSize{400, 300}), test::SizeOf(user, frame));
    EXPECT_EQ(0, rec.resizes);
    // The user resizes ours: the child follows, and its answer does not bounce back.
    XResizeWindow(user, frame, 500, 350);
    XSync(user, False);
    Drain();
    EXPECT_EQ((test::WindowSize{500, 350}), test::SizeOf(user, child));
    EXPECT_EQ((test::WindowSize{500, 350}), test::SizeOf(user, frame));
    EXPECT_EQ(1, rec.resizes);
    // A resize passed on just after the child vanished, then the vanishing.
    XResizeWindow(user, frame, 520, 360);
    XDestroyWindow(user, child);
    XSync(user, False);
    Drain();
    EXPECT_EQ(1, rec.closes);
    EXPECT_FALSE(os::WindowIsVisible(w));
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    os::WindowDestroy(w);
}

// The host side: while a foreign parent is set, windows are made inside it at
// its origin, never centred; the one shown last is the one to report.
TEST_F(Windows, WindowsAreMadeInsideTheForeignParentWhileOneIsSet) {
    const ::Window parent = XCreateSimpleWindow(user, DefaultRootWindow(user), 0, 0, 600, 400, 0, 0, 0);
    XMapWindow(user, parent);
    const ::Window gone = XCreateSimpleWindow(user, parent, 0, 0, 10, 10, 0, 0, 0);
    XDestroyWindow(user, gone);
    XSync(user, False);
    std::string error;
    EXPECT_FALSE(os::WindowSetForeignParent(gone, error));
    EXPECT_FALSE(os::WindowSetForeignParent(0x20000000ul, error));
    ASSERT_TRUE(os::WindowSetForeignParent(parent, error)) << error;
    EXPECT_EQ(0u, os::WindowShownInForeignParent());

    os::Window* w = os::WindowCreate("Editor", 300, 200, error);
    ASSERT_NE(nullptr, w) << error;
    const ::Window frame = test::ParentOf(user, os::WindowContentViewId(w));
    EXPECT_EQ(parent, test::ParentOf(user, frame));
    EXPECT_EQ(0u, os::WindowShownInForeignParent()); // not shown yet
    os::WindowCenter(w);
    os::WindowShowAndFocus(w);
    EXPECT_EQ(frame, os::WindowShownInForeignParent());
    XWindowAttributes a{};
    ASSERT_TRUE(XGetWindowAttributes(user, frame, &a));
    EXPECT_EQ(0, a.x);
    EXPECT_EQ(0, a.y);
    os::WindowHide(w);
    EXPECT_EQ(0u, os::WindowShownInForeignParent());

    ASSERT_TRUE(os::WindowSetForeignParent(0, error));
    os::Window* top = os::WindowCreate("Top", 100, 100, error);
    ASSERT_NE(nullptr, top) << error;
    EXPECT_EQ(DefaultRootWindow(user), test::ParentOf(user, test::ParentOf(user, os::WindowContentViewId(top))));
    os::WindowDestroy(top);
    os::WindowDestroy(w);
}

TEST(WindowsHeadless, ProhibitedProcessNeverOpensADisplay) {
    setenv("DISPLAY", ":12345", 1);
    os::SetActivationPolicy(os::ActivationPolicy::Prohibited);
    std::string error;
    EXPECT_EQ(nullptr, os::WindowCreate("x", 10, 10, error));
    EXPECT_EQ("windows are not available in a headless process", error);
    EXPECT_EQ(-1, os::WindowSystemConnectionFd());
}

TEST(WindowsHeadless, NoDisplayIsAnError) {
    setenv("DISPLAY", ":12345", 1);
    std::string error;
    EXPECT_EQ(nullptr, os::WindowCreate("x", 10, 10, error));
    EXPECT_EQ("cannot open the X display", error);
}
