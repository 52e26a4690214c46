// Audio Unit instances: creation from a description, the poll that finishes
// instantiation, re-preparation and destruction.
#include "platform/audiounits/AUInternal.h"
#include "platform/core/Strings.h"
#include "platform/plugins/PluginFormat.h"

#include <unordered_map>

namespace Platform {
namespace {

// Carries an Audio Unit from its identifier to a ready unit and back down to nothing.
// PluginAUCreate parses the identifier, finds the component and starts instantiation; the
// completion leaves its result in the state under createMutex, and PluginAUPoll collects it.
// PluginAUDetach then cuts off late callbacks and the editor, and must run before PluginAURelease
// frees the state. A registry of serials lets delayed work find out whether its handle still
// exists.
uint32_t CodeOf(const std::string& part) {
    if (part.size() != 4) return 0;
    return (uint32_t(uint8_t(part[0])) << 24) | (uint32_t(uint8_t(part[1])) << 16) | (uint32_t(uint8_t(part[2])) << 8) |
           uint32_t(uint8_t(part[3]));
}

} // namespace

// Reads the code from the top byte down and stops at the first zero byte, so 0 gives an empty
// string.
std::string CodeText(uint32_t code) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = static_cast<char>((code >> shift) & 0xFF);
        if (c == 0) break;
        text += c;
    }
    return text;
}

namespace {

// Setting createDone with no pending unit makes the next PluginAUPoll report failure instead of
// waiting forever.
void FailCreation(PluginHandle* handle, const std::string& message) {
    FailPluginHandle(handle, message);
    std::lock_guard<std::mutex> lock(handle->au->createMutex);
    handle->au->createDone = true;
}

// Serials start at 1 and count up without reuse, so a late answer can't be matched to a newer
// handle that happens to have the same address.
struct LiveHandles {
    std::mutex mutex;
    std::unordered_map<uint64_t, PluginHandle*> bySerial;
    uint64_t next = 1;
};

LiveHandles& TheLiveHandles() {
    static LiveHandles sLive;
    return sLive;
}

} // namespace

std::string MakeAuIdentifier(const os::ComponentDescription& d) {
    return "au:" + CodeText(d.type) + ":" + CodeText(d.subtype) + ":" + CodeText(d.manufacturer);
}

// Needs "au" and three codes of four characters, as in "au:aumu:abcd:Acme". A part of another
// length becomes 0 and is refused, as is a code containing a colon, which yields too many parts.
// The description may be overwritten even when the result is false.
bool ParseAuIdentifier(const std::string& identifier, os::ComponentDescription& description) {
    const std::vector<std::string> parts = core::SplitKeepEmpty(identifier, ':');
    if (parts.size() != 4 || parts[0] != "au") return false;
    description = {CodeOf(parts[1]), CodeOf(parts[2]), CodeOf(parts[3]), 0, 0};
    return description.type && description.subtype && description.manufacturer;
}

uint64_t RegisterLiveAUHandle(PluginHandle* handle) {
    LiveHandles& live = TheLiveHandles();
    std::lock_guard<std::mutex> lock(live.mutex);
    const uint64_t serial = live.next++;
    live.bySerial[serial] = handle;
    return serial;
}

void UnregisterLiveAUHandle(uint64_t serial) {
    LiveHandles& live = TheLiveHandles();
    std::lock_guard<std::mutex> lock(live.mutex);
    live.bySerial.erase(serial);
}

// The lock covers the lookup only; it doesn't keep the returned handle alive.
PluginHandle* LiveAUHandle(uint64_t serial) {
    LiveHandles& live = TheLiveHandles();
    std::lock_guard<std::mutex> lock(live.mutex);
    auto it = live.bySerial.find(serial);
    return it == live.bySerial.end() ? nullptr : it->second;
}

void PluginAUCreate(PluginHandle* handle) {
    const PluginDesc& desc = handle->desc;
    handle->au = new PluginAUState;
    // Registered before the first possible failure, so PluginAUDetach has a serial to remove on
    // every path.
    handle->au->serial = RegisterLiveAUHandle(handle);

    os::ComponentDescription description;
    if (!ParseAuIdentifier(desc.identifier, description)) {
        FailCreation(handle, "unsupported plugin format: " + desc.format);
        return;
    }
    const auto component = os::FindNextComponent(nullptr, description);
    if (!component) {
        FailCreation(handle, "Audio Unit not found on system: " + desc.identifier);
        return;
    }
    // The completion may run later on another thread. It reaches the state
    // through the ticket, which destruction clears first, so a unit that
    // arrives after its handle is gone is simply dropped.
    auto ticket = std::make_shared<AUCreationTicket>();
    ticket->state = handle->au;
    handle->au->ticket = ticket;
    os::InstantiateComponent(*component, 0, [ticket](std::shared_ptr<os::Unit> unit,
                                                     std::optional<os::ComponentError> err) {
        // Held for the whole delivery, so PluginAUDetach can't clear the pointer, and the state
        // can't be freed after it, in the middle of these writes. The ticket's mutex is taken
        // before createMutex.
        std::lock_guard<std::mutex> guard(ticket->mutex);
        PluginAUState* st = ticket->state;
        if (!st) return;
        std::lock_guard<std::mutex> lock(st->createMutex);
        st->pendingAuUnit = std::move(unit);
        st->pendingAuError = std::move(err);
        st->createDone = true;
    });
}

// Returns the instantiating status until the completion has run, then hands over its result once.
// Stop polling after that: a further call finds nothing pending and reports failure.
int PluginAUPoll(PluginHandle* handle, std::string& error) {
    PluginAUState* st = handle->au;
    std::shared_ptr<os::Unit> unit;
    std::optional<os::ComponentError> instantiationError;
    {
        std::lock_guard<std::mutex> lock(st->createMutex);
        if (!st->createDone) return kPluginStatusInstantiating;
        unit = std::move(st->pendingAuUnit);
        instantiationError = std::move(st->pendingAuError);
        st->pendingAuUnit.reset();
        st->pendingAuError.reset();
    }
    if (!unit) {
        error = instantiationError ? instantiationError->localizedDescription : "plugin failed to instantiate";
        return kPluginStatusFailed;
    }
    st->auUnit = std::move(unit);
    return kPluginStatusReady;
}

// Cuts the outside routes to the handle: the serial lookup, the creation ticket and the editor.
// The state itself stays until PluginAURelease.
void PluginAUDetach(PluginHandle* handle) {
    PluginAUState* st = handle->au;
    if (!st) return;
    UnregisterLiveAUHandle(st->serial);
    // An instantiation still running lets go of the unit it makes.
    if (st->ticket) {
        // Waits for a completion already delivering; a later one finds null and returns.
        std::lock_guard<std::mutex> guard(st->ticket->mutex);
        st->ticket->state = nullptr;
    }
    TearDownAUEditor(handle);
}

void PluginAURelease(PluginHandle* handle) {
    PluginAUState* st = handle->au;
    if (!st) return;
    // The observer and render resources are given up while the unit still exists, since both calls
    // go through it.
    if (st->auUnit) {
        if (st->parameterObserverToken && st->auUnit->Parameters())
            st->auUnit->Parameters()->RemoveObserver(st->parameterObserverToken);
        if (st->renderResourcesAllocated) st->auUnit->DeallocateRenderResources();
    }
    st->parameterObserverToken = 0;
    // The raw pointers and the blocks are dropped before the unit's reference.
    st->renderBlockRaw = nullptr;
    st->midiBlockRaw = nullptr;
    st->renderBlock = {};
    st->midiBlock = {};
    st->auUnit.reset();
    {
        // Releases a unit that arrived but was never polled. The inner scope ends the lock before
        // the state, and the mutex in it, is deleted.
        std::lock_guard<std::mutex> lock(st->createMutex);
        st->pendingAuUnit.reset();
        st->pendingAuError.reset();
    }
    delete st;
    handle->au = nullptr;
}

} // namespace Platform
