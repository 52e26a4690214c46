#pragma once
// The state of one recording, shared by the start, queue, audio and finish
// code. Lock order: poolMutex and audioMutex may be taken while queueMutex is
// held, never the other way round.
#include "platform/os/queue/SerialQueue.h"
#include "platform/os/audiofile/AudioFileReader.h"
#include "platform/os/moviewriter/MovieWriter.h"
#include "platform/recorder/Recorder.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <semaphore>

namespace Platform {

// Non-interleaved float samples: channel c at data[c * capacity ...].
struct RecorderPcm {
    int channels = 0;
    int capacity = 0;
    int frameLength = 0;
    std::vector<float> data;
    float* Channel(int c) {
        return data.data() + static_cast<size_t>(c) * static_cast<size_t>(capacity);
    }
};

struct RecorderAudioFormat {
    double sampleRate = 0;
    int channels = 0;
};

struct RecorderHandle {
    struct QueuedFrame {
        std::vector<std::uint8_t> bytes;
        int repeat = 1;
    };

    ~RecorderHandle();

    std::unique_ptr<os::MovieWriter> writer;
    // The writer's video input and pixel buffer pool live in `writer`.
    int width = 0;
    int height = 0;
    int fps = 30;
    std::atomic<std::int64_t> frameIndex{0};
    std::atomic<bool> inputIsBgra{true};
    bool proRes = false;
    bool audioInput = false;
    std::unique_ptr<os::AudioFileReader> audioFile;
    std::unique_ptr<RecorderAudioFormat> audioFormat;
    std::unique_ptr<RecorderPcm> audioPcm;
    double audioSampleRate = 44100;
    std::int64_t audioFramesWritten = 0;
    std::vector<float> pendingAudio;
    bool loopAudio = false;
    bool audioExhausted = false;
    bool audioFinished = false;
    // Frames queued and pooled are each held within this many bytes: a
    // quarter of a second of 4K at 30 fps, half a second of 1080p at 60.
    std::size_t queueByteBudget = std::size_t{256} << 20;
    // How long RecorderStop waits for the writer to finish the file before
    // it abandons it (tests shorten it).
    double stopLimitSeconds = 60;
    std::mutex queueMutex;
    std::condition_variable queueCv;
    std::deque<QueuedFrame> queue;
    std::size_t queuedBytes = 0;
    bool stopRequested = false;
    std::mutex poolMutex;
    std::vector<std::vector<std::uint8_t>> framePool;
    std::size_t poolBytes = 0;
    std::atomic<std::int32_t> pendingFrames{0};
    std::atomic<std::int32_t> droppedFrames{0};
    // The frame in work on encodeQueue (only that thread touches these):
    // taken from the queue, with the frame periods it still has to fill.
    std::vector<std::uint8_t> currentFrame;
    int remainingRepeats = 0;
    bool currentIsBgra = true;
    // The writer holds a picture appended before, which repeats show again.
    bool writerHasPicture = false;
    std::atomic<bool> videoFinished{false};
    std::mutex audioMutex;
    std::unique_ptr<os::SerialQueue> encodeQueue;
    std::counting_semaphore<> finishedSignal{0};

    std::size_t FrameBytes() const {
        return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
    }
};

// H.264 average bit rate in bit/s for a recording of this size and rate.
std::int64_t RecorderH264BitRate(int width, int height, int fps);
// The encoder loop; runs only on encodeQueue. With `waitForFrames` it waits
// for the render thread's next frame (or the stop request) when the queue is
// empty; otherwise it returns then.
void RecorderPump(RecorderHandle* h, bool waitForFrames);
// Fills the frame buffer pool before the first frame.
void PreallocateFrameBuffers(RecorderHandle* h);
// Caller holds audioMutex.
void FlushPendingAudioLocked(RecorderHandle* h);
void AppendAudioUpToLocked(RecorderHandle* h, std::int64_t target);
// Audio sample the track must reach once `frames` video frames are written.
std::int64_t AudioTargetForFrames(const RecorderHandle* h, std::int64_t frames);

} // namespace Platform
