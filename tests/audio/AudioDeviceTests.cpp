// Device inventory, buffer size, round-trip latency and the one-shot flags,
// against devices of the virtual host.
#include "tests/audio/AudioTestSupport.h"

namespace Platform::test {
namespace {

using AudioDevices = VirtualAudioTest;

// An id is the device's 1-based place in the system's list, and skipped devices keep theirs:
// Silent (2) has no channels and Broken (5) can't be read, so the listed ids are 1, 3, 4 and 6.
// Channel counts add up a device's streams, as in 2 + 2 = 4 for Speakers.
TEST_F(AudioDevices, ListsDevicesWithChannelsInSystemOrder) {
    VirtualAudioDevice unreadable = Device("Broken", {2}, {2});
    // Broken has two channels each way, so only the unreadable configuration can keep it off the
    // list.
    unreadable.streamConfigReadable = false;
    // 254 ASCII bytes and a three-byte character: the character does not fit in 255.
    const std::string longName = std::string(254, 'a') + "\xE2\x82\xAC";
    os::VirtualAudioSetDevices({Device("Mic", {2}, {}), Device("Silent", {}, {}), Device("Speakers", {}, {2, 2}),
                                Device("", {1}, {1}), unreadable, Device(longName, {}, {1})},
                               3, 1);
    const std::vector<AudioDeviceInfo> list = AudioListDevices();
    // Must stop the test on a mismatch: the loop below indexes expected by the length of list, and
    // a fifth entry would read past the array.
    ASSERT_EQ(list.size(), 4u);
    struct Row {
        const char* name;
        uint32_t id;
        bool in, out;
        uint32_t inCh, outCh;
    };
    const Row expected[] = {{"Mic", 1, true, false, 2, 0},
                            {"Speakers", 3, false, true, 0, 4},
                            {"Unknown device", 4, true, true, 1, 1},
                            {nullptr, 6, false, true, 0, 1}};
    for (size_t i = 0; i < list.size(); ++i) {
        SCOPED_TRACE(i);
        // The null name marks the row whose name is compared after the loop; a std::string must
        // not be compared with a null pointer.
        if (expected[i].name) {
            EXPECT_EQ(list[i].name, expected[i].name);
        }
        EXPECT_EQ(list[i].id, expected[i].id);
        EXPECT_EQ(list[i].hasInput, expected[i].in);
        EXPECT_EQ(list[i].hasOutput, expected[i].out);
        EXPECT_EQ(list[i].inputChannels, expected[i].inCh);
        EXPECT_EQ(list[i].outputChannels, expected[i].outCh);
    }
    EXPECT_EQ(list[3].name, std::string(254, 'a'));
}

TEST_F(AudioDevices, Utf8CutKeepsWholeCodePoints) {
    const struct {
        std::string text;
        // Counted in bytes, not characters: "ab" plus a two-byte character needs 4, and with 3 the
        // cut falls back to 2 bytes.
        size_t max;
        std::string cut;
    } cases[] = {
        {"abc", 3, "abc"},
        {"ab\xC3\xA9", 3, "ab"},             // two-byte character split
        {"ab\xC3\xA9", 4, "ab\xC3\xA9"},
        {"\xF0\x9F\x8E\xB5x", 3, ""},        // four-byte character split
        {"\xF0\x9F\x8E\xB5x", 4, "\xF0\x9F\x8E\xB5"},
    };
    for (const auto& c : cases) EXPECT_EQ(TruncateUtf8(c.text, c.max), c.cut) << c.text;
}

TEST_F(AudioDevices, BufferFramesOfDefaultOrGivenDevice) {
    os::VirtualAudioSetDevices({Device("A", {}, {2}, 48000, 256), Device("B", {}, {2}, 48000, 0)}, 1, 0);
    // Id 0 stands for the default output, which is device 1 here, so both calls give 256.
    EXPECT_EQ(AudioDeviceBufferFrames(0), 256u);
    EXPECT_EQ(AudioDeviceBufferFrames(1), 256u);
    EXPECT_EQ(AudioDeviceBufferFrames(2), 0u); // cannot be read
    EXPECT_EQ(AudioDeviceBufferFrames(9), 0u);
    os::VirtualAudioSetDevices({Device("A", {}, {2})}, 0, 0);
    EXPECT_EQ(AudioDeviceBufferFrames(0), 0u); // no default output
}

// Sets one direction's delays, in frames at the device's own rate; dir 0 is the input side and 1
// the output side.
VirtualAudioDevice WithLatency(VirtualAudioDevice d, int dir, uint32_t latency, uint32_t safety, uint32_t stream) {
    d.latency[dir] = latency;
    d.safetyOffset[dir] = safety;
    d.streamLatency[dir] = stream;
    return d;
}

// Each side adds buffer, latency, safety offset and stream latency, and input frames are scaled to
// the output rate. Same rate: 512 + 24 + 32 = 568 per side, 1136 in all. Without a default input
// only the output side counts: 512 + 24 + 32 + 7 = 575. With an unreadable input rate the input
// frames are added unscaled: 512 + 100 = 612.
TEST_F(AudioDevices, RoundTripLatencySumsBothDirections) {
    const struct {
        const char* what;
        VirtualAudioDevice out, in;
        uint32_t defaultInput;
        uint32_t expected;
    } cases[] = {
        {"same rate", WithLatency(Device("O", {}, {2}, 48000, 512), 1, 24, 32, 0),
         WithLatency(Device("I", {2}, {}, 48000, 512), 0, 24, 32, 0), 2, 1136},
        // 568 output frames + 1000 input frames at 44.1 kHz = 1088.435 output frames; only the sum is rounded.
        {"rates differ", WithLatency(Device("O", {}, {2}, 48000, 512), 1, 24, 31, 1),
         WithLatency(Device("I", {2}, {}, 44100, 1000), 0, 0, 0, 0), 2, 1656},
        {"no default input", WithLatency(Device("O", {}, {2}, 48000, 512), 1, 24, 32, 7),
         Device("I", {2}, {}, 48000, 512), 0, 575},
        {"input rate unreadable", WithLatency(Device("O", {}, {2}, 48000, 512), 1, 0, 0, 0),
         Device("I", {2}, {}, 0, 100), 2, 612},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        os::VirtualAudioSetDevices({c.out, c.in}, 1, c.defaultInput);
        // Device 1 is the default output in each case, so asking by 0 or by its id must agree.
        EXPECT_EQ(AudioRoundTripLatencyFrames(0), c.expected);
        EXPECT_EQ(AudioRoundTripLatencyFrames(1), c.expected);
    }
    os::VirtualAudioSetDevices({Device("O", {}, {2})}, 0, 0);
    EXPECT_EQ(AudioRoundTripLatencyFrames(0), 0u);
}

// The capture choice overrides the default input even though no capture is started: 100 + 10 = 110
// with the default I1, then 100 + 20 = 120 once I2 (id 3) is chosen.
TEST_F(AudioDevices, RequestedCaptureDeviceIsTheInputSide) {
    os::VirtualAudioSetDevices({Device("O", {}, {2}, 48000, 100), Device("I1", {2}, {}, 48000, 10),
                                Device("I2", {2}, {}, 48000, 20)},
                               1, 2);
    EXPECT_EQ(AudioRoundTripLatencyFrames(0), 110u);
    AudioInputCaptureSetDevice(3);
    EXPECT_EQ(AudioRoundTripLatencyFrames(0), 120u);
}

// Reading a flag clears it, so two changes before a read give one true and then false. A caller
// that drops the result loses the notice.
TEST_F(AudioDevices, FlagsReportEachBurstOnce) {
    EXPECT_FALSE(AudioDeviceConfigDidChange());
    AudioDeviceDebugSimulateConfigChange();
    AudioDeviceDebugSimulateConfigChange();
    EXPECT_TRUE(AudioDeviceConfigDidChange());
    EXPECT_FALSE(AudioDeviceConfigDidChange());

    // The engine's own change notice and the power events reach the flags once the output is open.
    os::VirtualAudioSimulatePower(true);
    EXPECT_FALSE(AudioWillSleep());
    double rate = 0;
    std::string error;
    ASSERT_TRUE(AudioDeviceOpen([](float**, int, int, void*) {}, nullptr, rate, error));
    os::VirtualAudioSimulateConfigChange();
    os::VirtualAudioSimulatePower(true);
    os::VirtualAudioSimulatePower(true);
    // Sleep and wake have separate flags: this wake must not cancel the sleep still waiting to be
    // read.
    os::VirtualAudioSimulatePower(false);
    EXPECT_TRUE(AudioDeviceConfigDidChange());
    EXPECT_FALSE(AudioDeviceConfigDidChange());
    EXPECT_TRUE(AudioWillSleep());
    EXPECT_FALSE(AudioWillSleep());
    EXPECT_TRUE(AudioDidWake());
    EXPECT_FALSE(AudioDidWake());
}

} // namespace
} // namespace Platform::test
