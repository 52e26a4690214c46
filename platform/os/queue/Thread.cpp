#include "platform/os/queue/Thread.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <new>
#include <system_error>

namespace Platform::os {
namespace {

constexpr size_t kKernelNameChars = 15; // TASK_COMM_LEN less the terminator

// A modest real-time priority: above normal work, well below the audio
// server's own threads, which usually ask for 70 or more.
constexpr int kRealtimeAboveMinimum = 10;

void ApplyPriority(ThreadPriority priority) {
    if (priority != ThreadPriority::Realtime) return;
    sched_param param{};
    param.sched_priority = std::max(1, sched_get_priority_min(SCHED_FIFO) + kRealtimeAboveMinimum);
    // Refused without the right (RLIMIT_RTPRIO or CAP_SYS_NICE): the thread
    // just keeps its normal priority.
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

} // namespace

std::string ThreadNameFor(const std::string& name) {
    return name.size() > kKernelNameChars ? name.substr(name.size() - kKernelNameChars) : name;
}

std::string CurrentThreadName() {
    char buffer[kKernelNameChars + 1] = {};
    if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0) return {};
    return buffer;
}

Thread::Thread(std::string name, std::function<void()> body, ThreadPriority priority) {
    try {
        // The thread names itself before it runs anything, so no body ever
        // runs, logs or crashes under the name of the thread that started it.
        thread_ = std::thread([name = ThreadNameFor(name), body = std::move(body), priority] {
            pthread_setname_np(pthread_self(), name.c_str());
            ApplyPriority(priority);
            if (body) body();
        });
    } catch (const std::system_error&) {
        // Out of threads or memory: the caller sees a thread that is not joinable.
    } catch (const std::bad_alloc&) {
    }
}

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        Join();
        thread_ = std::move(other.thread_);
    }
    return *this;
}

void Thread::Join() {
    if (!thread_.joinable()) return;
    if (IsCurrent()) {
        thread_.detach();
        return;
    }
    try {
        thread_.join();
    } catch (const std::system_error&) {
    }
}

} // namespace Platform::os
