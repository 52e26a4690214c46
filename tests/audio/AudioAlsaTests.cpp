// The ALSA backend without hardware: the test's private ~/.asoundrc defines a
// PCM that writes everything played into a file (over the "null" PCM); the
// layer opens it by name and the file is compared with what was rendered.
#include "tests/audio/AudioTestSupport.h"
#include "tests/support/Services.h"
#include "tests/support/TestSupport.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

// Where ALSA's plug-ins are installed, listing devices probes the sound
// server's PCM, whose library runs threads of its own that are not built
// with the race detector.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libpulse\nrace:libpulsecommon\ncalled_from_lib:libpulse.so.0\n";
}

namespace Platform::test {
namespace {

// A deterministic signal: frame n of channel c.
float Sample(uint64_t n, int c) { return static_cast<float>((n % 977) / 977.0 - 0.5) * (c == 0 ? 1.0f : -0.5f); }

struct Signal {
    std::atomic<uint64_t> frames{0};
    std::atomic<int> calls{0};
    std::atomic<int> channels{0};
};

void Render(float** channels, int channelCount, int frameCount, void* user) {
    auto* s = static_cast<Signal*>(user);
    const uint64_t start = s->frames.load(std::memory_order_relaxed);
    for (int c = 0; c < channelCount; ++c)
        for (int i = 0; i < frameCount; ++i) channels[c][i] = Sample(start + static_cast<uint64_t>(i), c);
    s->frames.store(start + static_cast<uint64_t>(frameCount), std::memory_order_relaxed);
    s->channels.store(channelCount, std::memory_order_relaxed);
    s->calls.fetch_add(1, std::memory_order_release);
}

class AudioAlsa : public ::testing::Test {
protected:
    void SetUp() override {
        file_ = TempRoot() + "/played.raw";
        WriteFile(std::string(std::getenv("HOME")) + "/.asoundrc",
                  "pcm.morvanta_file {\n"
                  "  type file\n"
                  "  slave.pcm \"null\"\n"
                  "  file \"" + file_ + "\"\n"
                  "  format \"raw\"\n"
                  "  hint { show on description \"Morvanta test file\" }\n"
                  "}\n");
        os::AudioHostSetBackendOrder({"alsa"});
    }
    void TearDown() override { AudioDeviceClose(); }
    std::string file_;
    Signal signal_;
};

TEST_F(AudioAlsa, PlaysIntoTheNamedPcm) {
    ASSERT_EQ(os::AudioHostBackendName(), "alsa");
    uint32_t id = 0;
    for (const AudioDeviceInfo& d : AudioListDevices())
        if (d.name == "morvanta_file") {
            id = d.id;
            EXPECT_TRUE(d.hasOutput);
            EXPECT_EQ(d.outputChannels, 2u);
        }
    ASSERT_NE(id, 0u);

    double rate = 0;
    std::string error;
    ASSERT_TRUE(AudioDeviceOpen(Render, &signal_, rate, error, id, 44100, 256)) << error;
    EXPECT_EQ(rate, 44100.0);
    EXPECT_EQ(AudioDeviceBufferFrames(id), 256u);
    ASSERT_TRUE(WaitFor([&] { return signal_.calls.load(std::memory_order_acquire) >= 20; }));
    AudioDeviceClose();
    ASSERT_EQ(signal_.channels.load(), 2);

    const std::string bytes = ReadFile(file_);
    const size_t frames = bytes.size() / (2 * sizeof(float));
    ASSERT_GE(frames, 20u * 256u - 512u); // the last periods may still sit in the ring
    ASSERT_LE(frames, signal_.frames.load());
    for (size_t n = 0; n < frames; ++n)
        for (int c = 0; c < 2; ++c) {
            float v;
            std::memcpy(&v, bytes.data() + (n * 2 + static_cast<size_t>(c)) * sizeof(float), sizeof v);
            ASSERT_EQ(v, Sample(n, c)) << "frame " << n << " channel " << c;
        }
}

// Capture reads the PCM's input file (interleaved float, as the layer asks for it first).
TEST_F(AudioAlsa, CapturesFromTheNamedPcm) {
    const std::string in = TempRoot() + "/recorded.raw";
    std::string bytes;
    for (uint64_t n = 0; n < 48000; ++n)
        for (int c = 0; c < 2; ++c) {
            const float v = Sample(n, c);
            bytes.append(reinterpret_cast<const char*>(&v), sizeof v);
        }
    WriteFile(in, bytes);
    WriteFile(std::string(std::getenv("HOME")) + "/.asoundrc",
              "pcm.morvanta_file {\n  type file\n  slave.pcm \"null\"\n  file \"" + file_ + "\"\n  infile \"" + in +
                  "\"\n  format \"raw\"\n  hint { show on description \"Morvanta test file\" }\n}\n");
    uint32_t id = 0;
    for (const AudioDeviceInfo& d : AudioListDevices())
        if (d.name == "morvanta_file") id = d.id;
    ASSERT_NE(id, 0u);
    std::string error;
    ASSERT_TRUE(StartCaptureFrom(id, error)) << error;
    std::vector<float> a(2048), b(2048);
    float* out[2] = {a.data(), b.data()};
    uint64_t cursor = 1;
    ASSERT_TRUE(WaitFor([&] {
        uint64_t probe = 1;
        AudioInputCaptureRead(out, 2048, 2, probe, 0, false);
        return probe >= 2049;
    }));
    ASSERT_EQ(AudioInputCaptureRead(out, 2048, 2, cursor, 0, false), 2);
    for (size_t i = 0; i < 2048; ++i) {
        ASSERT_EQ(a[i], Sample(i + 1, 0)) << i;
        ASSERT_EQ(b[i], Sample(i + 1, 1)) << i;
    }
    AudioInputCaptureTeardown();
}

TEST_F(AudioAlsa, FrontEndPlaysIntoTheNamedPcm) {
    const std::string tool = BinDir() + "/morvanta-platform";
    // The same excuse for the front end, when it is built with the race detector.
    const std::string suppressions = TempRoot() + "/tsan.supp";
    WriteFile(suppressions, "race:libpulse\nrace:libpulsecommon\ncalled_from_lib:libpulse.so.0\n");
    const std::vector<std::string> env = {"TSAN_OPTIONS=halt_on_error=1 suppressions=" + suppressions};
    const ProgramResult devices = RunProgram({tool, "audio", "devices", "--backend", "alsa"}, env);
    ASSERT_EQ(devices.code, 0) << devices.err;
    // "alsa  <id>  morvanta_file ..."
    const size_t row = devices.out.find("morvanta_file");
    ASSERT_NE(row, std::string::npos) << devices.out;
    const size_t lineStart = devices.out.rfind('\n', row) + 1;
    const std::string id = devices.out.substr(lineStart + 4, row - lineStart - 4);
    const ProgramResult tone =
        RunProgram({tool, "audio", "tone", "0.3", "--backend", "alsa", "--device", std::to_string(std::atoi(id.c_str()))},
                   env);
    ASSERT_EQ(tone.code, 0) << tone.err;
    EXPECT_NE(tone.out.find("backend alsa"), std::string::npos) << tone.out;
    EXPECT_GT(ReadFile(file_).size(), 4096u);
}

TEST_F(AudioAlsa, WithoutServerOrDeviceTheVirtualDeviceRuns) {
    // No ALSA device at all and no JACK server: the table ends at the virtual host.
    WriteFile(std::string(std::getenv("HOME")) + "/.asoundrc", "pcm.!default { type hw card 99 }\n");
    os::AudioHostSetBackendOrder({"jack", "alsa", "virtual"});
    setenv("JACK_DEFAULT_SERVER", "morvanta-no-such-server", 1);
    EXPECT_EQ(os::AudioHostBackendName(), "virtual");
    double rate = 0;
    std::string error;
    ASSERT_TRUE(AudioDeviceOpen(Render, &signal_, rate, error)) << error;
    EXPECT_TRUE(WaitFor([&] { return signal_.calls.load(std::memory_order_acquire) >= 5; }));
}

} // namespace
} // namespace Platform::test
