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
    test::XvfbServer xvfb;
    Display* user = nullptr;
};

} // namespace

TEST_F(Windows, CloseButtonAndUserResizeReachTheDelegate) {
    std::string error;
    os::Window* w = os::WindowCreate("Gain", 320, 200, error);
    ASSERT_NE(nullptr, w) << error;
    Recorder rec;
    os::WindowSetDelegate(w, &rec);
    os::WindowCenter(w);
    os::WindowShowAndFocus(w);
    Drain();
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
