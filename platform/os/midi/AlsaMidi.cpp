// ALSA sequencer backend. One sequencer client with one writable port; every
// readable port of the system is subscribed to it, and the system announce
// port tells when ports come and go. Events are turned back into bytes
// without running status so that every packet starts with its status byte.
#include "platform/os/audio/SoundLibraryMessages.h"
#include "platform/os/midi/MidiDriver.h"
#include "platform/os/queue/Thread.h"

#include <alsa/asoundlib.h>

#include <atomic>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace Platform::os {
namespace {

// Packs an address with the client above the low eight bits, so client 128 port 3 becomes 0x8003
// (32771). Sources hands this out as the endpoint, Connect splits it again with a shift and a
// mask, and Handle rebuilds it from an event's source to find the context.
uint32_t AddressId(int client, int port) { return (static_cast<uint32_t>(client) << 8) | static_cast<uint32_t>(port & 0xFF); }

// The receive thread runs from a successful Open until Close, whether or not an input port exists.
// It shares the input port, its open flag and the contexts with the caller's thread under mutex_.
// The host is held by reference and must outlive the driver.
class AlsaMidiDriver final : public MidiDriver {
public:
    explicit AlsaMidiDriver(MidiDriverHost& host) : host_(host) {}
    ~AlsaMidiDriver() override { Close(); }

    const char* Name() const override { return "alsa"; }

    bool Open(const std::string& clientName, std::string& error) override {
        // Without a sequencer device alsa-lib complains through its message
        // handler (to the trace: the caller runs inside a SoundLibraryCall);
        // the caller falls back to the next backend instead.
        int rc = snd_seq_open(&seq_, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK);
        if (rc < 0) {
            seq_ = nullptr;
            error = std::string("cannot open the ALSA sequencer: ") + snd_strerror(rc);
            return false;
        }
        snd_seq_set_client_name(seq_, clientName.c_str());
        ownClient_ = snd_seq_client_id(seq_);
        if (snd_midi_event_new(256, &decoder_) < 0) {
            error = "cannot create an ALSA event decoder";
            CloseSeq();
            return false;
        }
        snd_midi_event_no_status(decoder_, 1);
        // A private port that hears the system's announcements.
        announcePort_ = snd_seq_create_simple_port(seq_, "announce", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_NO_EXPORT,
                                                   SND_SEQ_PORT_TYPE_APPLICATION);
        if (announcePort_ < 0 ||
            snd_seq_connect_from(seq_, announcePort_, SND_SEQ_CLIENT_SYSTEM, SND_SEQ_PORT_SYSTEM_ANNOUNCE) < 0) {
            error = "cannot subscribe to the ALSA announce port";
            CloseSeq();
            return false;
        }
        // Receive blocks in poll without a timeout, so Close needs a descriptor it can make
        // readable to wake it. It has to exist before the thread starts, because Receive puts it
        // in its poll set once.
        stopFd_ = eventfd(0, EFD_CLOEXEC);
        if (stopFd_ < 0) {
            error = "cannot create an event descriptor";
            CloseSeq();
            return false;
        }
        // Cleared before the thread starts; a value left by an earlier Close would end Receive at
        // once.
        quit_.store(false);
        receiver_ = Thread("mv-alsa-midi-in", [this] {
            SoundLibraryCall call; // the receive thread is the layer's for its whole life
            Receive();
        });
        return true;
    }

    bool OpenInput(const std::string& portName, std::string& error) override {
        std::lock_guard<std::mutex> lock(mutex_);
        inputPort_ = snd_seq_create_simple_port(seq_, portName.c_str(),
                                                SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
                                                SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
        if (inputPort_ < 0) {
            error = "cannot create the ALSA input port";
            return false;
        }
        contexts_.clear();
        inputOpen_ = true;
        return true;
    }

    // Handle keeps mutex_ while it delivers, so taking it here waits for a packet in progress, and
    // later ones find the input closed. For the same reason the host's Deliver must not call back
    // into a method that takes this lock. Without an open input this does nothing, which lets
    // Close call it unconditionally.
    void CloseInput() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!inputOpen_) return;
        inputOpen_ = false;
        snd_seq_delete_simple_port(seq_, inputPort_);
        inputPort_ = -1;
        contexts_.clear();
    }

    std::vector<MidiSourceInfo> Sources() override {
        std::vector<MidiSourceInfo> out;
        std::lock_guard<std::mutex> lock(mutex_);
        if (!seq_) return out;
        snd_seq_client_info_t* cinfo;
        snd_seq_port_info_t* pinfo;
        snd_seq_client_info_alloca(&cinfo);
        snd_seq_port_info_alloca(&pinfo);
        // The query looks for the next id above the one stored, so -1 starts the walk at the first
        // client. The port walk below is restarted the same way for each client.
        snd_seq_client_info_set_client(cinfo, -1);
        while (snd_seq_query_next_client(seq_, cinfo) >= 0) {
            const int client = snd_seq_client_info_get_client(cinfo);
            if (client == SND_SEQ_CLIENT_SYSTEM || client == ownClient_) continue;
            snd_seq_port_info_set_client(pinfo, client);
            snd_seq_port_info_set_port(pinfo, -1);
            while (snd_seq_query_next_port(seq_, pinfo) >= 0) {
                const unsigned caps = snd_seq_port_info_get_capability(pinfo);
                const unsigned want = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
                // Both bits are required: the port must be readable and must also allow others to
                // subscribe to it. Ports marked as not for export are left out even then.
                if ((caps & want) != want || (caps & SND_SEQ_PORT_CAP_NO_EXPORT)) continue;
                MidiSourceInfo info;
                info.endpoint = AddressId(client, snd_seq_port_info_get_port(pinfo));
                // The sequencer has no persistent ids; the address is the identity.
                info.hasUniqueId = true;
                info.uniqueId = static_cast<int32_t>(info.endpoint);
                const char* portName = snd_seq_port_info_get_name(pinfo);
                const char* clientName = snd_seq_client_info_get_name(cinfo);
                info.displayName = portName ? portName : "";
                info.name = clientName ? clientName : "";
                out.push_back(info);
            }
        }
        return out;
    }

    bool Connect(uint32_t endpoint, uint32_t sourceContext) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!inputOpen_) return false;
        // The lock covers this and the subscription, so Handle cannot look up the source before
        // its context is stored. Connecting a source again replaces its context, and the EBUSY
        // that follows counts as success.
        contexts_[endpoint] = sourceContext;
        const int rc = snd_seq_connect_from(seq_, inputPort_, static_cast<int>(endpoint >> 8),
                                            static_cast<int>(endpoint & 0xFF));
        return rc == 0 || rc == -EBUSY; // EBUSY: already subscribed
    }

    // The thread is joined first because it uses the sequencer, the decoder and the stop
    // descriptor that CloseSeq releases. The input goes before the sequencer, since deleting its
    // port needs the open handle. A second call finds nothing left to release.
    void Close() override {
        if (receiver_.Joinable()) {
            quit_.store(true);
            const uint64_t one = 1;
            [[maybe_unused]] ssize_t n = write(stopFd_, &one, sizeof one);
            receiver_.Join();
        }
        CloseInput();
        CloseSeq();
    }

private:
    // Also the clean-up for an Open that failed halfway, so each handle is tested and then reset.
    void CloseSeq() {
        if (decoder_) snd_midi_event_free(decoder_);
        decoder_ = nullptr;
        if (seq_) snd_seq_close(seq_);
        seq_ = nullptr;
        if (stopFd_ >= 0) close(stopFd_);
        stopFd_ = -1;
    }

    void Receive() {
        const int count = snd_seq_poll_descriptors_count(seq_, POLLIN);
        std::vector<pollfd> fds(static_cast<size_t>(count) + 1);
        snd_seq_poll_descriptors(seq_, fds.data(), static_cast<unsigned>(count), POLLIN);
        fds[static_cast<size_t>(count)] = pollfd{stopFd_, POLLIN, 0};
        while (!quit_.load()) {
            if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
            if (quit_.load()) break;
            // The sequencer was opened non-blocking, so an empty queue gives a negative result and
            // control returns to poll instead of hanging here.
            snd_seq_event_t* ev = nullptr;
            while (snd_seq_event_input(seq_, &ev) >= 0 && ev) Handle(*ev);
        }
    }

    // Announcements are posted before the lock is taken, so they get through without an input
    // port. Other events on the announce port fall through and are dropped by the destination
    // check.
    void Handle(const snd_seq_event_t& ev) {
        switch (ev.type) {
        case SND_SEQ_EVENT_CLIENT_START:
        case SND_SEQ_EVENT_PORT_START:
            host_.Post(kMidiNotifyObjectAdded);
            return;
        case SND_SEQ_EVENT_CLIENT_EXIT:
        case SND_SEQ_EVENT_PORT_EXIT:
            host_.Post(kMidiNotifyObjectRemoved);
            return;
        default:
            break;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (!inputOpen_ || ev.dest.port != inputPort_) return;
        const uint32_t address = AddressId(ev.source.client, ev.source.port);
        auto it = contexts_.find(address);
        // A source that was never given a context through Connect is reported under its own
        // address.
        const uint32_t context = it != contexts_.end() ? it->second : address;
        // System exclusive data has variable length and lies outside the event, so it is passed on
        // directly rather than through the small buffer below.
        if (ev.type == SND_SEQ_EVENT_SYSEX) {
            host_.Deliver(static_cast<const uint8_t*>(ev.data.ext.ptr), ev.data.ext.len, context);
            return;
        }
        uint8_t bytes[16];
        snd_midi_event_reset_decode(decoder_);
        const long n = snd_midi_event_decode(decoder_, bytes, sizeof bytes, &ev);
        // A note-on for channel 0, note 60, velocity 100 gives n = 3 with bytes 90 3C 64. Events
        // with no MIDI form give a negative count and are dropped.
        if (n > 0) host_.Deliver(bytes, static_cast<size_t>(n), context);
    }

    MidiDriverHost& host_;
    snd_seq_t* seq_ = nullptr;
    snd_midi_event_t* decoder_ = nullptr;
    int ownClient_ = -1;
    int announcePort_ = -1;
    int inputPort_ = -1;
    int stopFd_ = -1;
    bool inputOpen_ = false; // guarded by mutex_
    std::mutex mutex_;
    // Keyed by AddressId, with the caller's sourceContext as value; emptied whenever the input
    // opens or closes.
    std::unordered_map<uint32_t, uint32_t> contexts_;
    std::atomic<bool> quit_{false};
    Thread receiver_;
};

} // namespace

std::unique_ptr<MidiDriver> MakeAlsaMidiDriver(MidiDriverHost& host) { return std::make_unique<AlsaMidiDriver>(host); }

} // namespace Platform::os
