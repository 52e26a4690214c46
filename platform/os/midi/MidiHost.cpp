// The MIDI client: picks a backend, runs notifications on a service thread of
// its own (backends may announce changes from threads that must not call back
// into the backend, such as JACK's notification thread) and forwards packets
// to the input port's reader.
#include "platform/os/audio/SoundLibraryMessages.h"
#include "platform/os/midi/MidiDriver.h"
#include "platform/os/queue/SerialQueue.h"

#include <deque>
#include <mutex>

namespace Platform::os {

struct MidiClient final : MidiDriverHost {
    std::unique_ptr<MidiDriver> driver;
    MidiNotifyProc notify = nullptr;
    void* notifyRefCon = nullptr;
    MidiReadProc read = nullptr;
    void* readRefCon = nullptr;
    bool hasPort = false;

    std::mutex mutex;           // guards pending and quit
    std::deque<int> pending;    // posted ids not yet started, oldest first
    bool quit = false;
    // Runs the notifications, one at a time, in the order posted.
    std::unique_ptr<SerialQueue> service = std::make_unique<SerialQueue>("mv-midi-notify");

    void Post(int messageId) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (quit) return;
            // A burst of registrations needs one rescan, not one per port.
            if (!pending.empty() && pending.back() == messageId) return;
            pending.push_back(messageId);
        }
        service->Async([this] { RunOne(); });
    }

    void Deliver(const uint8_t* bytes, size_t length, uint32_t sourceContext) override {
        if (read) read(bytes, length, sourceContext, readRefCon);
    }

    void SyncNotifications() override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (quit) return;
        }
        service->Sync();
    }

    void RunOne() {
        int id = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (pending.empty()) return; // cleared by the stop
            id = pending.front();
            pending.pop_front();
        }
        if (notify) notify(id, notifyRefCon);
    }

    // Drops what was not started yet and waits for the one running.
    void StopService() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            quit = true;
            pending.clear();
        }
        service.reset();
    }
};

struct MidiInputPort {
    MidiClient* client = nullptr;
};

namespace {

// Every backend once: the default order, the names accepted and how each is
// made. A new backend is one row.
struct MidiBackend {
    const char* name;
    std::unique_ptr<MidiDriver> (*create)(MidiDriverHost& host);
};
constexpr MidiBackend kMidiBackends[] = {
#if MORVANTA_WITH_ALSA
    {"alsa", &MakeAlsaMidiDriver},
#endif
#if MORVANTA_WITH_JACK
    {"jack", &MakeJackMidiDriver},
#endif
    {"virtual", &MakeVirtualMidiDriver},
};

const MidiBackend* FindBackend(const std::string& name) {
    for (const MidiBackend& b : kMidiBackends)
        if (name == b.name) return &b;
    return nullptr;
}

std::vector<std::string> DefaultOrder() {
    std::vector<std::string> names;
    for (const MidiBackend& b : kMidiBackends) names.emplace_back(b.name);
    return names;
}

std::mutex sOrderMutex;
std::vector<std::string> sOrder = DefaultOrder();

} // namespace

void MidiHostSetBackendOrder(const std::vector<std::string>& names) {
    std::lock_guard<std::mutex> lock(sOrderMutex);
    sOrder.clear();
    for (const std::string& n : names)
        if (FindBackend(n)) sOrder.push_back(n);
}

std::vector<std::string> MidiHostBackendOrder() {
    std::lock_guard<std::mutex> lock(sOrderMutex);
    return sOrder;
}

MidiClient* MidiClientCreate(const std::string& name, MidiNotifyProc notify, void* refCon, std::string& error) {
    SoundLibraryCall call;
    std::string reasons;
    for (const std::string& backend : MidiHostBackendOrder()) {
        const MidiBackend* b = FindBackend(backend);
        if (!b) continue;
        auto client = std::make_unique<MidiClient>();
        client->notify = notify;
        client->notifyRefCon = refCon;
        client->driver = b->create(*client);
        if (!client->driver) continue;
        std::string why;
        if (client->driver->Open(name, why)) {
            error.clear();
            return client.release();
        }
        client->StopService();
        client->driver.reset();
        if (!reasons.empty()) reasons += "; ";
        reasons += backend + ": " + (why.empty() ? std::string("failed") : why);
    }
    error = reasons.empty() ? "no MIDI backend" : reasons;
    return nullptr;
}

void MidiClientDispose(MidiClient* client) {
    if (!client) return;
    SoundLibraryCall call;
    client->driver->Close();
    client->StopService();
    delete client;
}

const char* MidiClientBackend(const MidiClient* client) { return client ? client->driver->Name() : ""; }

std::vector<MidiSourceInfo> MidiClientSources(MidiClient* client) {
    if (!client) return {};
    SoundLibraryCall call;
    return client->driver->Sources();
}

MidiInputPort* MidiInputPortCreate(MidiClient* client, const std::string& name, MidiReadProc read, void* refCon,
                                   std::string& error) {
    if (!client) {
        error = "no client";
        return nullptr;
    }
    if (client->hasPort) {
        error = "the client already has an input port";
        return nullptr;
    }
    SoundLibraryCall call;
    // Set before the backend can deliver; cleared only after it stopped.
    client->read = read;
    client->readRefCon = refCon;
    if (!client->driver->OpenInput(name, error)) {
        client->read = nullptr;
        client->readRefCon = nullptr;
        return nullptr;
    }
    client->hasPort = true;
    return new MidiInputPort{client};
}

void MidiInputPortDispose(MidiInputPort* port) {
    if (!port) return;
    SoundLibraryCall call;
    MidiClient* client = port->client;
    client->driver->CloseInput();
    client->read = nullptr;
    client->readRefCon = nullptr;
    client->hasPort = false;
    delete port;
}

bool MidiPortConnectSource(MidiInputPort* port, uint32_t endpoint, uint32_t sourceContext) {
    if (!port) return false;
    SoundLibraryCall call;
    return port->client->driver->Connect(endpoint, sourceContext);
}

} // namespace Platform::os
