// The plug-in call guard as the editor and state calls use it.
#include "platform/vst3/PluginCallGuard.h"
#include "tests/support/TestSupport.h"
#include "tests/vst3/InstanceSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <thread>

using namespace Platform;

namespace {

// A real fault, not one the undefined-behaviour checker stops first.
__attribute__((no_sanitize("undefined"))) void Fault() {
    // The volatile target keeps the compiler from dropping the store, so the fault really happens
    // at run time.
    volatile int* bad = nullptr;
    *bad = 7;
}


} // namespace

TEST(VST3Guard, CrashReturnsFalseAndNamesThePluginOrAQuestionMark) {
    PluginHandle named(PluginDesc{}, nullptr);
    named.desc.name = "Broken Synth";
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(RunPluginCallGuarded("getSize", &named, [] { Fault(); }));
    EXPECT_FALSE(RunPluginCallGuarded("createView", nullptr, [] { Fault(); }));
    int ran = 0;
    // Two crashes were caught just before, so this also shows that the guard can be used again and
    // reports success for a call that returns.
    EXPECT_TRUE(RunPluginCallGuarded("removed", nullptr, [&] { ++ran; }));
    EXPECT_EQ("[VST3] plugin 'Broken Synth' crashed inside getSize - call aborted\n"
              "[VST3] plugin '?' crashed inside createView - call aborted\n",
              ::testing::internal::GetCapturedStderr());
    EXPECT_EQ(1, ran);
}

// The inner call returns normally, and its end must put the outer call's protection back instead
// of clearing it. The fault then makes the outer call return false, while inner keeps its true.
TEST(VST3Guard, NestedCallsKeepTheOuterCallGuarded) {
    bool inner = false;
    ::testing::internal::CaptureStderr();
    const bool outer = RunPluginCallGuarded("attached", nullptr, [&] {
        inner = RunPluginCallGuarded("onSize", nullptr, [] {});
        Fault();
    });
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(inner);
    EXPECT_FALSE(outer);
    EXPECT_NE(std::string::npos, err.find("crashed inside attached")) << err;
}

// The guard covers the calling thread only. The exit with 0 is reached only if the process
// survived the fault, and then the death test fails.
TEST(VST3GuardDeathTest, CrashOnAnotherThreadEndsTheProcess) {
    EXPECT_EXIT(
        {
            RunPluginCallGuarded("getState (component)", nullptr, [] { std::thread([] { Fault(); }).join(); });
            std::_Exit(0);
        },
        Platform::test::EndedByTheCrash, "");
}

// Protection ends when the guarded call returns, so a later fault is not swallowed.
TEST(VST3GuardDeathTest, CrashOutsideAGuardedCallEndsTheProcess) {
    EXPECT_EXIT(
        {
            RunPluginCallGuarded("removed", nullptr, [] {});
            Fault();
            std::_Exit(0);
        },
        Platform::test::EndedByTheCrash, "");
}
