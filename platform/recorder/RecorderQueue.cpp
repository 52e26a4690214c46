// The frame queue between the render thread and the encoder, and the
// encoder loop that converts, stamps and appends the frames.
#include "platform/recorder/RecorderInternal.h"

#include <cstdio>

namespace Platform {
namespace {

bool Writing(const RecorderHandle* h) {
    return h->writer->Status() == os::MovieWriterStatus::Writing;
}

// Keeps a frame buffer for reuse while the pool stays within the budget.
void PoolFrame(RecorderHandle* h, std::vector<std::uint8_t>& bytes) {
    std::lock_guard<std::mutex> lock(h->poolMutex);
    if (h->poolBytes + bytes.size() <= h->queueByteBudget) {
        try {
            h->framePool.push_back(std::move(bytes));
            h->poolBytes += h->framePool.back().size();
        } catch (const std::bad_alloc&) {
            // Not kept for reuse; the next frame allocates its own.
        }
    }
}

// An empty queue always takes a frame, whatever its size.
bool QueueHasRoomLocked(const RecorderHandle* h, std::size_t bytes) {
    return h->queue.empty() || h->queuedBytes + bytes <= h->queueByteBudget;
}

// Frame buffers made before the first frame: as many as a 4K recording's
// queue budget holds plus the one being drawn and the one in work.
constexpr std::size_t kPreallocatedFrameBuffers = 10;

// Marks the inputs finished after the last frame; once per handle. File
// audio stays open: RecorderStop tops it up to the video's end first.
void FinishInputsLocked(RecorderHandle* h) {
    if (h->videoFinished.exchange(true)) return;
    if (Writing(h)) {
        h->writer->MarkVideoFinished();
        std::lock_guard<std::mutex> audio(h->audioMutex);
        if (h->audioInput && !h->audioFile && !h->audioFinished) {
            h->writer->MarkAudioFinished();
            h->audioFinished = true;
        }
    }
    h->finishedSignal.release();
}

} // namespace

std::int64_t AudioTargetForFrames(const RecorderHandle* h, std::int64_t frames) {
    return static_cast<std::int64_t>(static_cast<double>(frames) / h->fps * h->audioSampleRate);
}

// The buffers circulate (the writer gives back one for every frame it takes,
// a dropped frame's goes back to the pool), so the render thread allocates
// only while the queue grows beyond what was made here: never at 4K, and at
// 1080p only once the encoder is more than a dozen frames behind. A
// full-size allocation and its zero fill cost tens of milliseconds at 4K.
// Fewer are made when memory or the budget is short.
void PreallocateFrameBuffers(RecorderHandle* h) {
    for (std::size_t i = 0; i < kPreallocatedFrameBuffers; ++i) {
        std::vector<std::uint8_t> spare;
        try {
            spare.resize(h->FrameBytes());
        } catch (const std::bad_alloc&) {
            return;
        }
        PoolFrame(h, spare);
        if (!spare.empty()) return; // not kept: the pool is at its budget
    }
}

std::vector<std::uint8_t> RecorderAcquireFrameBuffer(RecorderHandle* h) {
    if (!h) return {};
    std::vector<std::uint8_t> buffer;
    {
        std::lock_guard<std::mutex> lock(h->poolMutex);
        if (!h->framePool.empty()) {
            buffer = std::move(h->framePool.back());
            h->framePool.pop_back();
            h->poolBytes -= std::min(h->poolBytes, buffer.size());
        }
    }
    try {
        buffer.resize(h->FrameBytes());
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "recorder: out of memory for a %dx%d frame\n", h->width, h->height);
        return {};
    }
    return buffer;
}

bool RecorderAppend(RecorderHandle* h, std::vector<std::uint8_t>&& frame, int repeat) {
    if (!h) return false;
    // A frame of another size would be read past its end (or cut): it is
    // refused like a frame over budget.
    if (frame.size() != h->FrameBytes()) {
        h->droppedFrames.fetch_add(1);
        return false;
    }
    std::unique_lock<std::mutex> lock(h->queueMutex);
    if (!QueueHasRoomLocked(h, frame.size())) {
        h->droppedFrames.fetch_add(1);
        PoolFrame(h, frame);
        return false;
    }
    repeat = std::max(repeat, 1);
    try {
        h->queue.push_back(RecorderHandle::QueuedFrame{std::move(frame), repeat});
    } catch (const std::bad_alloc&) {
        h->droppedFrames.fetch_add(1);
        return false;
    }
    h->pendingFrames.fetch_add(repeat);
    h->queuedBytes += h->queue.back().bytes.size();
    lock.unlock();
    h->queueCv.notify_one();
    return true;
}

bool RecorderAppend(RecorderHandle* h, const std::vector<std::uint8_t>& frame) {
    if (!h) return false;
    std::vector<std::uint8_t> copy;
    try {
        copy = frame;
    } catch (const std::bad_alloc&) {
        h->droppedFrames.fetch_add(1);
        return false;
    }
    return RecorderAppend(h, std::move(copy), 1);
}

void RecorderSetInputIsBgra(RecorderHandle* h, bool isBgra) {
    if (h) h->inputIsBgra.store(isBgra);
}

bool RecorderQueueHasRoom(RecorderHandle* h, std::size_t bytes) {
    if (!h) return false;
    std::lock_guard<std::mutex> lock(h->queueMutex);
    return QueueHasRoomLocked(h, bytes);
}

void RecorderSetTestQueueByteBudget(RecorderHandle* h, std::size_t bytes) {
    if (!h) return;
    std::lock_guard<std::mutex> lock(h->queueMutex);
    h->queueByteBudget = bytes;
}

std::int32_t RecorderPendingFrameCount(RecorderHandle* h) {
    return h ? h->pendingFrames.load() : 0;
}
std::int32_t RecorderDroppedFrameCount(RecorderHandle* h) {
    return h ? h->droppedFrames.load() : 0;
}
std::int64_t RecorderFrameCount(RecorderHandle* h) {
    return h ? h->frameIndex.load() : 0;
}

void RecorderKickEncoder(RecorderHandle* h) {
    if (!h) return;
    h->encodeQueue->Async([h] { RecorderPump(h, false); });
}

namespace {

// The writer stopped writing and is never ready again: the frame in work is
// given up and the end is signalled, so that stopping does not wait in vain
// for frames that cannot be written.
void SettleAfterWriterStopped(RecorderHandle* h) {
    h->pendingFrames.fetch_sub(h->remainingRepeats);
    h->remainingRepeats = 0;
    if (!h->videoFinished.exchange(true)) h->finishedSignal.release();
}

// Takes the next queued frame into work. False when there is none to take:
// the queue is empty (and, once stopping was asked for, the inputs are
// marked finished).
bool TakeNextFrame(RecorderHandle* h, bool waitForFrames) {
    std::unique_lock<std::mutex> lock(h->queueMutex);
    if (h->queue.empty()) {
        if (waitForFrames)
            h->queueCv.wait(lock, [h] { return !h->queue.empty() || h->stopRequested; });
        if (h->queue.empty()) {
            if (h->stopRequested && !h->videoFinished) FinishInputsLocked(h);
            return false;
        }
    }
    RecorderHandle::QueuedFrame next = std::move(h->queue.front());
    h->queue.pop_front();
    h->queuedBytes -= std::min(h->queuedBytes, next.bytes.size());
    lock.unlock();
    h->currentFrame = std::move(next.bytes);
    h->remainingRepeats = next.repeat;
    h->currentIsBgra = h->inputIsBgra.load(std::memory_order_relaxed);
    return true;
}

void CountWritten(RecorderHandle* h, int frames) {
    h->frameIndex.fetch_add(frames);
    h->pendingFrames.fetch_sub(frames);
    h->remainingRepeats -= frames;
}

void DropRestOfFrame(RecorderHandle* h) {
    h->pendingFrames.fetch_sub(h->remainingRepeats);
    h->droppedFrames.fetch_add(h->remainingRepeats);
    h->remainingRepeats = 0;
}

// The writer shows its last picture for `frames` more periods.
bool RepeatLastPicture(RecorderHandle* h, int frames) {
    if (frames <= 0) return true;
    if (!h->writer->RepeatVideo(h->frameIndex.load(), frames)) return false;
    CountWritten(h, frames);
    return true;
}

// Hands the frame in work to the writer in `picture` (its storage is
// exchanged, not copied; the writer's one conversion pass flips and
// swizzles). A frame covering several periods shows the previous picture
// until its last one; a first frame fills them all itself. Caller holds
// audioMutex. False when the writer refused it.
bool AppendFrameInWork(RecorderHandle* h, os::MoviePixelBuffer* picture) {
    os::MovieWriter& writer = *h->writer;
    if (h->writerHasPicture && !RepeatLastPicture(h, h->remainingRepeats - 1)) {
        writer.ReleasePixelBuffer(picture);
        return false;
    }
    if (!writer.AdoptPixels(picture, h->currentFrame)) {
        writer.ReleasePixelBuffer(picture);
        return false;
    }
    picture->bottomUp = true;
    picture->rgba = !h->currentIsBgra;
    if (!writer.AppendVideo(picture, h->frameIndex.load())) return false;
    h->writerHasPicture = true;
    CountWritten(h, 1);
    return RepeatLastPicture(h, h->remainingRepeats);
}

// The audio track follows the video to the end of the frames written.
void FollowVideoWithAudioLocked(RecorderHandle* h) {
    if (h->audioFile)
        AppendAudioUpToLocked(h, AudioTargetForFrames(h, h->frameIndex.load()));
    else
        FlushPendingAudioLocked(h);
}

} // namespace

void RecorderPump(RecorderHandle* h, bool waitForFrames) {
    for (;;) {
        if (!Writing(h)) return SettleAfterWriterStopped(h);
        if (h->remainingRepeats <= 0 && !TakeNextFrame(h, waitForFrames)) return;
        os::MoviePixelBuffer* picture = h->writer->ObtainPixelBuffer();
        if (!picture) {
            // Every picture of the writer's pool is in use. Asking arms the
            // writer's ready handler, which runs this loop again once one is
            // free or writing stops.
            if (!h->writer->VideoReady() && Writing(h)) return;
            continue;
        }
        bool appended;
        {
            std::lock_guard<std::mutex> audio(h->audioMutex);
            appended = AppendFrameInWork(h, picture);
            if (appended) FollowVideoWithAudioLocked(h);
        }
        if (!appended) DropRestOfFrame(h);
        // The storage the writer gave back in exchange (or the refused
        // frame) serves a later frame.
        PoolFrame(h, h->currentFrame);
    }
}

} // namespace Platform
