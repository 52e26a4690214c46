#pragma once
// A serial task queue: one worker thread runs the tasks in the order they
// were posted. The label names the queue (the worker thread carries its
// last 15 characters, which is what the kernel keeps of a thread name).
//
// The worker co-owns the queue's state, so a worker stuck in a task that
// never returns (a write to storage that stopped answering) can be left
// behind by StopWithin: the queue object may then go away, even from a task
// of its own worker, and the state lives on until the worker ends.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/os/queue/Thread.h"

namespace Platform::os {

class SerialQueue {
public:
    explicit SerialQueue(std::string label);
    // Runs what was posted, then ends the worker (unless StopWithin already
    // left it behind: then it returns at once).
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& Label() const { return label_; }
    // Without a worker (the system gave no thread) the task runs in place;
    // after StopWithin it is dropped.
    void Async(std::function<void()> task);
    // Queues `task` without ever throwing or running it in place. False when
    // it was not queued: no memory for it, no worker, or the queue was stopped.
    bool TryAsync(std::function<void()> task) noexcept;
    // Runs `task` on the queue and waits for it; an empty task waits for
    // everything posted before. Must not be called from the queue itself.
    // After StopWithin it returns without running anything.
    void Sync(const std::function<void()>& task = {});
    // Takes no more tasks and lets the worker end once those already posted
    // have run, waiting at most `limit` (at most an hour; negative counts as
    // none). True when the worker ended and was joined, or when called from
    // a task of the queue itself (it ends once that task returns); false when
    // it is still busy and has been detached to end on its own.
    bool StopWithin(std::chrono::nanoseconds limit);
    bool IsCurrent() const { return std::this_thread::get_id() == workerId_; }

private:
    struct State;
    static void Run(State& state);
    // False when the queue takes no more tasks; throws std::bad_alloc when
    // there is no memory to queue the task.
    bool Post(std::function<void()>&& task);
    bool HasWorker() const { return workerId_ != std::thread::id(); }

    std::string label_;
    std::shared_ptr<State> state_;
    Thread worker_;
    std::thread::id workerId_; // kept after the worker is detached
};

} // namespace Platform::os
