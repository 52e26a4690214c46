// Parameters and learn of VST3 instances.
#include "platform/core/Strings.h"
#include "platform/vst3/VST3.h"
#include "platform/vst3/VST3Internal.h"

#include <algorithm>
#include <cmath>

namespace Platform {

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace {

// These calls read and set an instance's parameters through its edit controller, and do nothing or
// report zero or false when there is none. A value being set goes to the controller at once and
// also into paramHandoff, from which the render path takes it at the start of its next block.
// Learning is a handshake over atomics: while it is on, a noted edit stores its id and then raises
// a flag, and polling lowers the flag and hands out the id.
IEditController* ControllerOf(PluginHandle* handle) {
    return handle && handle->vst3 ? handle->vst3->controller : nullptr;
}

std::string UTF16ToUTF8(const String128 text) {
    return core::Utf16ToUtf8Bounded(reinterpret_cast<const char16_t*>(text), 128);
}

// The range is 0 to 1 because VST3 exchanges normalized values. The value filled in is the
// parameter's default, not its current setting, which PluginVST3GetParameter reads.
void FillVST3ParamInfo(const ParameterInfo& in, PluginParamInfo& out) {
    out.address = in.id;
    out.name = UTF16ToUTF8(in.title);
    if (out.name.empty()) out.name = UTF16ToUTF8(in.shortTitle);
    out.minValue = 0.0f;
    out.maxValue = 1.0f;
    out.value = static_cast<float>(in.defaultNormalizedValue);
    out.unit = UTF16ToUTF8(in.units);
}

} // namespace

int PluginVST3ParameterCount(PluginHandle* handle) {
    IEditController* controller = ControllerOf(handle);
    return controller ? controller->getParameterCount() : 0;
}

bool PluginVST3ParameterInfo(PluginHandle* handle, int index, PluginParamInfo& info) {
    IEditController* controller = ControllerOf(handle);
    if (!controller) return false;
    ParameterInfo raw{};
    if (controller->getParameterInfo(index, raw) != kResultOk) return false;
    FillVST3ParamInfo(raw, info);
    return true;
}

bool PluginVST3ParameterInfoByAddress(PluginHandle* handle, uint64_t address, PluginParamInfo& info) {
    IEditController* controller = ControllerOf(handle);
    if (!controller) return false;
    const int32 count = controller->getParameterCount();
    // Ids need not match indexes, so the list is searched in order, and an entry the controller
    // fails to describe is skipped.
    for (int32 i = 0; i < count; ++i) {
        ParameterInfo raw{};
        if (controller->getParameterInfo(i, raw) != kResultOk) continue;
        if (static_cast<uint64_t>(raw.id) == address) {
            FillVST3ParamInfo(raw, info);
            return true;
        }
    }
    return false;
}

void PluginVST3SetParameter(PluginHandle* handle, uint64_t address, float value) {
    IEditController* controller = ControllerOf(handle);
    // Non-finite values are refused as in every format (a NaN would survive
    // the clamp below and reach the plug-in's DSP).
    if (!controller || !std::isfinite(value)) return;
    const double v = std::clamp(static_cast<double>(value), 0.0, 1.0);
    const ParamID id = static_cast<ParamID>(address & 0xFFFFFFFFu);
    controller->setParamNormalized(id, v);
    // The render path gets the clamped value too, so controller and processor agree: 1.5 reaches
    // both as 1.0.
    handle->vst3->paramHandoff.Push(id, v);
}

bool PluginVST3GetParameter(PluginHandle* handle, uint64_t address, float& value) {
    IEditController* controller = ControllerOf(handle);
    if (!controller) return false;
    value = static_cast<float>(controller->getParamNormalized(static_cast<ParamID>(address & 0xFFFFFFFFu)));
    return true;
}

void PluginVST3BeginLearn(PluginHandle* handle) {
    if (!ControllerOf(handle)) return;
    // Cleared before learning starts; the other way round, an edit arriving between the two stores
    // would be wiped out.
    handle->vst3->learnedPending.store(false);
    handle->vst3->learning.store(true);
}

void PluginVST3EndLearn(PluginHandle* handle) {
    if (!ControllerOf(handle)) return;
    handle->vst3->learning.store(false);
    handle->vst3->learnedPending.store(false);
}

bool PluginVST3PollLearned(PluginHandle* handle, uint64_t& address) {
    if (!ControllerOf(handle)) return false;
    PluginVST3State* st = handle->vst3;
    // The exchange reports a learned edit once, and its acquire makes the id stored before the
    // flag visible to the relaxed load.
    if (!st->learnedPending.exchange(false, std::memory_order_acq_rel)) return false;
    address = st->learnedParamId.load(std::memory_order_relaxed);
    return true;
}

void NoteVST3ParameterEdit(PluginHandle* handle, uint32_t paramId) {
    if (!handle || !handle->vst3) return;
    PluginVST3State* st = handle->vst3;
    if (!st->learning.load(std::memory_order_acquire)) return;
    // The id must be stored before the flag is released. Of several edits between two polls, the
    // last id stored is the one reported.
    st->learnedParamId.store(paramId, std::memory_order_relaxed);
    st->learnedPending.store(true, std::memory_order_release);
}

} // namespace Platform
