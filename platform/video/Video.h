#pragma once
// Movie playback: movies decoded in the background into a frame cache shared
// by all open movies, looked up by time from the render loop; and inspection
// of movie files.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace Bench {
// Process-wide benchmarking switch, off by default; 1 turns it on. Read once
// by every VideoOpen: a movie opened while it is on collects statistics.
extern std::atomic<std::uint8_t> MediaIoEnabled;
} // namespace Bench

namespace Platform {

struct VideoHandle;  // opaque; from VideoOpen, back through VideoClose

// A ring of samples: a value goes to values[count & 16383], then count + 1.
struct VideoStatsRing {
    float values[16384];
    std::uint64_t count;
};

// Decoding statistics of one movie, collected while Bench::MediaIoEnabled was
// on at VideoOpen. Owned by the handle, valid until VideoClose. Times in ms.
struct VideoDecodeStats {
    VideoStatsRing decodeMs;     // read plus conversion time of each frame read
    VideoStatsRing readMs;       // time to fetch each sample from the reader
    VideoStatsRing convertMs;    // time to convert each queued frame
    VideoStatsRing cacheHitMs;   // VideoFrameAt calls answered from the cache
    VideoStatsRing seekMs;       // from a seek request to the first frame after it
    std::atomic<std::int32_t> decoded;    // samples with a picture, both streams
    std::atomic<std::int32_t> cacheHits;
    std::atomic<std::int32_t> dropped;    // decoded but never delivered
    std::atomic<std::int32_t> seeks;
    double reserved;             // -1
    double fps;                  // the movie's frame rate
    double lastDeliveredTime;    // -1 before the first delivery
};

// Opens the movie at a file-system path (UTF-8) and starts its decoder thread.
// Null with error set on failure ("could not open file", "no video track in this
// file", or the reader's message).
VideoHandle* VideoOpen(const std::string& path, std::string& error);
// Stops the decoder, frees the handle and its cache entries. Null is ignored.
void VideoClose(VideoHandle* handle);

int VideoWidth(VideoHandle* handle);        // pixels; 0 for null
int VideoHeight(VideoHandle* handle);       // pixels; 0 for null
double VideoDuration(VideoHandle* handle);  // seconds; 0 for null or unknown

// The picture at movie time t (seconds). True when rgba now holds a picture
// it did not hold before: width * height * 4 bytes of RGBA, rows bottom-up.
// False (rgba untouched) for null, t < 0, no frame due yet or the frame
// already delivered. Calls for one handle must come from one thread.
bool VideoFrameAt(VideoHandle* handle, double t, std::vector<std::uint8_t>& rgba);
// True while the decoder owes a frame that is already due.
bool VideoDecodeIsCatchingUp(VideoHandle* handle);
// Why the decoder stopped early ("the video track could not be decoded", or
// the decoder's message); empty while it plays, and for null. When no picture
// was ever decoded, VideoFrameAt answers false at once from then on.
std::string VideoDecodeError(VideoHandle* handle);
// The handle's statistics, or null when they are off or the handle is null.
VideoDecodeStats* VideoBenchStats(VideoHandle* handle);

// What a movie file holds. Never fails: what cannot be read stays 0/false.
struct MovieInfo {
    bool hasVideo = false;
    bool hasAudio = false;
    double duration = 0;        // the movie's duration, s
    std::int32_t videoFrames = 0;  // samples actually read from the first video track
    double videoDuration = 0;   // first video track, s
    double audioDuration = 0;   // first audio track, s
    std::string decodeError;    // why counting stopped early; empty when the track read to its end
};
// Decodes the whole video track to count its samples: not for the render loop.
MovieInfo InspectMovie(const std::string& path);

} // namespace Platform
