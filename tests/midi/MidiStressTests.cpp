// Writers and readers of the note stream at once: the receive thread (fed by
// a virtual source), four injecting threads and two readers. Appends that do
// not exclude each other lose entries here on any build; the tsan preset also
// reports the unsynchronised access itself.
#include "platform/midi/MidiInternal.h"
#include "tests/midi/MidiTestSupport.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace Platform::test {
namespace {

constexpr int kPerWriter = 40000;
constexpr int kInjectors = 4;
// Entry k of injector i comes from device kInjected + i * kInjectorSpan + k.
constexpr uint32_t kInjected = 0x40000000;
constexpr uint32_t kInjectorSpan = 0x10000000;

// Every 64th append pauses between reading the position and publishing: a
// writer that does not exclude the others is overtaken there and loses entries.
void WidenTheAppendWindow() {
    static std::atomic<int> sCalls{0};
    if (sCalls.fetch_add(1, std::memory_order_relaxed) % 64 == 0)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
}

TEST(MidiStress, WritersAndReadersAtOnce) {
    midi::MidiSetNoteAppendHook(&WidenTheAppendWindow);
    const uint32_t source = os::VirtualMidiSourceAdd("Stress", 1);
    StartVirtual();
    std::atomic<bool> done{false};
    std::atomic<long> seen{0}, outOfOrder{0};
    // Writers start together, so that their appends overlap from the first.
    std::atomic<int> ready{0};
    const auto startTogether = [&] {
        ready.fetch_add(1);
        while (ready.load() < kInjectors + 1) std::this_thread::yield();
    };

    // One reader keeps up in small steps; the other lags and reads a whole
    // ring at a time, so writers lap it while it copies. An entry overwritten
    // during the copy would show up as an injected entry older than one seen before.
    auto reader = [&](int capacity, int lag) {
        uint64_t cursor = 0;
        uint64_t lastInjected[kInjectors] = {};
        std::vector<MidiNoteMessage> buf(static_cast<size_t>(capacity));
        for (;;) {
            const bool finished = done.load();
            int n;
            while ((n = MidiReadNotesSince(cursor, buf.data(), capacity)) > 0 || cursor != MidiNoteStreamPosition()) {
                for (int i = 0; i < n; ++i) {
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
        startTogether();
        for (int k = 0; k < kPerWriter; ++k) {
            const uint8_t note = static_cast<uint8_t>(k % 128);
            const uint8_t msg[3] = {static_cast<uint8_t>(0x90 | (note % 16)), note, static_cast<uint8_t>(note | 1)};
            os::VirtualMidiSend(source, msg, 3);
        }
    });
    auto inject = [&](uint32_t base) {
        startTogether();
        for (int k = 0; k < kPerWriter; ++k) {
            const uint8_t note = static_cast<uint8_t>(k % 128);
            const uint8_t msg[3] = {static_cast<uint8_t>(0x90 | (15 - note % 16)), note,
                                    static_cast<uint8_t>(127 - note % 64)};
            MidiInjectBytes(msg, 3, base + static_cast<uint32_t>(k));
        }
    };
    std::vector<std::thread> injectors;
    for (int i = 0; i < kInjectors; ++i) injectors.emplace_back(inject, kInjected + i * kInjectorSpan);
    sender.join();
    for (std::thread& t : injectors) t.join();
    os::VirtualMidiSync();
    done.store(true);
    r1.join();
    r2.join();

    midi::MidiSetNoteAppendHook(nullptr);
    // No append was lost or doubled, and no entry was read out of order.
    EXPECT_EQ(MidiNoteStreamPosition(), (1u + kInjectors) * kPerWriter);
    EXPECT_EQ(outOfOrder.load(), 0);
    EXPECT_GT(seen.load(), 0);
    EXPECT_EQ(MidiNoteHitCount(1, 0, 0), (kPerWriter + 127) / 128u);
    EXPECT_EQ(MidiNoteHitCount(kInjected, 15, 0), 1u);
}

} // namespace
} // namespace Platform::test
