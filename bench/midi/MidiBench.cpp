// MIDI input costs: messages per second through the parser and the cost per
// message of reading the note stream.
#include "platform/midi/Midi.h"
#include "platform/os/midi/MidiHost.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

// Measures the cost of parsing MIDI bytes and of reading stored notes back. One case sends a
// packet from a virtual source, and the others feed bytes in with MidiInjectBytes. EnsureRunning
// selects the virtual backend before it starts MIDI, and returns at once if MIDI already runs.
void EnsureRunning() {
    if (Platform::MidiIsRunning()) return;
    Platform::os::MidiHostSetBackendOrder({"virtual"});
    std::string error;
    Platform::MidiStart(error);
}

void BM_InjectNoteOn(benchmark::State& state) {
    EnsureRunning();
    uint8_t msg[3] = {0x90, 0, 100};
    for (auto _ : state) {
        // Steps the note number from 0 to 127 and back to 0 (128 & 0x7F), because a data byte must
        // keep its top bit clear.
        msg[1] = static_cast<uint8_t>((msg[1] + 1) & 0x7F);
        Platform::MidiInjectBytes(msg, 3, 1);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InjectNoteOn);

void BM_InjectControlChange(benchmark::State& state) {
    EnsureRunning();
    // MSB and LSB of a 14-bit pair in turn, then a plain controller.
    const uint8_t msgs[3][3] = {{0xB0, 1, 64}, {0xB0, 33, 10}, {0xB0, 74, 20}};
    size_t i = 0;
    for (auto _ : state) {
        Platform::MidiInjectBytes(msgs[i], 3, 2);
        // Goes 0, 1, 2, 0, so controller 33 (the LSB) comes right after controller 1.
        i = (i + 1) % 3;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InjectControlChange);

void BM_InjectClockTick(benchmark::State& state) {
    const uint8_t tick = 0xF8;
    for (auto _ : state) Platform::MidiInjectBytes(&tick, 1, 0);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InjectClockTick);

// A packet of mixed messages from a virtual source, through the receive thread.
void BM_ReceivePacket(benchmark::State& state) {
    EnsureRunning();
    // Google Benchmark may call this function several times to settle the iteration count; the
    // static keeps it to one source.
    static uint32_t source = 0;
    if (!source) {
        source = Platform::os::VirtualMidiSourceAdd("bench", 99);
        Platform::os::VirtualMidiSync();
    }
    const std::vector<uint8_t> packet = {0x90, 60, 100, 0xF8, 0xB0, 7, 100, 0xE0, 0, 64, 0xD0, 30, 0x80, 60, 0};
    for (auto _ : state) {
        Platform::os::VirtualMidiSend(source, packet.data(), packet.size());
        Platform::os::VirtualMidiSync();
    }
    // The 15 bytes hold six messages: note on, clock, controller, pitch bend, channel pressure and
    // note off.
    state.SetItemsProcessed(state.iterations() * 6);
}
BENCHMARK(BM_ReceivePacket);

void BM_ReadNotesSince(benchmark::State& state) {
    const uint8_t msg[3] = {0x91, 60, 1};
    for (int i = 0; i < 512; ++i) Platform::MidiInjectBytes(msg, 3, 3);
    const int capacity = static_cast<int>(state.range(0));
    std::vector<Platform::MidiNoteMessage> out(static_cast<size_t>(capacity));
    for (auto _ : state) {
        // Starts 512 notes back, at the first one injected above. With a capacity of 16 that takes
        // 32 full reads, then one that returns 0 and ends the loop.
        uint64_t cursor = Platform::MidiNoteStreamPosition() - 512;
        int total = 0;
        while (int n = Platform::MidiReadNotesSince(cursor, out.data(), capacity)) total += n;
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * 512);
}
BENCHMARK(BM_ReadNotesSince)->Arg(16)->Arg(512);

} // namespace

BENCHMARK_MAIN();
