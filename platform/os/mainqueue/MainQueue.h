#pragma once
// The main queue: work posted from any thread runs later on the process's main
// thread, one item per pump, in the order posted. Posting never runs the work
// inline, also not when the poster is the main thread itself. The queue's file
// descriptor is readable while items wait, so a pump that also serves other
// event sources (a window-system connection) can sleep in poll() on all of them.
#include <cstddef>
#include <functional>

namespace Platform::os {

// True on the process's main thread (the thread whose id is the process id).
bool IsMainThread();

void MainQueuePost(std::function<void()> work);

// Runs the oldest waiting item when called on the main thread; true when it ran
// one. Off the main thread it runs nothing and returns false.
bool MainQueueRunOne();

// Readable (level-triggered) while at least one item waits.
int MainQueueFd();

size_t MainQueuePendingCount();

} // namespace Platform::os
