/*
 * Serves four kinds of event source on the main thread, at most one callback per pass. The add
 * functions append to two plain vectors, the handlers take the first ready entry from them, and
 * RunLoopPassOnce tries the handlers in turn until one reports work. Nothing here is locked, so
 * registration, removal and passes must all stay on one thread. Callbacks may change the vectors,
 * so a handler copies an entry before calling it and returns without touching the vector again.
 */
#include "platform/os/runloop/RunLoop.h"

#include "platform/os/mainqueue/MainQueue.h"
#include "platform/os/window/Windows.h"

#include <poll.h>

#include <chrono>
#include <vector>

namespace Platform::os {

namespace {

using Clock = std::chrono::steady_clock;

struct FdSource {
    int id;
    int fd;
    RunLoopCallback callback;
    void* context;
};
struct TimerSource {
    int id;
    Clock::duration interval;
    Clock::time_point due;
    RunLoopCallback callback;
    void* context;
};

std::vector<FdSource> sFds;
std::vector<TimerSource> sTimers;
// Shared by descriptors and timers; starts at 1 because 0 means a refused registration.
int sNextId = 1;
unsigned sRotation = 0; // the kind of source looked at first, so none starves

bool HandleOneFd() {
    if (sFds.empty()) return false;
    std::vector<pollfd> fds;
    fds.reserve(sFds.size());
    for (const auto& s : sFds) fds.push_back({s.fd, POLLIN, 0});
    // A zero time-out only looks, so the pass never blocks; an error counts as nothing ready.
    if (poll(fds.data(), fds.size(), 0) <= 0) return false;
    for (size_t i = 0; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        // Copy: the callback may remove its own registration.
        FdSource s = sFds[i];
        if (fds[i].revents & POLLNVAL) {
            RunLoopRemoveFd(s.id); // closed behind our back: stop watching it
            return true;
        }
        s.callback(s.context);
        return true;
    }
    return false;
}

bool HandleOneTimer() {
    const Clock::time_point now = Clock::now();
    for (auto& t : sTimers) {
        if (t.due > now) continue;
        // Counted from now, not from the old due time, so a late pass causes no burst: a 10 ms
        // timer served 35 ms late fires once, then 10 ms later.
        t.due = now + t.interval;
        TimerSource copy = t;
        copy.callback(copy.context);
        return true;
    }
    return false;
}

} // namespace

int RunLoopAddFd(int fd, RunLoopCallback callback, void* context) {
    if (fd < 0 || !callback) return 0;
    int id = sNextId++;
    sFds.push_back({id, fd, callback, context});
    return id;
}

void RunLoopRemoveFd(int id) {
    for (auto it = sFds.begin(); it != sFds.end(); ++it)
        if (it->id == id) {
            sFds.erase(it);
            return;
        }
}

int RunLoopAddTimer(int intervalMs, RunLoopCallback callback, void* context) {
    if (!callback) return 0;
    if (intervalMs < 1) intervalMs = 1;
    int id = sNextId++;
    auto interval = std::chrono::milliseconds(intervalMs);
    sTimers.push_back({id, interval, Clock::now() + interval, callback, context});
    return id;
}

void RunLoopRemoveTimer(int id) {
    for (auto it = sTimers.begin(); it != sTimers.end(); ++it)
        if (it->id == id) {
            sTimers.erase(it);
            return;
        }
}

bool RunLoopPassOnce() {
    static bool (*const kSources[])() = {WindowSystemHandleOneEvent, MainQueueRunOne, HandleOneFd, HandleOneTimer};
    constexpr unsigned kCount = sizeof kSources / sizeof kSources[0];
    // With sRotation at 6 the order is HandleOneFd, HandleOneTimer, window system, main queue; the
    // next pass starts at HandleOneTimer.
    const unsigned first = sRotation++ % kCount;
    for (unsigned i = 0; i < kCount; ++i)
        if (kSources[(first + i) % kCount]()) return true;
    return false;
}

} // namespace Platform::os
