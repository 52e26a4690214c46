/*
 * Keeps the process-wide list of audio components and implements the common behaviour of parameter
 * trees and units. Public registry calls first make sure that the built-in units are registered,
 * then work on the list under its mutex and hand out shared pointers, so a component outlives its
 * removal for whoever still holds it. A unit takes its formats first and then allocates; formats
 * are fixed until it deallocates. Saving a unit's state reads the parameter tree, and restoring it
 * goes through ParameterTree::SetValue, so restored values are clamped and observers hear of them.
 */
#include "platform/os/components/Components.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace Platform::os {

void RegisterReferenceUnits(); // ReferenceUnits.cpp

namespace {

// `components` stays in ascending order of registrationId: ids are given out and appended under
// the mutex, and erasing keeps the order. FindNextComponent depends on this.
struct Registry {
    std::mutex mutex;
    std::vector<std::shared_ptr<const Component>> components;
    uint64_t nextId = 1;
};

// The caller must hold r.mutex. The id is read back from the list because `c` has been moved from.
uint64_t AddLocked(Registry& r, ComponentDescription description, std::optional<std::string> name,
                   std::optional<std::string> manufacturerName, Instantiator instantiate) {
    auto c = std::make_shared<Component>();
    c->description = description;
    c->name = std::move(name);
    c->manufacturerName = std::move(manufacturerName);
    c->instantiate = std::move(instantiate);
    c->registrationId = r.nextId++;
    r.components.push_back(std::move(c));
    return r.components.back()->registrationId;
}

// Built on first use, so it is ready even if a component is registered during static
// initialisation.
Registry& Store() {
    static Registry sRegistry;
    return sRegistry;
}

// The reference units come first, before anything a host registers.
Registry& TheRegistry() {
    static std::once_flag sBuiltIns;
    // Concurrent first callers wait here until the built-ins are in. Code run from
    // RegisterReferenceUnits must not come back through TheRegistry, since it would wait on the
    // same flag.
    std::call_once(sBuiltIns, [] { RegisterReferenceUnits(); });
    return Store();
}

} // namespace

// A zero type, subtype or manufacturer in the pattern matches anything. Flags are compared only in
// the bits of flagsMask: with mask 2, pattern flags 6 and component flags 3 both reduce to 2 and
// match. A zero mask ignores the flags.
bool ComponentMatches(const ComponentDescription& pattern, const ComponentDescription& component) {
    if (pattern.type && pattern.type != component.type) return false;
    if (pattern.subtype && pattern.subtype != component.subtype) return false;
    if (pattern.manufacturer && pattern.manufacturer != component.manufacturer) return false;
    return (component.flags & pattern.flagsMask) == (pattern.flags & pattern.flagsMask);
}

// Registration of the built-ins goes straight to the store (the registry's
// once-guard is still running when they register).
uint64_t RegisterBuiltInComponent(ComponentDescription description, std::string name, std::string manufacturerName,
                                  Instantiator instantiate) {
    Registry& r = Store();
    std::lock_guard<std::mutex> lock(r.mutex);
    return AddLocked(r, description, std::move(name), std::move(manufacturerName), std::move(instantiate));
}

uint64_t RegisterComponent(ComponentDescription description, std::optional<std::string> name,
                           std::optional<std::string> manufacturerName, Instantiator instantiate) {
    // Must come before the lock: the first call registers the built-ins, and they take the same
    // mutex.
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return AddLocked(r, description, std::move(name), std::move(manufacturerName), std::move(instantiate));
}

// An unknown id changes nothing. Ids are not reused, so a stale one cannot remove a later
// component.
void UnregisterComponent(uint64_t registrationId) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::erase_if(r.components, [&](const auto& c) { return c->registrationId == registrationId; });
}

// To walk the matches, start with null and pass each result back as `previous` until null is
// returned. Only the id of `previous` is used, so the walk continues even if that component has
// been unregistered: with ids 1, 2 and 4 left and `previous` at 3, it goes on at 4. The caller
// must keep `previous` alive during the call.
std::shared_ptr<const Component> FindNextComponent(const Component* previous, const ComponentDescription& pattern) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    size_t i = 0;
    if (previous) {
        // Components registered after `previous`: ids grow with registration.
        while (i < r.components.size() && r.components[i]->registrationId <= previous->registrationId) ++i;
    }
    for (; i < r.components.size(); ++i)
        if (ComponentMatches(pattern, r.components[i]->description)) return r.components[i];
    return nullptr;
}

// Returns a snapshot in registration order; later registrations do not alter it.
std::vector<std::shared_ptr<const Component>> ComponentsMatching(const ComponentDescription& pattern) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::vector<std::shared_ptr<const Component>> out;
    for (const auto& c : r.components)
        if (ComponentMatches(pattern, c->description)) out.push_back(c);
    return out;
}

// Takes no registry lock, so an instantiator may itself call the registry. With an empty
// completion nothing is created, as there would be nobody to receive the result.
void InstantiateComponent(const Component& component, uint32_t /*options*/, InstantiateCompletion completion) {
    if (!completion) return;
    if (!component.instantiate) {
        completion(nullptr, ComponentError{kComponentErrInvalidParameter, "component cannot be instantiated"});
        return;
    }
    component.instantiate(std::move(completion));
}

// ---- Parameter tree ---------------------------------------------------------

Parameter& ParameterTree::Add(uint64_t address, std::string identifier, std::optional<std::string> displayName,
                              float minValue, float maxValue, float value, std::optional<std::string> unitName) {
    // Allocated on its own, so the returned reference stays valid when the vector grows.
    auto p = std::make_unique<Parameter>();
    p->address = address;
    p->identifier = std::move(identifier);
    p->displayName = std::move(displayName);
    p->unitName = std::move(unitName);
    p->minValue = minValue;
    p->maxValue = maxValue;
    p->value.store(value);
    parameters_.push_back(std::move(p));
    return *parameters_.back();
}

// If two parameters share an address, the one added first is found.
Parameter* ParameterTree::ParameterWithAddress(uint64_t address) const {
    for (const auto& p : parameters_)
        if (p->address == address) return p.get();
    return nullptr;
}

ParameterObserverToken ParameterTree::AddObserver(std::function<void(uint64_t, float)> observer) {
    std::lock_guard<std::mutex> lock(observerMutex_);
    const ParameterObserverToken token = nextToken_++;
    // The shared pointer lets SetValue copy the list cheaply and keeps a function alive while it
    // is being called, even if its observer is removed meanwhile.
    observers_.push_back({token, std::make_shared<std::function<void(uint64_t, float)>>(std::move(observer))});
    return token;
}

// A SetValue already under way works on its own copy of the list, so the observer may still be
// called after this returns. What it captures must allow for that.
void ParameterTree::RemoveObserver(ParameterObserverToken token) {
    std::lock_guard<std::mutex> lock(observerMutex_);
    std::erase_if(observers_, [&](const Observer& o) { return o.token == token; });
}

void ParameterTree::SetValue(Parameter& parameter, float value, ParameterObserverToken originator) {
    // The unit reads the value on the audio thread as it stands: a value that
    // is not a number is refused, one outside the declared range clamped.
    if (!std::isfinite(value)) return;
    // std::clamp needs its upper bound not to be below the lower one. A declared range of 1 to 0
    // is therefore treated as 1 to 1.
    value = std::clamp(value, parameter.minValue, std::max(parameter.minValue, parameter.maxValue));
    parameter.value.store(value);
    // Observers run outside the lock, so that one may add or remove observers.
    std::vector<Observer> observers;
    {
        std::lock_guard<std::mutex> lock(observerMutex_);
        observers = observers_;
    }
    for (const Observer& o : observers)
        if (o.token != originator) (*o.call)(parameter.address, value);
}

// ---- Unit -------------------------------------------------------------------

Unit::Unit(int inputBuses, int outputBuses)
    : inputs_(static_cast<size_t>(std::max(inputBuses, 0))), outputs_(static_cast<size_t>(std::max(outputBuses, 0))) {}

Unit::~Unit() = default;

// Refused while render resources are allocated, so the format they were set up for cannot change
// under them. A refusal leaves the old format in place.
bool Unit::SetFormat(BusScope scope, int bus, const StreamFormat& format) {
    auto& buses = scope == BusScope::Input ? inputs_ : outputs_;
    if (bus < 0 || bus >= static_cast<int>(buses.size()) || allocated_) return false;
    if (format.sampleRate <= 0.0 || format.channels == 0 || !AcceptsFormat(scope, bus, format)) return false;
    buses[static_cast<size_t>(bus)].format = format;
    return true;
}

StreamFormat Unit::Format(BusScope scope, int bus) const {
    const auto& buses = scope == BusScope::Input ? inputs_ : outputs_;
    if (bus < 0 || bus >= static_cast<int>(buses.size())) return {};
    return buses[static_cast<size_t>(bus)].format;
}

// An unknown bus is ignored. Unlike SetFormat, this also works while resources are allocated.
void Unit::SetBusEnabled(BusScope scope, int bus, bool enabled) {
    auto& buses = scope == BusScope::Input ? inputs_ : outputs_;
    if (bus >= 0 && bus < static_cast<int>(buses.size())) buses[static_cast<size_t>(bus)].enabled = enabled;
}

bool Unit::BusEnabled(BusScope scope, int bus) const {
    const auto& buses = scope == BusScope::Input ? inputs_ : outputs_;
    return bus >= 0 && bus < static_cast<int>(buses.size()) && buses[static_cast<size_t>(bus)].enabled;
}

// Repeated calls succeed without running OnAllocate again. The flag is set only after OnAllocate
// succeeds, so after a failure the formats can be changed and the call retried.
bool Unit::AllocateRenderResources(std::optional<ComponentError>& error) {
    if (allocated_) return true;
    if (maximumFrames_ == 0) {
        error = ComponentError{kComponentErrInvalidPropertyValue, "maximum frames to render is zero"};
        return false;
    }
    if (!OnAllocate(error)) return false;
    allocated_ = true;
    return true;
}

void Unit::DeallocateRenderResources() {
    if (!allocated_) return;
    // Runs while allocated_ is still true, so SetFormat is refused during the hook.
    OnDeallocate();
    allocated_ = false;
}

bool Unit::AcceptsFormat(BusScope, int, const StreamFormat& format) {
    return format.channels <= kAudioBufferListCapacity;
}

bool Unit::OnAllocate(std::optional<ComponentError>&) { return true; }

bool Unit::GetFullState(PropertyValue& state) const {
    PropertyValue values;
    if (tree_) {
        // Keys are the addresses in decimal, which SetFullState parses back. Values are loaded one
        // by one, so a change made meanwhile may be only partly captured.
        for (const auto& p : tree_->AllParameters())
            values.Set(std::to_string(p->address), PropertyValue::Real(p->value.load()));
    }
    state = PropertyValue{};
    state.Set("version", PropertyValue::Integer(0));
    state.Set("parameters", std::move(values));
    return true;
}

// Returns false for a state that is not a dictionary or that holds a non-finite real. A state
// without usable parameters counts as success and changes nothing, and parameters it does not
// mention keep their values.
bool Unit::SetFullState(const PropertyValue& state) {
    if (state.kind != PropertyValue::Kind::Dictionary) return false;
    const PropertyValue* values = state.Find("parameters");
    if (!values || values->kind != PropertyValue::Kind::Dictionary || !tree_) return true;
    // A value that is not a number marks the state as damaged: nothing of it
    // is applied.
    for (const auto& [key, value] : values->dictionary)
        if (value.kind == PropertyValue::Kind::Real && !std::isfinite(value.real)) return false;
    for (const auto& [key, value] : values->dictionary) {
        uint64_t address = 0;
        const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), address);
        // The whole key must be a decimal number that fits 64 bits: "12" is address 12, while
        // "12a" stops at the letter and is skipped.
        if (ec != std::errc() || end != key.data() + key.size()) continue;
        Parameter* p = tree_->ParameterWithAddress(address);
        if (!p) continue;
        double v = 0.0;
        if (value.kind == PropertyValue::Kind::Real) v = value.real;
        else if (value.kind == PropertyValue::Kind::Integer) v = static_cast<double>(value.integer);
        else continue;
        // Converting a double beyond the range of float is undefined, so it is limited first:
        // 1e300 becomes 3.0e38, and SetValue then clamps it to the parameter's maximum.
        tree_->SetValue(*p, static_cast<float>(std::clamp(v, -3.0e38, 3.0e38)));
    }
    return true;
}

// Answers with null before returning: this implementation offers no view.
void Unit::RequestViewController(std::function<void(std::shared_ptr<ViewController>)> completion) {
    if (completion) completion(nullptr);
}

} // namespace Platform::os
