/*
 * Gives the editor tests an X server of their own and a second connection that looks at the
 * windows and works them from outside the layer. SetUp starts the server before it opens that
 * connection, then names a log file for the fixture plug-ins in the environment. Geometry, mapping
 * and pixels are read through the second connection, so they show what the server has and not what
 * the layer believes. TearDown undoes the environment and the connection before the server member
 * is destroyed.
 */
#include "tests/vst3/EditorSupport.h"

#include "tests/support/XUser.h"
#include "tests/support/Pump.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <cstdlib>

using namespace Platform;

namespace vst3test {

bool PumpUntil(const std::function<bool()>& done, int ms) { return test::PumpUntil(PumpPluginEditorEvents, done, ms); }

std::string CrashLine(const std::string& plugin, const std::string& label) {
    return "[VST3] plugin '" + plugin + "' crashed inside " + label + " - call aborted\n";
}

::testing::AssertionResult InOrder(const std::string& haystack, const std::vector<std::string>& needles) {
    size_t at = 0;
    for (const std::string& n : needles) {
        const size_t found = haystack.find(n, at);
        if (found == std::string::npos)
            return ::testing::AssertionFailure() << "'" << n << "' missing after offset " << at << " in:\n" << haystack;
        // Moving past the whole match makes two equal needles need two separate places in the
        // text.
        at = found + n.size();
    }
    return ::testing::AssertionSuccess();
}

void EditorTest::SetUp() {
    std::string error;
    ASSERT_TRUE(xvfb.Start(error)) << error;
    user = XOpenDisplay(nullptr);
    ASSERT_NE(nullptr, user);
    log_ = test::TempRoot() + "/calls.log";
    setenv("MORVANTA_FIXTURE_CALL_LOG", log_.c_str(), 1);
}

void EditorTest::TearDown() {
    unsetenv("MORVANTA_FIXTURE_CALL_LOG");
    // gtest runs TearDown even when SetUp stopped at an assertion, so the connection may still be
    // null.
    if (user) XCloseDisplay(user);
}

unsigned long EditorTest::ContentOf(PluginHandle* h) {
    // 0 means no instance or no open window; tests assert on it before using the id.
    return h && h->vst3 && h->vst3->editorWindow ? os::WindowContentViewId(h->vst3->editorWindow) : 0;
}

::Window EditorTest::FrameOf(unsigned long content) { return test::ParentOf(user, content); }

::Window EditorTest::FirstChild(unsigned long window) { return test::FirstChild(user, window); }

Geometry EditorTest::SizeOf(unsigned long window) {
    const test::WindowSize size = test::SizeOf(user, window);
    return {size.width, size.height};
}

bool EditorTest::IsMapped(unsigned long window) { return test::IsShown(user, window); }

unsigned long EditorTest::PixelAt(unsigned long window, int x, int y) {
    XSync(user, False);
    XImage* image = XGetImage(user, window, x, y, 1, 1, AllPlanes, ZPixmap);
    // A failed read gives all bits set, since there is no image to take a pixel from.
    if (!image) return ~0ul;
    const unsigned long pixel = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return pixel;
}

void EditorTest::SendClose(::Window frame) { test::SendCloseRequest(user, frame); }

size_t EditorTest::CountInLog(const std::string& line) const {
    const std::string log = CallLog();
    size_t count = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + line.size())) ++count;
    return count;
}

} // namespace vst3test
