// The audio track of a recording: live samples pushed by the host, or an
// audio file appended in step with the video.
#include "platform/recorder/RecorderInternal.h"

#include <algorithm>
#include <cstdio>

namespace Platform {
namespace {

// 30 s of stereo at 48 kHz.
constexpr size_t kMaxPendingFloats = 2880000;
// File audio is read and appended in pieces of at most this many frames.
constexpr int kFileChunkFrames = 4096;

bool Writing(const RecorderHandle* h) {
    return h->writer->Status() == os::MovieWriterStatus::Writing;
}

// False when there is no memory for the buffer.
bool EnsurePcm(RecorderHandle* h, int frames) {
    // A buffer that is already large enough is reused. A new one replaces it only once fully
    // allocated, so a failed allocation leaves the old one in place.
    if (h->audioPcm && h->audioPcm->capacity >= frames) return true;
    try {
        auto pcm = std::make_unique<RecorderPcm>();
        pcm->channels = h->audioFormat->channels;
        pcm->capacity = frames;
        pcm->data.assign(static_cast<size_t>(pcm->channels) * static_cast<size_t>(frames), 0.0f);
        h->audioPcm = std::move(pcm);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// Hands the buffer to the audio input at sample audioFramesWritten.
bool AppendPcmLocked(RecorderHandle* h) {
    RecorderPcm& pcm = *h->audioPcm;
    if (pcm.frameLength <= 0) return false;
    const float* planes[2] = {pcm.Channel(0), pcm.channels > 1 ? pcm.Channel(1) : nullptr};
    return h->writer->AppendAudio(planes, pcm.frameLength, h->audioFramesWritten);
}

} // namespace

// Moves the queued live samples to the writer in one append. The caller holds audioMutex. When the
// input is not ready or refuses the samples, they stay queued for the next call.
void FlushPendingAudioLocked(RecorderHandle* h) {
    if (!h->audioInput || h->audioFile || h->pendingAudio.empty() || h->audioFinished ||
        !Writing(h) || !h->writer->AudioReady())
        return;
    // The queue holds left/right pairs, so 9600 floats are 4800 frames.
    const size_t n = h->pendingAudio.size() / 2;
    // The floor of 4096 frames lets small pushes share one buffer instead of growing it each time.
    if (!EnsurePcm(h, static_cast<int>(std::max<size_t>(n, 4096)))) return;
    RecorderPcm& pcm = *h->audioPcm;
    pcm.frameLength = static_cast<int>(n);
    float* left = pcm.Channel(0);
    // A mono track takes the left sample of each pair.
    float* right = pcm.channels > 1 ? pcm.Channel(1) : nullptr;
    const float* in = h->pendingAudio.data();
    for (size_t i = 0; i < n; ++i) {
        left[i] = in[2 * i];
        if (right) right[i] = in[2 * i + 1];
    }
    if (AppendPcmLocked(h)) {
        // The count is also the position of the next append, so it moves only for samples the
        // writer accepted.
        h->audioFramesWritten += static_cast<std::int64_t>(n);
        h->pendingAudio.clear();
    }
}

// Appends file audio until audioFramesWritten reaches `target`, a total counted from the start of
// the recording, not an amount to add. The caller holds audioMutex. It never waits: when the input
// is full it returns, and a later call goes on from the same place.
void AppendAudioUpToLocked(RecorderHandle* h, std::int64_t target) {
    if (!h->audioInput || !h->audioFile || h->audioExhausted || !Writing(h) || h->audioFinished ||
        h->audioFramesWritten >= target)
        return;
    os::AudioFileReader& file = *h->audioFile;
    while (h->audioFramesWritten < target) {
        if (!h->writer->AudioReady()) return;
        if (file.AtEnd()) {
            if (!h->loopAudio) {
                h->audioExhausted = true;
                return;
            }
            std::string err;
            // The second end check catches a file with no frames, which would otherwise rewind
            // forever.
            if (!file.Rewind(err) || file.AtEnd()) return;
        }
        // With 10000 frames to go, the passes ask for 4096, 4096 and 1808 frames, so the track
        // does not run past the target.
        const int chunk = static_cast<int>(
            std::min<std::int64_t>(target - h->audioFramesWritten, kFileChunkFrames));
        if (!EnsurePcm(h, kFileChunkFrames)) return;
        RecorderPcm& pcm = *h->audioPcm;
        pcm.frameLength = 0;
        float* planes[2] = {pcm.Channel(0), pcm.channels > 1 ? pcm.Channel(1) : nullptr};
        std::string err;
        const int got = file.Read(planes, chunk, err);
        if (got <= 0) {
            // A file that cannot be decoded further ends the track here.
            h->audioExhausted = true;
            return;
        }
        pcm.frameLength = got;
        if (!h->writer->AudioReady()) {
            // The chunk goes back to the file, so nothing read is skipped
            // when appending resumes.
            file.Unread(planes, got);
            return;
        }
        if (!AppendPcmLocked(h)) {
            file.Unread(planes, got);
            return;
        }
        // Counts what was read, not what was asked for, since a read near the file's end may be
        // short.
        h->audioFramesWritten += got;
    }
}

// True means the samples were queued, not that the writer has them yet. Live samples are refused
// when the track comes from a file, after the audio was finished, or when the writer is not
// writing.
bool RecorderAppendAudio(RecorderHandle* h, const float* interleavedStereo, int frames) {
    if (!h || frames <= 0 || !interleavedStereo || !h->audioInput) return false;
    std::lock_guard<std::mutex> lock(h->audioMutex);
    if (!Writing(h) || h->audioFinished || h->audioFile) return false;
    const size_t floats = static_cast<size_t>(frames) * 2;
    // Only the newest samples that fit are kept: older ones would be dropped
    // right away anyway.
    size_t dropped = 0;
    size_t take = floats;
    if (take > kMaxPendingFloats) {
        dropped += take - kMaxPendingFloats;
        take = kMaxPendingFloats;
    }
    // Skips the oldest part of an oversized push; `take` is then the whole limit.
    const float* src = interleavedStereo + (floats - take);
    // Makes room by erasing from the front. With 2879000 floats queued and 2000 arriving, the
    // excess is 1000, so the oldest 500 frames go. All these counts are even, which keeps left and
    // right paired.
    if (h->pendingAudio.size() + take > kMaxPendingFloats) {
        const size_t excess = h->pendingAudio.size() + take - kMaxPendingFloats;
        h->pendingAudio.erase(h->pendingAudio.begin(),
                              h->pendingAudio.begin() + static_cast<std::ptrdiff_t>(excess));
        dropped += excess;
    }
    try {
        h->pendingAudio.insert(h->pendingAudio.end(), src, src + take);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "recorder: out of memory for audio, dropped %d frames\n", frames);
        return false;
    }
    if (dropped > 0)
        std::fprintf(stderr, "recorder: audio encoder backlog overflowed, dropped %zu frames\n",
                     dropped / 2);
    FlushPendingAudioLocked(h);
    return true;
}

void RecorderFlushPendingAudio(RecorderHandle* h) {
    if (!h) return;
    std::lock_guard<std::mutex> lock(h->audioMutex);
    FlushPendingAudioLocked(h);
    // Only one of the two calls does any work, as the live flush returns early for file audio. The
    // target reaches one frame past those counted, so the audio is ready for the next frame.
    if (h->audioFile) AppendAudioUpToLocked(h, AudioTargetForFrames(h, h->frameIndex.load() + 1));
}

void RecorderFinishAudioInput(RecorderHandle* h) {
    if (!h) return;
    std::lock_guard<std::mutex> lock(h->audioMutex);
    if (h->audioFinished || !Writing(h)) return;
    FlushPendingAudioLocked(h);
    // Samples the writer has not taken keep the track open; the caller can try again later.
    if (!h->pendingAudio.empty()) return;
    // Without the extra frame used while recording, so the audio is not fed past the end of the
    // video.
    if (h->audioFile) AppendAudioUpToLocked(h, AudioTargetForFrames(h, h->frameIndex.load()));
    if (h->audioInput) h->writer->MarkAudioFinished();
    // From here on the append and flush functions turn away further audio, and a second call
    // returns early instead of marking the input finished twice.
    h->audioFinished = true;
}

} // namespace Platform
