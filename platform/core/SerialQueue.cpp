/*
 * Runs submitted closures on one worker thread. Async appends under the mutex and signals, and Run
 * takes tasks from the front and calls them with the mutex released, so a task may itself call
 * Async. The destructor sets a flag under the same mutex and joins.
 */
#include "platform/core/SerialQueue.h"

#include <future>

namespace Platform {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
    thread_ = std::thread([this] { Run(); });
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void SerialQueue::Async(std::function<void()> task) {
    if (!task) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
}

void SerialQueue::Drain() {
    // On the queue's own thread the marker below could not run until this call returned, so
    // waiting would deadlock.
    if (std::this_thread::get_id() == thread_.get_id()) return;
    std::promise<void> done;
    std::future<void> ran = done.get_future();
    Async([&done] { done.set_value(); });
    ran.wait();
}

void SerialQueue::Run() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            // Testing the deque rather than the flag lets tasks still waiting at shutdown run
            // first.
            if (tasks_.empty()) return; // stopping, and nothing left to run
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}

} // namespace Platform
