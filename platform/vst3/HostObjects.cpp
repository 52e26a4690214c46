#include "platform/vst3/HostObjects.h"

#include "platform/os/mainqueue/MainQueue.h"
#include "platform/vst3/VST3Internal.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace Platform::vst3 {

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace {

uint32 AddRefCount(std::atomic<uint32>& refs) { return refs.fetch_add(1, std::memory_order_relaxed) + 1; }
uint32 ReleaseCount(std::atomic<uint32>& refs) { return refs.fetch_sub(1, std::memory_order_acq_rel) - 1; }

bool Is(const TUID a, const TUID b) { return FUnknownPrivate::iidEqual(a, b); }

// The common queryInterface: the object's own interface and FUnknown.
tresult Answer(FUnknown* self, const TUID iid, const TUID own, void** obj) {
    if (!obj) return kInvalidArgument;
    if (Is(iid, own) || Is(iid, FUnknown::iid)) {
        self->addRef();
        *obj = self;
        return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
}

} // namespace

// ---- HostApplication ----------------------------------------------------

tresult HostApplication::queryInterface(const TUID iid, void** obj) {
    return Answer(this, iid, IHostApplication::iid, obj);
}
uint32 HostApplication::addRef() { return AddRefCount(refs_); }
uint32 HostApplication::release() { return ReleaseCount(refs_); }

tresult HostApplication::getName(String128 name) {
    if (!name) return kResultOk;
    static constexpr char16_t kName[] = u"Morvanta";
    size_t n = std::min<size_t>(std::char_traits<char16_t>::length(kName), 127);
    std::memcpy(name, kName, n * sizeof(char16_t));
    name[n] = 0;
    return kResultOk;
}

tresult HostApplication::createInstance(TUID cid, TUID iid, void** obj) {
    if (!obj) return kInvalidArgument;
    if (cid && iid && Is(cid, IMessage::iid) && Is(iid, IMessage::iid)) {
        *obj = static_cast<IMessage*>(new HostMessage);
        return kResultOk;
    }
    if (cid && iid && Is(cid, IAttributeList::iid) && Is(iid, IAttributeList::iid)) {
        *obj = static_cast<IAttributeList*>(new HostAttributeList);
        return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
}

HostApplication* SharedHostApplication() {
    static HostApplication* sApp = new HostApplication; // never destroyed; plug-ins may hold it to the end
    return sApp;
}

// ---- HostAttributeList --------------------------------------------------

tresult HostAttributeList::queryInterface(const TUID iid, void** obj) {
    return Answer(this, iid, IAttributeList::iid, obj);
}
uint32 HostAttributeList::addRef() { return AddRefCount(refs_); }
uint32 HostAttributeList::release() {
    uint32 r = ReleaseCount(refs_);
    if (r == 0) delete this;
    return r;
}

tresult HostAttributeList::setInt(AttrID id, int64 value) {
    if (!id) return kInvalidArgument;
    Attribute a;
    a.type = 0;
    a.intValue = value;
    entries_[id] = std::move(a);
    return kResultOk;
}

tresult HostAttributeList::getInt(AttrID id, int64& value) {
    if (!id) return kInvalidArgument;
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.type != 0) return kResultFalse;
    value = it->second.intValue;
    return kResultOk;
}

tresult HostAttributeList::setFloat(AttrID id, double value) {
    if (!id) return kInvalidArgument;
    Attribute a;
    a.type = 1;
    a.floatValue = value;
    entries_[id] = std::move(a);
    return kResultOk;
}

tresult HostAttributeList::getFloat(AttrID id, double& value) {
    if (!id) return kInvalidArgument;
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.type != 1) return kResultFalse;
    value = it->second.floatValue;
    return kResultOk;
}

tresult HostAttributeList::setString(AttrID id, const TChar* string) {
    if (!id) return kInvalidArgument;
    Attribute a;
    a.type = 2;
    if (string)
        for (const TChar* p = string; *p; ++p) a.stringValue.push_back(static_cast<char16_t>(*p));
    a.stringValue.push_back(0);
    entries_[id] = std::move(a);
    return kResultOk;
}

tresult HostAttributeList::getString(AttrID id, TChar* string, uint32 sizeInBytes) {
    if (!id) return kInvalidArgument;
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.type != 2) return kResultFalse;
    const size_t bytes = std::min<size_t>(it->second.stringValue.size() * sizeof(char16_t), sizeInBytes);
    if (string && bytes) std::memcpy(string, it->second.stringValue.data(), bytes);
    return kResultOk;
}

tresult HostAttributeList::setBinary(AttrID id, const void* data, uint32 sizeInBytes) {
    if (!id) return kInvalidArgument;
    Attribute a;
    a.type = 3;
    if (data && sizeInBytes)
        a.binaryValue.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + sizeInBytes);
    entries_[id] = std::move(a);
    return kResultOk;
}

tresult HostAttributeList::getBinary(AttrID id, const void*& data, uint32& sizeInBytes) {
    if (!id) {
        sizeInBytes = 0;
        return kInvalidArgument;
    }
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.type != 3) {
        sizeInBytes = 0;
        return kResultFalse;
    }
    data = it->second.binaryValue.data();
    sizeInBytes = static_cast<uint32>(it->second.binaryValue.size());
    return kResultOk;
}

// ---- HostMessage --------------------------------------------------------

HostMessage::~HostMessage() {
    if (attributes_) attributes_->release();
}
tresult HostMessage::queryInterface(const TUID iid, void** obj) { return Answer(this, iid, IMessage::iid, obj); }
uint32 HostMessage::addRef() { return AddRefCount(refs_); }
uint32 HostMessage::release() {
    uint32 r = ReleaseCount(refs_);
    if (r == 0) delete this;
    return r;
}
FIDString HostMessage::getMessageID() { return messageId_.empty() ? nullptr : messageId_.c_str(); }
void HostMessage::setMessageID(FIDString id) { messageId_ = id ? id : ""; }
IAttributeList* HostMessage::getAttributes() {
    if (!attributes_) attributes_ = new HostAttributeList;
    return attributes_;
}

// ---- HostConnectionProxy ------------------------------------------------

HostConnectionProxy::HostConnectionProxy(IConnectionPoint* source) : source_(source) {
    if (source_) source_->addRef();
}

HostConnectionProxy::~HostConnectionProxy() {
    if (peer_) peer_->release();
    if (source_) source_->release();
}

tresult HostConnectionProxy::queryInterface(const TUID iid, void** obj) {
    return Answer(this, iid, IConnectionPoint::iid, obj);
}
uint32 HostConnectionProxy::addRef() { return AddRefCount(refs_); }
uint32 HostConnectionProxy::release() {
    uint32 r = ReleaseCount(refs_);
    if (r == 0) delete this;
    return r;
}

tresult HostConnectionProxy::connect(IConnectionPoint* other) {
    if (!other) return kInvalidArgument;
    IConnectionPoint* source = nullptr;
    uint64_t epoch = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (peer_ || !source_) return kResultFalse;
        other->addRef();
        peer_ = other;
        epoch = ++epoch_;
        source = source_;
        source->addRef();
    }
    const tresult result = source->connect(this);
    source->release();
    if (result != kResultOk) {
        IConnectionPoint* dropped = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (epoch_ == epoch && peer_ == other) {
                dropped = peer_;
                peer_ = nullptr;
                ++epoch_;
            }
        }
        if (dropped) dropped->release();
        return result;
    }
    return kResultOk;
}

tresult HostConnectionProxy::disconnect(IConnectionPoint* other) {
    IConnectionPoint* source = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!other || other != peer_) return kInvalidArgument;
        source = source_;
        if (source) source->addRef();
    }
    if (source) {
        source->disconnect(this);
        source->release();
    }
    IConnectionPoint* dropped = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (peer_ == other) {
            dropped = peer_;
            peer_ = nullptr;
            ++epoch_;
        }
    }
    if (dropped) dropped->release();
    return kResultOk;
}

tresult HostConnectionProxy::notify(IMessage* message) {
    IConnectionPoint* peer = nullptr;
    uint64_t epoch = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!peer_ || !message) return kResultFalse;
        peer = peer_;
        peer->addRef();
        epoch = epoch_;
    }
    message->addRef();
    if (os::IsMainThread()) {
        peer->notify(message);
    } else {
        // The queued delivery keeps the proxy and the message alive but not the
        // peer: it looks the peer up again when it runs, so a disconnect or
        // teardown in between drops the message instead of delivering it to a
        // plug-in object that may be gone.
        addRef();
        message->addRef();
        os::MainQueuePost([this, message, epoch] {
            DeliverQueued(message, epoch);
            message->release();
            release();
        });
    }
    message->release();
    peer->release();
    return kResultOk;
}

void HostConnectionProxy::DeliverQueued(IMessage* message, uint64_t epoch) {
    IConnectionPoint* peer = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (epoch_ != epoch || !peer_) return;
        peer = peer_;
        peer->addRef();
    }
    peer->notify(message);
    peer->release();
}

bool HostConnectionProxy::IsConnected() {
    std::lock_guard<std::mutex> lock(mutex_);
    return peer_ != nullptr;
}

void HostConnectionProxy::Shutdown() {
    IConnectionPoint* peer = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        peer = peer_;
        if (peer) peer->addRef();
    }
    if (peer) {
        disconnect(peer);
        peer->release();
    }
    IConnectionPoint* source = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        source = source_;
        source_ = nullptr;
        ++epoch_;
    }
    if (source) source->release();
}

// ---- HostEventList ------------------------------------------------------

tresult HostEventList::queryInterface(const TUID iid, void** obj) { return Answer(this, iid, IEventList::iid, obj); }
uint32 HostEventList::addRef() { return AddRefCount(refs); }
uint32 HostEventList::release() { return ReleaseCount(refs); }
int32 HostEventList::getEventCount() { return count; }
tresult HostEventList::getEvent(int32 index, Event& e) {
    if (index < 0 || index >= count) return kInvalidArgument;
    e = events[index];
    return kResultOk;
}
tresult HostEventList::addEvent(Event& e) {
    if (count >= kCapacity) return kResultFalse;
    events[count++] = e;
    return kResultOk;
}

// ---- HostParamValueQueue / HostParameterChanges -------------------------

tresult HostParamValueQueue::queryInterface(const TUID iid, void** obj) {
    return Answer(this, iid, IParamValueQueue::iid, obj);
}
uint32 HostParamValueQueue::addRef() { return AddRefCount(refs); }
uint32 HostParamValueQueue::release() { return ReleaseCount(refs); }
ParamID HostParamValueQueue::getParameterId() { return paramId; }
int32 HostParamValueQueue::getPointCount() { return pointCount; }
tresult HostParamValueQueue::getPoint(int32 index, int32& sampleOffset, ParamValue& value) {
    if (index < 0 || index >= pointCount) return kInvalidArgument;
    sampleOffset = sampleOffsets[index];
    value = values[index];
    return kResultOk;
}
tresult HostParamValueQueue::addPoint(int32 sampleOffset, ParamValue value, int32& index) {
    // A full queue keeps its order and lets the newest value win the last slot.
    const int32 slot = pointCount < kCapacity ? pointCount++ : kCapacity - 1;
    sampleOffsets[slot] = sampleOffset;
    values[slot] = value;
    index = slot;
    return kResultOk;
}

tresult HostParameterChanges::queryInterface(const TUID iid, void** obj) {
    return Answer(this, iid, IParameterChanges::iid, obj);
}
uint32 HostParameterChanges::addRef() { return AddRefCount(refs); }
uint32 HostParameterChanges::release() { return ReleaseCount(refs); }
int32 HostParameterChanges::getParameterCount() { return count; }
IParamValueQueue* HostParameterChanges::getParameterData(int32 index) {
    if (index < 0 || index >= count) return nullptr;
    return &queues[index];
}
IParamValueQueue* HostParameterChanges::addParameterData(const ParamID& id, int32& index) {
    for (int32 i = 0; i < count; ++i) {
        if (queues[i].paramId == id) {
            index = i;
            return &queues[i];
        }
    }
    if (count >= kCapacity) {
        index = -1;
        return nullptr;
    }
    HostParamValueQueue& q = queues[count];
    q.paramId = id;
    q.pointCount = 0;
    index = count++;
    return &q;
}

// ---- HostComponentHandler -----------------------------------------------

tresult HostComponentHandler::queryInterface(const TUID iid, void** obj) {
    if (!obj) return kInvalidArgument;
    if (Is(iid, IComponentHandler::iid) || Is(iid, FUnknown::iid)) {
        *obj = static_cast<IComponentHandler*>(this);
    } else if (Is(iid, IComponentHandler2::iid)) {
        *obj = static_cast<IComponentHandler2*>(this);
    } else if (Is(iid, IComponentHandlerBusActivation::iid)) {
        *obj = static_cast<IComponentHandlerBusActivation*>(this);
    } else {
        *obj = nullptr;
        return kNoInterface;
    }
    addRef();
    return kResultOk;
}
uint32 HostComponentHandler::addRef() { return AddRefCount(refs_); }
uint32 HostComponentHandler::release() {
    uint32 r = ReleaseCount(refs_);
    if (r == 0) delete this;
    return r;
}
tresult HostComponentHandler::beginEdit(ParamID id) {
    NoteVST3ParameterEdit(owner.load(std::memory_order_acquire), id);
    return kResultOk;
}
tresult HostComponentHandler::performEdit(ParamID id, ParamValue) {
    NoteVST3ParameterEdit(owner.load(std::memory_order_acquire), id);
    return kResultOk;
}
tresult HostComponentHandler::endEdit(ParamID) { return kResultOk; }
// A restart request (for example after a latency change) does not reconfigure.
tresult HostComponentHandler::restartComponent(int32) { return kResultOk; }
tresult HostComponentHandler::setDirty(TBool) { return kResultOk; }
tresult HostComponentHandler::requestOpenEditor(FIDString) { return kResultOk; }
tresult HostComponentHandler::startGroupEdit() { return kResultOk; }
tresult HostComponentHandler::finishGroupEdit() { return kResultOk; }
tresult HostComponentHandler::requestBusActivation(MediaType, BusDirection, int32, TBool) { return kResultOk; }

// ---- MemoryStream -------------------------------------------------------

MemoryStream::MemoryStream(const void* bytes, size_t size)
    : data(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + size) {}

tresult MemoryStream::queryInterface(const TUID iid, void** obj) { return Answer(this, iid, IBStream::iid, obj); }
uint32 MemoryStream::addRef() { return AddRefCount(refs); }
uint32 MemoryStream::release() { return ReleaseCount(refs); }

tresult MemoryStream::read(void* buffer, int32 numBytes, int32* numBytesRead) {
    if (!buffer || numBytes < 0) return kInvalidArgument;
    const int64_t size = static_cast<int64_t>(data.size());
    const int64_t available = position < size ? size - position : 0;
    const int32 n = static_cast<int32>(std::min<int64_t>(numBytes, available));
    if (n > 0) std::memcpy(buffer, data.data() + position, static_cast<size_t>(n));
    position += n;
    if (numBytesRead) *numBytesRead = n;
    return kResultOk;
}

tresult MemoryStream::write(void* buffer, int32 numBytes, int32* numBytesWritten) {
    if (!buffer || numBytes < 0) return kInvalidArgument;
    if (position > INT64_MAX - numBytes) return kInvalidArgument;
    const size_t end = static_cast<size_t>(position) + static_cast<size_t>(numBytes);
    if (data.size() < end) {
        // A gap before `position` reads as zeros. A plug-in that seeks absurdly
        // far gets an error, not an exception through its own frames.
        try {
            data.resize(end, 0);
        } catch (...) {
            return kOutOfMemory;
        }
    }
    if (numBytes > 0) std::memcpy(data.data() + position, buffer, static_cast<size_t>(numBytes));
    position += numBytes;
    if (numBytesWritten) *numBytesWritten = numBytes;
    return kResultOk;
}

tresult MemoryStream::seek(int64 pos, int32 mode, int64* result) {
    int64_t target = position;
    if (mode == kIBSeekSet)
        target = pos;
    else if (mode == kIBSeekCur)
        target = position + pos;
    else if (mode == kIBSeekEnd)
        target = static_cast<int64_t>(data.size()) + pos;
    if (target < 0) return kInvalidArgument;
    position = target;
    if (result) *result = position;
    return kResultOk;
}

tresult MemoryStream::tell(int64* pos) {
    if (pos) *pos = position;
    return kResultOk;
}

} // namespace Platform::vst3
