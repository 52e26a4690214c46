// The service against a real JACK server (dummy driver, a server name of this
// test process alone). A second JACK client plays the keyboard.
#include "tests/midi/MidiTestSupport.h"
#include "tests/support/Services.h"
#include "tests/support/TestSupport.h"

#include <jack/jack.h>
#include <jack/midiport.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Handed to posix_spawn below so that the spawned tool inherits this test process's environment.
extern char** environ;

// The keyboard's process thread writes its port buffer in JACK's shared memory
// and ours reads it; the server orders the two through its own process, which
// the race detector cannot see.
extern "C" const char* __tsan_default_suppressions() {
    // The ThreadSanitizer runtime looks this hook up by its exact C name. Each line silences
    // reports whose stack contains that one function; races elsewhere are still reported.
    return "race:jack_midi_event_write\nrace:jack_midi_clear_buffer\n";
}

namespace Platform::test {
namespace {

// A JACK client with one MIDI output port that plays queued messages.
class Keyboard {
public:
    // Registers the port and the callback before activating, because JACK may call Process as soon
    // as the client is active, and Process reads port_ without a lock. Returns false if the
    // client, the port or the activation fails; PortName needs a successful Open.
    bool Open(const std::string& server, const std::string& name) {
        jack_status_t st{};
        // JackNoStartServer makes a missing server a failure instead of launching one.
        // JackServerName is what makes JACK read the extra server argument.
        client_ = jack_client_open(name.c_str(), static_cast<jack_options_t>(JackNoStartServer | JackServerName), &st,
                                   server.c_str());
        if (!client_) return false;
        port_ = jack_port_register(client_, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        jack_set_process_callback(client_, &Keyboard::Process, this);
        return port_ && jack_activate(client_) == 0;
    }
    // Closing the client ends the callbacks before the mutex and queue they use are destroyed. It
    // also takes the port away, which is how a test unplugs a keyboard.
    ~Keyboard() {
        if (client_) jack_client_close(client_);
    }
    // The full name has the form client:port, for example "keys:out". Asking JACK for it matters
    // because JACK may change a client name that is already taken.
    std::string PortName() const { return jack_port_name(port_); }
    // Only queues the message; it goes out in the next process cycle that gets the lock.
    void Play(std::vector<uint8_t> message) {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(message));
    }

private:
    static int Process(jack_nframes_t frames, void* arg) {
        auto* self = static_cast<Keyboard*>(arg);
        void* buffer = jack_port_get_buffer(self->port_, frames);
        // A MIDI output buffer must be cleared in each cycle before writing. Doing it ahead of the
        // lock attempt keeps old events from going out again in a cycle that writes nothing.
        jack_midi_clear_buffer(buffer);
        // JACK's process thread must not wait for a test thread inside Play. When the lock is
        // taken, the queue simply stays for a later cycle.
        std::unique_lock<std::mutex> lock(self->mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return 0;
        jack_nframes_t at = 0;
        // JACK wants events in time order, so the queued messages get frame offsets 0, 1, 2 and so
        // on, which keeps the order of the Play calls.
        for (const auto& m : self->queue_) jack_midi_event_write(buffer, at++, m.data(), m.size());
        self->queue_.clear();
        return 0;
    }

    jack_client_t* client_ = nullptr;
    jack_port_t* port_ = nullptr;
    std::mutex mutex_;
    std::vector<std::vector<uint8_t>> queue_;
};

// Gives each test a running server but not a running service, so a test can open its keyboards
// before or after StartJack. Keyboards local to a test body are closed before TearDown runs.
class MidiJack : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        jack_set_error_function([](const char*) {}); // probing an absent server is noisy
        ASSERT_TRUE(server_.Start(why, 48000, 2048)) << why;
    }
    // The service stops first, so its client closes while the server is still there to answer.
    void TearDown() override {
        MidiStop();
        server_.Stop();
    }
    // With jack as the sole backend in the order, a failure shows up here instead of being hidden
    // by a fallback to another one.
    void StartJack() {
        os::MidiHostSetBackendOrder({"jack"});
        std::string error;
        ASSERT_TRUE(MidiStart(error)) << error;
        ASSERT_EQ(MidiBackendName(), "jack");
    }
    // A substring search is enough because the names end in ":out": "bridge-1:out" does not match
    // inside "bridge-10:out".
    bool Connected(const std::string& portName) {
        return MidiDeviceSummary().find(portName) != std::string::npos;
    }
    // Plays a note message until the stream has it. A cycle that overruns
    // (likely under the sanitizers) loses what the keyboard sent in it, as
    // JACK does; replaying keeps the test about attribution, not timing.
    MidiNoteMessage PlayUntilHeard(Keyboard& keyboard, std::vector<uint8_t> message, uint64_t& cursor) {
        const int note = message[1];
        // A note-on with velocity 0 counts as a release. So {0x99, 36, 127} waits for an on
        // message, and {0x80, 60, 0} for an off.
        const bool on = (message[0] & 0xF0) == 0x90 && message[2] > 0;
        for (int tries = 0; tries < 20; ++tries) {
            keyboard.Play(message);
            MidiNoteMessage found{};
            if (WaitFor([&] {
                    // ReadAllNotes moves the caller's cursor, so each poll looks at new entries
                    // only. Copies left over from replays are skipped by later calls that wait for
                    // another note or state.
                    for (const MidiNoteMessage& m : ReadAllNotes(cursor))
                        if (m.note == note && m.on == on) found = m;
                    // Device 0 means that nothing has matched yet, since found starts out zeroed.
                    return found.device != 0;
                }, std::chrono::milliseconds(500)))
                return found;
        }
        ADD_FAILURE() << "note " << note << " never arrived";
        return {};
    }
    JackServer server_;
};

TEST_F(MidiJack, KeyboardNotesAndControllersArriveAttributedToIt) {
    Keyboard keys, pads;
    ASSERT_TRUE(keys.Open(server_.Name(), "keys"));
    ASSERT_TRUE(pads.Open(server_.Name(), "pads"));
    StartJack();
    ASSERT_TRUE(WaitFor([&] { return Connected(keys.PortName()) && Connected(pads.PortName()); }))
        << MidiDeviceSummary();

    uint64_t cursor = MidiNoteStreamPosition();
    MidiNoteMessage keyNote = PlayUntilHeard(keys, {0x90, 60, 100}, cursor);
    MidiNoteMessage padNote = PlayUntilHeard(pads, {0x99, 36, 127}, cursor);
    MidiNoteMessage keyOff = PlayUntilHeard(keys, {0x80, 60, 0}, cursor);
    EXPECT_EQ(MidiDeviceName(keyNote.device), keys.PortName());
    EXPECT_EQ(MidiDeviceName(padNote.device), pads.PortName());
    EXPECT_EQ(keyOff.device, keyNote.device);
    EXPECT_NE(keyNote.device, padNote.device);
    EXPECT_TRUE(keyNote.on);
    EXPECT_FLOAT_EQ(keyNote.velocity, 100 / 127.0f);
    EXPECT_EQ(padNote.channel, 9);
    EXPECT_EQ(padNote.note, 36);
    EXPECT_FALSE(keyOff.on);
    // At least one, not exactly one, because PlayUntilHeard may have sent the note several times.
    EXPECT_GE(MidiNoteHitCount(keyNote.device, 0, 60), 1u);

    float v = 0;
    // Replays the controller for the same reason as the notes: a cycle that overruns may lose it.
    for (int tries = 0; tries < 20 && !MidiRead(keyNote.device, 0, 1, false, v); ++tries) {
        keys.Play({0xB0, 1, 64});
        WaitFor([&] { return MidiRead(keyNote.device, 0, 1, false, v); }, std::chrono::milliseconds(500));
    }
    EXPECT_FLOAT_EQ(v, 64 / 127.0f);
    // The pads sent no controller, so the value from the keys must not show up under their device.
    EXPECT_FALSE(MidiRead(padNote.device, 0, 1, false, v));
}

TEST_F(MidiJack, AKeyboardThatAppearsLaterIsConnected) {
    // Started with no keyboard present, so the port opened below has to be noticed by a service
    // that is already running.
    StartJack();
    EXPECT_EQ(MidiDeviceSummary(), "");
    Keyboard late;
    ASSERT_TRUE(late.Open(server_.Name(), "late"));
    ASSERT_TRUE(WaitFor([&] { return Connected(late.PortName()); })) << MidiDeviceSummary();
    uint64_t cursor = MidiNoteStreamPosition();
    MidiNoteMessage n = PlayUntilHeard(late, {0x92, 64, 90}, cursor);
    EXPECT_EQ(MidiDeviceName(n.device), late.PortName());
    EXPECT_EQ(n.channel, 2);
    EXPECT_EQ(n.note, 64);
}

TEST_F(MidiJack, TheMidiCommandShowsAKeyboardsNotes) {
    Keyboard keys;
    ASSERT_TRUE(keys.Open(server_.Name(), "keys"));
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child the pipe's write end becomes standard output, and the read end, which it has no
    // use for, is closed.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string tool = BinDir() + "/morvanta-platform";
    std::vector<std::string> args = {tool, "midi", "3", "--backend", "jack"};
    std::vector<char*> argv;
    // These pointers refer to the strings in args, which must therefore stay unchanged until the
    // spawn. The list has to end with a null pointer.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent holds a write end, read never reports the end of the stream, and joining
    // the collector would hang.
    close(out[1]);
    std::string text;
    // Draining the pipe on its own thread keeps the tool from blocking on a full pipe. The text is
    // looked at only after the join.
    std::thread collect([&] {
        char buf[4096];
        ssize_t n;
        while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    });
    // Play until the tool ends; it prints what it hears as it arrives.
    int status = 0;
    const bool ended = WaitFor([&] {
        keys.Play({0x90, 60, 100});
        keys.Play({0x80, 60, 0});
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // With WNOHANG the call returns 0 while the tool runs. Once it returns the pid the child
        // is reaped, so it must not be waited for again.
        return waitpid(pid, &status, WNOHANG) == pid;
    }, std::chrono::seconds(20));
    // Killing the tool closes its end of the pipe, which lets the collector finish. WIFEXITED is
    // then false and the test fails with the text so far.
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    collect.join();
    close(out[0]);
    ASSERT_TRUE(WIFEXITED(status)) << text;
    EXPECT_EQ(WEXITSTATUS(status), 0) << text;
    EXPECT_NE(text.find("backend: jack"), std::string::npos) << text;
    EXPECT_NE(text.find("sources: keys:out"), std::string::npos) << text;
    // Velocity 100 is shown as 100 / 127 = 0.787.
    EXPECT_NE(text.find("note  60 vel 0.787  keys:out"), std::string::npos) << text;
}

TEST_F(MidiJack, DefaultOrderTakesJackWithoutASequencer) {
    struct stat st;
    // The expected backend depends on the machine: alsa comes first in the order but is expected
    // only where the sequencer device exists.
    const bool hasSequencer = stat("/dev/snd/seq", &st) == 0;
    os::MidiHostSetBackendOrder({"alsa", "jack", "virtual"});
    std::string error;
    ASSERT_TRUE(MidiStart(error)) << error;
    EXPECT_EQ(MidiBackendName(), hasSequencer ? "alsa" : "jack");
}

TEST_F(MidiJack, NewSourcesAreHeardAfterManyHaveComeAndGone) {
    // Seventy sources come and go, ten at a time, as re-plugging through a
    // bridge that numbers its ports does; then a keyboard arrives.
    StartJack();
    for (int batch = 0; batch < 7; ++batch) {
        std::vector<std::unique_ptr<Keyboard>> present;
        std::vector<std::string> names;
        for (int i = 0; i < 10; ++i) {
            present.push_back(std::make_unique<Keyboard>());
            ASSERT_TRUE(present.back()->Open(server_.Name(), "bridge-" + std::to_string(batch * 10 + i)));
            // The name is kept now because the port can no longer be asked for it once its client
            // is closed.
            names.push_back(present.back()->PortName());
        }
        // True when every name of the batch is in the wanted state, so all(false) means that all
        // ten are gone, not just one of them.
        auto all = [&](bool connected) {
            for (const std::string& n : names)
                if (Connected(n) != connected) return false;
            return true;
        };
        ASSERT_TRUE(WaitFor([&] { return all(true); })) << "batch " << batch << ": " << MidiDeviceSummary();
        present.clear();
        // Waiting for the whole batch to vanish keeps the number of bridge sources present at once
        // to ten, while the total reaches seventy.
        ASSERT_TRUE(WaitFor([&] { return all(false); })) << "batch " << batch << ": " << MidiDeviceSummary();
    }
    Keyboard keys;
    ASSERT_TRUE(keys.Open(server_.Name(), "keys"));
    ASSERT_TRUE(WaitFor([&] { return Connected(keys.PortName()); })) << MidiDeviceSummary();
    uint64_t cursor = MidiNoteStreamPosition();
    MidiNoteMessage n = PlayUntilHeard(keys, {0x90, 61, 80}, cursor);
    EXPECT_EQ(MidiDeviceName(n.device), keys.PortName());
}

} // namespace
} // namespace Platform::test
