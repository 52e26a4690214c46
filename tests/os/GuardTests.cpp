#include "platform/os/guard/CrashGuard.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <csignal>
#include <thread>

using namespace Platform::os;

namespace {

// A real fault, not one the undefined-behaviour checker stops first.
__attribute__((no_sanitize("undefined"))) void Crash(void*) {
    volatile int* bad = nullptr;
    *bad = 42;
}

template <class F>
bool Guarded(F&& f) {
    return RunWithCrashGuard([](void* c) { (*static_cast<F*>(c))(); }, &f);
}

volatile bool gKeepGoing = true;
int Recurse(int depth) {
    volatile char pad[1024];
    pad[0] = static_cast<char>(depth);
    return gKeepGoing ? Recurse(depth + 1) + pad[0] : 0;
}


} // namespace

TEST(CrashGuard, CrashAbandonsTheCallAndLaterCallsWork) {
    EXPECT_FALSE(RunWithCrashGuard(Crash, nullptr));
    int ran = 0;
    EXPECT_TRUE(Guarded([&] { ++ran; }));
    EXPECT_EQ(1, ran);
    EXPECT_FALSE(RunWithCrashGuard(Crash, nullptr)); // the signal is unblocked again
}

// The resume point does not save the mask; the handler puts back the one the
// thread had, so nothing the thread blocked is lost and the fault's signal is
// not left blocked.
TEST(CrashGuard, ACrashLeavesTheThreadsSignalMaskAsItWas) {
    sigset_t block, before, after;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &block, &before);
    EXPECT_FALSE(RunWithCrashGuard(Crash, nullptr));
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    EXPECT_TRUE(sigismember(&after, SIGUSR2));
    EXPECT_FALSE(sigismember(&after, SIGSEGV));
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

TEST(CrashGuard, NestedCallLeavesOuterGuarded) {
    bool inner = true;
    bool outer = Guarded([&] {
        inner = Guarded([] {});
        Crash(nullptr); // still inside the outer call
    });
    EXPECT_TRUE(inner);
    EXPECT_FALSE(outer);

    bool innerCrashed = true;
    outer = Guarded([&] { innerCrashed = !Guarded([] { Crash(nullptr); }); });
    EXPECT_TRUE(innerCrashed);
    EXPECT_TRUE(outer);
}

TEST(CrashGuard, ExceptionLeavingTheCallKeepsTheThreadsGuardSound) {
    bool innerThrew = false;
    const bool outer = Guarded([&] {
        innerThrew = !Guarded([] { throw 1; });
        Crash(nullptr); // the outer resume point is back in force
    });
    EXPECT_TRUE(innerThrew);
    EXPECT_FALSE(outer);
}

TEST(CrashGuard, StackOverflowIsCaught) {
    EXPECT_FALSE(Guarded([] { Recurse(0); }));
}

TEST(CrashGuardDeathTest, CrashOutsideAnyGuardStillEndsTheProcess) {
    InstallCrashGuardHandlerOnce();
    EXPECT_EXIT(Crash(nullptr), Platform::test::EndedByTheCrash, "");
}

// An application's own handler, installed before the guard, still gets the
// crashes outside guarded calls (with the fault's details).
TEST(CrashGuardDeathTest, CrashOutsideAnyGuardReachesTheHandlerInstalledBefore) {
    GTEST_FLAG_SET(death_test_style, "threadsafe"); // a fresh process: the guard not yet installed
    EXPECT_EXIT(
        {
            struct sigaction sa {};
            sa.sa_sigaction = [](int sig, siginfo_t* info, void*) {
                _exit(sig == SIGSEGV && info && info->si_addr == nullptr ? 42 : 43);
            };
            sa.sa_flags = SA_SIGINFO;
            sigemptyset(&sa.sa_mask);
            sigaction(SIGSEGV, &sa, nullptr);
            if (RunWithCrashGuard(Crash, nullptr)) _exit(44); // guarded calls are still caught
            Crash(nullptr);
            _exit(45);
        },
        ::testing::ExitedWithCode(42), "");
}

TEST(CrashGuardDeathTest, CrashOnAnotherThreadWhileMainIsGuarded) {
    EXPECT_EXIT(
        {
            Guarded([] {
                std::thread t([] { Crash(nullptr); });
                t.join();
            });
            std::_Exit(0);
        },
        Platform::test::EndedByTheCrash, "");
}
