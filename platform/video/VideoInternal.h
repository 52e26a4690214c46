#pragma once
// Internals shared by the video playback files (handle, decoder, lookup).
#include "platform/os/video/MovieReader.h"
#include "platform/os/queue/Thread.h"
#include "platform/video/Video.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Platform {

struct ReadyVideoFrame {
    double time = 0;
    std::vector<std::uint8_t> pixels;
};

struct CachedVideoFrame {
    double time = 0;
    std::vector<std::uint8_t> pixels;
    std::uint64_t lastUse = 0;
};

struct VideoStream {
    std::unique_ptr<os::MovieReader> reader;
    double startTime = 0;
    bool ended = false;
    std::string failure;  // why the reader ended, when it failed while decoding
};

struct VideoHandle {
    std::unique_ptr<os::MovieAsset> asset;
    std::int32_t width = 0;
    std::int32_t height = 0;
    double duration = 0;
    double fps = 30;

    // Decoder thread only, once it runs.
    VideoStream primary;
    VideoStream standby;
    std::deque<ReadyVideoFrame> standbyFrames;
    std::unique_ptr<os::MovieSample> pendingSample;
    double pendingTime = -1;
    double skipUntil = -1;
    bool anyPicture = false;  // a reader of this handle has yielded a picture

    std::mutex mutex;
    std::condition_variable wake;
    os::Thread thread;
    bool stopRequested = false;
    std::atomic<double> playhead{0.0};
    // Guarded by mutex.
    std::uint64_t seekGeneration = 0;
    double seekStart = 0;
    double seekTime = 0;
    bool seekBackward = false;
    double standbyTarget = 0;
    double standbyFirstTime = -1;
    std::deque<ReadyVideoFrame> readyFrames;
    std::vector<std::vector<std::uint8_t>> spareBuffers;
    double nextDueTime = -1;
    bool endOfStream = false;
    double lastPoppedTime = -1;
    std::string decodeError;   // why decoding stopped early; empty while it has not
    bool undecodable = false;  // decoding failed before any picture: nothing will ever come

    // The lookup thread only.
    double lastDeliveredTime = -1;
    bool servedFromCache = false;
    double benchSeekStartMs = -1;

    // Guarded by gVideoCacheMutex.
    std::vector<CachedVideoFrame> cache;
    std::uint64_t cacheBytes = 0;

    std::unique_ptr<VideoDecodeStats> stats;
};

// Two times closer than this are the same time (frame times, the playhead,
// seek targets).
constexpr double kVideoTimeSlack = 0.001;
// A standby stream answers a seek to a time up to this long after its first
// frame: the frame it holds is still the one on screen there, or the next
// few are decoded in less time than a new reader takes to start.
constexpr double kVideoStandbyReuseWindow = 0.25;
// Without a frame rate: the cache match window (about 1/30 s less the slack)
// and the decoder's frame interval (30 fps).
constexpr double kVideoFallbackMatchWindow = 0.0323;
constexpr double kVideoFallbackFrameIntervalMs = 1000.0 / 30.0;
constexpr std::uint64_t kVideoCacheBudgetBytes = 536870912;  // 512 MiB over all movies
constexpr std::size_t kVideoCacheFramesPerHandle = 512;
constexpr std::size_t kVideoFramePoolMax = 8;
// Largest picture the layer will allocate (a 16384 x 16384 RGBA frame).
constexpr std::uint64_t kVideoMaxFrameBytes = 1ull << 30;

extern std::vector<VideoHandle*> gVideoHandles;
extern std::mutex gVideoCacheMutex;
extern std::uint64_t gVideoCacheBytes;
extern std::uint64_t gVideoCacheClock;
extern std::vector<std::vector<std::uint8_t>> gVideoFramePool;

bool StartStream(VideoHandle* h, VideoStream& s, double start, std::string& error);
void CancelStream(VideoStream& s);  // cancel and release the reader, ended = false
void ClearStandby(VideoHandle* h);
void DecodeThreadMain(VideoHandle* h);
// Fetches samples until one has a picture. Null at the end of the stream,
// which is then `ended`, with `failure` set when the reader failed.
std::unique_ptr<os::MovieSample> ReadPicture(VideoStream& s);
// Converts a sample into bottom-up, tightly packed RGBA of the handle's
// declared size (a picture of another size is scaled). False when it has no
// picture, the size is 0 or too large to allocate, or conversion fails.
bool ConvertSample(const VideoHandle* h, os::MovieSample* sample, std::vector<std::uint8_t>& pixels);
void DropCacheFrameAt(VideoHandle* h, std::size_t index);  // gVideoCacheMutex held
// Converts a frame into the shared cache (never queued), evicting this movie's
// least recently used frame at 512 entries and any movie's beyond the budget.
// Takes gVideoCacheMutex; the handle's mutex must not be held.
void CacheInsertFrame(VideoHandle* h, os::MovieSample* sample, double time);
// Steady clock in milliseconds.
double VideoNowMs();
void RecordStat(VideoStatsRing& ring, double ms);
// Gives a buffer to the handle's spare list if it is empty (mutex held).
void RecycleBufferLocked(VideoHandle* h, std::vector<std::uint8_t>&& buffer);

// Where movie files come from; tests substitute a scripted reader. Null
// restores the system's movie reader.
using MovieAssetOpener = std::unique_ptr<os::MovieAsset> (*)(const std::string& path, std::string& error);
void SetMovieAssetOpener(MovieAssetOpener opener);
std::unique_ptr<os::MovieAsset> OpenMovieAsset(const std::string& path, std::string& error);

} // namespace Platform
