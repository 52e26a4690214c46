// Saving and restoring an instance's settings as one Base64 string:
//   C (8 bytes, little-endian) | component state (C bytes)
//   K (8 bytes, little-endian) | controller state (K bytes)
#include "platform/core/Base64.h"
#include "platform/vst3/HostObjects.h"
#include "platform/vst3/PluginCallGuard.h"
#include "platform/vst3/VST3.h"
#include "platform/vst3/VST3Internal.h"

#include <cstdint>

namespace Platform {

using namespace Steinberg;

namespace {

// Saving collects the component's and the controller's state in memory streams, puts a length
// before each and encodes the whole; restoring checks the lengths and applies the component's part
// first. A length is written lowest byte first, so 258 becomes 2, 1 and six zeros on any machine.
// The plug-in's state calls run through RunPluginCallGuarded, and when that reports failure
// stateCrashed is set, after which both saving and restoring refuse the instance.
void AppendLength(std::string& out, uint64_t n) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
}

// The caller makes sure that eight bytes follow `at`. The cast to uint8_t keeps a byte such as
// 0xFF from being sign-extended over the higher bytes.
uint64_t ReadLength(const std::string& bytes, size_t at) {
    uint64_t n = 0;
    for (int i = 0; i < 8; ++i) n |= static_cast<uint64_t>(static_cast<uint8_t>(bytes[at + i])) << (8 * i);
    return n;
}

} // namespace

bool PluginVST3SaveState(PluginHandle* handle, std::string& state) {
    // Emptied first, so every failure leaves an empty string and not an older state.
    state.clear();
    if (!handle || !handle->vst3 || !handle->vst3->component || handle->vst3->stateCrashed) return false;
    PluginVST3State* st = handle->vst3;

    vst3::MemoryStream componentStream, controllerStream;
    Vst::IComponent* component = st->component.get();
    tresult result = kResultFalse;
    if (!RunPluginCallGuarded("getState (component)", handle,
                              [component, &componentStream, &result] { result = component->getState(&componentStream); })) {
        st->stateCrashed = true;
        return false;
    }
    if (result != kResultOk) return false;
    // The controller's own result is not checked: if it writes nothing, its length is saved as 0,
    // which restoring skips.
    if (Vst::IEditController* controller = st->controller) {
        if (!RunPluginCallGuarded("getState (controller)", handle,
                                  [controller, &controllerStream] { controller->getState(&controllerStream); })) {
            st->stateCrashed = true;
            return false;
        }
    }

    const std::vector<uint8_t>& c = componentStream.data;
    const std::vector<uint8_t>& k = controllerStream.data;
    std::string bytes;
    bytes.reserve(16 + c.size() + k.size());
    AppendLength(bytes, c.size());
    bytes.append(reinterpret_cast<const char*>(c.data()), c.size());
    AppendLength(bytes, k.size());
    bytes.append(reinterpret_cast<const char*>(k.data()), k.size());
    state = core::Base64Encode(bytes);
    return !state.empty();
}

bool PluginVST3RestoreState(PluginHandle* handle, const std::string& state) {
    if (!handle || !handle->vst3 || !handle->vst3->component || state.empty() || handle->vst3->stateCrashed)
        return false;
    PluginVST3State* st = handle->vst3;
    std::string bytes;
    // Two length fields take 16 bytes, even when both states are empty.
    if (!core::Base64Decode(state, bytes) || bytes.size() < 16) return false;

    const uint64_t componentSize = ReadLength(bytes, 0);
    // Subtracting from the size, which is at least 16 here, cannot wrap, while adding 8 to a
    // damaged length could. Of 100 bytes, at most 92 can be component state.
    if (componentSize > bytes.size() - 8) return false; // nothing applied
    Vst::IComponent* component = st->component.get();
    Vst::IEditController* controller = st->controller.get();
    if (componentSize > 0) {
        vst3::MemoryStream stream(bytes.data() + 8, static_cast<size_t>(componentSize));
        if (!RunPluginCallGuarded("setState (component)", handle, [component, controller, &stream] {
                component->setState(&stream);
                if (controller) {
                    // The component has moved the read position, and the controller needs the same
                    // data from its beginning.
                    stream.seek(0, IBStream::kIBSeekSet, nullptr);
                    controller->setComponentState(&stream);
                }
            })) {
            st->stateCrashed = true;
            return false;
        }
    }

    // The component part is in; a missing or damaged controller part only
    // leaves the controller as it was.
    const size_t afterComponent = 8 + static_cast<size_t>(componentSize);
    if (bytes.size() - afterComponent < 8) return true;
    const uint64_t controllerSize = ReadLength(bytes, afterComponent);
    // With 40 bytes and a component state of 20, the controller's length sits at 28 and at most 4
    // bytes can follow it.
    if (controllerSize == 0 || controllerSize > bytes.size() - afterComponent - 8 || !controller) return true;
    vst3::MemoryStream stream(bytes.data() + afterComponent + 8, static_cast<size_t>(controllerSize));
    if (!RunPluginCallGuarded("setState (controller)", handle, [controller, &stream] { controller->setState(&stream); })) {
        st->stateCrashed = true;
        return false;
    }
    return true;
}

} // namespace Platform
