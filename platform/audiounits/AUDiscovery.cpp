// Listing the platform's units and describing component bundles.
#include "platform/audiounits/AUInternal.h"
#include "platform/os/files/Files.h"
#include "platform/os/plist/PropertyList.h"

namespace Platform {
namespace {

// Turns Audio Unit components into PluginDesc entries, either from the components the system lists
// or from the property list inside a bundle, without instantiating a unit. Both paths keep only
// effects, music effects and instruments, build the identifier with MakeAuIdentifier and replace
// whatever the caller's list held.
constexpr uint32_t kTypeEffect = os::FourCC("aufx");
constexpr uint32_t kTypeMusicEffect = os::FourCC("aumf");
constexpr uint32_t kTypeInstrument = os::FourCC("aumu");

bool Offered(uint32_t type) { return type == kTypeEffect || type == kTypeMusicEffect || type == kTypeInstrument; }
bool IsInstrumentType(uint32_t type) { return type == kTypeInstrument || type == kTypeMusicEffect; }

// Packs four characters with the first in the top byte: "aumu" gives 0x61756D75. The step through
// uint8_t keeps a byte above 0x7F from sign-extending over its neighbours. Any other length gives
// 0.
uint32_t CodeOfString(const std::string& s) {
    if (s.size() != 4) return 0;
    return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
           uint32_t(uint8_t(s[3]));
}

// The result points into dict, so it is good only while dict lives unchanged. An absent key and a
// value of another kind both give null.
const std::string* StringEntry(const os::PropertyValue& dict, const char* key) {
    const os::PropertyValue* v = dict.Find(key);
    return v && v->kind == os::PropertyValue::Kind::String ? &v->bytes : nullptr;
}

} // namespace

void EnumerateAudioUnits(std::vector<PluginDesc>& out) {
    out.clear();
    // The empty description names no type, so the choice of types is made in the loop.
    for (const auto& component : os::ComponentsMatching(os::ComponentDescription{})) {
        const os::ComponentDescription& d = component->description;
        if (!Offered(d.type)) continue;
        PluginDesc desc;
        desc.format = "au";
        desc.vendor = component->manufacturerName.value_or(std::string());
        const std::string raw = component->name.value_or(std::string());
        const std::string prefix = desc.vendor + ": ";
        // With vendor "Acme", "Acme: Reverb" becomes "Reverb". An empty vendor is excluded because
        // its prefix would be a bare ": ".
        desc.name = !desc.vendor.empty() && raw.compare(0, prefix.size(), prefix) == 0 ? raw.substr(prefix.size()) : raw;
        desc.identifier = MakeAuIdentifier(d);
        desc.isInstrument = IsInstrumentType(d.type);
        if (!desc.name.empty() && !desc.identifier.empty()) out.push_back(std::move(desc));
    }
}

// True only when at least one offered component was described; the list is emptied even on
// failure.
bool DescribeAudioUnitBundle(const std::string& bundlePath, std::vector<PluginDesc>& out) {
    out.clear();
    if (bundlePath.empty() || !os::IsDirectory(bundlePath)) return false;
    os::PropertyValue info;
    std::string error;
    // A bundle without a readable information dictionary has no components.
    if (!os::ReadPropertyListFile(bundlePath + "/Contents/Info.plist", info, error) &&
        !os::ReadPropertyListFile(bundlePath + "/Info.plist", info, error))
        return false;
    const os::PropertyValue* components = info.Find("AudioComponents");
    if (!components || components->kind != os::PropertyValue::Kind::Array) return false;
    for (const os::PropertyValue& entry : components->array) {
        if (entry.kind != os::PropertyValue::Kind::Dictionary) continue;
        const std::string* type = StringEntry(entry, "type");
        const std::string* subtype = StringEntry(entry, "subtype");
        const std::string* manufacturer = StringEntry(entry, "manufacturer");
        if (!type || !subtype || !manufacturer) continue;
        const os::ComponentDescription d{CodeOfString(*type), CodeOfString(*subtype), CodeOfString(*manufacturer), 0, 0};
        if (!Offered(d.type)) continue;
        PluginDesc desc;
        desc.format = "au";
        desc.identifier = MakeAuIdentifier(d);
        desc.isInstrument = IsInstrumentType(d.type);
        const std::string* declared = StringEntry(entry, "name");
        const std::string text = declared ? *declared : std::string();
        // Only the first separator splits: "Acme: Delay: Tape" gives vendor "Acme" and name
        // "Delay: Tape". Without one the vendor stays empty.
        const size_t p = text.find(": ");
        if (p != std::string::npos) {
            desc.vendor = text.substr(0, p);
            desc.name = text.substr(p + 2);
        } else {
            desc.name = text;
        }
        // A nameless entry is still listed, under its subtype code, whereas EnumerateAudioUnits
        // drops it.
        if (desc.name.empty()) desc.name = CodeText(d.subtype);
        out.push_back(std::move(desc));
    }
    return !out.empty();
}

} // namespace Platform
