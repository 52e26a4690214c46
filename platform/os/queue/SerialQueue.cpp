#include "platform/os/queue/SerialQueue.h"

#include <future>

namespace Platform::os {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
    worker_ = Thread(label_, [this] { Run(); });
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    wake_.notify_one();
    worker_.Join();
}

void SerialQueue::Async(std::function<void()> task) {
    if (!worker_.Joinable()) {
        // The system gave us no thread: run in place rather than never.
        if (task) task();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void SerialQueue::Sync(const std::function<void()>& task) {
    if (!worker_.Joinable()) {
        if (task) task();
        return;
    }
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    Async([&] {
        if (task) task();
        done.set_value();
    });
    finished.wait();
}

void SerialQueue::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return quit_ || !tasks_.empty(); });
        if (tasks_.empty()) return; // quit, and nothing left to run
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task();
        lock.lock();
    }
}

} // namespace Platform::os
