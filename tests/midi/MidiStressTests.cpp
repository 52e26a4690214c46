// Writers and readers of the note stream at once: the receive thread (fed by
// a virtual source), two injecting threads and two readers. Meant for the tsan
// preset, where any unsynchronised access is reported.
#include "tests/midi/MidiTestSupport.h"

#include <atomic>
#include <thread>
#include <vector>

namespace Platform::test {
namespace {

constexpr int kPerWriter = 20000;
// Entry k of injector i comes from device kInjected + i * kInjectorSpan + k.
constexpr uint32_t kInjected = 0x40000000;
constexpr uint32_t kInjectorSpan = 0x10000000;

// Each writer's entries carry a pattern that only a whole entry satisfies.
bool Whole(const MidiNoteMessage& m) {
    const int v = static_cast<int>(m.velocity * 127.0f + 0.5f);
    if (m.device == 1) return m.on && v == (m.note | 1) && m.channel == m.note % 16; // receive thread
    if (m.device >= kInjected) {
        const uint32_t k = (m.device - kInjected) % kInjectorSpan;
        return m.on && m.note == static_cast<int>(k % 128) && v == 127 - m.note % 64 && m.channel == 15 - m.note % 16;
    }
    return false;
}

TEST(MidiStress, WritersAndReadersAtOnce) {
    const uint32_t source = os::VirtualMidiSourceAdd("Stress", 1);
    StartVirtual();
    std::atomic<bool> done{false};
    std::atomic<long> torn{0}, seen{0}, outOfOrder{0};

    // One reader keeps up in small steps; the other lags and reads a whole
    // ring at a time, so writers lap it while it copies. An entry overwritten
    // during the copy would show up as an injected entry older than one seen before.
    auto reader = [&](int capacity, int lag) {
        uint64_t cursor = 0;
        uint64_t lastInjected[2] = {0, 0};
        std::vector<MidiNoteMessage> buf(static_cast<size_t>(capacity));
        for (;;) {
            const bool finished = done.load();
            int n;
            while ((n = MidiReadNotesSince(cursor, buf.data(), capacity)) > 0 || cursor != MidiNoteStreamPosition()) {
                for (int i = 0; i < n; ++i) {
                    if (!Whole(buf[static_cast<size_t>(i)])) ++torn;
                    ++seen;
                    if (buf[static_cast<size_t>(i)].device >= kInjected) {
                        const uint32_t d = buf[static_cast<size_t>(i)].device - kInjected;
                        const uint64_t k = d % kInjectorSpan + 1;
                        if (k <= lastInjected[d / kInjectorSpan]) ++outOfOrder;
                        lastInjected[d / kInjectorSpan] = k;
                    }
                }
                for (int y = 0; y < lag; ++y) std::this_thread::yield();
            }
            if (finished) break;
        }
    };

    std::thread r1(reader, 37, 0), r2(reader, 512, 50);
    std::thread sender([&] {
        for (int k = 0; k < kPerWriter; ++k) {
            const uint8_t note = static_cast<uint8_t>(k % 128);
            const uint8_t msg[3] = {static_cast<uint8_t>(0x90 | (note % 16)), note, static_cast<uint8_t>(note | 1)};
            os::VirtualMidiSend(source, msg, 3);
        }
    });
    auto inject = [&](uint32_t base) {
        for (int k = 0; k < kPerWriter; ++k) {
            const uint8_t note = static_cast<uint8_t>(k % 128);
            const uint8_t msg[3] = {static_cast<uint8_t>(0x90 | (15 - note % 16)), note,
                                    static_cast<uint8_t>(127 - note % 64)};
            MidiInjectBytes(msg, 3, base + static_cast<uint32_t>(k));
        }
    };
    std::thread injector1(inject, kInjected), injector2(inject, kInjected + kInjectorSpan);
    sender.join();
    injector1.join();
    injector2.join();
    os::VirtualMidiSync();
    done.store(true);
    r1.join();
    r2.join();

    // No append was lost or doubled, and every entry read was whole.
    EXPECT_EQ(MidiNoteStreamPosition(), 3u * kPerWriter);
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(outOfOrder.load(), 0);
    EXPECT_GT(seen.load(), 0);
    EXPECT_EQ(MidiNoteHitCount(1, 0, 0), (kPerWriter + 127) / 128u);
    EXPECT_EQ(MidiNoteHitCount(kInjected, 15, 0), 1u);
}

} // namespace
} // namespace Platform::test
