// Ending a recording: stopping (drain, finish the file) or cancelling, and a
// one-line state for diagnostics.
#include "platform/recorder/RecorderInternal.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <thread>

namespace Platform {
namespace {

constexpr int kAudioDrainAttempts = 200;
constexpr auto kAudioDrainPause = std::chrono::milliseconds(5);
constexpr auto kEncoderTimeout = std::chrono::seconds(60);
// File audio still missing at the end waits this long at most for the audio
// input to take it.
constexpr auto kAudioTopUpLimit = std::chrono::seconds(10);
constexpr auto kAudioTopUpPause = std::chrono::milliseconds(2);

bool Writing(const RecorderHandle* h) {
    return h->writer->Status() == os::MovieWriterStatus::Writing;
}

// Frames can come faster than real time, and then the file audio falls
// behind: the audio input takes only about a second ahead of the encoder.
// Before the track ends it is fed up to the video's end time, waiting for
// the input to take more, as live audio is drained.
void FinishFileAudio(RecorderHandle* h, std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(h->audioMutex);
            if (!h->audioInput || !h->audioFile || h->audioFinished || !Writing(h)) return;
            const std::int64_t target = AudioTargetForFrames(h, h->frameIndex.load());
            AppendAudioUpToLocked(h, target);
            if (h->audioFramesWritten >= target || h->audioExhausted ||
                std::chrono::steady_clock::now() >= deadline) {
                h->writer->MarkAudioFinished();
                h->audioFinished = true;
                return;
            }
        }
        std::this_thread::sleep_for(kAudioTopUpPause);
    }
}

} // namespace

bool RecorderStop(RecorderHandle* h, std::string& error, int* frameCount, int* droppedCount) {
    if (!h) return false;
    std::unique_ptr<RecorderHandle> owned(h);

    for (int i = 0; i < kAudioDrainAttempts; ++i) {
        {
            std::lock_guard<std::mutex> lock(h->audioMutex);
            if (h->pendingAudio.empty()) break;
            FlushPendingAudioLocked(h);
            if (h->pendingAudio.empty()) break;
        }
        std::this_thread::sleep_for(kAudioDrainPause);
    }
    if (h->audioFile) {
        std::lock_guard<std::mutex> lock(h->audioMutex);
        AppendAudioUpToLocked(h, AudioTargetForFrames(h, h->frameIndex.load()));
    }
    {
        std::lock_guard<std::mutex> lock(h->queueMutex);
        h->stopRequested = true;
    }
    h->queueCv.notify_one();
    RecorderKickEncoder(h);

    if (!h->finishedSignal.try_acquire_for(kEncoderTimeout)) {
        {
            std::lock_guard<std::mutex> lock(h->audioMutex);
            if (Writing(h)) {
                h->writer->MarkVideoFinished();
                if (h->audioInput && !h->audioFinished) {
                    h->writer->MarkAudioFinished();
                    h->audioFinished = true;
                }
            }
        }
        h->encodeQueue->Sync();
    }
    const auto writerLimit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(h->stopLimitSeconds));
    FinishFileAudio(h, std::min<std::chrono::steady_clock::duration>(kAudioTopUpLimit, writerLimit));
    if (frameCount) *frameCount = static_cast<int>(h->frameIndex.load());
    if (droppedCount) *droppedCount = h->droppedFrames.load();

    std::mutex doneMutex;
    std::condition_variable doneCv;
    bool done = false;
    h->writer->FinishWriting([&] {
        std::lock_guard<std::mutex> lock(doneMutex);
        done = true;
        doneCv.notify_one();
    });
    bool inTime;
    {
        std::unique_lock<std::mutex> lock(doneMutex);
        inTime = doneCv.wait_for(lock, writerLimit, [&] { return done; });
    }
    if (inTime && h->writer->Status() == os::MovieWriterStatus::Completed) {
        error.clear();
        return true;
    }
    const std::string writerError = h->writer->Error();
    if (!writerError.empty())
        error = writerError;
    else
        error = inTime ? "write failed" : "timed out finishing the file";
    // The movie is incomplete either way: it is deleted (a write that never
    // returns is abandoned after a short grace, so this is bounded too).
    h->writer->CancelWriting();
    return false;
}

void RecorderCancel(RecorderHandle* h) {
    if (!h) return;
    std::unique_ptr<RecorderHandle> owned(h);
    {
        std::lock_guard<std::mutex> lock(h->queueMutex);
        std::int32_t repeats = 0;
        for (const auto& f : h->queue)
            repeats += f.repeat;
        h->queue.clear();
        h->queuedBytes = 0;
        h->pendingFrames.fetch_sub(repeats);
        h->stopRequested = true;
    }
    h->queueCv.notify_one();
    {
        std::lock_guard<std::mutex> lock(h->audioMutex);
        h->pendingAudio.clear();
    }
    h->encodeQueue->Sync();
    std::lock_guard<std::mutex> lock(h->audioMutex);
    if (Writing(h)) h->writer->CancelWriting();
}

std::string RecorderDebugState(RecorderHandle* h) {
    if (!h) return "no recorder";
    size_t queued, bytes;
    {
        std::lock_guard<std::mutex> lock(h->queueMutex);
        queued = h->queue.size();
        bytes = h->queuedBytes;
    }
    int status, videoReady, audioReady;
    size_t backlog;
    long long written;
    {
        std::lock_guard<std::mutex> lock(h->audioMutex);
        status = static_cast<int>(h->writer->Status());
        videoReady = h->writer->VideoReady() ? 1 : 0;
        audioReady = h->audioInput && h->writer->AudioReady() ? 1 : 0;
        written = h->audioFramesWritten;
        backlog = h->pendingAudio.size() / 2;
    }
    char buf[256];
    std::snprintf(
        buf, sizeof buf,
        "writer=%d videoReady=%d audioReady=%d queued=%zu (%zuKB) frameIdx=%lld audioBacklog=%zu "
        "audioWritten=%lld",
        status, videoReady, audioReady, queued, bytes / 1024,
        static_cast<long long>(h->frameIndex.load()), backlog, written);
    return buf;
}

} // namespace Platform
