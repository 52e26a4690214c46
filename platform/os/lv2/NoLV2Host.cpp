// Stands in for the LV2 host in a build without lilv: no plug-in is listed,
// and instantiating one answers why.
#include "platform/os/lv2/LV2Host.h"

namespace Platform::os::lv2 {

// Answers the host interface with empty results so that callers need no special case: lists come
// back empty, creating an instance or a UI gives null with a message, and the remaining calls do
// nothing or report failure. The empty struct only completes the type the header declares.
struct Instance {};

// Clears both lists so that nothing from an earlier scan remains.
void EnumeratePlugins(std::vector<PluginInfo>& out, std::vector<std::string>& failures) {
    out.clear();
    failures.clear();
}

Instance* Instantiate(const std::string&, double, int, std::string& error) {
    error = "LV2 plug-ins are not available in this build";
    return nullptr;
}

void Destroy(Instance*) {}

// The result is a reference, so the empty list is static and outlives the call.
const std::vector<PortInfo>& Ports(const Instance*) {
    static const std::vector<PortInfo> kNone;
    return kNone;
}

void ConnectPort(Instance*, uint32_t, void*) {}
void Activate(Instance*) {}
void Deactivate(Instance*) {}
bool Run(Instance*, uint32_t) { return false; }

size_t AtomSequenceBytes(uint32_t) { return 0; }
void WriteMidiSequence(void*, size_t, const MidiEvent*, int) {}
void ResetOutputSequence(void*, size_t) {}

bool SaveState(Instance*, PortValueGetter, void*, std::string& text) {
    text.clear();
    return false;
}

bool RestoreState(Instance*, const std::string&, PortValueSetter, void*) { return false; }

Ui* UiCreate(Instance*, unsigned long, double, const UiCallbacks&, std::string& error) {
    error = "LV2 plug-ins are not available in this build";
    return nullptr;
}
void UiDestroy(Ui*) {}
void UiPortEvent(Ui*, uint32_t, float) {}
// False tells a polling caller that there is no UI to keep open.
bool UiIdle(Ui*) { return false; }
void UiParentResized(Ui*, int, int) {}

} // namespace Platform::os::lv2
