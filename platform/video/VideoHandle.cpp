// Video handles: opening a movie, its reader streams, closing.
#include "platform/video/VideoInternal.h"

#include <algorithm>
#include <exception>
#include <chrono>
#include <cmath>

namespace Bench {
// VideoOpen reads this once for each movie and allocates decode statistics only for the value 1,
// so a later change does not touch handles that are already open.
std::atomic<std::uint8_t> MediaIoEnabled{0};
} // namespace Bench

namespace Platform {

std::vector<VideoHandle*> gVideoHandles;
// Held around changes to gVideoHandles, gVideoCacheBytes and gVideoCacheClock. It is separate from
// each handle's own mutex.
std::mutex gVideoCacheMutex;
std::uint64_t gVideoCacheBytes = 0;
std::uint64_t gVideoCacheClock = 0;
std::vector<std::vector<std::uint8_t>> gVideoFramePool;

namespace {
std::atomic<MovieAssetOpener> sOpener{nullptr};
} // namespace

void SetMovieAssetOpener(MovieAssetOpener opener) { sOpener.store(opener); }

std::unique_ptr<os::MovieAsset> OpenMovieAsset(const std::string& path, std::string& error) {
    if (MovieAssetOpener opener = sOpener.load()) return opener(path, error);
    return os::OpenMovieFile(path, error);
}

// The steady clock is not moved by changes of the system time, so the difference of two readings
// is a true duration.
double VideoNowMs() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

void RecordStat(VideoStatsRing& ring, double ms) {
    // The mask keeps the slot between 0 and 16383 while count goes on growing: the value with
    // count 16384 lands in slot 0 and replaces the oldest one.
    ring.values[ring.count & 16383] = static_cast<float>(ms);
    ++ring.count;
}

void RecycleBufferLocked(VideoHandle* h, std::vector<std::uint8_t>&& buffer) {
    if (!buffer.empty() && h->spareBuffers.empty()) h->spareBuffers.push_back(std::move(buffer));
    // Swapping with an empty temporary frees the memory at once, where clear() would keep the
    // capacity. After the move above nothing is left to free.
    std::vector<std::uint8_t>().swap(buffer);
}

// Also works on a stream without a reader. startTime keeps its old value.
void CancelStream(VideoStream& s) {
    if (s.reader) s.reader->Cancel();
    s.reader.reset();
    s.ended = false;
    s.failure.clear();
}

// The old reader goes first, so a failure leaves the stream with no reader at all. s.reader is set
// only once reading has begun, so a reader found there has been started.
bool StartStream(VideoHandle* h, VideoStream& s, double start, std::string& error) {
    CancelStream(s);
    std::string why;
    std::unique_ptr<os::MovieReader> reader = h->asset->CreateReader(why);
    if (!reader) {
        error = why.empty() ? "reader failed" : why;
        return false;
    }
    // A range that starts at 0 or before reads the whole track.
    why.clear();
    if (!reader->StartReading(start > 0 ? start : 0, os::kMovieTimeEnd, why)) {
        reader->Cancel();
        error = "startReading failed";
        if (!why.empty()) error += ": " + why;
        return false;
    }
    s.reader = std::move(reader);
    // Keeps the start as it was asked for: -0.2 stays -0.2 here although the reader was given 0.
    s.startTime = start;
    return true;
}

void ClearStandby(VideoHandle* h) {
    CancelStream(h->standby);
    h->standbyFrames.clear();
}

namespace {

// Only for a handle whose decoder thread is not running and which is not in gVideoHandles. The
// sample and the readers go before the asset they came from.
void DestroyHandle(VideoHandle* h) {
    h->pendingSample.reset();
    h->pendingTime = -1;
    CancelStream(h->primary);
    ClearStandby(h);
    h->asset.reset();
    delete h;
}

} // namespace

// Until the decoder thread starts, nobody else knows the handle, so its fields are filled without
// its mutex. Once the handle exists, each failure has to pass through DestroyHandle.
VideoHandle* VideoOpen(const std::string& path, std::string& error) {
    std::string why;
    std::unique_ptr<os::MovieAsset> asset = OpenMovieAsset(path, why);
    if (!asset) {
        error = "could not open file";
        return nullptr;
    }
    if (!asset->HasVideo()) {
        error = "no video track in this file";
        return nullptr;
    }
    auto* h = new VideoHandle;
    h->asset = std::move(asset);
    // Provisional sizes, made positive here; the first decoded picture replaces them below.
    h->width = std::abs(h->asset->NaturalWidth());
    h->height = std::abs(h->asset->NaturalHeight());
    double d = h->asset->Duration();
    double td = h->asset->VideoTrackDuration();
    // The file's duration, else the video track's, else 0. NaN, infinity and values up to 0 are
    // passed over: an infinite d with a td of 12.5 gives 12.5.
    h->duration = (std::isfinite(d) && d > 0) ? d : (std::isfinite(td) && td > 0) ? td : 0;
    double rate = h->asset->NominalFrameRate();
    h->fps = rate > 0 ? rate : 30;
    if (Bench::MediaIoEnabled.load(std::memory_order_relaxed) == 1) {
        h->stats.reset(new VideoDecodeStats());
        h->stats->reserved = -1;
        h->stats->fps = h->fps;
        h->stats->lastDeliveredTime = -1;
    }
    if (!StartStream(h, h->primary, 0, error)) {
        DestroyHandle(h);
        return nullptr;
    }
    // Read ahead the first picture: its size is the true frame size.
    if (std::unique_ptr<os::MovieSample> s = ReadPicture(h->primary)) {
        // The sample is kept with its time, because the reader has already moved past it.
        h->pendingTime = s->Time();
        h->width = s->Width();
        h->height = s->Height();
        h->pendingSample = std::move(s);
        h->anyPicture = true;
        if (h->stats) h->stats->decoded.fetch_add(1);
    } else {
        // No picture at all: the stream has ended before it began, and a
        // reader that failed says why.
        h->endOfStream = true;
        h->decodeError = h->primary.failure;
        // A track that ends without a failure is at its end but not undecodable; only a reader
        // error sets this, and VideoFrameAt then returns at once.
        h->undecodable = !h->decodeError.empty();
    }
    // A track that states no picture size and gives no picture has nothing
    // to show at any size: a 0x0 handle would only move the fault to callers.
    if (h->width <= 0 || h->height <= 0) {
        error = "the video track has no picture size";
        DestroyHandle(h);
        return nullptr;
    }
    // Sizes are multiplied in 64 bits: a frame whose RGBA copy cannot be
    // allocated is refused here instead of overflowing later.
    std::uint64_t bytes = static_cast<std::uint64_t>(h->width) * 4u * static_cast<std::uint64_t>(h->height);
    if (bytes > kVideoMaxFrameBytes) {
        error = "video frame of " + std::to_string(h->width) + "x" + std::to_string(h->height) +
              " pixels is too large";
        DestroyHandle(h);
        return nullptr;
    }
    {
        // Registered before the thread starts, so the list already holds the handle when the
        // decoder first runs.
        std::lock_guard<std::mutex> lock(gVideoCacheMutex);
        gVideoHandles.push_back(h);
    }
    h->thread = os::Thread("morvanta-video", [h] { DecodeThreadMain(h); });
    if (!h->thread.Joinable()) {
        // A failed open leaves nothing registered.
        {
            std::lock_guard<std::mutex> lock(gVideoCacheMutex);
            gVideoHandles.erase(std::remove(gVideoHandles.begin(), gVideoHandles.end(), h), gVideoHandles.end());
        }
        DestroyHandle(h);
        error = "cannot start the decoder thread";
        return nullptr;
    }
    return h;
}

void VideoClose(VideoHandle* h) {
    if (!h) return;
    {
        std::lock_guard<std::mutex> lock(h->mutex);
        // Set under the mutex, so that a waiter cannot test the flag, miss the wake-up below and
        // then sleep on.
        h->stopRequested = true;
    }
    h->wake.notify_all();
    // After the join the decoder's own fields can be torn down here without a lock.
    h->thread.Join();
    h->pendingSample.reset();
    h->pendingTime = -1;
    CancelStream(h->primary);
    ClearStandby(h);
    {
        std::lock_guard<std::mutex> lock(gVideoCacheMutex);
        // Takes back this movie's share of the common total. The total is unsigned, so it stops at
        // 0 instead of wrapping.
        gVideoCacheBytes = gVideoCacheBytes > h->cacheBytes ? gVideoCacheBytes - h->cacheBytes : 0;
        // The handle leaves the list before it is deleted, so that code walking the list under
        // this lock cannot meet a dead pointer.
        gVideoHandles.erase(std::remove(gVideoHandles.begin(), gVideoHandles.end(), h), gVideoHandles.end());
    }
    h->asset.reset();
    delete h;
}

int VideoWidth(VideoHandle* h) { return h ? h->width : 0; }
int VideoHeight(VideoHandle* h) { return h ? h->height : 0; }
double VideoDuration(VideoHandle* h) { return h ? h->duration : 0; }

std::string VideoDecodeError(VideoHandle* h) {
    if (!h) return {};
    // The text is copied under the lock, since the decoder may be writing it.
    std::lock_guard<std::mutex> lock(h->mutex);
    return h->decodeError;
}

} // namespace Platform
