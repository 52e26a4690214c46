/*
 * Implements the host side of the VST3 interfaces that plug-ins call: making messages and
 * attribute lists, linking two plug-in objects, passing events and parameter changes, noting edits
 * and reading or writing state in memory. A message comes from a prepared pool, or from the heap
 * when the pool is used up, and is sent through a HostConnectionProxy. On the main thread the
 * proxy passes it on directly; from other threads it goes through one shared outbox, which the
 * main queue empties. Each proxy numbers its connections with an epoch, so a message queued before
 * a change of peer is dropped. The event, parameter and stream objects take no lock, so one thread
 * at a time may use them.
 */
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

bool Is(const TUID a, const TUID b) { return FUnknownPrivate::iidEqual(a, b); }

// Messages a plug-in sends off the main thread (from its process call, as a
// rule) wait here for the main thread: a bounded queue with preallocated
// cells, safe for several senders and one receiver, that neither locks nor
// allocates (a sequence number per cell says whose turn it is).
class Outbox {
public:
    static constexpr size_t kCells = kPluginMessageQueueCapacity;
    // Masking with kCells - 1 equals the remainder by kCells only for a power of two.
    static_assert((kCells & (kCells - 1)) == 0, "a power of two");

    // Both pointers are raw but carry a reference taken by the sender; whoever pops the item has
    // to release them.
    struct Item {
        HostConnectionProxy* proxy = nullptr;
        IMessage* message = nullptr;
        uint64_t epoch = 0;
    };

    Outbox() {
        // A cell whose sequence equals a position is free for the sender that claims that
        // position, so cell i starts at i.
        for (size_t i = 0; i < kCells; ++i) cells_[i].sequence.store(i, std::memory_order_relaxed);
    }

    // A sender claims a position by advancing tail_, then fills the cell and publishes it. A
    // sequence below the position means the cell still holds an item from one lap earlier; one
    // above it means another sender was faster. With 8 cells, position 8 maps to cell 0, whose
    // sequence is 1 until item 0 is taken and then becomes 8, which frees it.
    bool Push(const Item& item) {
        size_t pos = tail_.load(std::memory_order_relaxed);
        for (;;) {
            Cell& cell = cells_[pos & (kCells - 1)];
            // Pairs with the release store in Pop: the receiver has finished copying the old item
            // before it is overwritten here.
            const size_t sequence = cell.sequence.load(std::memory_order_acquire);
            const intptr_t diff = static_cast<intptr_t>(sequence) - static_cast<intptr_t>(pos);
            if (diff == 0) {
                // On failure the exchange puts the current tail into pos, so the loop tries again
                // from there without another load.
                if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                    cell.item = item;
                    // The release makes the item visible before the sequence that announces it.
                    // Until this store the receiver treats the cell as empty.
                    cell.sequence.store(pos + 1, std::memory_order_release);
                    return true;
                }
            } else if (diff < 0) {
                return false; // full
            } else {
                // Another sender has taken this position; go on from the current tail.
                pos = tail_.load(std::memory_order_relaxed);
            }
        }
    }

    // Only the main thread takes items.
    bool Pop(Item& item) {
        const size_t pos = head_.load(std::memory_order_relaxed);
        Cell& cell = cells_[pos & (kCells - 1)];
        // A position that is claimed but not yet filled also counts as empty, even if later cells
        // are ready. Order is kept, and the slow sender raises the signal after its own push.
        if (cell.sequence.load(std::memory_order_acquire) != pos + 1) return false;
        item = cell.item;
        // Frees the cell for the position one lap further on, and only after the item has been
        // copied out.
        cell.sequence.store(pos + kCells, std::memory_order_release);
        head_.store(pos + 1, std::memory_order_relaxed);
        return true;
    }

    // The answer can be out of date at once, as a sender may push right after it. That sender
    // raises the signal itself, so nothing is left waiting.
    bool Empty() const {
        const size_t pos = head_.load(std::memory_order_relaxed);
        return cells_[pos & (kCells - 1)].sequence.load(std::memory_order_acquire) != pos + 1;
    }

private:
    struct Cell {
        std::atomic<size_t> sequence{0};
        Item item;
    };
    Cell cells_[kCells];
    // The senders' counter and the receiver's counter sit on separate 64-byte lines, so that
    // writing one does not slow down access to the other.
    alignas(64) std::atomic<size_t> tail_{0};
    alignas(64) std::atomic<size_t> head_{0};
};

Outbox gOutbox;
// Counts only messages refused by a full outbox, not those dropped later because the peer changed.
std::atomic<uint64_t> gDroppedMessages{0};

// Declared ahead because the signal needs the function and the function raises the signal.
void DeliverOutbox();
os::MainQueueSignal gOutboxSignal(&DeliverOutbox);

// One message per main-queue run, as every other source is served; more
// waiting raise the signal again.
void DeliverOutbox() {
    Outbox::Item item;
    if (!gOutbox.Pop(item)) return;
    // The references the sending thread took for the queue.
    const auto proxy = IPtr<HostConnectionProxy>::adopt(item.proxy);
    // Adopting takes over the reference without adding one, so both are released at the end of
    // this run, whether or not DeliverQueued passes the message on.
    const auto message = IPtr<IMessage>::adopt(item.message);
    proxy->DeliverQueued(message, item.epoch);
    if (!gOutbox.Empty()) os::MainQueueRaise(gOutboxSignal);
}

} // namespace

// The shared body of the queryInterface methods. The first offer with a matching id wins, and its
// pointer is stored as given, so each caller has to cast it to the interface it names. The
// reference is added through self and belongs to the caller. A null iid matches nothing, and a
// miss writes null to obj.
tresult Answer(FUnknown* self, const TUID iid, void** obj, std::initializer_list<Offer> offers) {
    if (!obj) return kInvalidArgument;
    for (const Offer& o : offers) {
        if (o.object && iid && Is(iid, o.iid)) {
            self->addRef();
            *obj = o.object;
            return kResultOk;
        }
    }
    *obj = nullptr;
    return kNoInterface;
}

uint64_t DroppedPluginMessages() { return gDroppedMessages.load(std::memory_order_relaxed); }

// ---- HostApplication ----------------------------------------------------

HostApplication::HostApplication() {
    // Everything a pooled message needs is allocated here, so that a plug-in can later take and
    // fill one on its audio thread without allocating.
    for (int i = 0; i < kMessagePoolSize; ++i) {
        pool_[i] = new HostMessage;
        pool_[i]->poolSlot_ = i;
        // A longer id, or more than the 8 attributes reserved below, still works but allocates on
        // the sending thread.
        pool_[i]->messageId_.reserve(64);
        pool_[i]->attributes_ = new HostAttributeList;
        pool_[i]->attributes_->Reserve(8);
    }
}

tresult HostApplication::queryInterface(const TUID iid, void** obj) {
    return Answer(this, iid, obj, {{FUnknown::iid, this}, {IHostApplication::iid, this}});
}

tresult HostApplication::getName(String128 name) {
    if (!name) return kResultOk;
    static constexpr char16_t kName[] = u"Morvanta";
    // String128 has 128 units; at most 127 are copied so that the closing zero fits.
    size_t n = std::min<size_t>(std::char_traits<char16_t>::length(kName), 127);
    std::memcpy(name, kName, n * sizeof(char16_t));
    name[n] = 0;
    return kResultOk;
}

// Class and interface id must both name IMessage or both name IAttributeList; other pairs get
// null. The object is handed over with its one reference, which the caller releases.
tresult HostApplication::createInstance(TUID cid, TUID iid, void** obj) {
    if (!obj) return kInvalidArgument;
    if (cid && iid && Is(cid, IMessage::iid) && Is(iid, IMessage::iid)) {
        // The pool comes first. When all its messages are in use, the heap supplies one, at the
        // price of an allocation on the calling thread.
        for (int i = 0; i < kMessagePoolSize; ++i) {
            // The plain load skips taken slots without writing to them. The exchange makes the
            // claim: of two threads that both saw a free slot, only one gets false back. Its
            // acquire pairs with the release in LastReleased, so the cleaned message is seen.
            if (poolTaken_[i].load(std::memory_order_relaxed) ||
                poolTaken_[i].exchange(true, std::memory_order_acquire))
                continue;
            *obj = static_cast<IMessage*>(pool_[i]);
            return kResultOk;
        }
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
    return Answer(this, iid, obj, {{FUnknown::iid, this}, {IAttributeList::iid, this}});
}

// Only grows entries_ and leaves used_ alone, so the added entries are spare slots for Slot to
// fill.
void HostAttributeList::Reserve(size_t count) {
    if (entries_.size() < count) entries_.resize(count);
    for (Attribute& a : entries_) a.id.reserve(32);
}

// Only the first used_ entries count. Those behind them are spare slots and may still hold an old
// id, so they must not be searched.
HostAttributeList::Attribute* HostAttributeList::Find(AttrID id) {
    for (size_t i = 0; i < used_; ++i)
        if (entries_[i].id == id) return &entries_[i];
    return nullptr;
}

// The entry for `id`, typed `type`: the existing one, else a kept slot, else
// a new one. Lists are short; a linear search beats a tree here.
HostAttributeList::Attribute& HostAttributeList::Slot(AttrID id, AttributeType type) {
    // Do not keep the returned reference across another call of this method, which may grow
    // entries_ and move them.
    Attribute* a = Find(id);
    if (!a) {
        if (used_ == entries_.size()) entries_.emplace_back();
        a = &entries_[used_++];
        a->id.assign(id);
    }
    // Setting an id again replaces its type as well: after setInt and then setString on one id,
    // getInt answers kResultFalse.
    a->type = type;
    a->stringValue.clear();
    a->binaryValue.clear();
    return *a;
}

tresult HostAttributeList::setInt(AttrID id, int64 value) {
    if (!id) return kInvalidArgument;
    Slot(id, AttributeType::Integer).intValue = value;
    return kResultOk;
}

// Types are not converted: asking for an Integer that was stored as a Float gives kResultFalse,
// just like an unknown id, and value is left as it was. getFloat follows the same rule.
tresult HostAttributeList::getInt(AttrID id, int64& value) {
    if (!id) return kInvalidArgument;
    const Attribute* a = Find(id);
    if (!a || a->type != AttributeType::Integer) return kResultFalse;
    value = a->intValue;
    return kResultOk;
}

tresult HostAttributeList::setFloat(AttrID id, double value) {
    if (!id) return kInvalidArgument;
    Slot(id, AttributeType::Float).floatValue = value;
    return kResultOk;
}

tresult HostAttributeList::getFloat(AttrID id, double& value) {
    if (!id) return kInvalidArgument;
    const Attribute* a = Find(id);
    if (!a || a->type != AttributeType::Float) return kResultFalse;
    value = a->floatValue;
    return kResultOk;
}

tresult HostAttributeList::setString(AttrID id, const TChar* string) {
    if (!id) return kInvalidArgument;
    Attribute& a = Slot(id, AttributeType::String);
    if (string)
        for (const TChar* p = string; *p; ++p) a.stringValue.push_back(static_cast<char16_t>(*p));
    // The closing zero is stored as part of the value, so a null string becomes an empty one
    // rather than an error.
    a.stringValue.push_back(0);
    return kResultOk;
}

tresult HostAttributeList::getString(AttrID id, TChar* string, uint32 sizeInBytes) {
    if (!id) return kInvalidArgument;
    const Attribute* a = Find(id);
    if (!a || a->type != AttributeType::String) return kResultFalse;
    // Sizes here are bytes, not characters: "ab" is stored as 3 units, which makes 6 bytes. The
    // smaller of the stored size and the caller's room is copied.
    const size_t bytes = std::min<size_t>(a->stringValue.size() * sizeof(char16_t), sizeInBytes);
    if (string && bytes) std::memcpy(string, a->stringValue.data(), bytes);
    return kResultOk;
}

tresult HostAttributeList::setBinary(AttrID id, const void* data, uint32 sizeInBytes) {
    if (!id) return kInvalidArgument;
    // Null data or a size of 0 still leaves a Binary entry, an empty one, so getBinary finds it
    // and reports size 0.
    Attribute& a = Slot(id, AttributeType::Binary);
    if (data && sizeInBytes)
        a.binaryValue.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + sizeInBytes);
    return kResultOk;
}

tresult HostAttributeList::getBinary(AttrID id, const void*& data, uint32& sizeInBytes) {
    if (!id) {
        sizeInBytes = 0;
        return kInvalidArgument;
    }
    const Attribute* a = Find(id);
    if (!a || a->type != AttributeType::Binary) {
        sizeInBytes = 0;
        return kResultFalse;
    }
    // Points into the list's own storage and is not a copy. It holds only until the id is set
    // again or the list is cleared, so a receiver has to copy what it wants to keep.
    data = a->binaryValue.data();
    sizeInBytes = static_cast<uint32>(a->binaryValue.size());
    return kResultOk;
}

// ---- HostMessage --------------------------------------------------------

HostMessage::~HostMessage() = default;
tresult HostMessage::queryInterface(const TUID iid, void** obj) {
    return Answer(this, iid, obj, {{FUnknown::iid, this}, {IMessage::iid, this}});
}
// Heap messages are deleted. Pooled ones are cleaned and given back, and the steps must stay in
// this order, because the message may be in use again as soon as its slot is marked free.
void HostMessage::LastReleased() {
    if (poolSlot_ < 0) {
        delete this;
        return;
    }
    // Back to the pool with its room kept: the next sender allocates nothing.
    messageId_.clear();
    if (attributes_) attributes_->Clear();
    // createInstance hands out a pooled message without adding a reference, so the count has to be
    // restored before the slot is freed.
    ResetRefCount();
    // Must come last: its release lets the next thread that claims the slot see the cleaned
    // message.
    SharedHostApplication()->poolTaken_[poolSlot_].store(false, std::memory_order_release);
}
// Null while no id is set. Otherwise the pointer leads into messageId_ and holds until the id
// changes or the message goes back to the pool.
FIDString HostMessage::getMessageID() { return messageId_.empty() ? nullptr : messageId_.c_str(); }
void HostMessage::setMessageID(FIDString id) { messageId_.assign(id ? id : ""); }
// Pooled messages already have a list; others get one on the first call. The message keeps the
// list, and the caller receives no reference of its own.
IAttributeList* HostMessage::getAttributes() {
    if (!attributes_) attributes_ = IPtr<HostAttributeList>::adopt(new HostAttributeList);
    return attributes_.get();
}

// ---- HostConnectionProxy ------------------------------------------------

HostConnectionProxy::HostConnectionProxy(IConnectionPoint* source) : source_(source) {}

HostConnectionProxy::~HostConnectionProxy() = default;

tresult HostConnectionProxy::queryInterface(const TUID iid, void** obj) {
    return Answer(this, iid, obj, {{FUnknown::iid, this}, {IConnectionPoint::iid, this}});
}

// Every change of peer starts a new epoch, so that messages queued for the
// old one are dropped. Returns the old peer, so that the caller releases it
// after the lock (a release may run plug-in code).
IPtr<IConnectionPoint> HostConnectionProxy::SetPeerLocked(IPtr<IConnectionPoint> peer) {
    IPtr<IConnectionPoint> old = std::move(peer_);
    peer_ = std::move(peer);
    // Raised even when the peer stays the same, which Shutdown relies on.
    epoch_.fetch_add(1, std::memory_order_acq_rel);
    // Mirrors peer_ so that notify can test for a connection off the main thread without taking
    // the mutex.
    connected_.store(peer_ != nullptr, std::memory_order_release);
    return old;
}

// The proxy stands between the two objects: source_ connects to the proxy and sends to it, and the
// proxy forwards to the peer. The peer is set before source_ hears of the connection, so messages
// sent from inside its connect call already have a target.
tresult HostConnectionProxy::connect(IConnectionPoint* other) {
    if (!other) return kInvalidArgument;
    IPtr<IConnectionPoint> source;
    uint64_t epoch = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // One peer at a time. After Shutdown source_ is null, so later attempts end here too.
        if (peer_ || !source_) return kResultFalse;
        SetPeerLocked(IPtr<IConnectionPoint>(other));
        epoch = epoch_.load(std::memory_order_relaxed);
        source = source_;
    }
    // Called without the lock, because the plug-in may call back into this proxy and the mutex
    // cannot be taken twice by one thread.
    const tresult result = source->connect(this);
    if (result != kResultOk) {
        // Declared outside the locked block, so that the peer is released after the mutex.
        IPtr<IConnectionPoint> dropped;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Undo only the connection made above. If the plug-in disconnected and connected again
            // during the call, the epoch has moved on and the newer connection stays.
            if (epoch_.load(std::memory_order_relaxed) == epoch && peer_.get() == other)
                dropped = SetPeerLocked(nullptr);
        }
        return result;
    }
    return kResultOk;
}

tresult HostConnectionProxy::disconnect(IConnectionPoint* other) {
    IPtr<IConnectionPoint> source;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only the current peer can be disconnected; null or another object changes nothing.
        if (!other || other != peer_.get()) return kInvalidArgument;
        source = source_;
    }
    // The source is told first, with the peer still in place, so what it sends on the main thread
    // during this call still arrives. No lock is held, as it may call back.
    if (source) source->disconnect(this);
    IPtr<IConnectionPoint> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Tested again because the call above ran unlocked and may already have changed the peer.
        if (peer_.get() == other) dropped = SetPeerLocked(nullptr);
    }
    return kResultOk;
}

tresult HostConnectionProxy::notify(IMessage* message) {
    if (!message) return kResultFalse;
    if (!os::IsMainThread()) {
        // Often the audio thread: no lock, no allocation. The message waits in
        // the outbox with a reference to it and to this proxy, but not to the
        // peer, which delivery looks up again on the main thread, so that a
        // disconnect or teardown in between drops the message instead of
        // delivering it to a plug-in object that may be gone.
        if (!connected_.load(std::memory_order_acquire)) return kResultFalse;
        // If the peer changes after this read, the message carries an old number and DeliverQueued
        // drops it.
        const uint64_t epoch = epoch_.load(std::memory_order_acquire);
        // Both references are taken before the push, since the main thread may pop the item and
        // release them before Push even returns.
        addRef();
        message->addRef();
        if (!gOutbox.Push({this, message, epoch})) {
            // The queue did not take the item, so both references are given back here. The sender
            // still gets kResultOk; only the counter shows the loss.
            gDroppedMessages.fetch_add(1, std::memory_order_relaxed);
            message->release();
            release();
            return kResultOk;
        }
        os::MainQueueRaise(gOutboxSignal);
        return kResultOk;
    }
    IPtr<IConnectionPoint> peer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!peer_) return kResultFalse;
        // The copy keeps the peer alive through the unlocked call below, even if the plug-in
        // disconnects from inside it.
        peer = peer_;
    }
    // Holds the message for the whole call, whatever references the receiver gives up.
    const IPtr<IMessage> keep(message);
    peer->notify(message);
    return kResultOk;
}

void HostConnectionProxy::DeliverQueued(IMessage* message, uint64_t epoch) {
    IPtr<IConnectionPoint> peer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Comparing the peer alone would not do: a message sent at epoch 5 is stale once a
        // disconnect makes it 6 and a new connection makes it 7, even with the same peer again.
        if (epoch_.load(std::memory_order_relaxed) != epoch || !peer_) return;
        peer = peer_;
    }
    peer->notify(message);
}

bool HostConnectionProxy::IsConnected() {
    std::lock_guard<std::mutex> lock(mutex_);
    return peer_ != nullptr;
}

// First an ordinary disconnect, so that the source hears of it, then the source is let go, after
// which connect refuses. Calling it again is harmless, as null pointers are passed over.
void HostConnectionProxy::Shutdown() {
    IPtr<IConnectionPoint> peer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        peer = peer_;
    }
    if (peer) disconnect(peer);
    // Released when the function ends, after the lock, since the last release may run plug-in
    // code.
    IPtr<IConnectionPoint> source, dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        source = std::move(source_);
        // Raised even if there was no peer, so that messages still in the outbox no longer match.
        dropped = SetPeerLocked(peer_); // the same peer, a new epoch
    }
}

// ---- HostEventList ------------------------------------------------------

tresult HostEventList::queryInterface(const TUID iid, void** obj) {
    return Answer(this, iid, obj, {{FUnknown::iid, this}, {IEventList::iid, this}});
}
int32 HostEventList::getEventCount() { return count; }
tresult HostEventList::getEvent(int32 index, Event& e) {
    if (index < 0 || index >= count) return kInvalidArgument;
    e = events[index];
    return kResultOk;
}
// The storage is fixed, so adding never allocates. A full list refuses the event and keeps what it
// has.
tresult HostEventList::addEvent(Event& e) {
    if (count >= kCapacity) return kResultFalse;
    events[count++] = e;
    return kResultOk;
}

// ---- HostParamValueQueue / HostParameterChanges -------------------------

tresult HostParamValueQueue::queryInterface(const TUID iid, void** obj) {
    return Answer(this, iid, obj, {{FUnknown::iid, this}, {IParamValueQueue::iid, this}});
}
ParamID HostParamValueQueue::getParameterId() { return paramId; }
int32 HostParamValueQueue::getPointCount() { return pointCount; }
// An index out of range leaves both outputs untouched.
tresult HostParamValueQueue::getPoint(int32 index, int32& sampleOffset, ParamValue& value) {
    if (index < 0 || index >= pointCount) return kInvalidArgument;
    sampleOffset = sampleOffsets[index];
    value = values[index];
    return kResultOk;
}
// Points stay in the order of the calls and are not sorted by sampleOffset. index reports the slot
// that was written.
tresult HostParamValueQueue::addPoint(int32 sampleOffset, ParamValue value, int32& index) {
    // A full queue keeps its order and lets the newest value win the last slot.
    const int32 slot = pointCount < kCapacity ? pointCount++ : kCapacity - 1;
    sampleOffsets[slot] = sampleOffset;
    values[slot] = value;
    index = slot;
    return kResultOk;
}

tresult HostParameterChanges::queryInterface(const TUID iid, void** obj) {
    return Answer(this, iid, obj, {{FUnknown::iid, this}, {IParameterChanges::iid, this}});
}
int32 HostParameterChanges::getParameterCount() { return count; }
IParamValueQueue* HostParameterChanges::getParameterData(int32 index) {
    if (index < 0 || index >= count) return nullptr;
    return &queues[index];
}
// Each parameter has one queue: a known id gets its existing queue back with the points it already
// holds. The queues stay owned by this object, so the caller releases nothing.
IParamValueQueue* HostParameterChanges::addParameterData(const ParamID& id, int32& index) {
    for (int32 i = 0; i < count; ++i) {
        if (queues[i].paramId == id) {
            index = i;
            return &queues[i];
        }
    }
    // With all queues in use, a new id is refused with null and index -1; known ids are still
    // found above.
    if (count >= kCapacity) {
        index = -1;
        return nullptr;
    }
    HostParamValueQueue& q = queues[count];
    q.paramId = id;
    // The queue may have served another parameter before; resetting the count is enough to hide
    // its old points.
    q.pointCount = 0;
    // index gets the count from before the increment: with 2 queues in use, the new one is index 2
    // and count becomes 3.
    index = count++;
    return &q;
}

// ---- HostComponentHandler -----------------------------------------------

tresult HostComponentHandler::queryInterface(const TUID iid, void** obj) {
    // Several bases lead to FUnknown, so one of them is chosen for it. A query for FUnknown then
    // gives the same address each time, which is how COM-style objects are compared.
    auto* self = static_cast<IComponentHandler*>(this);
    return Answer(self, iid, obj,
                  {{FUnknown::iid, self},
                   {IComponentHandler::iid, self},
                   {IComponentHandler2::iid, static_cast<IComponentHandler2*>(this)},
                   {IComponentHandlerBusActivation::iid, static_cast<IComponentHandlerBusActivation*>(this)}});
}
tresult HostComponentHandler::beginEdit(ParamID id) {
    // The owner is read atomically on each call, so it can be changed from another thread while
    // the plug-in holds this handler.
    NoteVST3ParameterEdit(owner.load(std::memory_order_acquire), id);
    return kResultOk;
}
tresult HostComponentHandler::performEdit(ParamID id, ParamValue) {
    // Only the parameter's id is passed on; the new value is not used here.
    NoteVST3ParameterEdit(owner.load(std::memory_order_acquire), id);
    return kResultOk;
}
tresult HostComponentHandler::endEdit(ParamID) { return kResultOk; }
// A restart request (for example after a latency change) does not reconfigure.
tresult HostComponentHandler::restartComponent(int32) { return kResultOk; }
// This and the following requests, up to requestBusActivation, are answered with kResultOk and
// have no effect.
tresult HostComponentHandler::setDirty(TBool) { return kResultOk; }
tresult HostComponentHandler::requestOpenEditor(FIDString) { return kResultOk; }
tresult HostComponentHandler::startGroupEdit() { return kResultOk; }
tresult HostComponentHandler::finishGroupEdit() { return kResultOk; }
tresult HostComponentHandler::requestBusActivation(MediaType, BusDirection, int32, TBool) { return kResultOk; }

// ---- MemoryStream -------------------------------------------------------

MemoryStream::MemoryStream(const void* bytes, size_t size)
    : data(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + size) {}

tresult MemoryStream::queryInterface(const TUID iid, void** obj) {
    return Answer(this, iid, obj, {{FUnknown::iid, this}, {IBStream::iid, this}});
}

// Reading at the end is no error: it succeeds with 0 bytes. With 10 bytes and position 8, a
// request for 4 gives 2 and leaves the position at 10.
tresult MemoryStream::read(void* buffer, int32 numBytes, int32* numBytesRead) {
    if (!buffer || numBytes < 0) return kInvalidArgument;
    const int64_t size = static_cast<int64_t>(data.size());
    // A seek may have put the position past the end; that counts as nothing available rather than
    // a negative number.
    const int64_t available = position < size ? size - position : 0;
    const int32 n = static_cast<int32>(std::min<int64_t>(numBytes, available));
    if (n > 0) std::memcpy(buffer, data.data() + position, static_cast<size_t>(n));
    position += n;
    if (numBytesRead) *numBytesRead = n;
    return kResultOk;
}

tresult MemoryStream::write(void* buffer, int32 numBytes, int32* numBytesWritten) {
    if (!buffer || numBytes < 0) return kInvalidArgument;
    // Written as a subtraction so that the test itself cannot overflow; the additions below then
    // stay in range.
    if (position > INT64_MAX - numBytes) return kInvalidArgument;
    const size_t end = static_cast<size_t>(position) + static_cast<size_t>(numBytes);
    // The data only grows. With 4 bytes and position 6, writing 3 makes end 9, and bytes 4 and 5
    // become zeros. A write inside the data replaces bytes and keeps those behind it.
    if (data.size() < end) {
        // A gap before `position` reads as zeros. A plug-in that seeks absurdly
        // far gets an error, not an exception through its own frames.
        try {
            data.resize(end, 0);
        } catch (...) {
            // The data and the position are as they were before the call.
            return kOutOfMemory;
        }
    }
    if (numBytes > 0) std::memcpy(data.data() + position, buffer, static_cast<size_t>(numBytes));
    position += numBytes;
    if (numBytesWritten) *numBytesWritten = numBytes;
    return kResultOk;
}

tresult MemoryStream::seek(int64 pos, int32 mode, int64* result) {
    // An unknown mode keeps this value, so the call succeeds without moving.
    int64_t target = position;
    if (mode == kIBSeekSet)
        target = pos;
    else if (mode == kIBSeekCur)
        target = position + pos;
    else if (mode == kIBSeekEnd)
        target = static_cast<int64_t>(data.size()) + pos;
    // A target before the start is refused and the old position stays, while one past the end is
    // allowed. With 10 bytes, kIBSeekEnd and -4 gives 6; -11 is refused.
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
