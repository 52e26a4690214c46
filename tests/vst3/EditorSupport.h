#pragma once
// Helpers for tests of plug-in editors, state and teardown: a private X
// server with a second connection that plays the user, the call log of the
// fixture plug-ins, and the crash-guard line.
#include "platform/os/window/Windows.h"
#include "tests/support/TestSupport.h"
#include "tests/support/Xvfb.h"
#include "tests/vst3/InstanceSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

// After gtest: Xlib defines macros (None, Bool) that clash with its names.
#include <X11/Xlib.h>

namespace vst3test {

// Pumps editor events until `done` holds or `ms` milliseconds passed.
bool PumpUntil(const std::function<bool()>& done, int ms = 3000);

// The line the guard writes for a crash.
std::string CrashLine(const std::string& plugin, const std::string& label);

// True when `needles` appear in `haystack` in this order.
::testing::AssertionResult InOrder(const std::string& haystack, const std::vector<std::string>& needles);

// Size of an X window as the server has it.
struct Geometry {
    int width = 0, height = 0;
};

class EditorTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The content view of an instance's editor window, and the top-level
    // window around it (as the user's connection sees them).
    static unsigned long ContentOf(Platform::PluginHandle* h);
    ::Window FrameOf(unsigned long content);
    ::Window FirstChild(unsigned long window);
    Geometry SizeOf(unsigned long window);
    bool IsMapped(unsigned long window);
    unsigned long PixelAt(unsigned long window, int x, int y);
    // The user presses the window's close button.
    void SendClose(::Window frame);

    std::string CallLog() const { return Platform::test::ReadFile(log_); }
    size_t CountInLog(const std::string& line) const;

    Platform::test::XvfbServer xvfb;
    Display* user = nullptr;
    std::string log_;
};

} // namespace vst3test
