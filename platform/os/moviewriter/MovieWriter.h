#pragma once
// Movie files written from BGRA pictures and float audio: one video input
// (H.264, or ProRes 4444 with alpha) and at most one AAC audio input, with
// time stamps counted in frames and in samples. Encoding and muxing run on a
// thread of the writer's own; the inputs report when they can take more.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Platform::os {

enum class MovieWriterStatus { Unknown = 0, Writing = 1, Completed = 2, Failed = 3, Cancelled = 4 };
enum class MovieFileType { Mpeg4, QuickTime };

struct MovieVideoSettings {
    bool proRes = false; // ProRes 4444 with alpha; H.264 High otherwise
    int width = 0;       // even
    int height = 0;      // even
    int fps = 30;        // time stamps are in units of 1/fps s
    int64_t bitRate = 0; // H.264 average bit rate
};

struct MovieAudioSettings {
    int sampleRate = 48000; // time stamps are in samples
    int channels = 2;       // 1 or 2
    int bitRate = 160000;
};

// Pictures in flight between the caller and the encoder; all in use means
// the video input is not ready.
constexpr int kMovieWriterPoolSize = 4;

// A picture lent by the writer's pool: BGRA rows, top-down, bytesPerRow >=
// width * 4. The caller may say its rows run bottom-up or its pixels are
// RGBA: the one conversion pass to the codec's format reads them so, which
// spares a separate flip or swizzle.
struct MoviePixelBuffer {
    uint8_t* data = nullptr;
    int bytesPerRow = 0;
    int width = 0;
    int height = 0;
    bool bottomUp = false;
    bool rgba = false;
};

class MovieWriter {
  public:
    virtual ~MovieWriter() = default;
    // False when the container cannot hold the codec or the encoder refuses
    // the settings. Only before StartWriting.
    virtual bool AddVideoInput(const MovieVideoSettings& settings) = 0;
    virtual bool AddAudioInput(const MovieAudioSettings& settings) = 0;
    // Creates the file under a temporary name beside the path and starts the
    // timeline at zero. The movie replaces what is at the path (a regular
    // file or a symbolic link; anything else there is left alone and fails)
    // only once it is complete. False with Error() set on failure.
    virtual bool StartWriting() = 0;
    virtual MovieWriterStatus Status() const = 0;
    // What went wrong, once the status is Failed; empty otherwise.
    virtual std::string Error() const = 0;

    // Whether the input takes more data now. A false answer arms the
    // ready handler: it runs once the video input can take data again (or
    // the writer stops writing).
    virtual bool VideoReady() = 0;
    virtual bool AudioReady() = 0;
    // Runs on the writer's thread; must not call back into the writer.
    virtual void SetVideoReadyHandler(std::function<void()> handler) = 0;

    // A free picture of the pool, or null when all are in use.
    virtual MoviePixelBuffer* ObtainPixelBuffer() = 0;
    // Returns a picture that will not be appended.
    virtual void ReleasePixelBuffer(MoviePixelBuffer* buffer) = 0;
    // Exchanges the picture's storage with `pixels` when that holds exactly
    // width * height * 4 bytes, so that a caller's frame is appended without
    // a copy; `pixels` receives the storage the picture had. False, with
    // nothing exchanged, for any other size.
    virtual bool AdoptPixels(MoviePixelBuffer* buffer, std::vector<uint8_t>& pixels) = 0;
    // Appends a picture (taken back into the pool in every case) shown at
    // frame `frameIndex`. False when the writer is not writing or the input
    // was finished.
    virtual bool AppendVideo(MoviePixelBuffer* buffer, int64_t frameIndex) = 0;
    // Shows the last appended picture again at `count` frames from
    // `firstFrameIndex` on, without converting it again. False when no
    // picture was appended yet, the index is not past the last one, or the
    // writer is not writing.
    virtual bool RepeatVideo(int64_t firstFrameIndex, int64_t count) = 0;
    // Appends `frames` frames of planar float samples (channel c at
    // channels[c]) that start at sample `startSample` of the track.
    virtual bool AppendAudio(const float* const* channels, int frames, int64_t startSample) = 0;
    virtual void MarkVideoFinished() = 0;
    virtual void MarkAudioFinished() = 0;
    virtual bool HasAudioInput() const = 0;

    // Finishes every input and the file; `done` runs on the writer's thread
    // once the status is Completed or Failed. A movie without a single
    // picture fails ("no frames were recorded"); a failed movie is deleted.
    virtual void FinishWriting(std::function<void()> done) = 0;
    // Stops at once and deletes the file the writer created. Bounded: a
    // write that does not return within a few seconds is abandoned (its
    // thread ends on its own later and calls nothing back).
    virtual void CancelWriting() = 0;
    // Ends the writer's thread: no handler or callback runs after this. A
    // writer still writing counts as cancelled, and its file is deleted.
    virtual void Close() = 0;
};

// The sample rate the audio encoder takes for sound at `sampleRate`: the
// rate itself when the encoder supports it, else the nearest one above it
// (or the highest there is), to which the sound must be resampled.
int MovieAudioRateFor(int sampleRate);

// Tests only: while set, every write of every writer waits (a disk that stops
// answering) until it is cleared or the writer is abandoned.
void StallMovieWritesForTesting(bool stall);
// Tests only: while set, every writer's thread waits before it converts a
// picture (an encoder that has fallen far behind) until it is cleared.
void StallMovieEncodingForTesting(bool stall);
// Tests only: writer threads still running, abandoned ones included.
int LiveMovieWriterThreadsForTesting();

// A writer for `path`; nothing touches the file system before StartWriting.
std::unique_ptr<MovieWriter> CreateMovieWriter(const std::string& path, MovieFileType type,
                                               std::string& err);

} // namespace Platform::os
