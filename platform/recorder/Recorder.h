#pragma once
// Movie recording: rendered frames (RGBA or BGRA, rows bottom-up) and live or
// file audio written into an H.264 (.mp4, .m4v, .mov) or ProRes 4444 (.mov)
// movie. The render thread only hands frames to a bounded queue; conversion
// and encoding run on the recording's own serial encode queue.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Platform {

struct RecorderHandle; // opaque; from RecorderStart, back through RecorderStop or RecorderCancel

// Starts a recording into `path` (MPEG-4 for ".mp4"/".m4v", QuickTime movie
// otherwise). Width and height are rounded down to even numbers; fps below 1
// becomes 30. Audio comes from `audioFilePath` (looped when `loopAudio`), or
// else live through RecorderAppendAudio when `liveAudioSampleRate` > 0
// (stereo track when `liveAudioChannels` >= 2, mono otherwise). A file at a
// rate the audio encoder cannot take is resampled. An audio track that cannot
// be set up (a missing file, a movie without sound) leaves a video-only
// recording: the handle is returned and `error` says why there is no audio
// ("no audio track: ..."); it is empty when everything asked for is recorded.
// Null with `error` set on failure ("invalid recording size", "cannot add
// writer input", "startWriting failed", or the writer's message, such as an
// allocation failure for the size asked for). The movie is written under a
// temporary name beside `path` and takes its place only when complete.
RecorderHandle* RecorderStart(const std::string& path, int width, int height, int fps,
                              std::string& error, const std::string& audioFilePath = {},
                              bool loopAudio = false, double liveAudioSampleRate = 0,
                              int liveAudioChannels = 0, bool proRes = false);

// A frame buffer of width * height * 4 bytes, recycled when the pool has one.
std::vector<std::uint8_t> RecorderAcquireFrameBuffer(RecorderHandle* handle);
// Queues a frame covering `repeat` frame periods (at least 1), or drops it
// (false) when the queue is over its byte budget or the buffer is not
// width * height * 4 bytes. Never waits for the encoder.
bool RecorderAppend(RecorderHandle* handle, std::vector<std::uint8_t>&& frame, int repeat = 1);
bool RecorderAppend(RecorderHandle* handle, const std::vector<std::uint8_t>& frame);
// Frames are BGRA (true, the default) or RGBA (false).
void RecorderSetInputIsBgra(RecorderHandle* handle, bool isBgra);
bool RecorderQueueHasRoom(RecorderHandle* handle, std::size_t bytes);
void RecorderSetTestQueueByteBudget(RecorderHandle* handle, std::size_t bytes);
std::int32_t RecorderPendingFrameCount(RecorderHandle* handle);
std::int32_t RecorderDroppedFrameCount(RecorderHandle* handle);
std::int64_t RecorderFrameCount(RecorderHandle* handle); // video frames appended
// Lets the encoder take queued frames now, without waiting for its next turn.
void RecorderKickEncoder(RecorderHandle* handle);

// Live audio: `frames` interleaved stereo frames (left, right, ...).
bool RecorderAppendAudio(RecorderHandle* handle, const float* interleavedStereo, int frames);
void RecorderFlushPendingAudio(RecorderHandle* handle);
void RecorderFinishAudioInput(RecorderHandle* handle);

// Finishes the file and frees the handle (in every case but null). True when
// the file was written completely; `frameCount` and `droppedCount` (each may
// be null) receive the frames written and dropped. A recording without a
// single frame, or one whose writing failed (a full disk), fails and leaves
// no file; so does one the writer cannot finish within its time limit
// ("timed out finishing the file"), which bounds the wait even when a write
// never returns.
bool RecorderStop(RecorderHandle* handle, std::string& error, int* frameCount = nullptr,
                  int* droppedCount = nullptr);
// Abandons the recording, deletes its file and frees the handle.
void RecorderCancel(RecorderHandle* handle);
// One line of state for logs: "no recorder" for null.
std::string RecorderDebugState(RecorderHandle* handle);

} // namespace Platform
