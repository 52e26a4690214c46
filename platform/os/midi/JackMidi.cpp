// JACK MIDI backend. JACK has no per-event source, so every source gets an
// input port of its own and every byte is attributed to the source feeding
// that port. The process callback only copies events into a lock-free ring;
// the receive thread drains it. Registration callbacks only post a rescan:
// JACK forbids server calls from its callbacks. The backend never starts a
// server by itself.
#include "platform/os/midi/MidiDriver.h"
#include "platform/os/queue/Thread.h"

#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <semaphore.h>
#include <thread>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace Platform::os {
namespace {

constexpr int kMaxSlots = 64;
constexpr size_t kRingBytes = 1 << 16;
constexpr size_t kHeaderBytes = 6; // context (4) + length (2)

// Stable 32-bit id from a port's full name (FNV-1a), never 0.
uint32_t PortNameId(const std::string& name) {
    uint32_t h = 2166136261u;
    for (unsigned char c : name) h = (h ^ c) * 16777619u;
    return h ? h : 1;
}

// libjack's ring publishes with barriers in code the race detector does not
// see; these tell it what the ring's own protocol already guarantees.
#if defined(__SANITIZE_THREAD__)
void RingAcquire(void* address) { __tsan_acquire(address); }
void RingRelease(void* address) { __tsan_release(address); }
#else
void RingAcquire(void*) {}
void RingRelease(void*) {}
#endif

// Events in libjack's single-producer (process callback), single-consumer
// (receive thread) ring: a header (context, length) then the bytes, made
// visible to the reader together.
class EventRing {
public:
    EventRing() : ring_(jack_ringbuffer_create(kRingBytes)) {}
    ~EventRing() {
        if (ring_) jack_ringbuffer_free(ring_);
    }
    EventRing(const EventRing&) = delete;
    EventRing& operator=(const EventRing&) = delete;
    bool Valid() const { return ring_ != nullptr; }

    bool Push(uint32_t context, const uint8_t* bytes, size_t length) {
        if (!ring_ || length > 0xFFFF) return false;
        const size_t need = kHeaderBytes + length;
        if (jack_ringbuffer_write_space(ring_) < need) return false;
        RingAcquire(&read_);
        uint8_t header[kHeaderBytes];
        std::memcpy(header, &context, 4);
        const uint16_t len16 = static_cast<uint16_t>(length);
        std::memcpy(header + 4, &len16, 2);
        jack_ringbuffer_data_t parts[2];
        jack_ringbuffer_get_write_vector(ring_, parts);
        Scatter(parts, 0, header, kHeaderBytes);
        Scatter(parts, kHeaderBytes, bytes, length);
        RingRelease(&written_);
        jack_ringbuffer_write_advance(ring_, need);
        return true;
    }

    // Pops one event into `out` (at least 0xFFFF bytes). False when empty.
    bool Pop(uint32_t& context, uint8_t* out, size_t& length) {
        if (!ring_ || jack_ringbuffer_read_space(ring_) < kHeaderBytes) return false;
        RingAcquire(&written_);
        uint8_t header[kHeaderBytes];
        jack_ringbuffer_data_t parts[2];
        jack_ringbuffer_get_read_vector(ring_, parts);
        Gather(parts, 0, header, kHeaderBytes);
        uint16_t len16 = 0;
        std::memcpy(&context, header, 4);
        std::memcpy(&len16, header + 4, 2);
        length = len16;
        Gather(parts, kHeaderBytes, out, length);
        RingRelease(&read_);
        jack_ringbuffer_read_advance(ring_, kHeaderBytes + length);
        return true;
    }

private:
    // Copies across the two parts a ring region may be split into.
    static void Scatter(const jack_ringbuffer_data_t* parts, size_t at, const uint8_t* src, size_t n) {
        for (size_t i = 0; i < n; ++i, ++at) {
            if (at < parts[0].len) parts[0].buf[at] = static_cast<char>(src[i]);
            else parts[1].buf[at - parts[0].len] = static_cast<char>(src[i]);
        }
    }
    static void Gather(const jack_ringbuffer_data_t* parts, size_t at, uint8_t* dst, size_t n) {
        for (size_t i = 0; i < n; ++i, ++at)
            dst[i] = static_cast<uint8_t>(at < parts[0].len ? parts[0].buf[at] : parts[1].buf[at - parts[0].len]);
    }

    jack_ringbuffer_t* ring_;
    char written_ = 0; // addresses the race detector's annotations name
    char read_ = 0;
};

class JackMidiDriver final : public MidiDriver {
public:
    explicit JackMidiDriver(MidiDriverHost& host) : host_(host) {}
    ~JackMidiDriver() override { Close(); }

    const char* Name() const override { return "jack"; }

    bool Open(const std::string& clientName, std::string& error) override {
        if (!ring_.Valid()) {
            error = "cannot create the event ring";
            return false;
        }
        // libjack reports an absent server through its message handler; the
        // layer reports it itself (the caller runs inside a SoundLibraryCall,
        // so libjack's message goes to the trace).
        jack_status_t status{};
        client_ = jack_client_open(clientName.c_str(), JackNoStartServer, &status);
        if (!client_) {
            error = (status & JackServerFailed) ? "no JACK server running" : "cannot open a JACK client";
            return false;
        }
        ownName_ = jack_get_client_name(client_);
        jack_set_process_callback(client_, &JackMidiDriver::Process, this);
        jack_set_port_registration_callback(client_, &JackMidiDriver::PortRegistered, this);
        jack_set_client_registration_callback(client_, &JackMidiDriver::ClientRegistered, this);
        jack_on_shutdown(client_, &JackMidiDriver::Shutdown, this);
        if (sem_init(&wake_, 0, 0) != 0) {
            jack_client_close(client_);
            client_ = nullptr;
            error = "cannot create a semaphore";
            return false;
        }
        semReady_ = true;
        if (jack_activate(client_) != 0) {
            jack_client_close(client_);
            client_ = nullptr;
            error = "cannot activate the JACK client";
            return false;
        }
        return true;
    }

    bool OpenInput(const std::string& portName, std::string&) override {
        portName_ = portName;
        quit_.store(false);
        receiver_ = Thread("mv-jack-midi-in", [this] { Receive(); });
        inputOpen_.store(true, std::memory_order_release);
        return true;
    }

    void CloseInput() override {
        if (!receiver_.Joinable()) return;
        inputOpen_.store(false, std::memory_order_release);
        quit_.store(true);
        sem_post(&wake_);
        receiver_.Join();
        // Ports stay registered until the client closes; they just stop delivering.
        std::lock_guard<std::mutex> lock(mutex_);
        for (int i = 0; i < slotCount_.load(); ++i)
            if (client_ && slots_[i].port.load()) jack_port_disconnect(client_, slots_[i].port.load());
    }

    std::vector<MidiSourceInfo> Sources() override {
        std::vector<MidiSourceInfo> out;
        std::lock_guard<std::mutex> lock(mutex_);
        if (!client_ || dead_.load()) return out;
        const char** ports = jack_get_ports(client_, nullptr, JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput);
        std::vector<std::string> present;
        const std::string own = ownName_ + ":";
        for (const char** p = ports; p && *p; ++p)
            if (std::strncmp(*p, own.c_str(), own.size()) != 0) present.emplace_back(*p);
        if (ports) jack_free(ports);
        // Sources that have gone give their slots back first, so that the
        // newcomers of this scan can have them.
        for (int i = 0; i < kMaxSlots; ++i)
            if (!names_[i].empty() && std::find(present.begin(), present.end(), names_[i]) == present.end())
                FreeSlotLocked(i);
        for (const std::string& name : present) {
            MidiSourceInfo info;
            info.endpoint = EndpointForLocked(name);
            if (!info.endpoint) continue;
            info.hasUniqueId = true;
            info.uniqueId = static_cast<int32_t>(PortNameId(name));
            info.displayName = name;
            info.name = name;
            out.push_back(info);
        }
        return out;
    }

    bool Connect(uint32_t endpoint, uint32_t sourceContext) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!client_ || dead_.load() || !inputOpen_.load()) return false;
        if (endpoint == 0 || endpoint > static_cast<uint32_t>(kMaxSlots)) return false;
        const int index = static_cast<int>(endpoint - 1);
        if (names_[index].empty()) return false;
        Slot& slot = slots_[index];
        jack_port_t* port = slot.port.load();
        if (!port) {
            const std::string name = portName_ + " " + std::to_string(index + 1);
            port = jack_port_register(client_, name.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
            if (!port) return false;
            slot.port.store(port, std::memory_order_release);
        }
        // The context is published before the connection exists, so every
        // event the port receives from this source carries it.
        slot.state.store(kLive | sourceContext, std::memory_order_release);
        int rc = jack_connect(client_, names_[index].c_str(), jack_port_name(port));
        return rc == 0 || rc == EEXIST;
    }

    void Close() override {
        CloseInput();
        if (client_) {
            jack_deactivate(client_);
            jack_client_close(client_);
            client_ = nullptr;
        }
        if (semReady_) {
            sem_destroy(&wake_);
            semReady_ = false;
        }
    }

private:
    // A slot's port is registered once and kept until the client closes, so
    // the process thread never reads a port that is gone; a slot is handed
    // from a source that went away to a new one by rewriting `state`, a single
    // word holding the live flag and the context, which the process thread
    // reads in one load.
    static constexpr uint64_t kLive = uint64_t{1} << 32;
    struct Slot {
        std::atomic<jack_port_t*> port{nullptr};
        std::atomic<uint64_t> state{0};  // kLive | context, or 0 while free
    };

    // A source holds its slot while it is present; one that went away gives
    // it back, so any number of sources can come and go over the client's life.
    uint32_t EndpointForLocked(const std::string& sourceName) {
        int free = -1;
        for (int i = 0; i < kMaxSlots; ++i) {
            if (names_[i] == sourceName) return static_cast<uint32_t>(i + 1);
            if (free < 0 && names_[i].empty()) free = i;
        }
        if (free < 0) return 0;
        names_[free] = sourceName;
        if (free + 1 > slotCount_.load(std::memory_order_relaxed))
            slotCount_.store(free + 1, std::memory_order_release);
        return static_cast<uint32_t>(free + 1);
    }

    void FreeSlotLocked(int index) {
        slots_[index].state.store(0, std::memory_order_release);
        names_[index].clear();
        // The source is gone; a connection still listed would only linger.
        if (jack_port_t* port = slots_[index].port.load()) jack_port_disconnect(client_, port);
    }

    static int Process(jack_nframes_t frames, void* arg) {
        auto* self = static_cast<JackMidiDriver*>(arg);
        if (!self->inputOpen_.load(std::memory_order_acquire)) return 0;
        bool any = false;
        const int count = self->slotCount_.load(std::memory_order_acquire);
        for (int i = 0; i < count; ++i) {
            Slot& slot = self->slots_[i];
            const uint64_t state = slot.state.load(std::memory_order_acquire);
            if (!(state & kLive)) continue;
            jack_port_t* port = slot.port.load(std::memory_order_acquire);
            if (!port) continue;
            void* buffer = jack_port_get_buffer(port, frames);
            if (!buffer) continue;
            const uint32_t context = static_cast<uint32_t>(state);
            const jack_nframes_t events = jack_midi_get_event_count(buffer);
            for (jack_nframes_t e = 0; e < events; ++e) {
                jack_midi_event_t ev;
                if (jack_midi_event_get(&ev, buffer, e) != 0 || ev.size == 0) continue;
                if (self->ring_.Push(context, ev.buffer, ev.size)) any = true;
            }
        }
        if (any) sem_post(&self->wake_);
        return 0;
    }

    static void PortRegistered(jack_port_id_t, int registered, void* arg) {
        static_cast<JackMidiDriver*>(arg)->host_.Post(registered ? kMidiNotifyObjectAdded : kMidiNotifyObjectRemoved);
    }

    static void ClientRegistered(const char*, int registered, void* arg) {
        static_cast<JackMidiDriver*>(arg)->host_.Post(registered ? kMidiNotifyObjectAdded : kMidiNotifyObjectRemoved);
    }

    static void Shutdown(void* arg) {
        auto* self = static_cast<JackMidiDriver*>(arg);
        self->dead_.store(true);
        self->host_.Post(kMidiNotifyObjectRemoved);
    }

    void Receive() {
        static thread_local uint8_t buffer[0x10000];
        for (;;) {
            while (sem_wait(&wake_) != 0 && errno == EINTR) {
            }
            uint32_t context = 0;
            size_t length = 0;
            while (ring_.Pop(context, buffer, length))
                if (!quit_.load()) host_.Deliver(buffer, length, context);
            if (quit_.load()) break;
        }
    }

    MidiDriverHost& host_;
    jack_client_t* client_ = nullptr;
    std::string ownName_;
    std::string portName_;
    std::mutex mutex_; // guards names_ and the server calls made outside callbacks
    std::string names_[kMaxSlots];  // the source holding each slot; empty = free
    Slot slots_[kMaxSlots];
    std::atomic<int> slotCount_{0};
    std::atomic<bool> inputOpen_{false};
    std::atomic<bool> quit_{false};
    std::atomic<bool> dead_{false};
    EventRing ring_;
    sem_t wake_{};
    bool semReady_ = false;
    Thread receiver_;
};

} // namespace

std::unique_ptr<MidiDriver> MakeJackMidiDriver(MidiDriverHost& host) { return std::make_unique<JackMidiDriver>(host); }

} // namespace Platform::os
