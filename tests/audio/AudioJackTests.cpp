// The audio host against a real JACK server (dummy driver, a server name of
// this test process alone). A second JACK client records what the layer plays.
#include "tests/audio/AudioTestSupport.h"
#include "tests/support/Services.h"
#include "tests/support/TestSupport.h"

#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

// Port buffers live in JACK's shared memory and are handed between the
// clients' process threads by the server, which the race detector cannot see.
// A client whose server has gone cannot be closed (libjack crashes), so its
// thread stays behind when a test stops the server first.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libjack.so.0\nthread:libjack.so.0\n";
}

namespace Platform::test {
namespace {

constexpr double kToneHz = 1000.0;

// A JACK client with one input port per channel that keeps the first
// `capacity` frames it hears.
class Recorder {
public:
    bool Open(int channels, size_t capacity) {
        jack_status_t status{};
        client_ = jack_client_open("recorder", JackNoStartServer, &status);
        if (!client_) return false;
        for (int c = 0; c < channels; ++c)
            ports_.push_back(jack_port_register(client_, ("in_" + std::to_string(c + 1)).c_str(),
                                                JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0));
        samples_.assign(static_cast<size_t>(channels), std::vector<float>(capacity));
        jack_set_process_callback(client_, &Recorder::Process, this);
        return jack_activate(client_) == 0;
    }
    ~Recorder() {
        if (client_) jack_client_close(client_);
    }
    // Connects our inputs to the output ports of the layer's engine.
    bool ConnectTo(const char* pattern) {
        const char** ports = jack_get_ports(client_, pattern, JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
        if (!ports) return false;
        size_t n = 0;
        for (; ports[n] && n < ports_.size(); ++n) jack_connect(client_, ports[n], jack_port_name(ports_[n]));
        jack_free(ports);
        return n == ports_.size();
    }
    size_t Frames() const { return frames_.load(std::memory_order_acquire); }
    const std::vector<float>& Channel(int c) const { return samples_[static_cast<size_t>(c)]; }
    jack_client_t* Client() { return client_; }

private:
    static int Process(jack_nframes_t nframes, void* arg) {
        auto* self = static_cast<Recorder*>(arg);
        const size_t at = self->frames_.load(std::memory_order_relaxed);
        const size_t n = std::min<size_t>(nframes, self->samples_[0].size() - at);
        for (size_t c = 0; c < self->ports_.size(); ++c) {
            const auto* in = static_cast<const float*>(jack_port_get_buffer(self->ports_[c], nframes));
            std::copy(in, in + n, self->samples_[c].begin() + static_cast<long>(at));
        }
        self->frames_.store(at + n, std::memory_order_release);
        return 0;
    }

    jack_client_t* client_ = nullptr;
    std::vector<jack_port_t*> ports_;
    std::vector<std::vector<float>> samples_;
    std::atomic<size_t> frames_{0};
};

struct Tone {
    double rate = 48000; // the server's rate
    double phase = 0;
};

void PlayTone(float** channels, int channelCount, int frames, void* user) {
    auto* tone = static_cast<Tone*>(user);
    const double step = 2 * M_PI * kToneHz / tone->rate;
    for (int i = 0; i < frames; ++i) {
        const float s = static_cast<float>(std::sin(tone->phase));
        for (int c = 0; c < channelCount; ++c) channels[c][i] = s * (c == 0 ? 0.5f : 0.25f);
        tone->phase = std::fmod(tone->phase + step, 2 * M_PI);
    }
}

class AudioJack : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(server_.Start(error, 48000, 256)) << error;
        os::AudioHostSetBackendOrder({"jack"});
    }
    void TearDown() override {
        AudioDeviceClose();
        AudioSpikeStop();
    }
    JackServer server_;
    Tone tone_; // outlives the device, which TearDown closes
};

TEST_F(AudioJack, ListsTheServersPhysicalDevice) {
    EXPECT_EQ(os::AudioHostBackendName(), "jack");
    const std::vector<AudioDeviceInfo> list = AudioListDevices();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "system");
    EXPECT_TRUE(list[0].hasInput && list[0].hasOutput);
    EXPECT_GE(list[0].inputChannels, 1u);
    EXPECT_GE(list[0].outputChannels, 1u);
    EXPECT_EQ(AudioDeviceBufferFrames(0), 256u);
    EXPECT_EQ(AudioDeviceBufferFrames(list[0].id), 256u);
}

// The round trip is what the server's own port latencies add up to (what
// jack_lsp -l shows): the playback port's plus the capture port's, each of
// which already holds the period.
TEST_F(AudioJack, RoundTripMatchesTheServersPortLatencies) {
    jack_status_t status{};
    jack_client_t* probe = jack_client_open("latency", JackNoStartServer, &status);
    ASSERT_NE(probe, nullptr);
    auto portLatency = [&](const char* port, jack_latency_callback_mode_t mode) {
        jack_latency_range_t range{};
        jack_port_get_latency_range(jack_port_by_name(probe, port), mode, &range);
        return range.max;
    };
    const struct {
        jack_nframes_t buffer;
        uint32_t roundTrip;
    } cases[] = {{256, 256 + 512}, {1024, 1024 + 2048}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.buffer);
        ASSERT_EQ(jack_set_buffer_size(probe, c.buffer), 0);
        EXPECT_TRUE(WaitFor([&] { return AudioRoundTripLatencyFrames(0) == c.roundTrip; }))
            << AudioRoundTripLatencyFrames(0);
        EXPECT_EQ(portLatency("system:playback_1", JackPlaybackLatency) +
                      portLatency("system:capture_1", JackCaptureLatency),
                  c.roundTrip);
    }
    jack_client_close(probe);
}

TEST_F(AudioJack, ToneReachesAnotherClientAtItsFrequencyAndLevel) {
    double rate = 0;
    std::string error;
    ASSERT_TRUE(AudioDeviceOpen(PlayTone, &tone_, rate, error)) << error;
    EXPECT_EQ(rate, tone_.rate);

    Recorder recorder;
    ASSERT_TRUE(recorder.Open(2, 48000));
    ASSERT_TRUE(WaitFor([&] { return recorder.ConnectTo("^Morvanta.*:out_"); }));
    ASSERT_TRUE(WaitFor([&] { return recorder.Frames() >= 48000; }));

    for (int c = 0; c < 2; ++c) {
        SCOPED_TRACE(c);
        const std::vector<float>& s = recorder.Channel(c);
        // Skip the first half second: connections settle while the server runs.
        size_t crossings = 0;
        double sumSquares = 0;
        for (size_t i = 24000; i < s.size(); ++i) {
            if (s[i - 1] < 0 && s[i] >= 0) ++crossings;
            sumSquares += double(s[i]) * s[i];
        }
        const double rms = std::sqrt(sumSquares / 24000.0);
        EXPECT_NEAR(static_cast<double>(crossings), kToneHz / 2, 2.0); // 0.5 s of a 1 kHz tone
        EXPECT_NEAR(rms, (c == 0 ? 0.5 : 0.25) / std::sqrt(2.0), 0.01);
    }
}

TEST_F(AudioJack, BufferSizeChangeIsReported) {
    double rate = 0;
    std::string error;
    ASSERT_TRUE(AudioDeviceOpen([](float**, int, int, void*) {}, nullptr, rate, error, 0, 0, 512)) << error;
    EXPECT_EQ(AudioDeviceBufferFrames(0), 512u); // asked for at open
    EXPECT_FALSE(AudioDeviceConfigDidChange());

    jack_status_t status{};
    jack_client_t* other = jack_client_open("resizer", JackNoStartServer, &status);
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(jack_set_buffer_size(other, 1024), 0);
    EXPECT_TRUE(WaitFor([] { return AudioDeviceConfigDidChange(); }));
    EXPECT_EQ(AudioDeviceBufferFrames(0), 1024u);
    jack_client_close(other);
}

TEST_F(AudioJack, SpikeMonitorRunsOnTheServersClock) {
    std::string error;
    ASSERT_TRUE(AudioSpikeStart(error)) << error;
    ASSERT_TRUE(WaitFor([] { return AudioSpikeGetStats().callbackCount >= 20; }));
    const AudioSpikeStats s = AudioSpikeGetStats();
    EXPECT_EQ(s.sampleRate, 48000.0);
    EXPECT_EQ(s.lastFrameCount, 256u);
    EXPECT_GE(s.maxJitterMs, 0.0);
}

// The server dies (kill -9) under a running output device: the layer hears
// of it as a configuration change, no callback comes any more, closing
// returns, and the next open finds the next backend.
TEST_F(AudioJack, ServerKilledUnderARunningOutput) {
    os::AudioHostSetBackendOrder({"jack", "virtual"});
    static std::atomic<int> sCalls{0};
    double rate = 0;
    std::string error;
    ASSERT_TRUE(AudioDeviceOpen([](float**, int, int, void*) { sCalls.fetch_add(1); }, nullptr, rate, error)) << error;
    ASSERT_TRUE(WaitFor([] { return sCalls.load() >= 10; }));
    AudioDeviceConfigDidChange(); // whatever opening reported
    server_.Kill();
    EXPECT_TRUE(WaitFor([] { return AudioDeviceConfigDidChange(); }));
    const int calls = sCalls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(calls, sCalls.load());
    AudioDeviceClose();
    EXPECT_TRUE(WaitFor([] { return os::AudioHostBackendName() == "virtual"; }));
    EXPECT_TRUE(AudioDeviceOpen([](float**, int, int, void*) {}, nullptr, rate, error)) << error;
}

TEST_F(AudioJack, ServerGoneFallsBackToTheNextBackend) {
    os::AudioHostSetBackendOrder({"jack", "virtual"});
    EXPECT_EQ(os::AudioHostBackendName(), "jack");
    server_.Stop();
    EXPECT_TRUE(WaitFor([] { return os::AudioHostBackendName() == "virtual"; }));
    double rate = 0;
    std::string error;
    EXPECT_TRUE(AudioDeviceOpen([](float**, int, int, void*) {}, nullptr, rate, error)) << error;
}

// A client that owns a physical capture port (as a sound card's client does)
// and plays a 1 kHz tone of a given amplitude into it.
class FakeMicrophone {
public:
    bool Open(float amplitude) {
        amplitude_ = amplitude;
        jack_status_t status{};
        client_ = jack_client_open("fakemic", JackNoStartServer, &status);
        if (!client_) return false;
        port_ = jack_port_register(client_, "capture_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput | JackPortIsPhysical, 0);
        jack_set_process_callback(client_, &FakeMicrophone::Process, this);
        return port_ && jack_activate(client_) == 0;
    }
    ~FakeMicrophone() {
        if (client_) jack_client_close(client_);
    }
    bool ConnectTo(const char* pattern) {
        const char** ports = jack_get_ports(client_, pattern, JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput);
        if (!ports) return false;
        const bool ok = jack_connect(client_, jack_port_name(port_), ports[0]) == 0;
        jack_free(ports);
        return ok;
    }

private:
    static int Process(jack_nframes_t frames, void* arg) {
        auto* self = static_cast<FakeMicrophone*>(arg);
        auto* out = static_cast<float*>(jack_port_get_buffer(self->port_, frames));
        for (jack_nframes_t i = 0; i < frames; ++i) {
            out[i] = self->amplitude_ * static_cast<float>(std::sin(self->phase_));
            self->phase_ = std::fmod(self->phase_ + 2 * M_PI * kToneHz / 48000.0, 2 * M_PI);
        }
        return 0;
    }
    jack_client_t* client_ = nullptr;
    jack_port_t* port_ = nullptr;
    float amplitude_ = 0;
    double phase_ = 0;
};

TEST_F(AudioJack, CaptureReadsTheChosenDevice) {
    FakeMicrophone mic;
    ASSERT_TRUE(mic.Open(0.4f));
    uint32_t id = 0;
    for (const AudioDeviceInfo& d : AudioListDevices())
        if (d.name == "fakemic") {
            id = d.id;
            EXPECT_EQ(d.inputChannels, 1u);
            EXPECT_FALSE(d.hasOutput);
        }
    ASSERT_NE(id, 0u);
    std::string error;
    ASSERT_TRUE(StartCaptureFrom(id, error)) << error;

    std::vector<float> a(4800), b(4800);
    float* out[2] = {a.data(), b.data()};
    uint64_t cursor = 0;
    ASSERT_TRUE(WaitFor([&] {
        uint64_t probe = 0;
        AudioInputCaptureRead(out, 4800, 2, probe, 0, false);
        return probe >= 9600; // let the connection settle for a while
    }));
    EXPECT_EQ(AudioInputCaptureRead(out, 4800, 2, cursor, 0, false), 1); // one channel: out[1] repeats it
    size_t crossings = 0;
    float peak = 0;
    for (size_t i = 1; i < a.size(); ++i) {
        if (a[i - 1] < 0 && a[i] >= 0) ++crossings;
        peak = std::max(peak, std::fabs(a[i]));
    }
    EXPECT_NEAR(static_cast<double>(crossings), 100.0, 2.0); // 0.1 s of 1 kHz
    EXPECT_NEAR(peak, 0.4f, 0.01f);
    EXPECT_EQ(b, a);
    AudioInputCaptureTeardown();
}

TEST_F(AudioJack, AnalysisHearsTheInput) {
    std::string error;
    ASSERT_TRUE(AudioStart(error)) << error;
    FakeMicrophone mic;
    ASSERT_TRUE(mic.Open(0.3f));
    ASSERT_TRUE(WaitFor([&] { return mic.ConnectTo("^Morvanta.*:in_1$"); }));
    AudioSetSmoothing(1, 1);
    AudioLevels l;
    // Once whole frames of the tone arrive: peak 0.3, level 3 x RMS.
    const float level = static_cast<float>(3 * 0.3 / std::sqrt(2.0));
    EXPECT_TRUE(WaitFor([&] { return AudioRead(l) && std::fabs(l.peak - 0.3f) < 0.01f && std::fabs(l.level - level) < 0.02f; }))
        << l.peak << " " << l.level;
    EXPECT_EQ(std::max_element(l.bands, l.bands + 16) - l.bands, 8);
    AudioStop();
}

TEST_F(AudioJack, FrontEndListsAndPlaysThroughTheServer) {
    const std::string tool = BinDir() + "/morvanta-platform";
    const ProgramResult devices = RunProgram({tool, "audio", "devices"});
    ASSERT_EQ(devices.code, 0) << devices.err;
    EXPECT_NE(devices.out.find("jack"), std::string::npos) << devices.out;
    EXPECT_NE(devices.out.find("system"), std::string::npos) << devices.out;
    const ProgramResult tone = RunProgram({tool, "audio", "tone", "0.5"});
    ASSERT_EQ(tone.code, 0) << tone.err;
    EXPECT_NE(tone.out.find("backend jack"), std::string::npos) << tone.out;
    EXPECT_EQ(tone.out.find("callbacks 0 "), std::string::npos) << tone.out;
}

// The front end's live analysis shows the levels of what a capture client plays.
TEST_F(AudioJack, FrontEndShowsTheLevelsOfACaptureClient) {
    FakeMicrophone mic;
    ASSERT_TRUE(mic.Open(0.3f));
    ProgramResult analyse;
    std::thread run([&] { analyse = RunProgram({BinDir() + "/morvanta-platform", "audio", "analyse", "3"}); });
    const bool connected = WaitFor([&] { return mic.ConnectTo("^Morvanta.*:in_1$"); });
    run.join();
    ASSERT_TRUE(connected);
    ASSERT_EQ(analyse.code, 0) << analyse.err;
    EXPECT_NE(analyse.out.find("backend jack"), std::string::npos) << analyse.out;
    EXPECT_NE(analyse.out.find("peak 0.300"), std::string::npos) << analyse.out;
}

} // namespace
} // namespace Platform::test
