// The concurrency kit: named threads, the serial queue's worker, and the
// overwrite-oldest ring.
#include "platform/os/queue/OverwriteRing.h"
#include "platform/os/queue/SerialQueue.h"
#include "platform/os/queue/Thread.h"
#include "tests/support/CountingAllocator.h"
#include "tests/support/Services.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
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

// Holds a queue's worker inside a task until the test opens it.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false;
    bool open = false;
    std::atomic<bool> laterTaskRan{false};

    void Enter() {
        std::unique_lock<std::mutex> lock(mutex);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
    }
    void WaitEntered() {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return entered; });
    }
    void Open() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        cv.notify_all();
    }
};

// As good as no limit: these stops must succeed however loaded the machine.
constexpr auto kNoRealLimit = std::chrono::hours(1);

TEST(SerialQueue, TryAsyncRefusesWhatItCannotQueueAndKeepsTheOrder) {
    SerialQueue queue("mv-try-async");
    Gate gate;
    queue.Async([&] { gate.Enter(); });
    gate.WaitEntered();
    // With the worker held every task stays queued, and the queue soon needs
    // memory for more of them. The tasks themselves are small enough to need
    // none.
    std::vector<int> ran;
    int accepted = 0;
    bool refused = false;
    {
        test::AllocationFailureScope noMemory(0);
        while (!refused && accepted < 4096) {
            if (queue.TryAsync([&ran, n = accepted] { ran.push_back(n); }))
                ++accepted;
            else
                refused = true;
        }
    }
    EXPECT_TRUE(refused);
    EXPECT_GT(accepted, 0);
    // With memory back, tasks are taken again, after those already queued.
    EXPECT_TRUE(queue.TryAsync([&ran] { ran.push_back(-1); }));
    gate.Open();
    queue.Sync();
    std::vector<int> expected;
    for (int n = 0; n < accepted; ++n) expected.push_back(n);
    expected.push_back(-1);
    EXPECT_EQ(ran, expected); // the refused task never ran
}

TEST(SerialQueue, StopWithinRunsWhatWasPostedThenTakesNoMore) {
    const struct {
        const char* name;
        int posted;        // tasks queued behind a held worker before the stop
        bool fromOwnTask;  // the first of them stops the queue
    } cases[] = {
        {"idle", 0, false},
        {"with work queued", 3, false},
        {"from a task of its own", 3, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SerialQueue queue("mv-stop");
        Gate gate;
        std::atomic<int> ran{0};
        std::atomic<int> ownStop{-1};
        if (c.posted > 0) {
            queue.Async([&] { gate.Enter(); });
            gate.WaitEntered();
            if (c.fromOwnTask)
                queue.Async([&] { ownStop = queue.StopWithin(std::chrono::seconds(0)) ? 1 : 0; });
            for (int i = 0; i < c.posted; ++i)
                queue.Async([&] { ++ran; });
            gate.Open();
        } else {
            queue.Sync(); // the worker waits for work
        }
        EXPECT_TRUE(queue.StopWithin(kNoRealLimit));
        EXPECT_EQ(ran.load(), c.posted);
        if (c.fromOwnTask) {
            EXPECT_EQ(ownStop.load(), 1); // returned, did not wait for itself
        }
        // Stopped: nothing more runs, and nothing waits for it.
        EXPECT_FALSE(queue.TryAsync([&] { ++ran; }));
        queue.Async([&] { ++ran; });
        queue.Sync([&] { ++ran; });
        EXPECT_EQ(ran.load(), c.posted);
    }
}

// A worker stuck in a task is left behind within the limit; the task posted
// before the stop still runs once it returns, and the queue's state lives as
// long as the worker needs it, whoever destroys the queue object and when.
TEST(SerialQueue, StopWithinLeavesAStuckWorkerBehind) {
    const struct {
        const char* name;
        bool lastTaskOwnsQueue; // destroyed on its own worker, with that task
    } cases[] = {
        {"queue destroyed while its worker is stuck", false},
        {"queue destroyed by its own last task", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto gate = std::make_shared<Gate>();
        auto queue = std::make_shared<SerialQueue>("mv-stuck");
        queue->Async([gate] { gate->Enter(); });
        std::shared_ptr<SerialQueue> owner = c.lastTaskOwnsQueue ? queue : nullptr;
        queue->Async([gate, owner] { gate->laterTaskRan = true; });
        owner.reset();
        gate->WaitEntered();
        EXPECT_FALSE(queue->StopWithin(std::chrono::milliseconds(20)));
        EXPECT_FALSE(queue->TryAsync([] {}));
        const std::weak_ptr<SerialQueue> watch = queue;
        queue.reset(); // returns at once: the worker is not waited for again
        EXPECT_EQ(watch.expired(), !c.lastTaskOwnsQueue);
        gate->Open();
        // The worker lets go of every task (and with the last one, of the
        // queue); the sanitizers see whether it touches freed state after.
        EXPECT_TRUE(test::WaitFor([&] { return gate.use_count() == 1; }, std::chrono::minutes(1)));
        EXPECT_TRUE(watch.expired());
        EXPECT_TRUE(gate->laterTaskRan.load());
    }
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
