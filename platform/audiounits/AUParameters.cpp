// Audio Unit parameters, learn and state.
#include "platform/audiounits/AUInternal.h"
#include "platform/core/Base64.h"
#include "platform/os/plist/PropertyList.h"

namespace Platform {
namespace {

// Null stands for a missing handle, a handle without Audio Unit state, a unit not there yet, or a
// unit that has no tree, so the functions below need to test only this pointer.
os::ParameterTree* TreeOf(PluginHandle* handle) {
    PluginAUState* st = handle ? handle->au : nullptr;
    return st && st->auUnit ? st->auUnit->Parameters() : nullptr;
}

void FillParamInfo(const os::Parameter& p, PluginParamInfo& info) {
    info.address = p.address;
    info.name = p.displayName.value_or(std::string());
    // A missing display name and an empty one both end here, so the identifier is shown in either
    // case.
    if (info.name.empty()) info.name = p.identifier;
    info.minValue = p.minValue;
    info.maxValue = p.maxValue;
    info.value = p.value.load();
    info.unit = p.unitName.value_or(std::string());
    // The negated test also catches a NaN maximum, which a plain max <= min would let through. A
    // range of 5..5 becomes 5..6 and an inverted 3..1 becomes 3..4; the value itself is not
    // clamped.
    if (!(info.minValue < info.maxValue)) info.maxValue = info.minValue + 1.0f;
}

} // namespace

int PluginAUParameterCount(PluginHandle* handle) {
    os::ParameterTree* tree = TreeOf(handle);
    return tree ? static_cast<int>(tree->AllParameters().size()) : 0;
}

bool PluginAUParameterInfo(PluginHandle* handle, int index, PluginParamInfo& info) {
    os::ParameterTree* tree = TreeOf(handle);
    if (!tree || index < 0 || index >= static_cast<int>(tree->AllParameters().size())) return false;
    FillParamInfo(*tree->AllParameters()[static_cast<size_t>(index)], info);
    return true;
}

bool PluginAUParameterInfoByAddress(PluginHandle* handle, uint64_t address, PluginParamInfo& info) {
    os::ParameterTree* tree = TreeOf(handle);
    const os::Parameter* p = tree ? tree->ParameterWithAddress(address) : nullptr;
    if (!p) return false;
    FillParamInfo(*p, info);
    return true;
}

// An unknown address is ignored, and the value goes to the tree without clamping. Reading
// handle->au below needs no check, since a parameter is found only after TreeOf has passed through
// it.
void PluginAUSetParameter(PluginHandle* handle, uint64_t address, float value) {
    os::ParameterTree* tree = TreeOf(handle);
    os::Parameter* p = tree ? tree->ParameterWithAddress(address) : nullptr;
    // Our own token as originator: learn hears only the plug-in's changes.
    if (p) tree->SetValue(*p, value, handle->au->parameterObserverToken);
}

bool PluginAUGetParameter(PluginHandle* handle, uint64_t address, float& value) {
    os::ParameterTree* tree = TreeOf(handle);
    const os::Parameter* p = tree ? tree->ParameterWithAddress(address) : nullptr;
    if (!p) return false;
    value = p->value.load();
    return true;
}

void PluginAUBeginLearn(PluginHandle* handle) {
    if (!handle || !handle->au) return;
    AULearnState& learn = *handle->au->learn;
    // The old report is dropped before learning starts; the other way round, a change arriving
    // between the two stores would be wiped.
    learn.learnedPending.store(false, std::memory_order_release);
    learn.learning.store(true, std::memory_order_release);
}

void PluginAUEndLearn(PluginHandle* handle) {
    if (!handle || !handle->au) return;
    AULearnState& learn = *handle->au->learn;
    // Learning stops before the flag is cleared, so a change arriving between the two stores is
    // not left pending.
    learn.learning.store(false, std::memory_order_release);
    learn.learnedPending.store(false, std::memory_order_release);
}

bool PluginAUPollLearned(PluginHandle* handle, uint64_t& address) {
    if (!handle || !handle->au) return false;
    AULearnState& learn = *handle->au->learn;
    // The exchange hands out each report once. Its acquire side pairs with the observer's release
    // store in PluginAUConfigure, which makes the relaxed address read below sufficient. If two
    // parameters move between polls, only the later address remains.
    if (!learn.learnedPending.exchange(false, std::memory_order_acq_rel)) return false;
    address = learn.learnedAddress.load(std::memory_order_relaxed);
    return true;
}

bool PluginAUSaveState(PluginHandle* handle, std::string& state) {
    PluginAUState* st = handle ? handle->au : nullptr;
    if (!st || !st->auUnit) return false;
    try {
        os::PropertyValue full;
        if (!st->auUnit->GetFullState(full) || full.kind != os::PropertyValue::Kind::Dictionary) return false;
        std::string bytes, error;
        if (!os::KeyedArchiveEncode(full, bytes, error)) return false;
        // Assigned last, so a failure at an earlier step leaves the caller's string as it was.
        state = core::Base64Encode(bytes);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool PluginAURestoreState(PluginHandle* handle, const std::string& state) {
    PluginAUState* st = handle ? handle->au : nullptr;
    if (!st || !st->auUnit) return false;
    // A state string comes from a document: running out of memory on it is a
    // refusal, never the end of the process.
    try {
        std::string bytes, error;
        if (!core::Base64Decode(state, bytes)) return false;
        os::PropertyValue root;
        if (!os::KeyedArchiveDecode(bytes, root, error)) return false;
        // The steps of PluginAUSaveState run backwards, and the unit sees nothing until the text,
        // the archive and the root's kind have all passed.
        if (root.kind != os::PropertyValue::Kind::Dictionary) return false;
        return st->auUnit->SetFullState(root);
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace Platform
