/*
 * Keeps each channel as one block of samples and finds a frame's slot from the low bits of its
 * frame number. Write stores samples and then publishes the new count; Read copies samples and
 * then compares the count with its starting frame.
 */
#include "platform/os/queue/OverwriteRing.h"

#include <algorithm>
#include <atomic>

namespace Platform::os {
namespace {

// A power of two lets a bit mask stand in for the modulo: 1000 becomes 1024. The bound on p keeps
// the shift from overflowing to 0 and looping forever.
uint64_t PowerOfTwoAtLeast(uint64_t n) {
    uint64_t p = 1;
    while (p < n && p < (uint64_t{1} << 62)) p <<= 1;
    return p;
}

} // namespace

OverwriteRing::OverwriteRing(int channels, uint64_t frames)
    : channels_(std::max(channels, 1)), frames_(PowerOfTwoAtLeast(std::max<uint64_t>(frames, 1))),
      samples_(static_cast<size_t>(channels_) * frames_, 0.0f) {}

void OverwriteRing::Write(const float* const* channels, int channelCount, int frames) {
    if (frames <= 0) return;
    const uint64_t mask = frames_ - 1;
    // Relaxed is enough, as readers only ever add 0 to the count.
    const uint64_t w = written_.load(std::memory_order_relaxed);
    const uint64_t keep = std::min<uint64_t>(static_cast<uint64_t>(frames), frames_);
    const uint64_t skip = static_cast<uint64_t>(frames) - keep;
    // With 8 slots, 4 frames written and 10 arriving, keep is 8, skip 2 and start 6: slots 6 and 7
    // are filled, then 0 to 5.
    const uint64_t start = w + skip;
    for (int c = 0; c < channels_; ++c) {
        float* dst = Channel(c);
        const float* src = (channels && c < channelCount) ? channels[c] : nullptr;
        uint64_t done = 0;
        while (done < keep) {
            const uint64_t pos = (start + done) & mask;
            const uint64_t span = std::min(keep - done, frames_ - pos);
            for (uint64_t i = 0; i < span; ++i)
                std::atomic_ref<float>(dst[pos + i]).store(src ? src[skip + done + i] : 0.0f, std::memory_order_relaxed);
            done += span;
        }
    }
    // Skipped frames count too, so the count goes from 4 to 14 there.
    written_.store(w + static_cast<uint64_t>(frames), std::memory_order_release);
}

// With 8 slots and from at 4, a count of 12 passes, while 13 fails because frame 12 took frame 4's
// slot.
bool OverwriteRing::Read(int channel, uint64_t from, float* out, uint64_t frames) const {
    if (channel < 0 || channel >= channels_ || !out) return false;
    const uint64_t mask = frames_ - 1;
    float* src = samples_.data() + static_cast<size_t>(channel) * frames_;
    uint64_t done = 0;
    while (done < frames) {
        const uint64_t pos = (from + done) & mask;
        const uint64_t span = std::min(frames - done, frames_ - pos);
        for (uint64_t i = 0; i < span; ++i)
            out[done + i] = std::atomic_ref<float>(src[pos + i]).load(std::memory_order_relaxed);
        done += span;
    }
    // A release read-modify-write keeps the sample loads before this second
    // look (a fence would do the same, but the race detector cannot follow fences).
    return written_.fetch_add(0, std::memory_order_acq_rel) - from <= frames_;
}

} // namespace Platform::os
