#pragma once
// A scripted movie behind the os reader interface: the decoder thread reads
// it exactly like a file, while the test decides when each sample arrives.
#include "platform/video/VideoInternal.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Platform::test {

struct FakeMovie {
    // Script.
    int width = 8, height = 4;
    double duration = 2.0;       // container duration (0: not reported)
    double trackDuration = 2.0;  // video track range
    double fps = 30;             // nominal rate (0: not reported)
    std::vector<double> times;   // presentation times of the samples
    std::vector<int> noPicture;  // indices of samples without a picture
    int pictureAt = -1, pictureWidth = 0, pictureHeight = 0;  // one sample of another size
    bool failCreate = false;
    bool failStart = false;

    // Gate: while gated, every NextSample waits for a permit.
    void Gate(bool on);
    void Allow(int samples);
    // Allows one sample and waits until the reader is asked for the next.
    bool Step(int samples = 1);
    // Waits until some reader waits at the gate for the n-th time overall.
    bool WaitForReads(int n);
    int Waits();

    // Conversion gate: while on, every conversion waits for a permit.
    void GateConversions(bool on);
    void AllowConversions(int n);
    bool WaitForConversions(int n);  // the n-th conversion overall has started

    // Log.
    int ReadersCreated();
    int Resets();
    std::vector<double> StartTimes();
    std::vector<double> ConvertedTimes();
    void ClearLog();

    // Internals used by the fake reader.
    std::mutex mutex;
    std::condition_variable cv;
    bool gated = false;
    int permits = 0;
    int waits = 0;
    int readersCreated = 0;
    int resets = 0;
    std::vector<double> startTimes;
    std::vector<double> convertedTimes;
    bool convertGated = false;
    int convertPermits = 0;
    int convertWaits = 0;
};

// A sample of the given size, not tied to any reader (for cache tests).
std::unique_ptr<os::MovieSample> MakeFakeSample(int index, double time, int width, int height);

// Makes `path` open `movie` through the video layer while the scope lives.
class FakeMovies {
public:
    FakeMovies();
    ~FakeMovies();
    std::shared_ptr<FakeMovie> Add(const std::string& path, int frames, double fps = 30);
    std::shared_ptr<FakeMovie> Add(const std::string& path, std::shared_ptr<FakeMovie> movie);
};

// Frame index the fake wrote into a bottom-up RGBA picture (first pixel).
int FakeFrameIndex(const std::vector<uint8_t>& rgba);

} // namespace Platform::test
