// The decoder thread, the frame cache and lookups, driven by a scripted movie
// so that every step happens when the test says so.
#include "platform/video/VideoInternal.h"
#include "tests/video/FakeMovie.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <dlfcn.h>
#include <pthread.h>
#include <thread>

// Thread creation that fails on request, for the open that cannot start its
// decoder. Everything else goes to the real pthread_create.
namespace {
std::atomic<bool> gFailThreadCreation{false};
}
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Create sReal = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    if (gFailThreadCreation.load()) return EAGAIN;
    return sReal(thread, attr, start, arg);
}

using namespace Platform;
using Platform::test::FakeFrameIndex;
using Platform::test::FakeMovie;
using Platform::test::FakeMovies;

namespace {

class VideoDecoder : public ::testing::Test {
protected:
    void SetUp() override { Bench::MediaIoEnabled = 1; }
    void TearDown() override {
        for (auto& [h, m] : open_) {
            m->Gate(false);
            m->GateConversions(false);
            VideoClose(h);
        }
        Bench::MediaIoEnabled = 0;
    }
    VideoHandle* Open(const std::string& path, const std::shared_ptr<FakeMovie>& m) {
        std::string err;
        VideoHandle* h = VideoOpen(path, err);
        EXPECT_NE(h, nullptr) << err;
        if (h) open_.emplace_back(h, m);
        return h;
    }
    void Close(VideoHandle* h) {
        for (size_t i = 0; i < open_.size(); ++i) {
            if (open_[i].first != h) continue;
            open_[i].second->Gate(false);
            open_[i].second->GateConversions(false);
            open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(i));
            VideoClose(h);
            return;
        }
    }
    // Polls at t until frame `want` is delivered (a step forward may first
    // show an older due frame); the last frame delivered, or -1.
    static int WaitFrame(VideoHandle* h, double t, std::vector<uint8_t>& rgba, int want) {
        int last = -1;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (VideoFrameAt(h, t, rgba)) last = FakeFrameIndex(rgba);
            if (last == want) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return last;
    }
    // The first frame delivered at t, or -1.
    static int FirstFrame(VideoHandle* h, double t, std::vector<uint8_t>& rgba) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (VideoFrameAt(h, t, rgba)) return FakeFrameIndex(rgba);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return -1;
    }
    template <class F>
    static bool WaitUntil(F condition) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    static std::vector<double> CacheTimes(VideoHandle* h) {
        std::lock_guard<std::mutex> lock(gVideoCacheMutex);
        std::vector<double> t;
        for (auto& e : h->cache) t.push_back(e.time);
        return t;
    }
    static uint64_t CacheBytes() {
        std::lock_guard<std::mutex> lock(gVideoCacheMutex);
        return gVideoCacheBytes;
    }

    FakeMovies fakes_;
    std::vector<std::pair<VideoHandle*, std::shared_ptr<FakeMovie>>> open_;
};

TEST_F(VideoDecoder, OpeningTakesSizeRateAndDurationFromTheRightPlace) {
    struct Row {
        const char* name;
        void (*script)(FakeMovie&);
        int width, height;
        double duration, fps;
        const char* error;
    };
    const Row rows[] = {
        {"first picture wins over the natural size",
         [](FakeMovie& m) { m.pictureAt = 1, m.pictureWidth = 10, m.pictureHeight = 6, m.noPicture = {0}; }, 10, 6,
         2.0, 30, nullptr},
        {"no picture keeps the natural size", [](FakeMovie& m) { m.noPicture = {0, 1, 2}, m.times.resize(3); }, 8, 4,
         2.0, 30, nullptr},
        {"no container duration: the track's", [](FakeMovie& m) { m.duration = 0, m.trackDuration = 1.5; }, 8, 4,
         1.5, 30, nullptr},
        {"no durations at all", [](FakeMovie& m) { m.duration = 0, m.trackDuration = 0; }, 8, 4, 0, 30, nullptr},
        {"no frame rate: 30", [](FakeMovie& m) { m.fps = 0; }, 8, 4, 2.0, 30, nullptr},
        {"reader refused", [](FakeMovie& m) { m.failCreate = true; }, 0, 0, 0, 0, "scripted reader failure"},
        {"reading refused", [](FakeMovie& m) { m.failStart = true; }, 0, 0, 0, 0, "startReading failed"},
        // 40000 x 4 x 30000 wraps around in 32 bits; it must be refused, not truncated.
        {"picture too large to allocate", [](FakeMovie& m) { m.width = 40000, m.height = 30000; }, 0, 0, 0, 0,
         "video frame of 40000x30000 pixels is too large"},
    };
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string path = "movie" + std::to_string(n++);
        auto m = fakes_.Add(path, 60, 30);
        r.script(*m);
        std::string err;
        VideoHandle* h = VideoOpen(path, err);
        if (r.error) {
            EXPECT_EQ(h, nullptr);
            EXPECT_EQ(err.rfind(r.error, 0), 0u) << err;
            continue;
        }
        ASSERT_NE(h, nullptr) << err;
        EXPECT_EQ(VideoWidth(h), r.width);
        EXPECT_EQ(VideoHeight(h), r.height);
        EXPECT_DOUBLE_EQ(VideoDuration(h), r.duration);
        EXPECT_DOUBLE_EQ(VideoBenchStats(h)->fps, r.fps);
        VideoClose(h);
    }
}

TEST_F(VideoDecoder, OvertakenSamplesAreDroppedWithoutConversion) {
    // A nominal rate of 1 fps makes the "one frame per interval" rule wait a
    // whole second, so within the test only the playhead decides.
    auto m = fakes_.Add("m", 60, 30);
    m->fps = 1;
    m->Gate(true);
    m->Allow(2);  // the open reads frame 0, the decoder frame 1
    VideoHandle* h = Open("m", m);
    ASSERT_NE(h, nullptr);
    std::vector<uint8_t> rgba;
    EXPECT_EQ(WaitFrame(h, 0, rgba, 0), 0);
    ASSERT_TRUE(m->WaitForReads(3));  // frame 1 pending, reading frame 2

    EXPECT_FALSE(VideoFrameAt(h, 0.4, rgba));  // under 1 s ahead: no seek
    EXPECT_TRUE(VideoDecodeIsCatchingUp(h));
    for (int frame = 2; frame <= 12; ++frame) ASSERT_TRUE(m->Step());  // each drops its predecessor
    m->Allow(1);  // frame 13 is past 0.4: frame 12 is converted
    EXPECT_EQ(FirstFrame(h, 0.4, rgba), 12);
    EXPECT_EQ(m->ConvertedTimes(), (std::vector<double>{0.0, 12 / 30.0}));
    EXPECT_EQ(VideoBenchStats(h)->dropped.load(), 11);
    EXPECT_EQ(m->StartTimes().size(), 1u);  // never sought
    EXPECT_EQ(rgba.size(), 8u * 4 * 4);
    EXPECT_EQ(rgba[2], 3);  // memory row 0 is the bottom picture row
}

TEST_F(VideoDecoder, TheLastFrameIsShownAtTheEnd) {
    auto m = fakes_.Add("m", 5, 30);
    m->fps = 1;
    m->Gate(true);
    m->Allow(2);  // frame 0 read by the open, frame 1 by the decoder: 0 queued
    VideoHandle* h = Open("m", m);
    std::vector<uint8_t> rgba;
    // The playhead jumps ahead at once: the queued frame is shown, the ones
    // in between are skipped, and the last is converted although overtaken.
    EXPECT_EQ(FirstFrame(h, 0.9, rgba), 0);
    m->Gate(false);
    EXPECT_EQ(WaitFrame(h, 0.9, rgba, 4), 4);
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> lock(h->mutex);
        return h->endOfStream;
    }));
    EXPECT_FALSE(VideoDecodeIsCatchingUp(h));
    EXPECT_FALSE(VideoFrameAt(h, 1.5, rgba));  // forward jumps do not seek at the end
    EXPECT_EQ(m->StartTimes().size(), 1u);
    // Frames 1 to 3 were never converted; 4 was, and then the loop point's
    // frame 0 for the standby stream.
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> lock(h->mutex);
        return h->standbyFirstTime == 0;
    }));
    EXPECT_EQ(m->ConvertedTimes(), (std::vector<double>{0.0, 4 / 30.0, 0.0}));
}

TEST_F(VideoDecoder, LoopingSwapsInThePrerolledStandbyStream) {
    auto m = fakes_.Add("m", 10, 30);
    VideoHandle* h = Open("m", m);
    std::vector<uint8_t> rgba;
    EXPECT_EQ(WaitFrame(h, 0, rgba, 0), 0);
    EXPECT_EQ(WaitFrame(h, 0.5, rgba, 9), 9);
    // At the end the finished reader is moved back to the loop point (0) and
    // its first frame converted ahead of time.
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> lock(h->mutex);
        return h->standbyFirstTime == 0;
    }));
    EXPECT_EQ(m->Resets(), 1);
    const int readers = m->ReadersCreated();
    EXPECT_EQ(WaitFrame(h, 0.0, rgba, 0), 0);
    EXPECT_EQ(WaitFrame(h, 1 / 30.0, rgba, 1), 1);
    EXPECT_EQ(m->ReadersCreated(), readers);  // served without a new reader

    // A loop point moved by a jump back from the end: the standby follows it,
    // unless the new point is less than 0.5 s after the old one.
    EXPECT_EQ(WaitFrame(h, 0.5, rgba, 9), 9);
    EXPECT_EQ(WaitFrame(h, 0.2, rgba, 6), 6);
    {
        std::lock_guard<std::mutex> lock(h->mutex);
        EXPECT_EQ(h->standbyTarget, 0.0);  // 0.2 is less than 0.5 s after 0
    }
    auto longer = fakes_.Add("long", 90, 30);  // 3 s
    VideoHandle* g = Open("long", longer);
    EXPECT_EQ(WaitFrame(g, 0, rgba, 0), 0);
    EXPECT_EQ(WaitFrame(g, 1.9, rgba, 57), 57);
    EXPECT_EQ(WaitFrame(g, 2.95, rgba, 88), 88);
    EXPECT_EQ(WaitFrame(g, 1.0, rgba, 30), 30);  // more than 1 s back: a new loop point
    std::lock_guard<std::mutex> lock(g->mutex);
    EXPECT_EQ(g->standbyTarget, 1.0);
}

TEST_F(VideoDecoder, ASeekDuringAStepDiscardsThatStepsFrame) {
    auto m = fakes_.Add("m", 60, 30);
    m->fps = 1;
    m->GateConversions(true);
    VideoHandle* h = Open("m", m);
    ASSERT_TRUE(m->WaitForConversions(1));
    m->AllowConversions(1);
    std::vector<uint8_t> rgba;
    EXPECT_EQ(WaitFrame(h, 0, rgba, 0), 0);
    ASSERT_TRUE(m->WaitForConversions(2));  // frame 1 is being converted
    EXPECT_FALSE(VideoFrameAt(h, 1.5, rgba));  // more than 1 s ahead: a seek
    m->GateConversions(false);
    // The first frame after a seek is taken whatever its time, so a stale
    // frame 1 would show up here.
    EXPECT_EQ(FirstFrame(h, 1.5, rgba), 45);
    EXPECT_EQ(m->StartTimes().back(), 1.5);
}

TEST_F(VideoDecoder, BackwardSeekFillsTheCacheAndLookupsUseIt) {
    auto m = fakes_.Add("m", 60, 30);
    VideoHandle* h = Open("m", m);
    std::vector<uint8_t> rgba;
    EXPECT_EQ(FirstFrame(h, 1.5, rgba), 45);
    EXPECT_EQ(FirstFrame(h, 1.2, rgba), 36);
    EXPECT_DOUBLE_EQ(m->StartTimes().back(), 0.7);  // starts 0.5 s early
    // Frames on the way to the target went to the cache only.
    std::vector<double> expected;
    for (int i = 21; i <= 35; ++i) expected.push_back(i / 30.0);
    EXPECT_EQ(CacheTimes(h), expected);
    {
        std::lock_guard<std::mutex> lock(gVideoCacheMutex);
        EXPECT_EQ(h->cacheBytes, 15u * 8 * 4 * 4);
    }
    VideoDecodeStats* stats = VideoBenchStats(h);
    struct Row {
        double t;
        int frame;  // -1: not from the cache
    };
    const double f30 = 1.0, f35 = 35 / 30.0, interval = 1 / 30.0;
    const Row rows[] = {
        {f30, 30},
        {f30 - 0.0019, 30},             // just before a cached frame still hits it
        {f35 + interval - 0.0011, 35},  // inside the last cached frame's interval
        {f35 + interval - 0.0009, -1},  // past it
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.t);
        int hits = stats->cacheHits.load();
        std::vector<uint8_t> out;
        bool got = VideoFrameAt(h, r.t, out);
        if (r.frame >= 0) {
            EXPECT_TRUE(got);
            EXPECT_EQ(FakeFrameIndex(out), r.frame);
            EXPECT_EQ(stats->cacheHits.load(), hits + 1);
            EXPECT_FALSE(VideoDecodeIsCatchingUp(h));  // served from the cache
        } else {
            EXPECT_FALSE(got);
            EXPECT_EQ(stats->cacheHits.load(), hits);
        }
    }
    // The same cached frame twice: delivered once.
    EXPECT_TRUE(VideoFrameAt(h, f30, rgba));
    std::vector<uint8_t> before = rgba;
    EXPECT_FALSE(VideoFrameAt(h, f30 + 0.01, rgba));
    EXPECT_EQ(rgba, before);
}

TEST_F(VideoDecoder, LookupRules) {
    auto m = fakes_.Add("m", 90, 30);
    VideoHandle* h = Open("m", m);
    std::vector<uint8_t> rgba;
    EXPECT_EQ(WaitFrame(h, 0, rgba, 0), 0);

    // Negative times are refused and leave the playhead alone.
    EXPECT_FALSE(VideoFrameAt(h, -1, rgba));
    EXPECT_EQ(h->playhead.load(), 0.0);
    // Same time again: nothing new.
    std::vector<uint8_t> before = rgba;
    EXPECT_FALSE(VideoFrameAt(h, 0, rgba));
    EXPECT_EQ(rgba, before);

    struct Row {
        double t;
        int frame;
        double seekStart;  // where a new reader starts; -1: no seek
    };
    const Row rows[] = {
        {0.5, 15, -1},    // under 1 s ahead: the decoder catches up
        {1.8, 54, 1.8},   // over 1 s ahead: seek to t
        {1.2, 36, 0.7},   // back: seek 0.5 s early
        {0.3, 9, 0.0},    // back near the start: never before 0
        {1.25, 37, -1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.t);
        size_t starts = m->StartTimes().size();
        int frame = -1;
        // A step forward first shows whatever is due, then catches up.
        ASSERT_TRUE(WaitUntil([&] {
            if (VideoFrameAt(h, r.t, rgba)) frame = FakeFrameIndex(rgba);
            return frame == r.frame;
        })) << frame;
        std::vector<double> s = m->StartTimes();
        if (r.seekStart < 0) {
            EXPECT_EQ(s.size(), starts);
        } else {
            ASSERT_EQ(s.size(), starts + 1);
            EXPECT_NEAR(s.back(), r.seekStart, 1e-9);
        }
    }
}

TEST_F(VideoDecoder, SeveralDueFramesDeliverOnlyTheNewest) {
    auto m = fakes_.Add("m", 60, 30);
    m->Gate(true);
    m->Allow(2);
    VideoHandle* h = Open("m", m);
    std::vector<uint8_t> rgba;
    EXPECT_EQ(WaitFrame(h, 0, rgba, 0), 0);
    ASSERT_TRUE(m->WaitForReads(3));  // the decoder waits for a sample, lock released
    {
        std::lock_guard<std::mutex> lock(h->mutex);
        for (int i : {3, 4, 5, 6}) {
            ReadyVideoFrame f;
            f.time = i / 30.0;
            f.pixels.assign(8 * 4 * 4, static_cast<uint8_t>(i));
            h->readyFrames.push_back(std::move(f));
        }
    }
    int dropped = VideoBenchStats(h)->dropped.load();
    EXPECT_TRUE(VideoFrameAt(h, 5 / 30.0, rgba));
    EXPECT_EQ(rgba[0], 5);
    EXPECT_EQ(VideoBenchStats(h)->dropped.load(), dropped + 2);
    std::lock_guard<std::mutex> lock(h->mutex);
    ASSERT_EQ(h->readyFrames.size(), 1u);
    EXPECT_EQ(h->readyFrames.front().time, 6 / 30.0);
}

TEST_F(VideoDecoder, CacheEvictsPerMovieAndAcrossMovies) {
    // Cached frames have their movie's size: a small one and two large ones
    // (64 MiB per frame).
    const int side = 4096;
    const uint64_t frameBytes = uint64_t(side) * side * 4;
    auto a = fakes_.Add("a", 10, 30);
    a->width = a->height = 2;
    auto b = fakes_.Add("b", 10, 30);
    b->width = b->height = side;
    auto c = fakes_.Add("c", 10, 30);
    c->width = c->height = side;
    VideoHandle* ha = Open("a", a);
    VideoHandle* hb = Open("b", b);
    VideoHandle* hc = Open("c", c);
    const uint64_t start = CacheBytes();

    // 512 frames per movie: the least recently used one goes first.
    for (int i = 0; i < 512; ++i) {
        auto s = test::MakeFakeSample(i, i / 30.0, 2, 2);
        CacheInsertFrame(ha, s.get(), i / 30.0);
    }
    std::vector<uint8_t> rgba;
    ASSERT_TRUE(VideoFrameAt(ha, 0.0, rgba));  // frame 0 used again
    auto extra = test::MakeFakeSample(512, 512 / 30.0, 2, 2);
    CacheInsertFrame(ha, extra.get(), 512 / 30.0);
    std::vector<double> times = CacheTimes(ha);
    ASSERT_EQ(times.size(), 512u);
    EXPECT_EQ(times.front(), 0.0);
    EXPECT_EQ(times[1], 2 / 30.0);  // frame 1 was evicted
    EXPECT_EQ(CacheBytes(), start + 512u * 16);

    // Large frames: the total stays within 512 MiB, oldest first, whichever
    // movie they belong to.
    for (int i = 0; i < 5; ++i) {
        auto s = test::MakeFakeSample(i, 10 + i, side, side);
        CacheInsertFrame(hb, s.get(), 10 + i);
    }
    for (int i = 0; i < 5; ++i) {
        auto s = test::MakeFakeSample(i, 20 + i, side, side);
        CacheInsertFrame(hc, s.get(), 20 + i);
    }
    {
        std::lock_guard<std::mutex> lock(gVideoCacheMutex);
        EXPECT_LE(gVideoCacheBytes, kVideoCacheBudgetBytes);
        EXPECT_EQ(gVideoCacheBytes, ha->cacheBytes + hb->cacheBytes + hc->cacheBytes);
        // The small frames of a went first, then b's oldest large frames.
        EXPECT_EQ(ha->cacheBytes, 0u);
        EXPECT_EQ(hc->cacheBytes, 5 * frameBytes);
        EXPECT_EQ(hb->cacheBytes, 3 * frameBytes);
        EXPECT_EQ(hb->cache.front().time, 12.0);
        EXPECT_LE(gVideoFramePool.size(), kVideoFramePoolMax);
    }

    // Closing a movie takes exactly its own bytes out of the total.
    uint64_t total = CacheBytes(), own;
    {
        std::lock_guard<std::mutex> lock(gVideoCacheMutex);
        own = hb->cacheBytes;
    }
    Close(hb);
    EXPECT_EQ(CacheBytes(), total - own);
    Close(hc);
    Close(ha);
    EXPECT_EQ(CacheBytes(), start);
    std::lock_guard<std::mutex> lock(gVideoCacheMutex);
    gVideoFramePool.clear();  // the pool keeps large buffers otherwise
}

TEST_F(VideoDecoder, AnOpenWhoseThreadCannotStartLeavesNothingBehind) {
    fakes_.Add("movie", 10, 30);
    size_t before;
    {
        std::lock_guard<std::mutex> lock(gVideoCacheMutex);
        before = gVideoHandles.size();
    }
    std::string err;
    gFailThreadCreation = true;
    VideoHandle* h = VideoOpen("movie", err);
    gFailThreadCreation = false;
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(err, "cannot start the decoder thread");
    std::lock_guard<std::mutex> lock(gVideoCacheMutex);
    EXPECT_EQ(gVideoHandles.size(), before);
}

} // namespace
