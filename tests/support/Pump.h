#pragma once
// Driving a main-thread pump from a test. A pass handles at most one pending
// thing and says whether it found one (a run-loop pass, an editor-events pump).
#include <chrono>
#include <functional>
#include <thread>

namespace Platform::test {

using PumpPass = bool (*)();

// Passes until one finds nothing to do; returns how many did something.
inline int PumpUntilIdle(PumpPass pass) {
    int n = 0;
    while (pass()) ++n;
    return n;
}

// Passes until `done` holds or `ms` milliseconds went by, resting briefly
// after a pass that found nothing; false when time ran out first.
inline bool PumpUntil(PumpPass pass, const std::function<bool()>& done, int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (!pass()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace Platform::test
