// Frame lookup for the render loop: the cache first, then the decoder's queue.
#include "platform/video/VideoInternal.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace Platform {
namespace {

using Lock = std::unique_lock<std::mutex>;

bool CanTakeLocked(VideoHandle* h, double t) {
    return !h->readyFrames.empty() && (h->readyFrames.front().time <= t + kVideoTimeSlack || h->lastPoppedTime < 0);
}

// Keeps the caller's previous buffer as the spare; otherwise it is returned
// in `out` to be freed after the handle's mutex is released (freeing a large
// picture unmaps memory, which the decoder need not wait for).
void RecycleCallerBufferLocked(VideoHandle* h, std::vector<std::uint8_t>&& buffer, std::vector<std::uint8_t>& out) {
    if (!buffer.empty() && h->spareBuffers.empty())
        h->spareBuffers.push_back(std::move(buffer));
    else
        out = std::move(buffer);
}

enum class CacheAnswer {
    Delivered,  // rgba holds the cached frame
    SameFrame,  // the cached frame is the one rgba already holds
    NoMatch,    // no cached frame matches the time: ask the decoder
};

CacheAnswer LookupCache(VideoHandle* h, double t, std::vector<std::uint8_t>& rgba) {
    const double window = h->fps > 0 ? 1.0 / h->fps - kVideoTimeSlack : kVideoFallbackMatchWindow;
    std::lock_guard<std::mutex> lock(gVideoCacheMutex);
    CachedVideoFrame* best = nullptr;
    for (CachedVideoFrame& e : h->cache) {
        double d = t - e.time;
        if (d >= -0.002 && d < window && (!best || d < t - best->time)) best = &e;
    }
    if (!best) return CacheAnswer::NoMatch;
    best->lastUse = ++gVideoCacheClock;
    const double f = best->time;
    if (!rgba.empty() && f >= 0 && h->lastDeliveredTime >= 0 && std::abs(f - h->lastDeliveredTime) < 0.0001)
        return CacheAnswer::SameFrame;
    rgba.assign(best->pixels.begin(), best->pixels.end());
    h->lastDeliveredTime = f;
    if (h->stats) h->stats->lastDeliveredTime = f;
    return CacheAnswer::Delivered;
}

} // namespace

bool VideoFrameAt(VideoHandle* h, double t, std::vector<std::uint8_t>& rgba) {
    if (!h || !(t >= 0)) return false;
    const double startMs = VideoNowMs();
    h->playhead.exchange(t);
    h->servedFromCache = false;
    VideoDecodeStats* stats = h->stats.get();

    const CacheAnswer cached = LookupCache(h, t, rgba);
    if (cached != CacheAnswer::NoMatch) {
        h->servedFromCache = true;
        if (stats) {
            RecordStat(stats->cacheHitMs, VideoNowMs() - startMs);
            stats->cacheHits.fetch_add(1);
        }
        return cached == CacheAnswer::Delivered;
    }

    const bool hadPicture = !rgba.empty();
    std::vector<std::uint8_t> freeAfterUnlock;  // destroyed after `lock` releases
    Lock lock(h->mutex);
    // A track that never gave a picture will not give one now.
    if (h->undecodable) return false;
    const double o = h->lastPoppedTime >= 0 ? h->lastPoppedTime : h->seekStart;
    const bool backward = t < o - kVideoTimeSlack;
    const bool forward = !backward && !h->endOfStream && t > std::max(h->nextDueTime, o) + 1.0;
    if (backward || forward) {
        ++h->seekGeneration;
        h->seekTime = t;
        h->seekBackward = backward;
        if (backward) {
            h->seekStart = std::max(t - 0.5, 0.0);
            if (h->endOfStream || o - t > 1.0) {
                // Looping: remember the loop point for the standby stream,
                // unless it is already pre-rolled just before it.
                double ahead = t - h->standbyTarget;
                if (!(ahead >= 0 && ahead < 0.5)) h->standbyTarget = t;
            }
        } else {
            h->seekStart = t;
        }
        const bool waitForStandby = h->standbyFirstTime >= 0 && h->standbyFirstTime - kVideoTimeSlack <= t &&
                                    t <= h->standbyFirstTime + 0.25;
        bool kept = false;
        for (ReadyVideoFrame& f : h->readyFrames) {
            if (!kept && !f.pixels.empty() && h->spareBuffers.empty()) {
                h->spareBuffers.push_back(std::move(f.pixels));
                kept = true;
            }
        }
        h->readyFrames.clear();
        h->nextDueTime = -1;
        h->endOfStream = false;
        h->lastPoppedTime = -1;
        if (stats) {
            stats->seeks.fetch_add(1);
            h->benchSeekStartMs = startMs;
        }
        h->wake.notify_all();
        if (waitForStandby)
            h->wake.wait_for(lock, std::chrono::milliseconds(4), [h] { return !h->readyFrames.empty(); });
    }
    // The first frame is worth a wait, unless the stream has already ended.
    if (h->lastDeliveredTime < 0)
        h->wake.wait_for(lock, std::chrono::milliseconds(500),
                         [h, t] { return CanTakeLocked(h, t) || (h->endOfStream && h->readyFrames.empty()); });
    if (!CanTakeLocked(h, t)) return false;

    ReadyVideoFrame frame = std::move(h->readyFrames.front());
    h->readyFrames.pop_front();
    int discarded = 0;
    while (!h->readyFrames.empty() && h->readyFrames.front().time <= t + kVideoTimeSlack) {
        RecycleBufferLocked(h, std::move(frame.pixels));
        frame = std::move(h->readyFrames.front());
        h->readyFrames.pop_front();
        ++discarded;
    }
    h->wake.notify_all();
    if (stats && discarded) stats->dropped.fetch_add(discarded);
    h->lastPoppedTime = frame.time;

    if (hadPicture && frame.time >= 0 && h->lastDeliveredTime >= 0 &&
        std::abs(frame.time - h->lastDeliveredTime) < 0.0001) {
        RecycleBufferLocked(h, std::move(frame.pixels));
        return false;
    }
    rgba.swap(frame.pixels);
    RecycleCallerBufferLocked(h, std::move(frame.pixels), freeAfterUnlock);
    h->lastDeliveredTime = frame.time;
    if (stats) {
        stats->lastDeliveredTime = frame.time;
        if (h->benchSeekStartMs >= 0) {
            RecordStat(stats->seekMs, VideoNowMs() - h->benchSeekStartMs);
            h->benchSeekStartMs = -1;
        }
    }
    return true;
}

bool VideoDecodeIsCatchingUp(VideoHandle* h) {
    if (!h || h->servedFromCache) return false;
    std::lock_guard<std::mutex> lock(h->mutex);
    return !h->endOfStream && h->nextDueTime <= h->playhead.load() + kVideoTimeSlack;
}

VideoDecodeStats* VideoBenchStats(VideoHandle* h) { return h ? h->stats.get() : nullptr; }

} // namespace Platform
