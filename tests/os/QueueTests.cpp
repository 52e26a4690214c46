// The concurrency kit: named threads, the serial queue's worker, and the
// overwrite-oldest ring.
#include "platform/os/queue/OverwriteRing.h"
#include "platform/os/queue/SerialQueue.h"
#include "platform/os/queue/Thread.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

namespace Platform::os {
namespace {

// What `ps -L` shows for a thread: the kernel's own record of its name.
std::string KernelNameOfCurrentThread() {
    std::ifstream comm("/proc/self/task/" + std::to_string(syscall(SYS_gettid)) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

TEST(Thread, CarriesItsNameFromItsFirstInstruction) {
    const struct {
        const char* given;
        const char* kept;
    } cases[] = {
        {"mv-short", "mv-short"},
        {"exactly-15-char", "exactly-15-char"},
        {"com.example.long-queue-label", "ong-queue-label"}, // the last 15: the distinctive end
    };
    for (const auto& c : cases) {
        std::string seen, kernel;
        {
            Thread t(c.given, [&] {
                seen = CurrentThreadName();
                kernel = KernelNameOfCurrentThread();
            });
            ASSERT_TRUE(t.Joinable());
        } // joined when dropped
        EXPECT_EQ(seen, c.kept) << c.given;
        EXPECT_EQ(kernel, c.kept) << c.given;
    }
}

TEST(Thread, RealtimeIsAskedForNeverRequired) {
    std::atomic<bool> ran{false};
    Thread t("mv-rt", [&] { ran = true; }, ThreadPriority::Realtime);
    t.Join();
    EXPECT_TRUE(ran.load()); // runs whether or not the system granted the priority
    EXPECT_FALSE(t.Joinable());
}

TEST(Thread, MoveAssignJoinsTheThreadItReplaces) {
    std::atomic<int> finished{0};
    Thread t("mv-first", [&] { ++finished; });
    t = Thread("mv-second", [&] { ++finished; });
    EXPECT_GE(finished.load(), 1); // the first was joined before the second took its place
    t.Join();
    EXPECT_EQ(finished.load(), 2);
}

TEST(SerialQueue, WorkerIsNamedAfterTheLabel) {
    SerialQueue queue("mv-test-queue");
    std::string name;
    queue.Sync([&] { name = CurrentThreadName(); });
    EXPECT_EQ(name, "mv-test-queue");
}

// Frames numbered from 0 in channel 0 and negated in channel 1.
std::vector<float> Numbers(uint64_t from, int n, float sign) {
    std::vector<float> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = sign * static_cast<float>(from + static_cast<uint64_t>(i));
    return v;
}

TEST(OverwriteRing, KeepsTheNewestAndTellsALappedReader) {
    OverwriteRing ring(3, 100); // rounded up to 128 frames
    ASSERT_EQ(ring.Capacity(), 128u);
    uint64_t written = 0;
    // Blocks of 48 (the third channel missing, so silent), then one longer than the ring.
    for (int block = 0; block < 5; ++block) {
        std::vector<float> a = Numbers(written, 48, 1), b = Numbers(written, 48, -1);
        const float* channels[] = {a.data(), b.data()};
        ring.Write(channels, 2, 48);
        written += 48;
    }
    std::vector<float> a = Numbers(written, 300, 1), b = Numbers(written, 300, -1);
    const float* channels[] = {a.data(), b.data()};
    ring.Write(channels, 2, 300);
    written += 300;
    ASSERT_EQ(ring.Written(), written);

    std::vector<float> out(128);
    // The newest ring's worth is intact, in order, in every channel.
    ASSERT_TRUE(ring.Read(0, written - 128, out.data(), 128));
    EXPECT_EQ(out.front(), static_cast<float>(written - 128));
    EXPECT_EQ(out.back(), static_cast<float>(written - 1));
    ASSERT_TRUE(ring.Read(1, written - 128, out.data(), 128));
    EXPECT_EQ(out.back(), -static_cast<float>(written - 1));
    ASSERT_TRUE(ring.Read(2, written - 10, out.data(), 10));
    EXPECT_EQ(out[0], 0.0f);
    // One frame older than that was overwritten: the reader is told.
    EXPECT_FALSE(ring.Read(0, written - 129, out.data(), 1));

    ring.Reset();
    EXPECT_EQ(ring.Written(), 0u);
}

} // namespace
} // namespace Platform::os
