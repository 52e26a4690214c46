// One run-loop pass: window events (also those already read into the client
// library's queue), the main queue, plug-in descriptors and timers, one at a time.
#include "platform/os/mainqueue/MainQueue.h"
#include "platform/os/runloop/RunLoop.h"
#include "platform/os/window/Windows.h"
#include "tests/support/Pump.h"
#include "tests/support/Xvfb.h"

#include <gtest/gtest.h>
// After gtest: Xlib defines macros (None, Bool) that clash with its names.
#include "tests/support/XUser.h"

#include <unistd.h>

#include <chrono>
#include <thread>

using namespace Platform;

namespace {

struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(0, pipe(fds)); }
    ~Pipe() {
        for (int fd : fds)
            if (fd >= 0) close(fd);
    }
};

struct FdReader {
    int fd = -1, calls = 0, removeId = 0;
    static void OnReady(void* c) {
        auto* self = static_cast<FdReader*>(c);
        ++self->calls;
        char byte;
        if (read(self->fd, &byte, 1) < 0) { /* test checks the count */ }
        if (self->removeId) os::RunLoopRemoveFd(self->removeId); // may remove itself
    }
};

void Count(void* c) { ++*static_cast<int*>(c); }

int PassesUntilIdle() { return test::PumpUntilIdle(os::RunLoopPassOnce); }

} // namespace

TEST(RunLoop, EachPassHandlesOneSourceAndNothingPendingIsFalse) {
    EXPECT_FALSE(os::RunLoopPassOnce());
    Pipe p;
    FdReader reader;
    reader.fd = p.fds[0];
    const int id = os::RunLoopAddFd(p.fds[0], FdReader::OnReady, &reader);
    ASSERT_NE(0, id);
    int ran = 0;
    os::MainQueuePost([&] { ++ran; });
    os::MainQueuePost([&] { ++ran; });
    ASSERT_EQ(2, write(p.fds[1], "ab", 2));
    EXPECT_EQ(4, PassesUntilIdle()); // two items, then the descriptor twice (one byte per call)
    EXPECT_EQ(2, ran);
    EXPECT_EQ(2, reader.calls);

    // A handler that unregisters itself is not called again.
    reader.removeId = id;
    ASSERT_EQ(2, write(p.fds[1], "cd", 2));
    EXPECT_EQ(1, PassesUntilIdle());
    EXPECT_EQ(3, reader.calls);
}

TEST(RunLoop, TimersFireWhenDueAndStopWhenRemoved) {
    int ticks = 0;
    const int id = os::RunLoopAddTimer(5, Count, &ticks);
    EXPECT_FALSE(os::RunLoopPassOnce()); // not due yet
    test::PumpUntil(os::RunLoopPassOnce, [&] { return ticks >= 2; }, 2000);
    EXPECT_EQ(2, ticks);
    os::RunLoopRemoveTimer(id);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(os::RunLoopPassOnce());
    EXPECT_EQ(2, ticks);
}

TEST(RunLoop, ClosedDescriptorIsDropped) {
    int calls = 0;
    os::MainQueueFd(); // opened now, so that it cannot take the closed number
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    os::RunLoopAddFd(fds[0], Count, &calls);
    close(fds[0]);
    close(fds[1]);
    EXPECT_TRUE(os::RunLoopPassOnce()); // noticed and dropped
    EXPECT_FALSE(os::RunLoopPassOnce());
    EXPECT_EQ(0, calls);
}

TEST(RunLoop, WindowEventsAlreadyQueuedInsideXlibAreHandled) {
    test::XvfbServer xvfb;
    std::string error;
    ASSERT_TRUE(xvfb.Start(error)) << error;
    struct Closer : os::WindowDelegate {
        int closes = 0;
        void WindowWillClose() override { ++closes; }
        void WindowDidResize() override {}
    } closer;
    os::Window* w = os::WindowCreate("Queued", 200, 100, error);
    ASSERT_NE(nullptr, w) << error;
    os::WindowSetDelegate(w, &closer);
    os::WindowShowAndFocus(w);
    PassesUntilIdle();

    Display* user = XOpenDisplay(nullptr);
    ASSERT_NE(nullptr, user);
    test::SendCloseRequest(user, test::ParentOf(user, os::WindowContentViewId(w)));
    XCloseDisplay(user);

    // A round trip reads the event into the library's queue; the connection's
    // descriptor has nothing left to say, yet the pass must find it.
    os::WindowSystemSync();
    EXPECT_TRUE(os::RunLoopPassOnce());
    EXPECT_EQ(1, closer.closes);
    EXPECT_FALSE(os::WindowIsVisible(w));
    os::WindowDestroy(w);
}
