// The packet reader and the message handlers, driven through a virtual source
// (the whole receive path) or MidiInjectBytes.
#include "tests/midi/MidiTestSupport.h"

#include <optional>
#include <string>

namespace Platform::test {
namespace {

// Feeds raw MIDI bytes to the platform's MIDI code and compares four results: the note stream, the
// stored values, the learn record and the clock flag. A table row holds the bytes and their
// outcome, and ExpectOutcome does the comparing for both the virtual source and direct injection.
// The cases of a test share one running service, so each gets a device number of its own, and the
// stream position is taken before its bytes go in. Further tests cover hit counts, MPE copies and
// pitch bend slots.
struct Note {
    int channel, note, velocity7;
    bool on;
};
// For notes the number is the key, otherwise the controller. Numbers above 127 hold what has no
// controller number: 128 is pitch bend, 129 channel pressure, and 130 and 131 are the copies of
// pressure and controller 74 that MPE puts on channel 0.
struct Value {
    int channel, number;
    bool isNote;
    float value;
};

// An empty notes list requires that no note came through. An empty values list only skips the
// check: it does not show that MidiRead would find nothing.
struct PacketCase {
    const char* name;
    std::vector<uint8_t> packet;
    std::vector<Note> notes;            // the note stream entries, in order
    std::vector<Value> values;          // values MidiRead must return
    std::optional<Value> lastTouched;   // the learn record, or none
    bool clockTick = false;             // a clock tick was taken
};

// The cursor must date from before the send, or the notes are missed. Polling uses up the learn
// record, so a second call for the same case would find none.
void ExpectOutcome(const PacketCase& c, uint32_t device, uint64_t cursor) {
    SCOPED_TRACE(c.name);
    std::vector<MidiNoteMessage> notes = ReadAllNotes(cursor);
    // The loop below indexes c.notes with the same i, so a different count has to stop here.
    // ASSERT leaves only this function; the caller goes on with its next case.
    ASSERT_EQ(notes.size(), c.notes.size());
    for (size_t i = 0; i < notes.size(); ++i) {
        EXPECT_EQ(notes[i].device, device);
        EXPECT_EQ(notes[i].channel, c.notes[i].channel);
        EXPECT_EQ(notes[i].note, c.notes[i].note);
        EXPECT_FLOAT_EQ(notes[i].velocity, c.notes[i].velocity7 / 127.0f);
        EXPECT_EQ(notes[i].on, c.notes[i].on);
    }
    for (const Value& v : c.values) {
        float got = -1;
        EXPECT_TRUE(MidiRead(device, v.channel, v.number, v.isNote, got)) << "number " << v.number;
        EXPECT_FLOAT_EQ(got, v.value) << "number " << v.number;
    }
    MidiCCValue touched;
    const bool polled = MidiPollLastTouched(touched);
    EXPECT_EQ(polled, c.lastTouched.has_value());
    if (polled && c.lastTouched) {
        EXPECT_EQ(touched.device, device);
        EXPECT_EQ(touched.channel, c.lastTouched->channel);
        EXPECT_EQ(touched.number, c.lastTouched->number);
        EXPECT_EQ(touched.isNote, c.lastTouched->isNote);
        EXPECT_FLOAT_EQ(touched.value, c.lastTouched->value);
    }
    EXPECT_EQ(MidiClockIsPresent(), c.clockTick);
}

// Each packet is sent whole and read message by message. Program change is two bytes long, so C0
// 05 is stepped over and 91 40 7F still gives note 64 on channel 1. A bend is MSB * 128 + LSB over
// 16383, with the LSB first: 00 40 gives 64 * 128 + 0 = 8192. A clock byte inside a note-on counts
// as a tick but ends the note.
const std::vector<PacketCase> kPacketCases = {
    {"note-on, clock tick, note-off", {0x90, 0x3C, 0x64, 0xF8, 0x80, 0x3C, 0x00},
     {{0, 60, 100, true}, {0, 60, 0, false}}, {{0, 60, true, 100 / 127.0f}}, Value{0, 60, true, 100 / 127.0f}, true},
    {"leading data byte drops the packet", {0x3C, 0x64, 0x90, 0x3C, 0x64}, {}, {}, std::nullopt},
    {"running status is not reassembled", {0x90, 0x3C, 0x64, 0x3E, 0x64}, {{0, 60, 100, true}}, {},
     Value{0, 60, true, 100 / 127.0f}},
    {"control change needs three bytes", {0xB0, 0x07}, {}, {}, std::nullopt},
    {"program change is consumed", {0xC0, 0x05, 0x91, 0x40, 0x7F}, {{1, 64, 127, true}}, {},
     Value{1, 64, true, 1.0f}},
    {"control change", {0xB5, 0x07, 0x64}, {}, {{5, 7, false, 100 / 127.0f}}, Value{5, 7, false, 100 / 127.0f}},
    {"channel pressure", {0xD2, 0x40}, {}, {{2, 129, false, 64 / 127.0f}}, Value{2, 129, false, 64 / 127.0f}},
    {"pitch bend centre", {0xE3, 0x00, 0x40}, {}, {{3, 128, false, 8192 / 16383.0f}},
     Value{3, 128, false, 8192 / 16383.0f}},
    {"pitch bend top", {0xE4, 0x7F, 0x7F}, {}, {{4, 128, false, 1.0f}}, Value{4, 128, false, 1.0f}},
    {"note-on with velocity 0 is a release", {0x92, 0x3C, 0x00}, {{2, 60, 0, false}}, {}, std::nullopt},
    {"note-off keeps its release velocity", {0x83, 0x3C, 0x40}, {{3, 60, 64, false}}, {}, std::nullopt},
    {"system exclusive is skipped", {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}, {}, {}, std::nullopt},
    {"polyphonic pressure is ignored", {0xA0, 0x3C, 0x40}, {}, {}, std::nullopt},
    {"active sensing is ignored", {0xFE, 0x90, 0x3D, 0x10}, {{0, 61, 16, true}}, {},
     Value{0, 61, true, 16 / 127.0f}},
    // A status byte where a data byte belongs ends the broken message and
    // starts the next one; its value is never stored as data.
    {"status byte inside a control change", {0xB0, 0x80, 0x7F}, {}, {}, std::nullopt},
    {"note-on interrupted by a note-on", {0x90, 0x3C, 0x95, 0x3E, 0x20}, {{5, 62, 32, true}}, {},
     Value{5, 62, true, 32 / 127.0f}},
    {"clock inside a note-on", {0x90, 0x3C, 0xF8, 0x64}, {}, {}, std::nullopt, true},
};

TEST(MidiParser, PacketsFromAVirtualSource) {
    StartVirtual();
    for (size_t i = 0; i < kPacketCases.size(); ++i) {
        const PacketCase& c = kPacketCases[i];
        // The id is what the messages carry as device, while the endpoint is only used for
        // sending. A fresh id per case keeps MidiRead from finding a value left by an earlier one.
        const int32_t id = 7000 + static_cast<int32_t>(i);
        const uint32_t endpoint = os::VirtualMidiSourceAdd(c.name, id);
        os::VirtualMidiSync();
        // The first case leaves a clock tick behind, which the second, expecting no clock, must
        // not see.
        Inject({0xFA}, 0); // empty the clock queue
        MidiCCValue drain;
        // ExpectOutcome has normally polled the record already, but not when its note count check
        // failed and returned early.
        MidiPollLastTouched(drain);
        uint64_t cursor = MidiNoteStreamPosition();
        Send(endpoint, c.packet);
        ExpectOutcome(c, static_cast<uint32_t>(id), cursor);
    }
}

// One call is one message here, unlike a packet: F8 90 3C 64 gives the tick and no note. A clock
// byte in the velocity place spoils the note-on and is not taken as a tick either.
TEST(MidiParser, InjectedMessages) {
    StartVirtual();
    const std::vector<PacketCase> cases = {
        {"note-on", {0x90, 0x3C, 0x64}, {{0, 60, 100, true}}, {}, Value{0, 60, true, 100 / 127.0f}},
        {"clock byte", {0xF8, 0x90, 0x3C, 0x64}, {}, {}, std::nullopt, true},
        {"too short", {0x90}, {}, {}, std::nullopt},
        {"starts with a data byte", {0x3C, 0x64, 0x64}, {}, {}, std::nullopt},
        {"status byte as velocity", {0x90, 0x3C, 0xF8}, {}, {}, std::nullopt},
        {"status byte as controller", {0xB0, 0x80, 0x7F}, {}, {}, std::nullopt},
        {"status byte as pressure", {0xD0, 0x90}, {}, {}, std::nullopt},
        {"status byte in a bend", {0xE0, 0x00, 0xC0}, {}, {}, std::nullopt},
        {"pressure with trailing bytes", {0xD1, 0x10, 0x55}, {}, {{1, 129, false, 16 / 127.0f}},
         Value{1, 129, false, 16 / 127.0f}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const uint32_t device = 500 + static_cast<uint32_t>(i);
        Inject({0xFA}, 0);
        uint64_t cursor = MidiNoteStreamPosition();
        MidiInjectBytes(cases[i].packet.data(), cases[i].packet.size(), device);
        ExpectOutcome(cases[i], device, cursor);
    }
    MidiInjectBytes(nullptr, 3, 1); // ignored
    // Device 500 belongs to the first case, whose single note-on is its only hit.
    EXPECT_EQ(MidiNoteHitCount(500, 0, 60), 1u);
}

// Three of the five messages are hits: key 60 at 100 and 90, and key 62 at 30. Hits are kept per
// device, channel and key, while last.count adds up the keys of the channel, hence 2 + 1 = 3.
TEST(MidiParser, NoteOnsCountPerKeyAndRememberTheLastNote) {
    StartVirtual();
    MidiLastNote last;
    EXPECT_FALSE(MidiChannelLastNote(9, 1, last));
    Inject({0x91, 60, 100}, 9);
    Inject({0x91, 60, 0}, 9); // a release: not a hit
    Inject({0x81, 60, 0}, 9);
    Inject({0x91, 60, 90}, 9);
    Inject({0x91, 62, 30}, 9);
    EXPECT_EQ(MidiNoteHitCount(9, 1, 60), 2u);
    EXPECT_EQ(MidiNoteHitCount(9, 1, 62), 1u);
    EXPECT_EQ(MidiNoteHitCount(9, 2, 60), 0u);
    ASSERT_TRUE(MidiChannelLastNote(9, 1, last));
    EXPECT_EQ(last.note, 62);
    EXPECT_FLOAT_EQ(last.velocity, 30 / 127.0f);
    EXPECT_EQ(last.count, 3u);
    // The key's value keeps the last note-on velocity through releases.
    float v = 0;
    ASSERT_TRUE(MidiRead(9, 1, 60, true, v));
    EXPECT_FLOAT_EQ(v, 90 / 127.0f);
    EXPECT_FALSE(MidiChannelLastNote(9, 2, last));
}

struct MpeCase {
    const char* name;
    int enabledCount;
    std::vector<uint8_t> message;
    std::vector<Value> present;
    std::vector<std::pair<int, int>> absent; // (channel, number)
    Value lastTouched;
};

// With MPE enabled, pressure and controller 74 on a member channel are stored twice: under their
// own channel and as 130 or 131 on channel 0. Pressure on channels 0 and 15 gets no copy. The
// learn record names the copy when there is one, so D5 40 ends as channel 0, number 130.
TEST(MidiParser, MpeCopiesOnlyWhileEnabled) {
    StartVirtual();
    const std::vector<MpeCase> cases = {
        {"pressure on a member channel", 1, {0xD5, 0x40},
         {{5, 129, false, 64 / 127.0f}, {0, 130, false, 64 / 127.0f}}, {}, {0, 130, false, 64 / 127.0f}},
        {"pressure on channel 0", 1, {0xD0, 0x40}, {{0, 129, false, 64 / 127.0f}}, {{0, 130}},
         {0, 129, false, 64 / 127.0f}},
        {"pressure on channel 15", 2, {0xDF, 0x40}, {{15, 129, false, 64 / 127.0f}}, {{0, 130}},
         {15, 129, false, 64 / 127.0f}},
        {"pressure with MPE off", 0, {0xD5, 0x40}, {{5, 129, false, 64 / 127.0f}}, {{0, 130}},
         {5, 129, false, 64 / 127.0f}},
        {"timbre on a member channel", 1, {0xB3, 74, 0x20},
         {{3, 74, false, 32 / 127.0f}, {0, 131, false, 32 / 127.0f}}, {}, {0, 131, false, 32 / 127.0f}},
        {"timbre with MPE off", 0, {0xB3, 74, 0x20}, {{3, 74, false, 32 / 127.0f}}, {{0, 131}},
         {3, 74, false, 32 / 127.0f}},
        {"other controller on a member channel", 1, {0xB3, 75, 0x20}, {{3, 75, false, 32 / 127.0f}}, {{0, 131}},
         {3, 75, false, 32 / 127.0f}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const MpeCase& c = cases[i];
        SCOPED_TRACE(c.name);
        const uint32_t device = 300 + static_cast<uint32_t>(i);
        MidiMpeEnabledCount() = c.enabledCount;
        MidiInjectBytes(c.message.data(), c.message.size(), device);
        for (const Value& v : c.present) {
            float got = -1;
            EXPECT_TRUE(MidiRead(device, v.channel, v.number, false, got));
            EXPECT_FLOAT_EQ(got, v.value);
        }
        for (auto [channel, number] : c.absent) {
            float got = -1;
            EXPECT_FALSE(MidiRead(device, channel, number, false, got)) << channel << "/" << number;
        }
        MidiCCValue t;
        ASSERT_TRUE(MidiPollLastTouched(t));
        EXPECT_EQ(t.channel, c.lastTouched.channel);
        EXPECT_EQ(t.number, c.lastTouched.number);
        EXPECT_FLOAT_EQ(t.value, c.lastTouched.value);
    }
    // The count is written through a reference and outlasts the loop, so it goes back to 0 for
    // whatever runs next.
    MidiMpeEnabledCount() = 0;
}

// A slot belongs to a channel, not to a device, and is centred on zero: (value - 8192) / 8192. So
// 00 20 is 32 * 128 = 4096 and gives -0.5, and the top value 16383 gives 8191 / 8192, just short
// of 1. MidiRead scales a bend to 0..1 instead.
TEST(MidiParser, PitchBendSlotsFollowEveryDevice) {
    StartVirtual();
    struct {
        std::vector<uint8_t> bend;
        uint32_t device;
        int channel;
        float slot;
    } const cases[] = {
        {{0xE3, 0x00, 0x40}, 1, 3, 0.0f},
        {{0xE3, 0x7F, 0x7F}, 2, 3, 8191 / 8192.0f},
        {{0xE0, 0x00, 0x00}, 3, 0, -1.0f},
        {{0xEF, 0x00, 0x20}, 4, 15, -0.5f},
    };
    for (const auto& c : cases) {
        MidiInjectBytes(c.bend.data(), c.bend.size(), c.device);
        EXPECT_FLOAT_EQ(MidiChannelBendSlot(c.channel), c.slot) << "channel " << c.channel;
    }
    EXPECT_FLOAT_EQ(MidiChannelBendSlot(3), 8191 / 8192.0f); // the latest bend of any device
    Inject({0xE5, 0x00}, 5);                                 // too short: slot untouched
    EXPECT_FLOAT_EQ(MidiChannelBendSlot(5), 0.0f);
}

} // namespace
} // namespace Platform::test
