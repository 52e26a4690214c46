#pragma once
// A serial task queue: one worker thread runs the tasks in the order they
// were posted. The label names the queue (the worker thread carries its
// last 15 characters, which is what the kernel keeps of a thread name).
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/os/queue/Thread.h"

namespace Platform::os {

class SerialQueue {
public:
    explicit SerialQueue(std::string label);
    // Runs what was posted, then ends the worker.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& Label() const { return label_; }
    void Async(std::function<void()> task);
    // Runs `task` on the queue and waits for it; an empty task waits for
    // everything posted before. Must not be called from the queue itself.
    void Sync(const std::function<void()>& task = {});
    bool IsCurrent() const { return worker_.IsCurrent(); }

private:
    void Run();

    std::string label_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool quit_ = false;
    Thread worker_;
};

} // namespace Platform::os
