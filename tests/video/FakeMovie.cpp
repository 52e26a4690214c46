/*
 * Plays scripted movies through the os asset, reader and sample interfaces, and lets a test hold
 * back each read and conversion. While a FakeMovies object lives, OpenFake looks paths up in
 * sMovies; the asset it returns creates readers, and those create samples. They all share one
 * FakeMovie, whose mutex guards the gates, permits and log, and whose condition variable wakes
 * both the held decoder and the waiting test. Sample times and sizes are read without that mutex,
 * so a test has to set them before it opens the movie.
 */
#include "tests/video/FakeMovie.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>

namespace Platform::test {
namespace {

// Guards sMovies only. Where both locks are needed, this one is taken before a movie's own mutex,
// as in ~FakeMovies.
std::mutex sMoviesMutex;
std::map<std::string, std::shared_ptr<FakeMovie>> sMovies;

// Pixel (x, y) of frame i, y counted from the top: R, G = frame index,
// B = row from the top, A = 255.
class FakeSample final : public os::MovieSample {
public:
    FakeSample(std::shared_ptr<FakeMovie> m, int index, double time, bool picture, int w, int h)
        : m_(std::move(m)), index_(index), time_(time), picture_(picture), w_(w), h_(h) {}
    double Time() const override { return time_; }
    bool HasPicture() const override { return picture_; }
    int Width() const override { return picture_ ? w_ : 0; }
    int Height() const override { return picture_ ? h_ : 0; }
    // Drawn at the size asked for, like a scaling conversion would.
    bool ConvertToRgba(uint8_t* firstRow, std::ptrdiff_t stride, int width, int height) override {
        // Samples from MakeFakeSample have no movie, so they are neither logged nor gated.
        if (m_) {
            std::unique_lock<std::mutex> lock(m_->mutex);
            // Logged before the gate, so ConvertedTimes also lists a conversion that is still
            // being held.
            m_->convertedTimes.push_back(time_);
            if (m_->convertGated) {
                ++m_->convertWaits;
                m_->cv.notify_all();
                m_->cv.wait(lock, [this] { return !m_->convertGated || m_->convertPermits > 0; });
                // A permit is used up only while the gate is on; a conversion released by opening
                // the gate leaves the permits as they were.
                if (m_->convertGated) --m_->convertPermits;
            }
        }
        // One row is built once and reused, since only blue changes from row to row. Frame 300
        // gives R = 44 and G = 1, which FakeFrameIndex turns back into 44 + 256.
        std::vector<uint8_t> pattern(static_cast<size_t>(width) * 4);
        for (int x = 0; x < width; ++x) {
            pattern[4 * x + 0] = static_cast<uint8_t>(index_ & 0xff);
            pattern[4 * x + 1] = static_cast<uint8_t>(index_ >> 8);
            pattern[4 * x + 3] = 255;
        }
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) pattern[4 * x + 2] = static_cast<uint8_t>(y);
            // The stride is signed: with a negative one, firstRow is the last row in memory and
            // the picture is stored bottom-up.
            std::memcpy(firstRow + y * stride, pattern.data(), pattern.size());
        }
        return true;
    }

private:
    std::shared_ptr<FakeMovie> m_;
    int index_;
    double time_;
    bool picture_;
    int w_, h_;
};

class FakeReader final : public os::MovieReader {
public:
    explicit FakeReader(std::shared_ptr<FakeMovie> m) : m_(std::move(m)) {}
    bool StartReading(double start, double end, std::string& err) override {
        {
            std::lock_guard<std::mutex> lock(m_->mutex);
            // Logged even when the script makes the start fail.
            m_->startTimes.push_back(start);
            if (m_->failStart) {
                err = "scripted start failure";
                status_ = os::MovieReaderStatus::Failed;
                return false;
            }
        }
        Position(start, end);
        status_ = os::MovieReaderStatus::Reading;
        return true;
    }
    std::unique_ptr<os::MovieSample> NextSample() override {
        {
            std::unique_lock<std::mutex> lock(m_->mutex);
            // The gate comes before the status and end checks, so a read that returns nothing
            // still counts as a wait and takes a permit.
            if (m_->gated) {
                ++m_->waits;
                m_->cv.notify_all();
                m_->cv.wait(lock, [this] { return !m_->gated || m_->permits > 0; });
                if (m_->gated) --m_->permits;
            }
        }
        if (status_ != os::MovieReaderStatus::Reading) return nullptr;
        // The end is exclusive, with a small tolerance for rounding. Running out leaves the status
        // at Reading, which is what lets ResetForRange reuse a finished reader.
        if (next_ >= m_->times.size() || m_->times[next_] >= end_ - 1e-9) return nullptr;
        int i = static_cast<int>(next_++);
        bool picture = std::find(m_->noPicture.begin(), m_->noPicture.end(), i) == m_->noPicture.end();
        int w = i == m_->pictureAt ? m_->pictureWidth : m_->width;
        int h = i == m_->pictureAt ? m_->pictureHeight : m_->height;
        return std::make_unique<FakeSample>(m_, i, m_->times[i], picture, w, h);
    }
    bool ResetForRange(double start, double end) override {
        {
            std::lock_guard<std::mutex> lock(m_->mutex);
            ++m_->resets;
        }
        if (status_ != os::MovieReaderStatus::Reading) return false;
        Position(start, end);
        return true;
    }
    // Wakes nobody: a read held at the gate stays there until it gets a permit or the gate opens.
    void Cancel() override { status_ = os::MovieReaderStatus::Cancelled; }
    os::MovieReaderStatus Status() const override { return status_; }
    std::string Error() const override { return {}; }

private:
    // Starts at the last sample at or before start, as the frame on screen then. At 30 fps a start
    // of 0.71 picks frame 21 (0.700), not 22 (0.733); a start before the first sample picks sample
    // 0.
    void Position(double start, double end) {
        next_ = 0;
        for (size_t i = 0; i < m_->times.size(); ++i)
            if (m_->times[i] <= start + 1e-9) next_ = i;
        end_ = end;
    }
    std::shared_ptr<FakeMovie> m_;
    size_t next_ = 0;
    double end_ = os::kMovieTimeEnd;
    os::MovieReaderStatus status_ = os::MovieReaderStatus::Unknown;
};

class FakeAsset final : public os::MovieAsset {
public:
    explicit FakeAsset(std::shared_ptr<FakeMovie> m) : m_(std::move(m)) {}
    bool HasVideo() const override { return true; }
    bool HasAudio() const override { return false; }
    double Duration() const override { return m_->duration; }
    int NaturalWidth() const override { return m_->width; }
    int NaturalHeight() const override { return m_->height; }
    double NominalFrameRate() const override { return m_->fps; }
    double VideoTrackDuration() const override { return m_->trackDuration; }
    double AudioTrackDuration() const override { return 0; }
    std::unique_ptr<os::MovieReader> CreateReader(std::string& err) override {
        std::lock_guard<std::mutex> lock(m_->mutex);
        if (m_->failCreate) {
            err = "scripted reader failure";
            return nullptr;
        }
        ++m_->readersCreated;
        return std::make_unique<FakeReader>(m_);
    }

private:
    std::shared_ptr<FakeMovie> m_;
};

std::unique_ptr<os::MovieAsset> OpenFake(const std::string& path, std::string& err) {
    std::lock_guard<std::mutex> lock(sMoviesMutex);
    auto it = sMovies.find(path);
    if (it == sMovies.end()) {
        err = "no such fake movie";
        return nullptr;
    }
    // The asset shares ownership, so the movie outlives its entry in sMovies for as long as
    // something uses it.
    return std::make_unique<FakeAsset>(it->second);
}

} // namespace

// Opening the gate releases every held read. Unused permits are kept and count again once the gate
// is back on.
void FakeMovie::Gate(bool on) {
    std::lock_guard<std::mutex> lock(mutex);
    gated = on;
    cv.notify_all();
}

void FakeMovie::GateConversions(bool on) {
    std::lock_guard<std::mutex> lock(mutex);
    convertGated = on;
    cv.notify_all();
}

void FakeMovie::AllowConversions(int n) {
    std::lock_guard<std::mutex> lock(mutex);
    convertPermits += n;
    cv.notify_all();
}

// Gives up after 10 seconds and returns false. The count covers only conversions that met a closed
// gate, and is never reset.
bool FakeMovie::WaitForConversions(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return convertWaits >= n; });
}

std::unique_ptr<os::MovieSample> MakeFakeSample(int index, double time, int width, int height) {
    return std::make_unique<FakeSample>(nullptr, index, time, true, width, height);
}

void FakeMovie::Allow(int samples) {
    std::lock_guard<std::mutex> lock(mutex);
    permits += samples;
    cv.notify_all();
}

bool FakeMovie::WaitForReads(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return waits >= n; });
}

// The target is taken under the same lock that adds the permits, so the reader cannot move on in
// between. With the third read held, waits is 3 and Step() returns once the fourth read arrives.
// If no read is held yet, the arrival of the pending one already meets the target, so call
// WaitForReads first.
bool FakeMovie::Step(int samples) {
    int target;
    {
        std::lock_guard<std::mutex> lock(mutex);
        target = waits + samples;
        permits += samples;
        cv.notify_all();
    }
    return WaitForReads(target);
}

int FakeMovie::Waits() {
    std::lock_guard<std::mutex> lock(mutex);
    return waits;
}

int FakeMovie::ReadersCreated() {
    std::lock_guard<std::mutex> lock(mutex);
    return readersCreated;
}

int FakeMovie::Resets() {
    std::lock_guard<std::mutex> lock(mutex);
    return resets;
}

std::vector<double> FakeMovie::StartTimes() {
    std::lock_guard<std::mutex> lock(mutex);
    return startTimes;
}

std::vector<double> FakeMovie::ConvertedTimes() {
    std::lock_guard<std::mutex> lock(mutex);
    return convertedTimes;
}

// The wait counts, permits and gates stay, so the n given to WaitForReads goes on counting from
// the movie's creation.
void FakeMovie::ClearLog() {
    std::lock_guard<std::mutex> lock(mutex);
    readersCreated = resets = 0;
    startTimes.clear();
    convertedTimes.clear();
}

FakeMovies::FakeMovies() { SetMovieAssetOpener(&OpenFake); }

FakeMovies::~FakeMovies() {
    // The opener is withdrawn first, then the gates are opened so that no thread stays blocked on
    // a movie the test can no longer reach.
    SetMovieAssetOpener(nullptr);
    std::lock_guard<std::mutex> lock(sMoviesMutex);
    for (auto& [path, m] : sMovies) {
        m->Gate(false);
        m->GateConversions(false);
    }
    sMovies.clear();
}

// Frame i is shown at i / fps: 60 frames at 30 fps end with one at 1.967 s and last 2.0 s. fps
// must not be 0 here; a test that wants an unreported rate changes the field afterwards.
std::shared_ptr<FakeMovie> FakeMovies::Add(const std::string& path, int frames, double fps) {
    auto m = std::make_shared<FakeMovie>();
    m->fps = fps;
    for (int i = 0; i < frames; ++i) m->times.push_back(i / fps);
    m->duration = m->trackDuration = frames / fps;
    return Add(path, m);
}

std::shared_ptr<FakeMovie> FakeMovies::Add(const std::string& path, std::shared_ptr<FakeMovie> movie) {
    std::lock_guard<std::mutex> lock(sMoviesMutex);
    // Replaces a movie already added under this path; assets opened earlier keep the old one.
    sMovies[path] = movie;
    return movie;
}

int FakeFrameIndex(const std::vector<uint8_t>& rgba) {
    // A buffer without one whole pixel gives -1, which no frame index can equal.
    if (rgba.size() < 4) return -1;
    return rgba[0] | (rgba[1] << 8);
}

} // namespace Platform::test
