#pragma once
// Host-side objects a VST3 plug-in talks to. Reference counts are atomic and
// start at 1. Objects that live inside another object or on the stack (event
// lists, parameter changes, their queues, memory streams) never delete
// themselves: a plug-in that releases below the initial count only lowers a
// number.
#include "pluginterfaces/base/ibstream.h"
#include "pluginterfaces/vst/ivstattributes.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"
#include "pluginterfaces/vst/ivstevents.h"
#include "pluginterfaces/vst/ivsthostapplication.h"
#include "pluginterfaces/vst/ivstmessage.h"
#include "pluginterfaces/vst/ivstparameterchanges.h"

#include <atomic>
#include <cstdint>
#include <map>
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

class HostApplication final : public Steinberg::Vst::IHostApplication {
public:
    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override;
    uint32 PLUGIN_API addRef() override;
    uint32 PLUGIN_API release() override; // never deletes the shared object
    tresult PLUGIN_API getName(Steinberg::Vst::String128 name) override;
    tresult PLUGIN_API createInstance(TUID cid, TUID iid, void** obj) override;

private:
    std::atomic<uint32> refs_{1};
};

// The process-wide application object, created on first use; no reference
// is added for the caller.
HostApplication* SharedHostApplication();

class HostAttributeList final : public Steinberg::Vst::IAttributeList {
public:
    struct Attribute {
        int32_t type = 0; // 0 integer, 1 float, 2 string, 3 binary
        int64_t intValue = 0;
        double floatValue = 0.0;
        std::vector<char16_t> stringValue; // always ends with a 0 unit
        std::vector<uint8_t> binaryValue;
    };

    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override;
    uint32 PLUGIN_API addRef() override;
    uint32 PLUGIN_API release() override;
    tresult PLUGIN_API setInt(AttrID id, int64 value) override;
    tresult PLUGIN_API getInt(AttrID id, int64& value) override;
    tresult PLUGIN_API setFloat(AttrID id, double value) override;
    tresult PLUGIN_API getFloat(AttrID id, double& value) override;
    tresult PLUGIN_API setString(AttrID id, const Steinberg::Vst::TChar* string) override;
    tresult PLUGIN_API getString(AttrID id, Steinberg::Vst::TChar* string, uint32 sizeInBytes) override;
    tresult PLUGIN_API setBinary(AttrID id, const void* data, uint32 sizeInBytes) override;
    tresult PLUGIN_API getBinary(AttrID id, const void*& data, uint32& sizeInBytes) override;

private:
    std::atomic<uint32> refs_{1};
    std::map<std::string, Attribute> entries_;
};

class HostMessage final : public Steinberg::Vst::IMessage {
public:
    ~HostMessage();
    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override;
    uint32 PLUGIN_API addRef() override;
    uint32 PLUGIN_API release() override;
    FIDString PLUGIN_API getMessageID() override;
    void PLUGIN_API setMessageID(FIDString id) override;
    Steinberg::Vst::IAttributeList* PLUGIN_API getAttributes() override;

private:
    std::atomic<uint32> refs_{1};
    std::string messageId_;
    HostAttributeList* attributes_ = nullptr;
};

// Stands in front of one of a plug-in's connection points (`source`) and relays
// what the source sends to the point it is connected to (`peer`). Delivery
// always happens on the main thread: at once when notify is called there,
// otherwise through the main queue. A queued message is dropped when the proxy
// was disconnected or reconnected before it ran.
class HostConnectionProxy final : public Steinberg::Vst::IConnectionPoint {
public:
    explicit HostConnectionProxy(Steinberg::Vst::IConnectionPoint* source); // takes a reference
    ~HostConnectionProxy();
    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override;
    uint32 PLUGIN_API addRef() override;
    uint32 PLUGIN_API release() override;
    tresult PLUGIN_API connect(Steinberg::Vst::IConnectionPoint* other) override;
    tresult PLUGIN_API disconnect(Steinberg::Vst::IConnectionPoint* other) override;
    tresult PLUGIN_API notify(Steinberg::Vst::IMessage* message) override;

    bool IsConnected();
    // Disconnects from the peer (when connected) and drops the source, so that
    // messages still queued for the main thread, which keep the proxy alive,
    // never call into a plug-in whose code is about to be unloaded.
    void Shutdown();

private:
    void DeliverQueued(Steinberg::Vst::IMessage* message, uint64_t epoch);

    std::atomic<uint32> refs_{1};
    std::mutex mutex_; // guards source_, peer_, epoch_; never held across a plug-in call
    Steinberg::Vst::IConnectionPoint* source_ = nullptr;
    Steinberg::Vst::IConnectionPoint* peer_ = nullptr;
    uint64_t epoch_ = 0; // changes with every connect and disconnect
};

class HostEventList final : public Steinberg::Vst::IEventList {
public:
    static constexpr int32 kCapacity = 64;

    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override;
    uint32 PLUGIN_API addRef() override;
    uint32 PLUGIN_API release() override;
    int32 PLUGIN_API getEventCount() override;
    tresult PLUGIN_API getEvent(int32 index, Steinberg::Vst::Event& e) override;
    tresult PLUGIN_API addEvent(Steinberg::Vst::Event& e) override;

    void Clear() { count = 0; }

    std::atomic<uint32> refs{1};
    int32 count = 0;
    Steinberg::Vst::Event events[kCapacity] = {};
};

class HostParamValueQueue final : public Steinberg::Vst::IParamValueQueue {
public:
    static constexpr int32 kCapacity = 8;

    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override;
    uint32 PLUGIN_API addRef() override;
    uint32 PLUGIN_API release() override;
    Steinberg::Vst::ParamID PLUGIN_API getParameterId() override;
    int32 PLUGIN_API getPointCount() override;
    tresult PLUGIN_API getPoint(int32 index, int32& sampleOffset, Steinberg::Vst::ParamValue& value) override;
    tresult PLUGIN_API addPoint(int32 sampleOffset, Steinberg::Vst::ParamValue value, int32& index) override;

    std::atomic<uint32> refs{1};
    Steinberg::Vst::ParamID paramId = 0;
    int32 pointCount = 0;
    int32 sampleOffsets[kCapacity] = {};
    double values[kCapacity] = {};
};

class HostParameterChanges final : public Steinberg::Vst::IParameterChanges {
public:
    static constexpr int32 kCapacity = 32;

    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override;
    uint32 PLUGIN_API addRef() override;
    uint32 PLUGIN_API release() override;
    int32 PLUGIN_API getParameterCount() override;
    Steinberg::Vst::IParamValueQueue* PLUGIN_API getParameterData(int32 index) override;
    Steinberg::Vst::IParamValueQueue* PLUGIN_API addParameterData(const Steinberg::Vst::ParamID& id,
                                                                   int32& index) override;

    void Clear() { count = 0; }

    std::atomic<uint32> refs{1};
    int32 count = 0;
    HostParamValueQueue queues[kCapacity];
};

// Receives the controller's edit notifications; used for learn. `owner` is not
// counted; instance destruction clears it before the last release.
class HostComponentHandler final : public Steinberg::Vst::IComponentHandler,
                                   public Steinberg::Vst::IComponentHandler2,
                                   public Steinberg::Vst::IComponentHandlerBusActivation {
public:
    explicit HostComponentHandler(PluginHandle* owner) : owner(owner) {}
    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override;
    uint32 PLUGIN_API addRef() override;
    uint32 PLUGIN_API release() override;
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

private:
    std::atomic<uint32> refs_{1};
};

class MemoryStream final : public Steinberg::IBStream {
public:
    MemoryStream() = default;
    MemoryStream(const void* bytes, size_t size);
    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override;
    uint32 PLUGIN_API addRef() override;
    uint32 PLUGIN_API release() override;
    tresult PLUGIN_API read(void* buffer, int32 numBytes, int32* numBytesRead) override;
    tresult PLUGIN_API write(void* buffer, int32 numBytes, int32* numBytesWritten) override;
    tresult PLUGIN_API seek(int64 pos, int32 mode, int64* result) override;
    tresult PLUGIN_API tell(int64* pos) override;

    std::atomic<uint32> refs{1};
    std::vector<uint8_t> data;
    int64_t position = 0;
};

} // namespace vst3
} // namespace Platform
