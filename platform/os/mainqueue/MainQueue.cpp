#include "platform/os/mainqueue/MainQueue.h"

#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <mutex>

namespace Platform::os {

namespace {

struct MainQueue {
    std::mutex mutex;
    std::deque<std::function<void()>> items;
    // Semaphore mode: every post adds one, every taken item reads one, so the
    // descriptor stays readable exactly while items wait.
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
};

MainQueue& Queue() {
    // Never destroyed: items may still hold references when the process exits,
    // and running their destructors after plug-ins were unloaded would call
    // into unmapped code.
    static MainQueue* sQueue = new MainQueue;
    return *sQueue;
}

} // namespace

bool IsMainThread() { return static_cast<pid_t>(syscall(SYS_gettid)) == getpid(); }

void MainQueuePost(std::function<void()> work) {
    if (!work) return;
    MainQueue& q = Queue();
    {
        std::lock_guard<std::mutex> lock(q.mutex);
        q.items.push_back(std::move(work));
    }
    const uint64_t one = 1;
    if (q.fd >= 0 && write(q.fd, &one, sizeof one) < 0) { /* the counter cannot overflow at one per item */ }
}

bool MainQueueRunOne() {
    if (!IsMainThread()) return false;
    MainQueue& q = Queue();
    std::function<void()> work;
    {
        std::lock_guard<std::mutex> lock(q.mutex);
        if (q.items.empty()) return false;
        work = std::move(q.items.front());
        q.items.pop_front();
    }
    uint64_t value = 0;
    if (q.fd >= 0 && read(q.fd, &value, sizeof value) < 0) { /* already drained by a racing reader */ }
    work();
    return true;
}

int MainQueueFd() { return Queue().fd; }

size_t MainQueuePendingCount() {
    MainQueue& q = Queue();
    std::lock_guard<std::mutex> lock(q.mutex);
    return q.items.size();
}

} // namespace Platform::os
