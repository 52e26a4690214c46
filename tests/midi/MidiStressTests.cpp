// Writers and readers of the note stream at once: the receive thread (fed by
// a virtual source), an injecting thread and two readers. Meant for the tsan
// preset, where any unsynchronised access is reported.
#include "tests/midi/MidiTestSupport.h"

#include <atomic>
#include <thread>

namespace Platform::test {
namespace {

constexpr int kPerWriter = 20000;

// Each writer's entries carry a pattern that only a whole entry satisfies.
bool Whole(const MidiNoteMessage& m) {
    const int v = static_cast<int>(m.velocity * 127.0f + 0.5f);
    if (m.device == 1) return m.on && v == (m.note | 1) && m.channel == m.note % 16;          // receive thread
    if (m.device == 2) return m.on && v == 127 - (m.note % 64) && m.channel == 15 - m.note % 16; // injector
    return false;
}

TEST(MidiStress, WritersAndReadersAtOnce) {
    const uint32_t source = os::VirtualMidiSourceAdd("Stress", 1);
    StartVirtual();
    std::atomic<bool> done{false};
    std::atomic<long> torn{0}, seen{0}, outOfOrder{0};

    auto reader = [&] {
        uint64_t cursor = 0;
        uint64_t lastCursor = 0;
        MidiNoteMessage buf[37];
        for (;;) {
            const bool finished = done.load();
            int n;
            while ((n = MidiReadNotesSince(cursor, buf, 37)) > 0 || cursor != MidiNoteStreamPosition()) {
                for (int i = 0; i < n; ++i) {
                    if (!Whole(buf[i])) ++torn;
                    ++seen;
                }
                if (cursor < lastCursor) ++outOfOrder;
                lastCursor = cursor;
            }
            if (finished) break;
        }
    };

    std::thread r1(reader), r2(reader);
    std::thread sender([&] {
        for (int k = 0; k < kPerWriter; ++k) {
            const uint8_t note = static_cast<uint8_t>(k % 128);
            const uint8_t msg[3] = {static_cast<uint8_t>(0x90 | (note % 16)), note, static_cast<uint8_t>(note | 1)};
            os::VirtualMidiSend(source, msg, 3);
        }
    });
    std::thread injector([&] {
        for (int k = 0; k < kPerWriter; ++k) {
            const uint8_t note = static_cast<uint8_t>(k % 128);
            const uint8_t msg[3] = {static_cast<uint8_t>(0x90 | (15 - note % 16)), note,
                                    static_cast<uint8_t>(127 - note % 64)};
            MidiInjectBytes(msg, 3, 2);
        }
    });
    sender.join();
    injector.join();
    os::VirtualMidiSync();
    done.store(true);
    r1.join();
    r2.join();

    // No append was lost or doubled, and every entry read was whole.
    EXPECT_EQ(MidiNoteStreamPosition(), 2u * kPerWriter);
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(outOfOrder.load(), 0);
    EXPECT_GT(seen.load(), 0);
    EXPECT_EQ(MidiNoteHitCount(1, 0, 0) + MidiNoteHitCount(2, 15, 0), 2u * ((kPerWriter + 127) / 128));
}

} // namespace
} // namespace Platform::test
