// The note stream with its cursors, and the clock tempo and presence.
#include "tests/midi/MidiTestSupport.h"
#include "platform/midi/MidiInternal.h"

#include <cstdint>
#include <limits>

namespace Platform::test {
namespace {

// Writes note messages until the stream position reaches `position`. Entry k
// comes from device k + 1, so a read tells exactly which entry it got.
void WriteUntil(uint64_t position) {
    // The position only grows, so a target that has already been reached writes nothing.
    while (MidiNoteStreamPosition() < position) {
        const uint64_t k = MidiNoteStreamPosition();
        // The note repeats after 128 entries but the device does not: entry 300 has note 44 and
        // device 301. Velocity 0x40 makes each entry a note-on.
        Inject({0x90, static_cast<uint8_t>(k % 128), 0x40}, static_cast<uint32_t>(k + 1));
    }
}

TEST(MidiNotes, CursorCases) {
    struct {
        const char* name;
        uint64_t position; // stream position before the call
        uint64_t cursor;
        int capacity;
        int returned;
        uint64_t cursorAfter;
        uint64_t firstEntry; // index of the first entry returned
    } const cases[] = {
        {"fresh reader sees everything held", 5, 0, 16, 5, 5, 0},
        {"capacity limits a call", 5, 0, 3, 3, 3, 0},
        {"the rest on the next call", 5, 3, 3, 2, 5, 3},
        {"cursor at the position", 5, 5, 16, 0, 5, 0},
        {"cursor above the position is pulled back", 5, 9, 16, 0, 5, 0},
        {"no capacity", 5, 2, 0, 0, 2, 0},
        {"a full ring is still whole", 512, 0, 1000, 512, 512, 0},
        {"far behind restarts at the oldest held", 1000, 100, 1000, 512, 1000, 488},
        {"far behind, small capacity", 1000, 100, 10, 10, 498, 488},
        {"cursor near the top of its range", 1000, std::numeric_limits<uint64_t>::max() - 100, 16, 0, 1000, 0},
        {"cursor at the top of its range", 1000, std::numeric_limits<uint64_t>::max(), 16, 0, 1000, 0},
    };
    // The buffer holds the largest capacity in the table. The cases share one stream that cannot
    // go back, so their positions must not decrease from row to row.
    std::vector<MidiNoteMessage> out(1000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteUntil(c.position);
        // Fails if a row asks for a position below one that an earlier row has already reached.
        ASSERT_EQ(MidiNoteStreamPosition(), c.position);
        uint64_t cursor = c.cursor;
        const int n = MidiReadNotesSince(cursor, out.data(), c.capacity);
        EXPECT_EQ(n, c.returned);
        EXPECT_EQ(cursor, c.cursorAfter);
        for (int i = 0; i < n; ++i) {
            // With 1000 entries written and 512 held, the oldest is 1000 - 512 = 488. A cursor at
            // 100 therefore starts at entry 488, which came from device 489, and a capacity of 10
            // leaves the cursor at 498.
            ASSERT_EQ(out[i].device, c.firstEntry + i + 1) << "entry " << i;
            EXPECT_EQ(out[i].note, static_cast<int>((c.firstEntry + i) % 128));
            EXPECT_TRUE(out[i].on);
        }
    }
}

TEST(MidiNotes, AReaderFarBehindGetsAtMostTheRing) {
    WriteUntil(1000);
    uint64_t cursor = 100;
    // The 388 entries from 100 to 487 are gone, so the reader gets the 512 that are held and ends
    // at the stream position.
    EXPECT_EQ(ReadAllNotes(cursor).size(), 512u);
    EXPECT_EQ(cursor, 1000u);
}

TEST(MidiNotes, AReaderLappedWhileCopyingDropsTheOverwrittenEntries) {
    WriteUntil(600);
    // Ten appends land while the reader copies the oldest 512 held entries
    // (88..599): they overwrite entries 88..97, which must not be returned.
    midi::Service().afterNoteCopyHook.store(+[] {
        // Clearing the hook first makes it run once; the later read in this test must not append
        // again.
        midi::Service().afterNoteCopyHook.store(nullptr);
        WriteUntil(610);
    });
    std::vector<MidiNoteMessage> out(512);
    uint64_t cursor = 0;
    const int n = MidiReadNotesSince(cursor, out.data(), 512);
    // 512 entries were copied and the oldest ten dropped, which leaves 98 to 599. The cursor still
    // moves to 600, the end of the copied range.
    EXPECT_EQ(n, 502);
    EXPECT_EQ(cursor, 600u);
    for (int i = 0; i < n; ++i) ASSERT_EQ(out[i].device, 98u + i + 1) << "entry " << i;
    // The ten entries appended during the copy, 600 to 609, are not lost; the next read returns
    // them.
    EXPECT_EQ(ReadAllNotes(cursor).size(), 10u);
}

TEST(MidiNotes, ReadersFollowTheStreamIndependently) {
    StartVirtual();
    const uint32_t keys = os::VirtualMidiSourceAdd("Keys", 11);
    // Lets the service pick up the new source before anything is sent through it.
    os::VirtualMidiSync();
    uint64_t early = MidiNoteStreamPosition();
    Send(keys, {0x90, 60, 100, 0x90, 62, 100});
    // Taken after the two note-ons, so this reader sees just the release, while the early one sees
    // all three messages.
    uint64_t late = MidiNoteStreamPosition();
    Send(keys, {0x80, 60, 0});
    ASSERT_EQ(ReadAllNotes(early).size(), 3u);
    std::vector<MidiNoteMessage> fromLate = ReadAllNotes(late);
    ASSERT_EQ(fromLate.size(), 1u);
    EXPECT_EQ(fromLate[0].device, 11u);
    EXPECT_FALSE(fromLate[0].on);
    Send(keys, {0x90, 64, 1});
    // Reading through one cursor does not use up entries for the other: both get this note once.
    EXPECT_EQ(ReadAllNotes(early).size(), 1u);
    EXPECT_EQ(ReadAllNotes(late).size(), 1u);
    EXPECT_TRUE(ReadAllNotes(late).empty());
}

void Tick() { Inject({0xF8}, 0); }

TEST(MidiClock, TempoFromTickSpacing) {
    // The tests' own clock moves only through AdvanceMs, so the tick spacing does not depend on
    // how fast the machine runs.
    MidiSetClock(&FakeNow);
    struct {
        const char* name;
        int ticks;
        double spacingMs;
        float bpm;
    } const cases[] = {
        {"a beat at 120", 24, 20.833, 120.0f},
        {"two ticks 10 ms apart", 2, 10.0, 250.0f},
        {"one tick", 1, 0.0, 0.0f},
        {"ticks at the same instant", 3, 0.0, 0.0f},
        {"more than a beat at 100", 60, 25.0, 100.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A start message empties the tick queue, so the ticks of one case do not count in the
        // next.
        Inject({0xFA}, 0);
        for (int i = 0; i < c.ticks; ++i) {
            // No advance before the first tick, so n ticks span n - 1 intervals. MIDI clock has 24
            // ticks to a beat, so 10 ms apart gives 60000 / (24 * 10) = 250. A single tick, or
            // ticks without any time between them, gives 0.
            if (i) AdvanceMs(c.spacingMs);
            Tick();
        }
        EXPECT_NEAR(MidiClockBpm(), c.bpm, 0.01f);
        EXPECT_TRUE(MidiClockIsPresent());
    }
}

TEST(MidiClock, TheTwentyFifthTickDropsTheFirst) {
    MidiSetClock(&FakeNow);
    Tick();
    AdvanceMs(10000); // an old tick far away from the rest
    for (int i = 0; i < 22; ++i) {
        Tick();
        AdvanceMs(10);
    }
    // The 24 ticks span 10220 ms over 23 intervals, about 444 ms each, which gives a tempo of
    // roughly 5.6.
    Tick(); // 24 held: the old one still drags the estimate down
    EXPECT_LT(MidiClockBpm(), 20.0f);
    AdvanceMs(10);
    Tick(); // 25th
    // With the first tick dropped, the 24 left span 230 ms over 23 intervals: 10 ms each, or 250.
    EXPECT_NEAR(MidiClockBpm(), 250.0f, 0.01f);
}

TEST(MidiClock, PresenceEndsAfterTwoSecondsWhileTheTempoStays) {
    MidiSetClock(&FakeNow);
    EXPECT_FALSE(MidiClockIsPresent());
    Tick();
    AdvanceMs(20.833);
    Tick();
    const float bpm = MidiClockBpm();
    EXPECT_NEAR(bpm, 120.0f, 0.01f);
    // One millisecond short of the limit the clock still counts as present; at exactly 2000 ms it
    // no longer does.
    AdvanceMs(1999);
    EXPECT_TRUE(MidiClockIsPresent());
    AdvanceMs(1);
    EXPECT_FALSE(MidiClockIsPresent());
    // Losing presence does not clear the tempo, so a reader that needs a live clock has to check
    // both.
    EXPECT_EQ(MidiClockBpm(), bpm);
}

TEST(MidiClock, StartAndStopEmptyTheQueue) {
    MidiSetClock(&FakeNow);
    // Start and stop must have the same effect, so both go through the same steps.
    for (uint8_t message : {uint8_t{0xFA}, uint8_t{0xFC}}) {
        Tick();
        AdvanceMs(10);
        Tick();
        ASSERT_GT(MidiClockBpm(), 0.0f);
        Inject({message}, 0);
        EXPECT_FALSE(MidiClockIsPresent());
        EXPECT_EQ(MidiClockBpm(), 0.0f);
        Inject({0xFB}, 0); // continue changes nothing
        // A single tick is enough for presence, but a tempo needs an interval between two.
        Tick();
        EXPECT_TRUE(MidiClockIsPresent());
        EXPECT_EQ(MidiClockBpm(), 0.0f); // until the next two ticks
        AdvanceMs(10);
        Tick();
        EXPECT_NEAR(MidiClockBpm(), 250.0f, 0.01f);
        // Empties the queue so that the next round begins without ticks from this one.
        Inject({0xFA}, 0);
    }
}

} // namespace
} // namespace Platform::test
