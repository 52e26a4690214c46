// The ALSA backend without hardware: the test's private ~/.asoundrc defines a
// PCM that writes everything played into a file (over the "null" PCM); the
// layer opens it by name and the file is compared with what was rendered.
#include "platform/os/audio/AlsaPcm.h"
#include "tests/audio/AudioTestSupport.h"
#include "tests/support/Services.h"
#include "tests/support/TestSupport.h"

#include <atomic>
#include <cmath>
#include <cstdio>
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

namespace alsa = os::alsa;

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

// alsa-lib reads its configuration again when a file's inode or time
// changes; a rewrite within the same second can keep both, a new file cannot.
void WriteAsoundrc(const std::string& text) {
    const std::string path = std::string(std::getenv("HOME")) + "/.asoundrc";
    WriteFile(path + ".new", text);
    ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
}

std::string FilePcm(const std::string& file) {
    return "pcm.morvanta_file {\n"
           "  type file\n"
           "  slave.pcm \"null\"\n"
           "  file \"" + file + "\"\n"
           "  format \"raw\"\n"
           "  hint { show on description \"Morvanta test file\" }\n"
           "}\n";
}

uint32_t DeviceNamed(const std::string& name) {
    for (const AudioDeviceInfo& d : AudioListDevices())
        if (d.name == name) return d.id;
    return 0;
}

class AudioAlsa : public ::testing::Test {
protected:
    void SetUp() override {
        file_ = TempRoot() + "/played.raw";
        WriteAsoundrc(FilePcm(file_));
        os::AudioHostSetBackendOrder({"alsa"});
    }
    void TearDown() override {
        AudioDeviceClose();
        AudioSpikeStop();
    }
    // The front end reaches the same sound server library when ALSA's
    // plug-ins are installed; a build with the race detector gets the same
    // excuse for it as this program.
    static std::vector<std::string> FrontEndEnvironment() {
        const std::string suppressions = TempRoot() + "/tsan.supp";
        WriteFile(suppressions, "race:libpulse\nrace:libpulsecommon\ncalled_from_lib:libpulse.so.0\n");
        return {"TSAN_OPTIONS=halt_on_error=1 suppressions=" + suppressions};
    }
    std::string file_;
    Signal signal_;
};

TEST_F(AudioAlsa, PlaysIntoTheNamedPcm) {
    ASSERT_EQ(os::AudioHostBackendName(), "alsa");
    EXPECT_FALSE(AudioUsingSilentDevice()); // the file PCM is a real ALSA device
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
    WriteAsoundrc("pcm.morvanta_file {\n  type file\n  slave.pcm \"null\"\n  file \"" + file_ + "\"\n  infile \"" + in +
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
    const std::vector<std::string> env = FrontEndEnvironment();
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

// No ALSA device at all and no JACK server: the table ends at the virtual
// host, which plays nothing, and the application and the front end say so.
TEST_F(AudioAlsa, WithoutServerOrDeviceTheSilentVirtualDeviceRunsAndSaysSo) {
    WriteAsoundrc("pcm.!default { type hw card 99 }\n");
    os::AudioHostSetBackendOrder({"jack", "alsa", "virtual"});
    setenv("JACK_DEFAULT_SERVER", "morvanta-no-such-server", 1);
    EXPECT_EQ(os::AudioHostBackendName(), "virtual");
    std::string why;
    EXPECT_TRUE(AudioUsingSilentDevice(&why));
    EXPECT_NE(why.find("jack: no JACK server running"), std::string::npos) << why;
    EXPECT_NE(why.find("alsa: no ALSA PCM device opens"), std::string::npos) << why;
    double rate = 0;
    std::string error;
    ASSERT_TRUE(AudioDeviceOpen(Render, &signal_, rate, error)) << error;
    EXPECT_TRUE(WaitFor([&] { return signal_.calls.load(std::memory_order_acquire) >= 5; }));
    AudioDeviceClose();

    const ProgramResult devices = RunProgram({BinDir() + "/morvanta-platform", "audio", "devices"}, FrontEndEnvironment());
    ASSERT_EQ(devices.code, 0) << devices.err;
    EXPECT_NE(devices.out.find("the silent virtual device stands in"), std::string::npos) << devices.out;
    unsetenv("JACK_DEFAULT_SERVER");
}

// A device that runs at 48 kHz only (a plug that may not convert rates, as
// a card's hw: device) asked for 44.1 kHz: every reader learns 48 kHz.
TEST_F(AudioAlsa, TheRateTheDeviceAcceptedIsReportedEverywhere) {
    WriteAsoundrc(FilePcm(file_) + "pcm.!default { type plug slave { pcm \"morvanta_file\" rate 48000 } }\n");
    const uint32_t id = DeviceNamed("default");
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(os::AudioHostSetProperty(id, os::AudioDeviceProperty::NominalRate, 44100));
    double rate = 0;
    ASSERT_TRUE(os::AudioHostGetProperty(id, os::AudioDeviceProperty::NominalRate, os::AudioScope::Output, rate));
    EXPECT_EQ(rate, 48000.0);

    std::string error;
    ASSERT_TRUE(AudioDeviceOpen(Render, &signal_, rate, error, id, 44100, 300)) << error;
    EXPECT_EQ(rate, 48000.0);
    EXPECT_EQ(AudioDeviceBufferFrames(id), 300u);
    ASSERT_TRUE(AudioSpikeStart(error)) << error; // a second engine on the default device
    EXPECT_EQ(AudioSpikeGetStats().sampleRate, 48000.0);
    // Output and input each: the device's two periods.
    EXPECT_EQ(AudioRoundTripLatencyFrames(id), 4 * 300u);
}

// The device's buffer is filled before the first render, so the first
// periods are not rendered back to back: no false spike at the start. Long
// periods (170 ms) keep the machine's own scheduling far below the fault.
TEST_F(AudioAlsa, SpikeMonitorSeesNoJitterAtTheStart) {
    const uint32_t id = DeviceNamed("morvanta_file");
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(os::AudioHostSetProperty(id, os::AudioDeviceProperty::BufferFrames, 8192));
    std::string error;
    ASSERT_TRUE(AudioSpikeStart(error)) << error;
    ASSERT_TRUE(WaitFor([] { return AudioSpikeGetStats().callbackCount >= 5; }));
    const AudioSpikeStats s = AudioSpikeGetStats();
    EXPECT_EQ(s.lastFrameCount, 8192u);
    EXPECT_LT(s.maxJitterMs, 8192 * 1000.0 / s.sampleRate / 2);
}

TEST(AlsaPcmList, OneEntryPerCardBesidesDefaultAndNamedPcms) {
    using alsa::PcmEntry;
    using alsa::PcmHint;
    const struct {
        const char* what;
        std::vector<PcmHint> hints;
        std::vector<std::pair<std::string, std::string>> entries; // pcm, label
    } cases[] = {
        {"a desktop",
         {{"null", "Discard all samples"},
          {"pulse", "PulseAudio Sound Server"},
          {"default", "Default ALSA Output"},
          {"hw:CARD=PCH,DEV=0", "HDA Intel PCH, ALC892 Analog\nDirect hardware device without any conversions"},
          {"plughw:CARD=PCH,DEV=0", "HDA Intel PCH, ALC892 Analog\nHardware device with all software conversions"},
          {"sysdefault:CARD=PCH", "HDA Intel PCH, ALC892 Analog\nDefault Audio Device"},
          {"front:CARD=PCH,DEV=0", "HDA Intel PCH, ALC892 Analog\nFront output / input"},
          {"hdmi:CARD=PCH,DEV=0", "HDA Intel PCH, HDMI 0\nHDMI Audio Output"},
          {"dmix:CARD=PCH,DEV=0", "HDA Intel PCH, ALC892 Analog\nDirect sample mixing device"},
          {"front:CARD=Device,DEV=0", "USB Audio Device, USB Audio\nFront output / input"},
          {"sysdefault:CARD=Device", "USB Audio Device, USB Audio\nDefault Audio Device"},
          {"hw:CARD=Device,DEV=0", "USB Audio Device, USB Audio\nDirect hardware device without any conversions"},
          {"sysdefault:CARD=Device_1", "USB Audio Device, USB Audio\nDefault Audio Device"},
          {"morvanta_file", "Morvanta test file"},
          {"pulse", "PulseAudio Sound Server"}},
         {{"default", "default"},
          {"sysdefault:CARD=PCH", "HDA Intel PCH, ALC892 Analog"},
          {"sysdefault:CARD=Device", "USB Audio Device, USB Audio"},
          {"sysdefault:CARD=Device_1", "USB Audio Device, USB Audio (Device_1)"},
          {"pulse", "pulse"},
          {"morvanta_file", "morvanta_file"}}},
        {"a card without its own default, and no hints at all",
         {{"hdmi:CARD=NVidia,DEV=0", "HDA NVidia, HDMI 0\nHDMI Audio Output"},
          {"hw:CARD=NVidia,DEV=3", ""},
          {"plughw:CARD=NVidia,DEV=3", "HDA NVidia, HDMI 0\nHardware device with all software conversions"},
          {"plughw:CARD=NVidia,DEV=7", "HDA NVidia, HDMI 1\nHardware device with all software conversions"}},
         {{"default", "default"}, {"plughw:CARD=NVidia,DEV=3", "HDA NVidia, HDMI 0"}}},
        {"nothing hinted", {}, {{"default", "default"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::pair<std::string, std::string>> got;
        for (const PcmEntry& e : alsa::ListedPcms(c.hints)) got.emplace_back(e.pcm, e.label);
        EXPECT_EQ(got, c.entries);
    }
}

TEST(AlsaPcmSamples, EachDeviceFormatPacksAndUnpacks) {
    using alsa::SampleFormat;
    const float left[3] = {0.5f, -1.0f, 2.0f}; // the last beyond full scale
    const float right[3] = {-0.25f, 0.0f, 1.0f};
    const float* in[2] = {left, right};
    const struct {
        SampleFormat format;
        std::vector<uint8_t> firstFrame; // left then right, little-endian
        float tolerance;
    } cases[] = {
        {SampleFormat::Float32, {0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x80, 0xBE}, 0},
        {SampleFormat::S32, {0xC0, 0xFF, 0xFF, 0x3F, 0x20, 0x00, 0x00, 0xE0}, 1e-7f},
        {SampleFormat::S24, {0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0xE0, 0xFF}, 1e-6f},
        {SampleFormat::S24Packed, {0x00, 0x00, 0x40, 0x00, 0x00, 0xE0}, 1e-6f},
        {SampleFormat::S16, {0x00, 0x40, 0x00, 0xE0}, 1e-4f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.format));
        const size_t width = static_cast<size_t>(alsa::SampleBytes(c.format));
        ASSERT_EQ(c.firstFrame.size(), 2 * width);
        std::vector<uint8_t> bytes(3 * 2 * width + 1, 0xAA); // one guard byte
        alsa::PackSamples(in, 2, 3, c.format, bytes.data());
        // Rounded to the nearest step, halves to even: 0.5 x 8388607 gives 4194304.
        EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(2 * width)), c.firstFrame);
        EXPECT_EQ(bytes.back(), 0xAA);
        float l[3], r[3];
        float* out[2] = {l, r};
        alsa::UnpackSamples(bytes.data(), 2, 3, c.format, out);
        const float clipped = c.format == SampleFormat::Float32 ? 2.0f : 1.0f;
        const float wantLeft[3] = {0.5f, -1.0f, clipped};
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(l[i], wantLeft[i], c.tolerance) << i;
            EXPECT_NEAR(r[i], right[i], c.tolerance) << i;
        }
    }
}

// alsa-lib's own descriptions of open PCMs: only a chain that ends in "null"
// needs us to keep its time.
TEST(AlsaPcmClock, OnlyChainsEndingInNullArePacedByUs) {
    const struct {
        const char* dump;
        bool keepsTime;
    } cases[] = {
        {"Null PCM\nIts setup is:\n  stream       : PLAYBACK\n", false},
        {"File PCM (file=/tmp/played.raw)\nFinal file PCM (file=/tmp/played.raw)\nIts setup is:\n"
         "  stream       : PLAYBACK\nSlave: Null PCM\nIts setup is:\n  stream       : PLAYBACK\n",
         false},
        {"Plug PCM: Rate conversion PCM (48000, sformat=S8)\nConverter: linear-interpolation\nIts setup is:\n"
         "Slave: File PCM (file=/tmp/played.raw)\nFinal file PCM (file=/tmp/played.raw)\nIts setup is:\n"
         "Slave: Null PCM\nIts setup is:\n",
         false},
        {"Plug PCM: Null PCM\nIts setup is:\n", false},
        {"Hardware PCM card 1 'USB Audio Device' device 0 subdevice 0\nIts setup is:\n", true},
        {"Plug PCM: Linear conversion PCM (S24_3LE)\nIts setup is:\n"
         "Slave: Hardware PCM card 0 'HDA Intel PCH' device 0 subdevice 0\nIts setup is:\n",
         true},
        {"File PCM (file=/tmp/tap.raw)\nIts setup is:\nSlave: Hardware PCM card 0 'HDA Intel PCH' device 0 subdevice 0\n",
         true},
        {"ALSA <-> PulseAudio PCM I/O Plugin\nIts setup is:\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dump);
        EXPECT_EQ(alsa::PcmKeepsTime(c.dump), c.keepsTime);
    }
}

} // namespace
} // namespace Platform::test
