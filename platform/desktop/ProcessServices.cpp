#include "platform/desktop/Desktop.h"
#include "platform/os/queue/Thread.h"

#include "platform/desktop/DesktopInternal.h"
#include "platform/os/desktop/DesktopServices.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <thread>

namespace Platform {
namespace {

using Clock = std::chrono::steady_clock;
constexpr double kMinRefreshHz = 1.0, kMaxRefreshHz = 1000.0;
constexpr int kMaxWaitFrames = 1000;

// Refreshes counted from the display's own refresh events when the display
// offers them, else from a timer thread at the requested rate. The source is
// the link: it starts with the first wait and stops with
// StopDisplayRefreshClock, and at exit before the mutex and condition
// variable it uses are destroyed.
class DisplayRefreshClock {
public:
    ~DisplayRefreshClock() { Stop(); }

    // Starts ticking at `hz` (restarting when the rate changed); false when no
    // tick source can run.
    bool Follow(double hz) {
        std::lock_guard<std::mutex> lock(linkMutex_);
        if (manual_ || display_) return true;
        if (link_.Joinable() && hz == hz_) return true;
        StopLinkLocked();
        {
            std::lock_guard<std::mutex> l(mutex);
            lastWaitOk = false;
        }
        display_ = os::StartDisplayRefreshTicker([this] { Tick(); });
        if (display_) return true;
        hz_ = hz;
        {
            std::lock_guard<std::mutex> l(stopMutex_);
            stopping_ = false;
        }
        link_ = os::Thread("mv-display-link", [this, hz] {
            const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / hz));
            auto next = Clock::now() + period;
            std::unique_lock<std::mutex> l(stopMutex_);
            // Sleeps on the stop condition, so that stopping (a new rate, the
            // end of the process) never waits out a long period.
            while (!stopCv_.wait_until(l, next, [this] { return stopping_; })) {
                next += period;
                // Behind by more than a period (a stalled machine): go on from
                // now rather than firing the missed ticks in a burst.
                if (next < Clock::now()) next = Clock::now() + period;
                l.unlock();
                Tick();
                l.lock();
            }
        });
        return true;
    }

    void Stop() {
        std::lock_guard<std::mutex> lock(linkMutex_);
        StopLinkLocked();
        std::lock_guard<std::mutex> l(mutex);
        lastWaitOk = false;
    }

    void Tick() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++ticks;
        }
        ticked.notify_all();
    }

    void SetManual(bool manual) {
        Stop();
        std::lock_guard<std::mutex> lock(linkMutex_);
        manual_ = manual;
    }

    const char* Source() {
        std::lock_guard<std::mutex> lock(linkMutex_);
        return manual_ ? "manual" : display_ ? "display" : link_.Joinable() ? "timer" : "none";
    }

    std::mutex mutex;
    std::condition_variable ticked;
    uint64_t ticks = 0;
    uint64_t lastSeenTicks = 0;
    bool lastWaitOk = false;
    int waiters = 0; // threads inside WaitForDisplayRefresh, for tests

private:
    void StopLinkLocked() {
        display_.reset();
        {
            std::lock_guard<std::mutex> l(stopMutex_);
            stopping_ = true;
        }
        stopCv_.notify_all();
        if (link_.Joinable()) link_.Join();
        hz_ = 0;
    }

    std::mutex linkMutex_; // guards the link thread, its rate and the manual switch
    std::unique_ptr<os::RefreshTicker> display_;
    os::Thread link_;
    std::mutex stopMutex_; // guards stopping_ for the timer thread's wait
    std::condition_variable stopCv_;
    bool stopping_ = false;
    double hz_ = 0;
    bool manual_ = false;
};

DisplayRefreshClock gRefreshClock;

std::atomic<double> gPendingTrackpadMagnification{0.0};
double sLastMagnification = 0; // main thread only, like the gesture events
std::once_flag sActivityToken;

} // namespace

namespace desktop {

void UseManualDisplayTicksForTesting(bool manual) { gRefreshClock.SetManual(manual); }
void DisplayTickForTesting() { gRefreshClock.Tick(); }
int DisplayWaitersForTesting() {
    std::lock_guard<std::mutex> lock(gRefreshClock.mutex);
    return gRefreshClock.waiters;
}
const char* DisplayRefreshSourceForTesting() { return gRefreshClock.Source(); }

void HandleMagnifyGesture(bool began, double magnification) {
    if (began) sLastMagnification = 0;
    const double delta = magnification - sLastMagnification;
    sLastMagnification = magnification;
    double old = gPendingTrackpadMagnification.load();
    while (!gPendingTrackpadMagnification.compare_exchange_weak(old, old + delta)) {
    }
}

} // namespace desktop

void PreventAppNap() {
    std::call_once(sActivityToken, [] {
        os::UseMinimalTimerSlack();
        os::InhibitIdle("Morvanta", "continuous node-graph rendering");
    });
}

bool WaitForDisplayRefresh(int, int, double refreshHz, int frames) {
    // More frames than that are no pacing request but a hang: at the lowest
    // rate a wait could last for years.
    if (frames <= 0 || frames > kMaxWaitFrames || !(refreshHz > 0)) return false;
    // Displays refresh between a few and a few hundred times a second: a rate
    // outside 1..1000 Hz would make the timer sleep for ages or spin.
    refreshHz = std::clamp(refreshHz, kMinRefreshHz, kMaxRefreshHz);
    if (!gRefreshClock.Follow(refreshHz)) return false;
    DisplayRefreshClock& c = gRefreshClock;
    std::unique_lock<std::mutex> lock(c.mutex);
    uint64_t target = c.lastWaitOk ? c.lastSeenTicks + static_cast<uint64_t>(frames) : c.ticks + 1;
    if (target <= c.ticks) target = c.ticks + 1; // always at least one new refresh
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>((static_cast<double>(frames) + 3) / refreshHz + 0.05));
    ++c.waiters;
    c.ticked.wait_until(lock, deadline, [&] { return c.ticks >= target; });
    --c.waiters;
    const bool result = c.ticks >= target;
    c.lastSeenTicks = c.ticks;
    c.lastWaitOk = result;
    return result;
}

void StopDisplayRefreshClock() { gRefreshClock.Stop(); }

double ProcessRssMb() {
    const int64_t bytes = os::ResidentBytes();
    return bytes < 0 ? -1.0 : static_cast<double>(bytes) / 1048576.0;
}

double ProcessFootprintMb() {
    const int64_t bytes = os::FootprintBytes();
    return bytes < 0 ? -1.0 : static_cast<double>(bytes) / 1048576.0;
}

std::string HwModelString() {
    std::string model = os::MachineModel();
    return model.empty() ? "unknown" : model;
}

std::vector<std::string> PreferredLanguages() { return os::LocaleLanguages(); }

double PollTrackpadMagnificationDelta() {
    static bool sAttached = false; // the gesture handler, installed on the first poll that finds a window
    if (!sAttached && !(sAttached = os::PinchGesturesAttach())) return 0.0;
    os::PinchGesturesDrain(desktop::HandleMagnifyGesture);
    return gPendingTrackpadMagnification.exchange(0.0);
}

} // namespace Platform
