#pragma once
// Host-side objects a VST3 plug-in talks to. They share one reference count
// (HostObject: atomic, starting at 1) and answer queryInterface from a table.
// Objects that live inside another object or on the stack (event lists,
// parameter changes, their queues, memory streams) never delete themselves:
// a plug-in that releases below the initial count only lowers a number.
#include "pluginterfaces/base/ibstream.h"
#include "pluginterfaces/base/smartpointer.h"
#include "pluginterfaces/vst/ivstattributes.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"
#include "pluginterfaces/vst/ivstevents.h"
#include "pluginterfaces/vst/ivsthostapplication.h"
#include "pluginterfaces/vst/ivstmessage.h"
#include "pluginterfaces/vst/ivstparameterchanges.h"

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

namespace Platform {

struct PluginHandle;

namespace vst3 {

using Steinberg::FIDString;
using Steinberg::int32;
using Steinberg::int64;
using Steinberg::TUID;
using Steinberg::tresult;
using Steinberg::uint32;

// One interface an object answers: its id and the pointer to hand out (null
// when the object does not offer it).
struct Offer {
    const TUID& iid;
    void* object;
};
// queryInterface over a table of offers; a match adds a reference to `self`.
tresult Answer(Steinberg::FUnknown* self, const TUID iid, void** obj, std::initializer_list<Offer> offers);

// What happens when the last reference goes.
enum class Lifetime {
    Counted, // the object deletes itself (through Self::LastReleased)
    Owned,   // it lives inside another object, on the stack or for the process
};

// The reference count every host object shares. Self may declare its own
// LastReleased() (a pooled message goes back to its pool instead).
template <class Self, Lifetime kLifetime, class... Interfaces>
class HostObject : public Interfaces... {
public:
    uint32 PLUGIN_API addRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    uint32 PLUGIN_API release() override {
        const uint32 left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (kLifetime == Lifetime::Counted && left == 0) static_cast<Self*>(this)->LastReleased();
        return left;
    }
    uint32 RefCount() const { return refs_.load(std::memory_order_acquire); }

protected:
    void LastReleased() { delete static_cast<Self*>(this); }
    void ResetRefCount() { refs_.store(1, std::memory_order_relaxed); }

private:
    std::atomic<uint32> refs_{1};
};

class HostMessage;

class HostApplication final
    : public HostObject<HostApplication, Lifetime::Owned, Steinberg::Vst::IHostApplication> {
public:
    HostApplication();
    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override;
    tresult PLUGIN_API getName(Steinberg::Vst::String128 name) override;
    // Messages come from a pool made in advance, so that a plug-in that sends
    // one from its process call makes the audio thread allocate nothing; an
    // empty pool falls back to a new message.
    tresult PLUGIN_API createInstance(TUID cid, TUID iid, void** obj) override;

    static constexpr int kMessagePoolSize = 64;

private:
    friend class HostMessage;
    HostMessage* pool_[kMessagePoolSize] = {};
    std::atomic<bool> poolTaken_[kMessagePoolSize] = {};
};

// The process-wide application object, created on first use; no reference
// is added for the caller.
HostApplication* SharedHostApplication();

enum class AttributeType : uint8_t { Integer, Float, String, Binary };

class HostAttributeList final
    : public HostObject<HostAttributeList, Lifetime::Counted, Steinberg::Vst::IAttributeList> {
public:
    struct Attribute {
        std::string id;
        AttributeType type = AttributeType::Integer;
        int64_t intValue = 0;
        double floatValue = 0.0;
        std::vector<char16_t> stringValue; // always ends with a 0 unit
        std::vector<uint8_t> binaryValue;
    };

    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override;
    tresult PLUGIN_API setInt(AttrID id, int64 value) override;
    tresult PLUGIN_API getInt(AttrID id, int64& value) override;
    tresult PLUGIN_API setFloat(AttrID id, double value) override;
    tresult PLUGIN_API getFloat(AttrID id, double& value) override;
    tresult PLUGIN_API setString(AttrID id, const Steinberg::Vst::TChar* string) override;
    tresult PLUGIN_API getString(AttrID id, Steinberg::Vst::TChar* string, uint32 sizeInBytes) override;
    tresult PLUGIN_API setBinary(AttrID id, const void* data, uint32 sizeInBytes) override;
    tresult PLUGIN_API getBinary(AttrID id, const void*& data, uint32& sizeInBytes) override;

    // Room for `count` attributes with short ids, made now so that later
    // sets of small values allocate nothing.
    void Reserve(size_t count);
    // Forgets every attribute and keeps the room.
    void Clear() { used_ = 0; }

private:
    Attribute* Find(AttrID id);
    Attribute& Slot(AttrID id, AttributeType type);

    std::vector<Attribute> entries_; // the first used_ are live; the rest keep their room
    size_t used_ = 0;
};

class HostMessage final : public HostObject<HostMessage, Lifetime::Counted, Steinberg::Vst::IMessage> {
public:
    HostMessage() = default;
    ~HostMessage();
    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override;
    FIDString PLUGIN_API getMessageID() override;
    void PLUGIN_API setMessageID(FIDString id) override;
    Steinberg::Vst::IAttributeList* PLUGIN_API getAttributes() override;

private:
    friend class HostApplication;
    friend class HostObject<HostMessage, Lifetime::Counted, Steinberg::Vst::IMessage>;
    void LastReleased();

    std::string messageId_;
    Steinberg::IPtr<HostAttributeList> attributes_;
    int poolSlot_ = -1; // index in the application's pool, or -1
};

// Messages a plug-in sent off the main thread wait in a lock-free queue of
// fixed size until the main thread delivers them; a full queue drops the
// message. Its size, and the number dropped since the process started:
constexpr size_t kPluginMessageQueueCapacity = 1024;
uint64_t DroppedPluginMessages();

// Stands in front of one of a plug-in's connection points (`source`) and relays
// what the source sends to the point it is connected to (`peer`). Delivery
// always happens on the main thread: at once when notify is called there,
// otherwise through the main queue. A queued message is dropped when the proxy
// was disconnected or reconnected before it ran.
class HostConnectionProxy final
    : public HostObject<HostConnectionProxy, Lifetime::Counted, Steinberg::Vst::IConnectionPoint> {
public:
    explicit HostConnectionProxy(Steinberg::Vst::IConnectionPoint* source); // takes a reference
    ~HostConnectionProxy();
    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override;
    tresult PLUGIN_API connect(Steinberg::Vst::IConnectionPoint* other) override;
    tresult PLUGIN_API disconnect(Steinberg::Vst::IConnectionPoint* other) override;
    tresult PLUGIN_API notify(Steinberg::Vst::IMessage* message) override;

    bool IsConnected();
    // Disconnects from the peer (when connected) and drops the source, so that
    // messages still queued for the main thread, which keep the proxy alive,
    // never call into a plug-in whose code is about to be unloaded.
    void Shutdown();

    // Main thread: delivers a message taken from the queue, unless the proxy
    // was disconnected or reconnected since it was sent.
    void DeliverQueued(Steinberg::Vst::IMessage* message, uint64_t epoch);

private:
    Steinberg::IPtr<Steinberg::Vst::IConnectionPoint> SetPeerLocked(Steinberg::IPtr<Steinberg::Vst::IConnectionPoint> peer);

    std::mutex mutex_; // guards source_ and peer_; never held across a plug-in call
    Steinberg::IPtr<Steinberg::Vst::IConnectionPoint> source_;
    Steinberg::IPtr<Steinberg::Vst::IConnectionPoint> peer_;
    // Changes with every connect and disconnect (written under mutex_); read
    // without the lock by senders off the main thread, with `connected_`.
    std::atomic<uint64_t> epoch_{0};
    std::atomic<bool> connected_{false};
};

class HostEventList final : public HostObject<HostEventList, Lifetime::Owned, Steinberg::Vst::IEventList> {
public:
    static constexpr int32 kCapacity = 64;

    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override;
    int32 PLUGIN_API getEventCount() override;
    tresult PLUGIN_API getEvent(int32 index, Steinberg::Vst::Event& e) override;
    tresult PLUGIN_API addEvent(Steinberg::Vst::Event& e) override;

    void Clear() { count = 0; }

    int32 count = 0;
    Steinberg::Vst::Event events[kCapacity] = {};
};

class HostParamValueQueue final
    : public HostObject<HostParamValueQueue, Lifetime::Owned, Steinberg::Vst::IParamValueQueue> {
public:
    static constexpr int32 kCapacity = 8;

    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override;
    Steinberg::Vst::ParamID PLUGIN_API getParameterId() override;
    int32 PLUGIN_API getPointCount() override;
    tresult PLUGIN_API getPoint(int32 index, int32& sampleOffset, Steinberg::Vst::ParamValue& value) override;
    tresult PLUGIN_API addPoint(int32 sampleOffset, Steinberg::Vst::ParamValue value, int32& index) override;

    Steinberg::Vst::ParamID paramId = 0;
    int32 pointCount = 0;
    int32 sampleOffsets[kCapacity] = {};
    double values[kCapacity] = {};
};

class HostParameterChanges final
    : public HostObject<HostParameterChanges, Lifetime::Owned, Steinberg::Vst::IParameterChanges> {
public:
    static constexpr int32 kCapacity = 32;

    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override;
    int32 PLUGIN_API getParameterCount() override;
    Steinberg::Vst::IParamValueQueue* PLUGIN_API getParameterData(int32 index) override;
    Steinberg::Vst::IParamValueQueue* PLUGIN_API addParameterData(const Steinberg::Vst::ParamID& id,
                                                                   int32& index) override;

    void Clear() { count = 0; }

    int32 count = 0;
    HostParamValueQueue queues[kCapacity];
};

// Receives the controller's edit notifications; used for learn. `owner` is not
// counted; instance destruction clears it before the last release.
class HostComponentHandler final
    : public HostObject<HostComponentHandler, Lifetime::Counted, Steinberg::Vst::IComponentHandler,
                        Steinberg::Vst::IComponentHandler2, Steinberg::Vst::IComponentHandlerBusActivation> {
public:
    explicit HostComponentHandler(PluginHandle* owner) : owner(owner) {}
    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override;
    tresult PLUGIN_API beginEdit(Steinberg::Vst::ParamID id) override;
    tresult PLUGIN_API performEdit(Steinberg::Vst::ParamID id, Steinberg::Vst::ParamValue valueNormalized) override;
    tresult PLUGIN_API endEdit(Steinberg::Vst::ParamID id) override;
    tresult PLUGIN_API restartComponent(int32 flags) override;
    tresult PLUGIN_API setDirty(Steinberg::TBool state) override;
    tresult PLUGIN_API requestOpenEditor(FIDString name) override;
    tresult PLUGIN_API startGroupEdit() override;
    tresult PLUGIN_API finishGroupEdit() override;
    tresult PLUGIN_API requestBusActivation(Steinberg::Vst::MediaType type, Steinberg::Vst::BusDirection dir,
                                            int32 index, Steinberg::TBool state) override;

    std::atomic<PluginHandle*> owner;
};

class MemoryStream final : public HostObject<MemoryStream, Lifetime::Owned, Steinberg::IBStream> {
public:
    MemoryStream() = default;
    MemoryStream(const void* bytes, size_t size);
    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override;
    tresult PLUGIN_API read(void* buffer, int32 numBytes, int32* numBytesRead) override;
    tresult PLUGIN_API write(void* buffer, int32 numBytes, int32* numBytesWritten) override;
    tresult PLUGIN_API seek(int64 pos, int32 mode, int64* result) override;
    tresult PLUGIN_API tell(int64* pos) override;

    std::vector<uint8_t> data;
    int64_t position = 0;
};

} // namespace vst3
} // namespace Platform
