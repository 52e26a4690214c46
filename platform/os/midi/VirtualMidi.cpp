// The virtual MIDI host: sources that live in this process, created, removed
// and played by code (the tests, or nobody on a machine without MIDI). Packets
// travel through a queue to a receive thread of the port, so the layer sees
// the same threading as with a real backend.
#include "platform/os/midi/MidiDriver.h"
#include "platform/os/queue/Thread.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace Platform::os {
namespace {

// Keeps a process-wide list of sources and live drivers, and carries packets sent from a source to
// each driver connected to it. The free functions change the registry under sMutex and then call
// into the drivers, whose own mutex_ guards connections and the packet queue; where both are held,
// sMutex is taken first. Sending only queues a copy, and the driver's receive thread passes it to
// the host with neither lock held. Syncing pins drivers through users_, and Close waits for that
// count to drop to zero before a driver can go away.
struct VirtualSource {
    uint32_t endpoint = 0;
    std::string name;
    int32_t uniqueId = 0;
};

class VirtualMidiDriver;

// Registry of the virtual system: its sources and the live clients.
std::mutex sMutex;
std::condition_variable sUsersDone;
std::vector<VirtualSource> sSources;
std::vector<VirtualMidiDriver*> sDrivers;
// Starts at 1 so that 0 is never the first endpoint handed out. Removal does not give a number
// back: after adding 1 and 2 and removing 2, the next source is 3.
uint32_t sNextEndpoint = 1;
bool sFailNextClient = false;
bool sFailNextPort = false;
int sListings = 0;

void PostToAllLocked(int messageId);

class VirtualMidiDriver final : public MidiDriver {
public:
    explicit VirtualMidiDriver(MidiDriverHost& host) : host_(host) {}
    ~VirtualMidiDriver() override { Close(); }

    const char* Name() const override { return "virtual"; }

    bool Open(const std::string&, std::string& error) override {
        std::lock_guard<std::mutex> lock(sMutex);
        // The flag is cleared as it is used, so one request makes exactly one creation fail, and a
        // failed driver stays out of sDrivers.
        if (sFailNextClient) {
            sFailNextClient = false;
            error = "virtual client creation refused";
            return false;
        }
        sDrivers.push_back(this);
        registered_ = true;
        return true;
    }

    bool OpenInput(const std::string&, std::string& error) override {
        {
            std::lock_guard<std::mutex> lock(sMutex);
            if (sFailNextPort) {
                sFailNextPort = false;
                error = "virtual port creation refused";
                return false;
            }
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // Reset here because CloseInput leaves it true; without this, the receive thread of a
        // reopened port would end at once.
        quit_ = false;
        inputOpen_ = true;
        receiver_ = Thread("mv-vmidi-in", [this] { Receive(); });
        return true;
    }

    void CloseInput() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!inputOpen_) return;
            inputOpen_ = false;
            quit_ = true;
            // Packets still waiting are dropped, not delivered.
            queue_.clear();
            connections_.clear();
            wake_.notify_all();
        }
        // Joined with mutex_ released, since the receive thread must take it again after a
        // delivery before it can see quit_. A delivery in progress therefore finishes before this
        // returns.
        if (receiver_.Joinable()) receiver_.Join();
        idle_.notify_all();
    }

    std::vector<MidiSourceInfo> Sources() override {
        std::lock_guard<std::mutex> lock(sMutex);
        ++sListings;
        std::vector<MidiSourceInfo> out;
        for (const VirtualSource& s : sSources) {
            MidiSourceInfo info;
            info.endpoint = s.endpoint;
            info.hasUniqueId = true; // the property exists; 0 means "not set"
            info.uniqueId = s.uniqueId;
            info.displayName = s.name;
            info.name = s.name;
            out.push_back(info);
        }
        return out;
    }

    bool Connect(uint32_t endpoint, uint32_t sourceContext) override {
        {
            std::lock_guard<std::mutex> registry(sMutex);
            if (std::none_of(sSources.begin(), sSources.end(),
                             [&](const VirtualSource& s) { return s.endpoint == endpoint; }))
                return false;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (!inputOpen_) return false;
        // Connecting again replaces the context; packets already queued keep the one they were
        // sent with.
        connections_[endpoint] = sourceContext;
        return true;
    }

    void Close() override {
        // Comes before sMutex is taken: the join may wait for a read handler that itself needs the
        // registry. Closing the input also releases a Sync waiting on idle_, which would otherwise
        // keep users_ above zero.
        CloseInput();
        std::unique_lock<std::mutex> lock(sMutex);
        if (!registered_) return;
        sDrivers.erase(std::remove(sDrivers.begin(), sDrivers.end(), this), sDrivers.end());
        registered_ = false;
        // The driver is already out of sDrivers, so no new sync can pick it up. The wait releases
        // sMutex, which VirtualMidiSync needs to lower the count.
        sUsersDone.wait(lock, [&] { return users_ == 0; });
    }

    // Called with sMutex held.
    void SendLocked(uint32_t endpoint, const uint8_t* bytes, size_t length) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = connections_.find(endpoint);
        if (!inputOpen_ || it == connections_.end()) return;
        // The bytes are copied because the caller's buffer need only last for the call.
        queue_.push_back(Packet{it->second, std::vector<uint8_t>(bytes, bytes + length)});
        wake_.notify_one();
    }

    void SourceRemovedLocked(uint32_t endpoint) {
        std::lock_guard<std::mutex> lock(mutex_);
        connections_.erase(endpoint);
    }

    void PostLocked(int messageId) { host_.Post(messageId); }

    void Sync() {
        host_.SyncNotifications();
        std::unique_lock<std::mutex> lock(mutex_);
        // An empty queue is not enough: with one packet sent, the queue is empty as soon as it is
        // popped, while delivering_ stays true until the handler returns.
        idle_.wait(lock, [&] { return !inputOpen_ || (queue_.empty() && !delivering_); });
    }

    int users_ = 0; // guarded by sMutex: syncs in progress

private:
    struct Packet {
        uint32_t context;
        std::vector<uint8_t> bytes;
    };

    void Receive() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return quit_ || !queue_.empty(); });
            // Tested before the queue is touched, so quitting wins over a waiting packet.
            if (quit_) break;
            Packet p = std::move(queue_.front());
            queue_.pop_front();
            delivering_ = true;
            // Senders wait for mutex_ while holding sMutex, so keeping it locked during delivery
            // would stall the whole registry, and a handler that sends a packet would deadlock.
            lock.unlock();
            host_.Deliver(p.bytes.data(), p.bytes.size(), p.context);
            lock.lock();
            delivering_ = false;
            if (queue_.empty()) idle_.notify_all();
        }
    }

    MidiDriverHost& host_;
    bool registered_ = false;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Packet> queue_;
    std::unordered_map<uint32_t, uint32_t> connections_;
    bool inputOpen_ = false;
    bool quit_ = false;
    bool delivering_ = false;
    Thread receiver_;
};

// The caller holds sMutex, which keeps the list stable during the loop. Post must therefore not
// call back into anything that locks sMutex on the same thread.
void PostToAllLocked(int messageId) {
    for (VirtualMidiDriver* d : sDrivers) d->PostLocked(messageId);
}

} // namespace

std::unique_ptr<MidiDriver> MakeVirtualMidiDriver(MidiDriverHost& host) {
    return std::make_unique<VirtualMidiDriver>(host);
}

uint32_t VirtualMidiSourceAdd(const std::string& name, int32_t uniqueId) {
    std::lock_guard<std::mutex> lock(sMutex);
    uint32_t endpoint = sNextEndpoint++;
    sSources.push_back(VirtualSource{endpoint, name, uniqueId});
    PostToAllLocked(kMidiNotifyObjectAdded);
    return endpoint;
}

bool VirtualMidiSourceRemove(uint32_t endpoint) {
    std::lock_guard<std::mutex> lock(sMutex);
    auto it = std::find_if(sSources.begin(), sSources.end(),
                           [&](const VirtualSource& s) { return s.endpoint == endpoint; });
    if (it == sSources.end()) return false;
    sSources.erase(it);
    // Only the connection goes; packets queued before the removal are still delivered.
    for (VirtualMidiDriver* d : sDrivers) d->SourceRemovedLocked(endpoint);
    PostToAllLocked(kMidiNotifyObjectRemoved);
    return true;
}

bool VirtualMidiSend(uint32_t endpoint, const uint8_t* bytes, size_t length) {
    if (!bytes || length == 0) return false;
    std::lock_guard<std::mutex> lock(sMutex);
    if (std::none_of(sSources.begin(), sSources.end(), [&](const VirtualSource& s) { return s.endpoint == endpoint; }))
        return false;
    for (VirtualMidiDriver* d : sDrivers) d->SendLocked(endpoint, bytes, length);
    // True means the source exists and the packet was not empty, even if no port is connected to
    // it.
    return true;
}

void VirtualMidiSync() {
    std::vector<VirtualMidiDriver*> drivers;
    {
        std::lock_guard<std::mutex> lock(sMutex);
        drivers = sDrivers;
        // Pins each driver so that the waits below can run without sMutex, leaving handlers free
        // to use the registry.
        for (VirtualMidiDriver* d : drivers) ++d->users_;
    }
    for (VirtualMidiDriver* d : drivers) d->Sync();
    // Close cannot finish until this lock is released, so the drivers in the copied list must not
    // be touched after that.
    std::lock_guard<std::mutex> lock(sMutex);
    for (VirtualMidiDriver* d : drivers) --d->users_;
    sUsersDone.notify_all();
}

void VirtualMidiFailNextClient() {
    std::lock_guard<std::mutex> lock(sMutex);
    sFailNextClient = true;
}

void VirtualMidiFailNextPort() {
    std::lock_guard<std::mutex> lock(sMutex);
    sFailNextPort = true;
}

int VirtualMidiSourceListings() {
    std::lock_guard<std::mutex> lock(sMutex);
    return sListings;
}

} // namespace Platform::os
