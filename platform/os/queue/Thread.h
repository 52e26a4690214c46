#pragma once
// A named worker thread. Every thread the layer starts is one of these, so
// each carries a name in `ps -L`, /proc and debuggers. The kernel keeps 15
// characters of a name; a longer one keeps its last 15 (the distinctive end
// of a dotted label). Starting never throws: when the system refuses a
// thread the object is simply not joinable. A thread still joinable when its
// object goes away is joined, never left to end the process.
#include <functional>
#include <string>
#include <thread>

namespace Platform::os {

enum class ThreadPriority {
    Normal,
    // Asks for first-in-first-out real-time scheduling; without the right to it the
    // thread runs at normal priority, it is never refused for that.
    Realtime,
};

class Thread {
public:
    Thread() = default;
    Thread(std::string name, std::function<void()> body, ThreadPriority priority = ThreadPriority::Normal);
    ~Thread() { Join(); }
    Thread(Thread&& other) noexcept = default;
    // Joins the thread this object held before taking the other's.
    Thread& operator=(Thread&& other) noexcept;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    bool Joinable() const { return thread_.joinable(); }
    // Waits for the body to return; nothing when not joinable or when called
    // from the thread itself (which would deadlock: it is detached instead).
    void Join();
    // Lets the thread run on by itself: for one that lives as long as the
    // process or ends on its own (a reaper).
    void Detach() {
        if (thread_.joinable()) thread_.detach();
    }
    bool IsCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }
    std::thread::id Id() const { return thread_.get_id(); }

private:
    std::thread thread_;
};

// The name the kernel will keep for `name`.
std::string ThreadNameFor(const std::string& name);
// The calling thread's name as the kernel holds it.
std::string CurrentThreadName();

} // namespace Platform::os
