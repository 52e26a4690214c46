#pragma once
// A serial task queue: tasks run one after another, in the order submitted,
// on one thread of the queue's own.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace Platform {

class SerialQueue {
  public:
    explicit SerialQueue(std::string label);
    // Runs every task submitted so far, then ends the thread.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void Async(std::function<void()> task);
    // Returns once every task submitted before this call has run. Must not be
    // called from a task of this queue.
    void Drain();
    const std::string& Label() const { return label_; }

  private:
    void Run();

    std::string label_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace Platform
