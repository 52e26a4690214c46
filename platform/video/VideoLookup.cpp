// Frame lookup for the render loop: the cache first, then the decoder's queue.
#include "platform/video/VideoInternal.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace Platform {
namespace {

using Lock = std::unique_lock<std::mutex>;

// A cached frame also answers a time this much before its own: a host's
// clock may round a frame's time down.
constexpr double kCacheEarlyTolerance = 0.002;
// Two frame times this close belong to the same picture.
constexpr double kSameFrameTolerance = 0.0001;
// A backward seek starts the reader this much before its target, so that
// the frames just before it land in the cache and stepping back further is
// answered without another seek.
constexpr double kBackwardPrerollSeconds = 0.5;
// A jump forward by more than this beyond where the decoder is restarts the
// reader at the target: decoding through that much costs more than a seek to
// the nearest key frame. Shorter jumps are decoded through, dropping frames.
constexpr double kForwardSeekSeconds = 1.0;
// A backward jump this long (or one made after the end) is a loop: its
// target becomes the loop point the standby stream pre-rolls.
constexpr double kLoopJumpSeconds = 1.0;
// A standby stream pre-rolled less than this before a new loop point is kept:
// it reaches that point by decoding less than a key-frame interval.
constexpr double kLoopPointKeepSeconds = 0.5;
// How long a seek the standby stream can answer waits for its frame: the
// swap needs no new reader, so the frame comes within a render frame.
constexpr auto kStandbySwapWait = std::chrono::milliseconds(4);
// How long the first lookup of a movie waits for its first picture: a host
// shows nothing until then, and the first frame is decoded right after open.
constexpr auto kFirstFrameWait = std::chrono::milliseconds(500);

bool CanTakeLocked(VideoHandle* h, double t) {
    return !h->readyFrames.empty() && (h->readyFrames.front().time <= t + kVideoTimeSlack || h->lastPoppedTime < 0);
}

bool SameFrame(double a, double b) { return a >= 0 && b >= 0 && std::abs(a - b) < kSameFrameTolerance; }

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
        if (d >= -kCacheEarlyTolerance && d < window && (!best || d < t - best->time)) best = &e;
    }
    if (!best) return CacheAnswer::NoMatch;
    best->lastUse = ++gVideoCacheClock;
    const double f = best->time;
    if (!rgba.empty() && SameFrame(f, h->lastDeliveredTime)) return CacheAnswer::SameFrame;
    rgba.assign(best->pixels.begin(), best->pixels.end());
    h->lastDeliveredTime = f;
    if (h->stats) h->stats->lastDeliveredTime = f;
    return CacheAnswer::Delivered;
}

enum class Jump { None, Backward, Forward };

// Whether time t needs the decoder somewhere else: back before what it last
// gave, or far ahead of it (only while the stream has not ended).
Jump DecideJumpLocked(const VideoHandle* h, double t, double origin) {
    if (t < origin - kVideoTimeSlack) return Jump::Backward;
    if (!h->endOfStream && t > std::max(h->nextDueTime, origin) + kForwardSeekSeconds) return Jump::Forward;
    return Jump::None;
}

// A loop back: the standby stream is pre-rolled at the new loop point from
// now on, unless it already sits just before it.
void MoveLoopPointLocked(VideoHandle* h, double t, double origin) {
    if (!h->endOfStream && origin - t <= kLoopJumpSeconds) return;
    const double ahead = t - h->standbyTarget;
    if (!(ahead >= 0 && ahead < kLoopPointKeepSeconds)) h->standbyTarget = t;
}

// Frames queued for the old position are thrown away; one buffer is kept.
void ClearReadyFramesLocked(VideoHandle* h) {
    for (ReadyVideoFrame& f : h->readyFrames) {
        if (!f.pixels.empty() && h->spareBuffers.empty()) {
            h->spareBuffers.push_back(std::move(f.pixels));
            break;
        }
    }
    h->readyFrames.clear();
}

// Sends the decoder to t. True when the standby stream holds t's frame, which
// is then worth a short wait.
bool RequestSeekLocked(VideoHandle* h, double t, Jump jump, double origin, double startMs) {
    ++h->seekGeneration;
    h->seekTime = t;
    h->seekBackward = jump == Jump::Backward;
    if (jump == Jump::Backward) {
        h->seekStart = std::max(t - kBackwardPrerollSeconds, 0.0);
        MoveLoopPointLocked(h, t, origin);
    } else {
        h->seekStart = t;
    }
    const bool standbyHasIt = h->standbyFirstTime >= 0 && h->standbyFirstTime - kVideoTimeSlack <= t &&
                              t <= h->standbyFirstTime + kVideoStandbyReuseWindow;
    ClearReadyFramesLocked(h);
    h->nextDueTime = -1;
    h->endOfStream = false;
    h->lastPoppedTime = -1;
    if (h->stats) {
        h->stats->seeks.fetch_add(1);
        h->benchSeekStartMs = startMs;
    }
    h->wake.notify_all();
    return standbyHasIt;
}

// Takes the newest queued frame that is due at t; the older due ones are
// dropped. False when none can be taken.
bool TakeDueFrameLocked(VideoHandle* h, double t, ReadyVideoFrame& frame) {
    if (!CanTakeLocked(h, t)) return false;
    frame = std::move(h->readyFrames.front());
    h->readyFrames.pop_front();
    int discarded = 0;
    while (!h->readyFrames.empty() && h->readyFrames.front().time <= t + kVideoTimeSlack) {
        RecycleBufferLocked(h, std::move(frame.pixels));
        frame = std::move(h->readyFrames.front());
        h->readyFrames.pop_front();
        ++discarded;
    }
    h->wake.notify_all();  // the decoder sees room in the queue
    if (h->stats && discarded) h->stats->dropped.fetch_add(discarded);
    h->lastPoppedTime = frame.time;
    return true;
}

// Hands the frame to the caller by swapping buffers. False, and the caller's
// picture untouched, when it is the picture the caller already shows.
bool DeliverFrameLocked(VideoHandle* h, ReadyVideoFrame& frame, bool hadPicture, std::vector<std::uint8_t>& rgba,
                        std::vector<std::uint8_t>& freeAfterUnlock) {
    if (hadPicture && SameFrame(frame.time, h->lastDeliveredTime)) {
        RecycleBufferLocked(h, std::move(frame.pixels));
        return false;
    }
    rgba.swap(frame.pixels);
    RecycleCallerBufferLocked(h, std::move(frame.pixels), freeAfterUnlock);
    h->lastDeliveredTime = frame.time;
    if (h->stats) {
        h->stats->lastDeliveredTime = frame.time;
        if (h->benchSeekStartMs >= 0) {
            RecordStat(h->stats->seekMs, VideoNowMs() - h->benchSeekStartMs);
            h->benchSeekStartMs = -1;
        }
    }
    return true;
}

} // namespace

bool VideoFrameAt(VideoHandle* h, double t, std::vector<std::uint8_t>& rgba) {
    if (!h || !(t >= 0)) return false;
    const double startMs = VideoNowMs();
    h->playhead.exchange(t);
    h->servedFromCache = false;

    const CacheAnswer cached = LookupCache(h, t, rgba);
    if (cached != CacheAnswer::NoMatch) {
        h->servedFromCache = true;
        if (h->stats) {
            RecordStat(h->stats->cacheHitMs, VideoNowMs() - startMs);
            h->stats->cacheHits.fetch_add(1);
        }
        return cached == CacheAnswer::Delivered;
    }

    const bool hadPicture = !rgba.empty();
    std::vector<std::uint8_t> freeAfterUnlock;  // destroyed after `lock` releases
    Lock lock(h->mutex);
    // A track that never gave a picture will not give one now.
    if (h->undecodable) return false;
    const double origin = h->lastPoppedTime >= 0 ? h->lastPoppedTime : h->seekStart;
    const Jump jump = DecideJumpLocked(h, t, origin);
    if (jump != Jump::None && RequestSeekLocked(h, t, jump, origin, startMs))
        h->wake.wait_for(lock, kStandbySwapWait, [h] { return !h->readyFrames.empty(); });
    // The first frame is worth a wait, unless the stream has already ended.
    if (h->lastDeliveredTime < 0)
        h->wake.wait_for(lock, kFirstFrameWait,
                         [h, t] { return CanTakeLocked(h, t) || (h->endOfStream && h->readyFrames.empty()); });
    ReadyVideoFrame frame;
    if (!TakeDueFrameLocked(h, t, frame)) return false;
    return DeliverFrameLocked(h, frame, hadPicture, rgba, freeAfterUnlock);
}

bool VideoDecodeIsCatchingUp(VideoHandle* h) {
    if (!h || h->servedFromCache) return false;
    std::lock_guard<std::mutex> lock(h->mutex);
    return !h->endOfStream && h->nextDueTime <= h->playhead.load() + kVideoTimeSlack;
}

VideoDecodeStats* VideoBenchStats(VideoHandle* h) { return h ? h->stats.get() : nullptr; }

} // namespace Platform
