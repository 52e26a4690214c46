#include "platform/os/queue/SerialQueue.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <new>

namespace Platform::os {

struct SerialQueue::State {
    std::mutex mutex;
    std::condition_variable wake;  // the worker: a task or the quit
    std::condition_variable ended; // StopWithin: the worker is done
    std::deque<std::function<void()>> tasks;
    bool quit = false;     // end once the tasks are done
    bool closed = false;   // StopWithin: no more tasks taken
    bool finished = false; // the worker has run its last task
};

namespace {

// Longer than any stop should take, and far from the clock's overflow.
constexpr auto kLongestStopWait = std::chrono::hours(1);

} // namespace

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
    try {
        state_ = std::make_shared<State>();
        worker_ = Thread(label_, [state = state_] { Run(*state); });
    } catch (const std::bad_alloc&) {
        // No worker: tasks posted with Async run in place.
    }
    workerId_ = worker_.Id();
}

SerialQueue::~SerialQueue() {
    if (!state_) return;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->quit = true;
    }
    state_->wake.notify_one();
    worker_.Join();
}

bool SerialQueue::Post(std::function<void()>&& task) {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->closed) return false;
        state_->tasks.push_back(std::move(task));
    }
    state_->wake.notify_one();
    return true;
}

void SerialQueue::Async(std::function<void()> task) {
    if (!HasWorker()) {
        // The system gave us no thread: run in place rather than never.
        if (task) task();
        return;
    }
    Post(std::move(task));
}

bool SerialQueue::TryAsync(std::function<void()> task) noexcept {
    if (!HasWorker()) return false;
    try {
        return Post(std::move(task));
    } catch (const std::exception&) {
        return false;
    }
}

void SerialQueue::Sync(const std::function<void()>& task) {
    if (!HasWorker()) {
        if (task) task();
        return;
    }
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    if (!Post([&] {
            if (task) task();
            done.set_value();
        }))
        return;
    finished.wait();
}

bool SerialQueue::StopWithin(std::chrono::nanoseconds limit) {
    if (!HasWorker()) return true;
    const std::chrono::nanoseconds wait = std::clamp<std::chrono::nanoseconds>(
        limit, std::chrono::nanoseconds::zero(), kLongestStopWait);
    {
        std::unique_lock<std::mutex> lock(state_->mutex);
        state_->closed = state_->quit = true;
        state_->wake.notify_one();
        // A task stopping its own queue cannot wait for itself.
        if (!IsCurrent() && !state_->ended.wait_for(lock, wait, [&] { return state_->finished; })) {
            lock.unlock();
            worker_.Detach();
            return false;
        }
    }
    worker_.Join(); // detaches instead when called from the worker itself
    return true;
}

void SerialQueue::Run(State& state) {
    std::unique_lock<std::mutex> lock(state.mutex);
    for (;;) {
        state.wake.wait(lock, [&] { return state.quit || !state.tasks.empty(); });
        if (state.tasks.empty()) break; // quit, and nothing left to run
        {
            std::function<void()> task = std::move(state.tasks.front());
            state.tasks.pop_front();
            lock.unlock();
            if (task) task();
            // The task's captures go before the lock is taken again: they
            // may own the queue, whose destructor takes it.
        }
        lock.lock();
    }
    state.finished = true;
    state.ended.notify_all();
}

} // namespace Platform::os
