#pragma once
// The main queue: work posted from any thread runs later on the process's main
// thread, one item per pump, in the order posted. Posting never runs the work
// inline, also not when the poster is the main thread itself. The queue's file
// descriptor is readable while items wait, so a pump that also serves other
// event sources (a window-system connection) can sleep in poll() on all of them.
#include <atomic>
#include <cstddef>
#include <functional>

namespace Platform::os {

// True on the process's main thread (the thread whose id is the process id).
bool IsMainThread();

void MainQueuePost(std::function<void()> work);

// Runs the oldest waiting item when called on the main thread; true when it ran
// one. Off the main thread it runs nothing and returns false.
bool MainQueueRunOne();

// A wake-up that any thread, a real-time one included, raises without
// locking or allocating: the signal is made once (a global) and lives for the
// process. Raising it has `work` run once on the main thread, as an item of
// this queue; raising it again before that run changes nothing, raising it
// during the run queues one more. `work` drains whatever the raisers left in
// their own lock-free structures.
struct MainQueueSignal {
    explicit constexpr MainQueueSignal(void (*run)()) : work(run) {}
    void (*const work)();
    std::atomic<bool> pending{false};
    std::atomic<MainQueueSignal*> next{nullptr};
};
void MainQueueRaise(MainQueueSignal& signal);

// Readable (level-triggered) while at least one item waits.
int MainQueueFd();

size_t MainQueuePendingCount();

} // namespace Platform::os
