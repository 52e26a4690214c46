// The frame queue between the render thread and the encoder, and the
// encoder loop that converts, stamps and appends the frames.
#include "platform/recorder/RecorderInternal.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace Platform {
namespace {

constexpr int kPixelBufferAttempts = 5000;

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

// Bottom-up input rows to top-down BGRA. RGBA input is swizzled; its alpha
// survives only where the codec keeps it. False when there is no memory for
// the converted picture.
bool ConvertLocked(RecorderHandle* h) {
    const size_t row = static_cast<size_t>(h->width) * 4;
    try {
        h->convertedFrame.resize(h->FrameBytes());
    } catch (const std::bad_alloc&) {
        return false;
    }
    const std::uint8_t* in = h->currentFrame.data();
    std::uint8_t* out = h->convertedFrame.data();
    const bool bgra = h->inputIsBgra.load(std::memory_order_relaxed);
    for (int y = 0; y < h->height; ++y) {
        const std::uint8_t* src = in + static_cast<size_t>(h->height - 1 - y) * row;
        std::uint8_t* dst = out + static_cast<size_t>(y) * row;
        if (bgra) {
            std::memcpy(dst, src, row);
            continue;
        }
        for (size_t x = 0; x < row; x += 4) {
            dst[x] = src[x + 2];
            dst[x + 1] = src[x + 1];
            dst[x + 2] = src[x];
            dst[x + 3] = h->proRes ? src[x + 3] : 255;
        }
    }
    return true;
}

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
    if (h->queuedBytes + frame.size() > h->queueByteBudget && !h->queue.empty()) {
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
    return h->queue.empty() || h->queuedBytes + bytes <= h->queueByteBudget;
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

void RecorderPump(RecorderHandle* h, bool wait) {
    os::MovieWriter& writer = *h->writer;
    // A writer that stopped writing is never ready again: the loop head
    // settles the accounts and signals the end, so that stopping does not
    // wait in vain for frames that cannot be written.
    bool ready = writer.VideoReady() || !Writing(h);
    while (ready) {
        if (!Writing(h)) {
            h->pendingFrames.fetch_sub(h->remainingRepeats);
            h->remainingRepeats = 0;
            if (!h->videoFinished.exchange(true)) h->finishedSignal.release();
            return;
        }
        if (h->remainingRepeats <= 0) {
            std::unique_lock<std::mutex> lock(h->queueMutex);
            if (h->queue.empty()) {
                if (!wait) {
                    // A run kicked after the stop request ends the inputs
                    // itself rather than leave them to a waiting run.
                    if (h->stopRequested && !h->videoFinished) FinishInputsLocked(h);
                    return;
                }
                h->queueCv.wait(lock, [h] { return !h->queue.empty() || h->stopRequested; });
                if (h->queue.empty()) {
                    if (!h->videoFinished) FinishInputsLocked(h);
                    return;
                }
            }
            RecorderHandle::QueuedFrame next = std::move(h->queue.front());
            h->queue.pop_front();
            h->currentFrame = std::move(next.bytes);
            h->currentRepeat = h->remainingRepeats = next.repeat;
            h->queuedBytes -= std::min(h->queuedBytes, h->currentFrame.size());
            if (!ConvertLocked(h)) {
                // No memory for the converted picture: the frame is dropped.
                h->pendingFrames.fetch_sub(h->remainingRepeats);
                h->droppedFrames.fetch_add(h->remainingRepeats);
                h->remainingRepeats = 0;
                PoolFrame(h, h->currentFrame);
                lock.unlock();
                ready = writer.VideoReady() || !Writing(h);
                continue;
            }
        }
        const std::vector<std::uint8_t>& source =
            (h->remainingRepeats == 1 || !h->havePreviousFrame) ? h->convertedFrame
                                                                : h->previousFrame;

        bool appended = false;
        os::MoviePixelBuffer* pb = nullptr;
        for (int attempt = 0; attempt < kPixelBufferAttempts; ++attempt) {
            pb = writer.ObtainPixelBuffer();
            if (pb || !Writing(h)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (pb) {
            const size_t row = static_cast<size_t>(h->width) * 4;
            if (static_cast<size_t>(pb->bytesPerRow) == row) {
                std::memcpy(pb->data, source.data(), source.size());
            } else {
                for (int y = 0; y < h->height; ++y)
                    std::memcpy(pb->data + static_cast<size_t>(y) * pb->bytesPerRow,
                                source.data() + y * row, row);
            }
            const std::int64_t index = h->frameIndex.load();
            std::lock_guard<std::mutex> audio(h->audioMutex);
            if (!Writing(h)) {
                writer.ReleasePixelBuffer(pb);
            } else if (writer.AppendVideo(pb, index)) { // takes the buffer back in every case
                appended = true;
                // The audio track follows the video to the end of this frame.
                if (h->audioFile)
                    AppendAudioUpToLocked(h, AudioTargetForFrames(h, index + 1));
                else
                    FlushPendingAudioLocked(h);
            }
        }
        bool frameDone = false;
        if (appended) {
            h->frameIndex.fetch_add(1);
            h->pendingFrames.fetch_sub(1);
            frameDone = --h->remainingRepeats <= 0;
        } else {
            h->pendingFrames.fetch_sub(h->remainingRepeats);
            h->droppedFrames.fetch_add(h->remainingRepeats);
            h->remainingRepeats = 0;
            frameDone = true;
        }
        if (frameDone) {
            std::swap(h->convertedFrame, h->previousFrame);
            h->havePreviousFrame = true;
            PoolFrame(h, h->currentFrame);
        }
        ready = writer.VideoReady() || !Writing(h);
    }
    std::lock_guard<std::mutex> lock(h->queueMutex);
    if (h->stopRequested && h->queue.empty() && h->remainingRepeats <= 0 && !h->videoFinished)
        FinishInputsLocked(h);
}

} // namespace Platform
