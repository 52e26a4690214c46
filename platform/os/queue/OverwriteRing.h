#pragma once
// A lock-free ring of float channels for one writer and any number of
// readers, where the writer never waits: it overwrites the oldest frames, and
// a reader that fell a whole ring behind learns so from the count and starts
// again from newer frames. Frames are numbered from 0 since the last reset;
// `Written()` is the number published so far. Memory is allocated once, by
// the constructor; writing and reading allocate nothing and lock nothing.
#include <atomic>
#include <cstdint>
#include <vector>

namespace Platform::os {

class OverwriteRing {
public:
    // `frames` is rounded up to a power of two; at least one channel.
    OverwriteRing(int channels, uint64_t frames);
    OverwriteRing(const OverwriteRing&) = delete;
    OverwriteRing& operator=(const OverwriteRing&) = delete;

    int Channels() const { return channels_; }
    uint64_t Capacity() const { return frames_; }

    // Writer only. Appends `frames` frames: samples first, then the count.
    // Channels beyond `channelCount` (or all, for null) get silence; of a
    // write longer than the ring only the newest ring's worth is kept.
    void Write(const float* const* channels, int channelCount, int frames);
    // Writer only, with no write running: back to no frames at all.
    void Reset() { written_.store(0, std::memory_order_release); }
    uint64_t Written() const { return written_.load(std::memory_order_acquire); }

    // Copies frames [from, from + frames) of `channel` into `out`. False when
    // the writer overwrote any of them before the copy was over: `out` then
    // holds nothing to trust. Frames not yet written must not be asked for.
    bool Read(int channel, uint64_t from, float* out, uint64_t frames) const;

private:
    float* Channel(int c) { return samples_.data() + static_cast<size_t>(c) * frames_; }

    int channels_;
    uint64_t frames_;
    // A reader may still be copying a slot when the writer laps the ring and
    // overwrites it (the count read afterwards then discards the copy); relaxed
    // atomic element access keeps that overlap defined. It compiles to plain moves.
    mutable std::vector<float> samples_; // channels_ x frames_
    // Released by the writer after the samples; read-modify-written by the
    // readers' second look (see Read).
    mutable std::atomic<uint64_t> written_{0};
};

} // namespace Platform::os
