// Controller values: 14-bit pairing windows, reading, rebinding and learn.
#include "tests/midi/MidiTestSupport.h"

namespace Platform::test {
namespace {

// Plays timed control changes against the fake clock and checks which value MidiRead then returns,
// above all when two 7-bit controllers 32 apart merge into one 14-bit value. Each pairing case has
// its own device, since a pair once made is remembered. The later tests call the tracker directly,
// start and stop the service, poll the learn record, and rebind a binding whose device is not
// connected.
struct CC {
    double atMs;
    int channel, controller, value;
};
struct Read {
    int channel, controller;
    float value; // negative: MidiRead must find nothing
};
// Events play in list order at their own times, which may step back from one channel to the next.
struct PairCase {
    const char* name;
    std::vector<CC> events;
    std::vector<Read> reads;
};

// The top is 127 * 128 + 127 = 16383, which gives 1. k14(64, 0) is about 0.5000 and k7(64) about
// 0.5039, so the two forms can be told apart.
constexpr float k14(int msb, int lsb) { return (msb * 128 + lsb) / 16383.0f; }
constexpr float k7(int v) { return v / 127.0f; }

// An LSB pairs with the controller 32 below it when it comes at most 25 ms after the MSB. A
// changed MSB brings no LSB with it, so the near end of the new step is taken: from 64/10, going
// up to 65 gives 65/0 and going down to 63 gives 63/127.
const std::vector<PairCase> kPairCases = {
    {"LSB 20 ms after MSB pairs", {{1000, 0, 1, 64}, {1020, 0, 33, 10}}, {{0, 1, k14(64, 10)}, {0, 33, k14(64, 10)}}},
    {"LSB 25 ms after MSB pairs", {{1000, 0, 1, 64}, {1025, 0, 33, 10}}, {{0, 1, k14(64, 10)}}},
    {"LSB 26 ms after MSB stays 7-bit", {{1000, 0, 1, 64}, {1026, 0, 33, 10}}, {{0, 1, k7(64)}, {0, 33, k7(10)}}},
    {"LSB without any MSB is a plain controller", {{1000, 0, 40, 5}}, {{0, 40, k7(5)}, {0, 8, -1}}},
    {"once paired, a late LSB still merges", {{1000, 0, 2, 10}, {1010, 0, 34, 1}, {5000, 0, 34, 99}},
     {{0, 2, k14(10, 99)}, {0, 34, k14(10, 99)}}},
    {"rising MSB starts at the bottom of its step", {{1000, 0, 1, 64}, {1020, 0, 33, 10}, {1100, 0, 1, 65}},
     {{0, 1, k14(65, 0)}}},
    {"falling MSB starts at the top of its step", {{1000, 0, 1, 64}, {1020, 0, 33, 10}, {1100, 0, 1, 63}},
     {{0, 1, k14(63, 127)}}},
    {"same MSB keeps the LSB",
     {{1000, 0, 1, 64}, {1020, 0, 33, 10}, {1100, 0, 1, 63}, {1200, 0, 1, 63}}, {{0, 1, k14(63, 127)}}},
    {"pairing is per channel",
     {{1000, 0, 1, 64}, {1010, 0, 33, 10}, {1000, 1, 1, 64}, {1100, 1, 33, 10}},
     {{0, 1, k14(64, 10)}, {1, 1, k7(64)}, {1, 33, k7(10)}}},
    {"controllers from 64 up never pair", {{1000, 0, 64, 127}, {1001, 0, 96, 3}}, {{0, 64, 1.0f}, {0, 96, k7(3)}}},
    {"volume followed by timbre does not pair", {{1000, 0, 7, 100}, {1001, 0, 74, 20}},
     {{0, 7, k7(100)}, {0, 74, k7(20)}}},
    // Volume does have an LSB partner (39): the window decides, as for any controller below 32.
    {"volume with its LSB pairs", {{1000, 0, 7, 100}, {1001, 0, 39, 20}}, {{0, 7, k14(100, 20)}}},
};

TEST(MidiValues, FourteenBitPairingWindows) {
    StartVirtual();
    for (size_t i = 0; i < kPairCases.size(); ++i) {
        const PairCase& c = kPairCases[i];
        SCOPED_TRACE(c.name);
        const uint32_t device = 100 + static_cast<uint32_t>(i);
        for (const CC& e : c.events) {
            // The clock is set before the event goes in, because that time decides whether the
            // window is still open.
            SetNowMs(e.atMs);
            Inject({static_cast<uint8_t>(0xB0 | e.channel), static_cast<uint8_t>(e.controller),
                    static_cast<uint8_t>(e.value)},
                   device);
        }
        for (const Read& r : c.reads) {
            float v = -2;
            const bool found = MidiRead(device, r.channel, r.controller, false, v);
            EXPECT_EQ(found, r.value >= 0) << "controller " << r.controller;
            // A failed read must still write 0, so the -2 put in above may not survive.
            EXPECT_FLOAT_EQ(v, r.value >= 0 ? r.value : 0.0f) << "controller " << r.controller;
        }
    }
}

TEST(MidiValues, TrackerMergesUnderTheMsbNumber) {
    MidiCC14::Tracker t;
    // The arguments are device, channel, controller, value and time in ms; the result is the
    // number to store under and the scaled value.
    EXPECT_EQ(t.OnCC(7, 2, 5, 64, 0), std::make_pair(5, k7(64)));
    EXPECT_EQ(t.Resolve(7, 2, 37), 37); // not paired yet
    EXPECT_EQ(t.OnCC(7, 2, 37, 1, 25), std::make_pair(5, k14(64, 1)));
    EXPECT_EQ(t.Resolve(7, 2, 37), 5);
    EXPECT_EQ(t.Resolve(7, 3, 37), 37);
    EXPECT_EQ(t.Resolve(8, 2, 37), 37);
    t.Clear();
    EXPECT_EQ(t.Resolve(7, 2, 37), 37);
}

TEST(MidiValues, ReadNeedsTheServiceRunning) {
    Inject({0xB0, 1, 64}, 3);
    float v = -1;
    EXPECT_FALSE(MidiRead(3, 0, 1, false, v));
    EXPECT_EQ(v, 0.0f);
    StartVirtual();
    // Sent again, so that the read has a value that arrived while the service runs.
    Inject({0xB0, 1, 64}, 3);
    EXPECT_TRUE(MidiRead(3, 0, 1, false, v));
    MidiStop();
    EXPECT_FALSE(MidiRead(3, 0, 1, false, v));
    EXPECT_EQ(v, 0.0f);
}

TEST(MidiValues, LastTouchedIsReportedOnce) {
    StartVirtual();
    MidiCCValue t;
    EXPECT_FALSE(MidiPollLastTouched(t));
    EXPECT_EQ(t.channel, -1); // untouched
    Inject({0xB2, 10, 1}, 4);
    Inject({0x92, 61, 127}, 4); // the latest event wins; nothing is queued
    ASSERT_TRUE(MidiPollLastTouched(t));
    EXPECT_EQ(t.device, 4u);
    EXPECT_EQ(t.channel, 2);
    EXPECT_EQ(t.number, 61);
    EXPECT_TRUE(t.isNote);
    EXPECT_FLOAT_EQ(t.value, 1.0f);
    MidiCCValue again{};
    // A poll that finds nothing leaves the caller's record alone, unlike MidiRead, which writes 0.
    again.number = 1234;
    EXPECT_FALSE(MidiPollLastTouched(again));
    EXPECT_EQ(again.number, 1234);
    Inject({0x82, 61, 0}, 4); // releases are not touches
    EXPECT_FALSE(MidiPollLastTouched(again));
}

TEST(MidiValues, RebindMovesOnlyStaleBindings) {
    const uint32_t connected = os::VirtualMidiSourceAdd("Pads", 42);
    const uint32_t other = os::VirtualMidiSourceAdd("Knobs", 43);
    StartVirtual();
    Send(connected, {0xB1, 20, 5});
    Send(other, {0x91, 60, 5});
    Inject({0xB1, 20, 9}, 77); // from a device that is not connected
    Inject({0xB1, 21, 9}, 77);

    // Device 77 was the last to send controller 20, yet the stale binding goes to 42, the
    // connected device that sent it.
    struct {
        const char* name;
        uint32_t device;
        int channel, number;
        bool isNote;
        bool moved;
        uint32_t result;
    } const cases[] = {
        {"connected device stays", 42, 1, 20, false, false, 42},
        {"stale device moves to the sender of that controller", 7, 1, 20, false, true, 42},
        {"any number", 7, 1, -1, false, true, 42},
        {"notes bind to notes", 7, 1, 60, true, true, 43},
        {"only devices that are connected", 7, 1, 21, false, false, 7},
        {"other channel", 7, 2, 20, false, false, 7},
        {"device 0 is never rebound", 0, 1, 20, false, false, 0},
    };
    for (const auto& c : cases) {
        uint32_t device = c.device;
        EXPECT_EQ(MidiRebindStaleDevice(device, c.channel, c.number, c.isNote), c.moved) << c.name;
        EXPECT_EQ(device, c.result) << c.name;
    }
    MidiStop();
    uint32_t device = 7;
    // The same arguments moved the binding to 42 while the service ran.
    EXPECT_FALSE(MidiRebindStaleDevice(device, 1, 20, false));
}

} // namespace
} // namespace Platform::test
