// The decoder thread of a movie and the frame cache shared by all movies.
#include "platform/video/VideoInternal.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <new>

namespace Platform {

// On false the buffer may be unchanged, resized or emptied, so callers go by the result and not by
// the contents. A recycled buffer with enough capacity is resized without a new allocation.
bool ConvertSample(const VideoHandle* handle, os::MovieSample* sample, std::vector<std::uint8_t>& pixels) {
    if (!handle || !sample || !sample->HasPicture()) return false;
    // Every frame has the size the handle declared: a host sizes its
    // textures by VideoWidth and VideoHeight.
    const int w = handle->width, h = handle->height;
    if (w <= 0 || h <= 0) return false;
    // In 64 bits: width * 4 * height overflows 32 bits on large pictures.
    std::uint64_t rowBytes = static_cast<std::uint64_t>(w) * 4u;
    std::uint64_t bytes = rowBytes * static_cast<std::uint64_t>(h);
    if (bytes > kVideoMaxFrameBytes) return false;
    try {
        pixels.resize(static_cast<std::size_t>(bytes));
    } catch (const std::bad_alloc&) {
        // Swapping with an empty vector gives the old storage back, which clear() would not do.
        std::vector<std::uint8_t>().swap(pixels);
        return false;
    }
    // The picture's top row goes last: rows are stored bottom-up.
    std::uint8_t* last = pixels.data() + (bytes - rowBytes);
    // The negative stride steps back through the buffer: a 4 x 3 picture has 16-byte rows, written
    // at offsets 32, 16 and 0.
    return sample->ConvertToRgba(last, -static_cast<std::ptrdiff_t>(rowBytes), w, h);
}

// Takes no lock itself but changes the shared byte count and buffer pool, so the caller must hold
// gVideoCacheMutex.
void DropCacheFrameAt(VideoHandle* h, std::size_t index) {
    if (!h || index >= h->cache.size()) return;
    CachedVideoFrame& e = h->cache[index];
    // Taken before the pixels are moved to the pool, which would leave nothing to measure. The
    // subtractions below stop at 0 because an unsigned count would wrap to a huge value and set
    // off needless eviction.
    std::uint64_t size = e.pixels.size();
    h->cacheBytes = h->cacheBytes > size ? h->cacheBytes - size : 0;
    gVideoCacheBytes = gVideoCacheBytes > size ? gVideoCacheBytes - size : 0;
    if (gVideoFramePool.size() < kVideoFramePoolMax) gVideoFramePool.push_back(std::move(e.pixels));
    h->cache.erase(h->cache.begin() + static_cast<std::ptrdiff_t>(index));
}

// A frame decoded on the way to a backward seek target: kept in the cache
// only, never queued.
void CacheInsertFrame(VideoHandle* h, os::MovieSample* sample, double time) {
    // The mutex is held for the lookup and again for the insertion, but not during the conversion
    // between them, so other users of the cache need not wait for it.
    std::vector<std::uint8_t> buffer;
    {
        std::lock_guard<std::mutex> lock(gVideoCacheMutex);
        for (CachedVideoFrame& e : h->cache) {
            // A frame already cached for this time is only marked as recently used, which saves
            // the conversion and avoids a duplicate.
            if (std::abs(e.time - time) < kVideoTimeSlack) {
                e.lastUse = ++gVideoCacheClock;
                return;
            }
        }
        if (!gVideoFramePool.empty()) {
            buffer = std::move(gVideoFramePool.back());
            gVideoFramePool.pop_back();
        }
    }
    // A frame larger than the whole budget is refused here; inserting it would make the eviction
    // loop below throw out everything, itself included.
    if (!ConvertSample(h, sample, buffer) || buffer.empty() || buffer.size() > kVideoCacheBudgetBytes) return;
    std::lock_guard<std::mutex> lock(gVideoCacheMutex);
    // First limit: the movie's own frame count, making room by dropping its least recently used
    // frame.
    while (h->cache.size() >= kVideoCacheFramesPerHandle) {
        std::size_t oldest = 0;
        for (std::size_t i = 1; i < h->cache.size(); ++i)
            if (h->cache[i].lastUse < h->cache[oldest].lastUse) oldest = i;
        DropCacheFrameAt(h, oldest);
    }
    std::uint64_t size = buffer.size();
    h->cache.push_back(CachedVideoFrame{time, std::move(buffer), ++gVideoCacheClock});
    h->cacheBytes += size;
    gVideoCacheBytes += size;
    // Second limit: bytes over all open movies. The victim is the least recently used frame of any
    // handle, so one movie can push out another's frames. The new frame has the highest clock
    // value and is therefore the last candidate.
    while (gVideoCacheBytes > kVideoCacheBudgetBytes) {
        VideoHandle* victim = nullptr;
        std::size_t index = 0;
        for (VideoHandle* other : gVideoHandles) {
            for (std::size_t i = 0; i < other->cache.size(); ++i) {
                if (!victim || other->cache[i].lastUse < victim->cache[index].lastUse) {
                    victim = other;
                    index = i;
                }
            }
        }
        if (!victim) break;
        DropCacheFrameAt(victim, index);
    }
}

// Returns the next sample with a picture, passing over those without. Null always comes with ended
// set; failure is filled in only when the reader reports an error, which lets callers tell a
// broken track from a finished one.
std::unique_ptr<os::MovieSample> ReadPicture(VideoStream& s) {
    if (!s.reader || s.ended) {
        // A stream without a reader has nothing more to give.
        s.ended = true;
        return nullptr;
    }
    for (;;) {
        std::unique_ptr<os::MovieSample> sample = s.reader->NextSample();
        if (!sample) {
            s.ended = true;
            if (s.reader->Status() == os::MovieReaderStatus::Failed) {
                s.failure = s.reader->Error();
                if (s.failure.empty()) s.failure = os::kMovieUndecodable;
            }
            return nullptr;
        }
        if (sample->HasPicture()) return sample;
    }
}

namespace {

using Lock = std::unique_lock<std::mutex>;

// The standby reader's range ends this long after the movie's stated
// duration: a container may state it rounded down, and the last frame must
// still be read.
constexpr double kStandbyRangeSlackSeconds = 1.0;
// An idle decoder looks at its handle again this often; every request also
// notifies it, so this only bounds a missed notification.
constexpr auto kDecoderIdleWait = std::chrono::milliseconds(50);

// A reader that failed while decoding ends the stream for good reason: the
// host can read why, and a track that never gave a picture is not read again.
void NoteFailureLocked(VideoHandle* h) {
    if (h->primary.failure.empty()) return;
    h->decodeError = h->primary.failure;
    if (!h->anyPicture) h->undecodable = true;
}

// Time from which the pre-rolled stream can serve, or -1 without both a reader and a decoded
// frame. The smaller value counts: a first frame at 2.02 for a start at 2.0 gives 2.0.
double StandbyFirstTime(VideoHandle* h) {
    if (!h->standby.reader || h->standbyFrames.empty()) return -1;
    return std::min(h->standbyFrames.front().time, h->standby.startTime);
}

// Lives on the decoder thread's stack, so it needs no lock.
struct DecoderState {
    std::uint64_t seenGeneration = 0;
    double lastStandbyTarget = -1;
    double lastPushMs = 0;
    double prevReadMs = 0;
    double frameIntervalMs = 0;
};

// Works one sample behind the reader: the pending sample's fate depends on the time of the one
// after it. Entered and left with the mutex held, but reading and converting run without it. The
// streams, pendingSample and skipUntil are used unlocked, so other threads must not touch them
// while the decoder runs.
void DecodeStep(VideoHandle* h, DecoderState& st, Lock& lock) {
    // Compared again after relocking; a difference means that a seek came in during the unlocked
    // work.
    const std::uint64_t generation = h->seekGeneration;
    lock.unlock();
    VideoDecodeStats* stats = h->stats.get();

    double t0 = VideoNowMs();
    std::unique_ptr<os::MovieSample> next = ReadPicture(h->primary);
    if (next) h->anyPicture = true;
    double readMs = VideoNowMs() - t0;
    double nextTime = next ? next->Time() : -1;
    if (stats) {
        RecordStat(stats->readMs, readMs);
        if (next) stats->decoded.fetch_add(1);
    }

    std::vector<std::uint8_t> buffer;
    bool converted = false;
    double frameTime = -1;
    if (h->pendingSample) {
        bool skipping = h->skipUntil >= 0 && h->pendingTime <= h->skipUntil + kVideoTimeSlack;
        // Playback that cannot keep up would otherwise pass over each late frame and show nothing;
        // after a full frame interval without a push, a late frame is converted anyway.
        bool stale = !skipping && (VideoNowMs() - st.lastPushMs) >= st.frameIntervalMs;
        double playhead = h->playhead.load();
        // The pending frame is wanted when its successor is not yet due. With the playhead at 1.00
        // and 0.96 pending, a successor at 1.20 gets it converted, while one at 0.98 gets it
        // passed over unless it is stale.
        if (!next || nextTime > std::max(h->skipUntil, playhead) + kVideoTimeSlack || stale) {
            {
                std::lock_guard<std::mutex> g(h->mutex);
                if (!h->spareBuffers.empty()) {
                    buffer = std::move(h->spareBuffers.back());
                    h->spareBuffers.pop_back();
                }
            }
            double c0 = VideoNowMs();
            converted = ConvertSample(h, h->pendingSample.get(), buffer);
            frameTime = h->pendingTime;
            if (stats) {
                double convertMs = VideoNowMs() - c0;
                RecordStat(stats->convertMs, convertMs);
                // The pending sample was fetched one step earlier, so its read time is prevReadMs,
                // not the readMs just measured.
                RecordStat(stats->decodeMs, st.prevReadMs + convertMs);
            }
        } else {
            if (skipping) {
                CacheInsertFrame(h, h->pendingSample.get(), h->pendingTime);
            } else if (stats) {
                stats->dropped.fetch_add(1);
            }
            if (stats) RecordStat(stats->decodeMs, st.prevReadMs);
        }
        h->pendingSample.reset();
    }
    // Skipping ends once the next sample lies past the seek target or the stream has run out.
    if (h->skipUntil >= 0 && (!next || nextTime > h->skipUntil + kVideoTimeSlack)) h->skipUntil = -1;
    h->pendingSample = std::move(next);
    h->pendingTime = h->pendingSample ? nextTime : -1;

    lock.lock();
    if (h->seekGeneration != generation) {
        // A seek arrived meanwhile: this step's frame is for a time nobody wants.
        RecycleBufferLocked(h, std::move(buffer));
    } else {
        if (converted) {
            // An undelivered frame is replaced rather than queued behind, so the host gets the
            // newer picture.
            if (!h->readyFrames.empty()) {
                RecycleBufferLocked(h, std::move(h->readyFrames.front().pixels));
                h->readyFrames.pop_front();
                if (stats) stats->dropped.fetch_add(1);
            }
            h->readyFrames.push_back(ReadyVideoFrame{frameTime, std::move(buffer)});
            st.lastPushMs = VideoNowMs();
        } else {
            RecycleBufferLocked(h, std::move(buffer));
        }
        if (h->pendingSample) {
            // The main loop decodes again when the playhead reaches this time, or earlier if the
            // ready frame has been taken.
            h->nextDueTime = h->pendingTime;
        } else {
            h->endOfStream = true;
            NoteFailureLocked(h);
        }
        h->wake.notify_all();
    }
    st.prevReadMs = readMs;
}

// Serves a seek either by adopting the pre-rolled standby stream or by starting a new reader at
// seekStart. Enters and leaves with the mutex held.
void SeekStep(VideoHandle* h, DecoderState& st, Lock& lock) {
    const double seekStart = h->seekStart, seekTime = h->seekTime;
    const bool backward = h->seekBackward;
    const std::uint64_t generation = h->seekGeneration;
    lock.unlock();

    h->pendingSample.reset();
    h->pendingTime = -1;
    std::deque<ReadyVideoFrame> frames;
    bool swapped = false;
    if (h->standby.reader && !h->standbyFrames.empty()) {
        double m = std::min(h->standbyFrames.front().time, h->standby.startTime);
        // The standby fits when it starts no later than the target, give or take the slack, and no
        // more than the reuse window before it.
        if (m >= 0 && m <= seekTime + kVideoTimeSlack && seekTime <= m + kVideoStandbyReuseWindow) {
            // The loop point was pre-rolled: no new reader, the frame is ready.
            CancelStream(h->primary);
            h->primary.reader = std::move(h->standby.reader);
            h->primary.ended = h->standby.ended;
            h->primary.startTime = h->standby.startTime;
            h->primary.failure.clear();
            h->standby.startTime = 0;
            h->standby.ended = false;
            frames = std::move(h->standbyFrames);
            h->standbyFrames.clear();
            h->skipUntil = -1;
            swapped = true;
        }
    }
    if (!swapped) {
        ClearStandby(h);
        std::string ignored;
        if (!StartStream(h, h->primary, seekStart, ignored)) h->primary.ended = true;
        // After a backward seek, DecodeStep caches the frames leading up to the target and queues
        // the one whose successor lies past it.
        h->skipUntil = backward ? seekTime : -1;
    }

    lock.lock();
    h->standbyFirstTime = StandbyFirstTime(h);
    // If a newer seek has arrived, the adopted frames are dropped with the local queue.
    if (h->seekGeneration == generation) {
        h->seekStart = h->primary.startTime;
        bool any = !frames.empty();
        for (ReadyVideoFrame& f : frames) h->readyFrames.push_back(std::move(f));
        if (any) h->nextDueTime = h->readyFrames.back().time;
        h->endOfStream = !h->primary.reader;
        h->wake.notify_all();
    }
    // Forgetting the last target lets the same loop point be pre-rolled again after the next pass
    // through the movie.
    st.lastStandbyTarget = -1;
    // Stores the generation this step served, not the current one, so a seek that arrived
    // meanwhile still differs and gets its own SeekStep.
    st.seenGeneration = generation;
}

// Runs once the primary stream has ended: prepares a reader at the loop point and decodes its
// first frame, which SeekStep can then adopt without waiting for a new reader.
void StandbyStep(VideoHandle* h, DecoderState& st, Lock& lock) {
    // Noted before the attempt, so a failed pre-roll is not repeated in a loop; a new target or a
    // seek allows another try.
    st.lastStandbyTarget = h->standbyTarget;
    const double target = h->standbyTarget;
    const std::uint64_t generation = h->seekGeneration;
    // Withdrawn before unlocking, so that nobody counts on the old pre-roll while it is being
    // replaced.
    h->standbyFirstTime = -1;
    lock.unlock();

    ClearStandby(h);
    bool handedOver = false;
    if (h->primary.reader && h->primary.ended &&
        h->primary.reader->Status() == os::MovieReaderStatus::Reading) {
        // The finished reader is moved back to the loop point: cheaper than a new one.
        if (h->primary.reader->ResetForRange(target, h->duration + kStandbyRangeSlackSeconds)) {
            h->standby.reader = std::move(h->primary.reader);
            h->standby.ended = false;
            h->standby.startTime = target;
            h->primary.startTime = 0;
            // The primary has lost its reader; ended keeps the main loop away from DecodeStep
            // until a seek supplies another.
            h->primary.ended = true;
            h->primary.failure.clear();
            handedOver = true;
        }
    }
    if (!handedOver) {
        CancelStream(h->primary);
        h->primary.ended = true;
        std::string ignored;
        StartStream(h, h->standby, target, ignored);
    }
    if (h->standby.reader && !h->standby.ended) {
        std::unique_ptr<os::MovieSample> s = ReadPicture(h->standby);
        if (s) {
            if (h->stats) h->stats->decoded.fetch_add(1);
            ReadyVideoFrame f;
            f.time = s->Time();
            // A standby that yields no usable frame is cleared, because a reader without a frame
            // is no use to SeekStep.
            if (ConvertSample(h, s.get(), f.pixels))
                h->standbyFrames.push_back(std::move(f));
            else
                ClearStandby(h);
        } else {
            ClearStandby(h);
        }
    } else if (h->standby.reader) {
        ClearStandby(h);
    }

    lock.lock();
    if (h->seekGeneration == generation) h->standbyFirstTime = StandbyFirstTime(h);
}

} // namespace

// The order of the checks sets the priority: a seek goes before pre-rolling, and pre-rolling waits
// for the stream's end. Each step returns with the mutex held, so the flags are read under it; a
// stop request is noticed between steps.
void DecodeThreadMain(VideoHandle* h) {
    DecoderState st;
    // At 25 frames per second this is 40 ms; the fallback also avoids dividing by an unknown rate
    // of 0.
    st.frameIntervalMs = h->fps > 0 ? 1000.0 / h->fps : kVideoFallbackFrameIntervalMs;
    Lock lock(h->mutex);
    while (!h->stopRequested) {
        if (h->undecodable) {
            // Nothing to seek to and nothing to pre-roll: answer seeks at once.
            if (h->seekGeneration != st.seenGeneration) {
                st.seenGeneration = h->seekGeneration;
                h->endOfStream = true;
                h->wake.notify_all();
            }
            // Waiting releases the mutex, which lets other threads post a seek or a stop.
            h->wake.wait_for(lock, kDecoderIdleWait);
        } else if (h->seekGeneration != st.seenGeneration) {
            SeekStep(h, st, lock);
        } else if (h->primary.ended) {
            // A target at or past the movie's duration is not pre-rolled, and neither is one
            // already tried.
            if (h->standbyTarget != st.lastStandbyTarget && h->standbyTarget < h->duration)
                StandbyStep(h, st, lock);
            else
                h->wake.wait_for(lock, kDecoderIdleWait);
        } else if (h->readyFrames.empty() || h->playhead.load() + kVideoTimeSlack >= h->nextDueTime) {
            // Reached when no frame is ready or the pending one has come due, so decoding stays
            // about one frame ahead of the playhead.
            DecodeStep(h, st, lock);
        } else {
            h->wake.wait_for(lock, kDecoderIdleWait);
        }
    }
}

} // namespace Platform
