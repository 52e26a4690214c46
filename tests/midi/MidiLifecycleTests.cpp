// Starting and stopping the service, sources coming and going, backend choice.
#include "tests/midi/MidiTestSupport.h"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform::test {
namespace {

// A source's unique id becomes its device number. The second source has id 0, so its handle b
// takes that place, which also tells the two sources named "Keys" apart.
TEST(MidiLifecycle, SourcesAreListedAndAttributed) {
    const uint32_t a = os::VirtualMidiSourceAdd("Keys", 501);
    const uint32_t b = os::VirtualMidiSourceAdd("Keys", 0); // no unique id: the endpoint stands in
    const uint32_t c = os::VirtualMidiSourceAdd("", 503);   // no readable name
    EXPECT_EQ(MidiDeviceSummary(), "");
    StartVirtual();
    EXPECT_TRUE(MidiIsRunning());
    // Listed in the order in which they were added; an empty name is replaced by a placeholder.
    EXPECT_EQ(MidiDeviceSummary(), "Keys, Keys, unknown device");
    EXPECT_EQ(MidiDeviceName(501), "Keys");
    EXPECT_EQ(MidiDeviceName(b), "Keys");
    EXPECT_EQ(MidiDeviceName(503), "unknown device");
    // A device number that no source has gives an empty name, unlike a known source without a
    // name.
    EXPECT_EQ(MidiDeviceName(999), "");

    uint64_t cursor = MidiNoteStreamPosition();
    Send(a, {0x90, 60, 1});
    Send(b, {0x90, 61, 1});
    Send(c, {0x90, 62, 1});
    std::vector<MidiNoteMessage> notes = ReadAllNotes(cursor);
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(notes[0].device, 501u);
    EXPECT_EQ(notes[1].device, b);
    EXPECT_EQ(notes[2].device, 503u);
}

TEST(MidiLifecycle, SourcesAddedAndRemovedWhileRunning) {
    StartVirtual();
    EXPECT_EQ(MidiDeviceSummary(), "");
    const uint32_t pads = os::VirtualMidiSourceAdd("Pads", 10);
    // Waits for the change of sources to reach the service; the summary is compared only after
    // this.
    os::VirtualMidiSync();
    EXPECT_EQ(MidiDeviceSummary(), "Pads");
    const uint32_t knobs = os::VirtualMidiSourceAdd("Knobs", 20);
    os::VirtualMidiSync();
    EXPECT_EQ(MidiDeviceSummary(), "Pads, Knobs");
    Send(knobs, {0xB0, 7, 127});
    float v = 0;
    EXPECT_TRUE(MidiRead(20, 0, 7, false, v));
    // The top value 127 scales to exactly 1, so no tolerance is needed.
    EXPECT_EQ(v, 1.0f);

    ASSERT_TRUE(os::VirtualMidiSourceRemove(pads));
    os::VirtualMidiSync();
    EXPECT_EQ(MidiDeviceSummary(), "Knobs");
    EXPECT_EQ(MidiDeviceName(10), "");
    // Sending through the handle of a removed source reports failure.
    EXPECT_FALSE(os::VirtualMidiSend(pads, std::vector<uint8_t>{0x90, 1, 1}.data(), 3));
    // Values of a vanished device remain readable; its binding can move.
    uint32_t device = 10;
    // Controller 1 is now known from the connected device 20 and from the vanished device 10.
    // Rebinding a binding that names 10 therefore finds 20 and writes it back through the
    // reference.
    Send(knobs, {0xB0, 1, 1});
    Inject({0xB0, 1, 1}, 10);
    EXPECT_TRUE(MidiRebindStaleDevice(device, 0, 1, false));
    EXPECT_EQ(device, 20u);
}

TEST(MidiLifecycle, StartTwiceAndStopTwice) {
    MidiStop(); // stopped: nothing happens
    EXPECT_FALSE(MidiIsRunning());
    StartVirtual();
    // Running already: true at once, even with no backend left to try, and
    // without listing the sources again.
    os::VirtualMidiSync();
    const int listings = os::VirtualMidiSourceListings();
    // An empty order would make a real start fail, so the true result below shows that a running
    // service does not try its backends again.
    os::MidiHostSetBackendOrder({});
    std::string error = "kept?";
    EXPECT_TRUE(MidiStart(error));
    // The early return leaves the caller's error text untouched.
    EXPECT_EQ(error, "kept?");
    os::VirtualMidiSync();
    EXPECT_EQ(os::VirtualMidiSourceListings(), listings);
    EXPECT_EQ(MidiBackendName(), "virtual");
    MidiStop();
    MidiStop();
    EXPECT_FALSE(MidiIsRunning());
    EXPECT_EQ(MidiBackendName(), "");
}

TEST(MidiLifecycle, StopForgetsTablesButNotTheNoteStream) {
    const uint32_t keys = os::VirtualMidiSourceAdd("Keys", 8);
    StartVirtual();
    // One buffer carries three messages: a note-on, controller 1 and a clock tick. Together with
    // the bend below they fill the tables that are checked after the stop.
    Send(keys, {0x90, 60, 100, 0xB0, 1, 64, 0xF8});
    Inject({0xE2, 0, 0}, 8);
    const uint64_t position = MidiNoteStreamPosition();
    // Of the four messages only the note enters the stream. The exact value also relies on the
    // stream being empty when the test begins.
    ASSERT_EQ(position, 1u);
    MidiStop();
    EXPECT_EQ(MidiDeviceSummary(), "");
    EXPECT_EQ(MidiDeviceName(8), "");
    EXPECT_FALSE(MidiClockIsPresent());
    EXPECT_EQ(MidiNoteHitCount(8, 0, 60), 0u);
    MidiLastNote last;
    EXPECT_FALSE(MidiChannelLastNote(8, 0, last));
    MidiCCValue touched;
    EXPECT_FALSE(MidiPollLastTouched(touched));
    // The bend bytes 0, 0 are the lowest position, which reads as -1. Unlike the tables, the bend
    // slot keeps its value across the stop.
    EXPECT_FLOAT_EQ(MidiChannelBendSlot(2), -1.0f);

    StartVirtual();
    float v = 0;
    // Starting again does not bring the old controller and note values back.
    EXPECT_FALSE(MidiRead(8, 0, 1, false, v));
    EXPECT_FALSE(MidiRead(8, 0, 60, true, v));
    EXPECT_EQ(MidiDeviceSummary(), "Keys");
    // The position carries on rather than returning to 0, so a cursor that a reader kept across
    // the restart still fits the stream.
    EXPECT_EQ(MidiNoteStreamPosition(), position);
    uint64_t cursor = 0;
    EXPECT_EQ(ReadAllNotes(cursor).size(), 1u);
    Send(keys, {0x90, 61, 100});
    EXPECT_EQ(MidiNoteStreamPosition(), position + 1);
}

TEST(MidiLifecycle, FailuresSayWhyAndLeaveTheServiceStopped) {
    // A server name nobody runs: JACK cannot start, and must not start one.
    const std::string server = "morvanta-absent-" + std::to_string(getpid());
    // The process id in the name keeps the test from meeting a server that happens to run on the
    // machine.
    setenv("JACK_DEFAULT_SERVER", server.c_str(), 1);
    struct Row {
        std::vector<std::string> order;
        bool failClient, failPort;
        const char* error;
    };
    // A client failure lists the reason of each backend tried, in order and joined by "; ", while
    // an empty order reports that there is no backend. A refused port has a message of its own
    // without a backend name.
    const Row rows[] = {
        {{}, false, false, "failed to create Core MIDI client: no MIDI backend"},
        {{"jack"}, false, false, "failed to create Core MIDI client: jack: no JACK server running"},
        {{"virtual"}, true, false, "failed to create Core MIDI client: virtual: virtual client creation refused"},
        {{"jack", "virtual"}, true, false,
         "failed to create Core MIDI client: jack: no JACK server running; virtual: virtual client creation refused"},
        {{"virtual"}, false, true, "failed to create Core MIDI input port: virtual port creation refused"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.error);
        os::MidiHostSetBackendOrder(r.order);
        // The refusal is armed just before the start it is meant for. In the fourth row jack fails
        // by itself first, and the start then goes on to the virtual backend, which refuses.
        if (r.failClient) os::VirtualMidiFailNextClient();
        if (r.failPort) os::VirtualMidiFailNextPort();
        std::string error;
        EXPECT_FALSE(MidiStart(error));
        EXPECT_EQ(error, r.error);
        EXPECT_FALSE(MidiIsRunning());
        EXPECT_EQ(MidiBackendName(), "");
    }
    // Nothing was left behind: a later start works.
    os::MidiHostSetBackendOrder({"virtual"});
    // A fresh string, so the empty result below shows that a successful start reports nothing.
    std::string error;
    EXPECT_TRUE(MidiStart(error));
    EXPECT_EQ(error, "");
}

TEST(MidiLifecycle, BackendsAreTriedInOrder) {
    const std::string server = "morvanta-absent-" + std::to_string(getpid());
    setenv("JACK_DEFAULT_SERVER", server.c_str(), 1);
    std::string error;
    EXPECT_EQ(os::MidiHostBackendOrder(), (std::vector<std::string>{"alsa", "jack", "virtual"}));
    os::MidiHostSetBackendOrder({"nonsense", "virtual", "jack"});
    // The unknown name is dropped and the remaining names keep the order they were given in.
    EXPECT_EQ(os::MidiHostBackendOrder(), (std::vector<std::string>{"virtual", "jack"}));

    os::MidiHostSetBackendOrder({"alsa", "jack", "virtual"});
    ASSERT_TRUE(MidiStart(error)) << error;
    struct stat st;
    const bool hasSequencer = stat("/dev/snd/seq", &st) == 0;
    // No JACK server runs under this name, so without a sequencer device the start falls through
    // to the last entry.
    EXPECT_EQ(MidiBackendName(), hasSequencer ? "alsa" : "virtual");
    MidiStop();
}

} // namespace
} // namespace Platform::test
