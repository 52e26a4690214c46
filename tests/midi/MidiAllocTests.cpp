// The message path allocates only when a table meets a new key: once a
// controller, note or channel has been seen, handling it again allocates
// nothing, and clock ticks never do.
#include "tests/midi/MidiTestSupport.h"

#include "tests/support/CountingAllocator.h"

namespace Platform::test {
namespace {

const std::vector<std::vector<uint8_t>> kMessages = {
    {0x90, 60, 100}, {0x80, 60, 0},  {0x90, 60, 0},  {0xB0, 1, 64}, {0xB0, 33, 10}, {0xB0, 74, 5},
    {0xE0, 0, 64},   {0xD3, 40},     {0xF8},         {0xFA},        {0xFC},         {0xFE},
};

TEST(MidiAlloc, SeenKeysAndTicksAllocateNothing) {
    StartVirtual();
    MidiMpeEnabledCount() = 1;
    for (const auto& m : kMessages) MidiInjectBytes(m.data(), m.size(), 5); // warm up the tables
    for (int i = 0; i < 30; ++i) Inject({0xF8}, 0);                         // a full tick queue

    ResetCounts();
    SetCountingOnThisThread(true);
    for (int round = 0; round < 100; ++round)
        for (const auto& m : kMessages) MidiInjectBytes(m.data(), m.size(), 5);
    const uint8_t tick = 0xF8;
    for (int i = 0; i < 100; ++i) MidiInjectBytes(&tick, 1, 0);
    SetCountingOnThisThread(false);
    MidiMpeEnabledCount() = 0;
    EXPECT_EQ(CurrentCounts().allocations, 0);
}

} // namespace
} // namespace Platform::test
