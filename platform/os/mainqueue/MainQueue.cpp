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

// Raised signals: a stack that raisers push onto with one compare-and-swap
// and only the main thread pops from (a single consumer cannot meet a
// reused node, since only it takes nodes off).
std::atomic<MainQueueSignal*> gRaised{nullptr};

MainQueueSignal* PopRaised() {
    MainQueueSignal* top = gRaised.load(std::memory_order_acquire);
    while (top && !gRaised.compare_exchange_weak(top, top->next.load(std::memory_order_relaxed),
                                                 std::memory_order_acq_rel, std::memory_order_acquire)) {
    }
    return top;
}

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

void MainQueueRaise(MainQueueSignal& signal) {
    if (signal.pending.exchange(true, std::memory_order_acq_rel)) return;
    MainQueueSignal* top = gRaised.load(std::memory_order_relaxed);
    do {
        signal.next.store(top, std::memory_order_relaxed);
    } while (!gRaised.compare_exchange_weak(top, &signal, std::memory_order_release, std::memory_order_relaxed));
    const uint64_t one = 1;
    const int fd = Queue().fd;
    if (fd >= 0 && write(fd, &one, sizeof one) < 0) { /* the counter cannot overflow at one per item */ }
}

bool MainQueueRunOne() {
    if (!IsMainThread()) return false;
    MainQueue& q = Queue();
    if (MainQueueSignal* signal = PopRaised()) {
        uint64_t value = 0;
        if (q.fd >= 0 && read(q.fd, &value, sizeof value) < 0) { /* already drained by a racing reader */ }
        // Cleared before the work runs: a raise from now on queues another run.
        signal->pending.store(false, std::memory_order_release);
        signal->work();
        return true;
    }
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
    size_t raised = 0;
    for (MainQueueSignal* s = gRaised.load(std::memory_order_acquire); s; s = s->next.load(std::memory_order_relaxed))
        ++raised;
    std::lock_guard<std::mutex> lock(q.mutex);
    return q.items.size() + raised;
}

} // namespace Platform::os
