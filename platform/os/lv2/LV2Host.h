#pragma once
// LV2 plug-ins on this machine: discovery over the bundles' data files and
// live instances with the host features we offer. Everything that knows the
// LV2 and lilv headers lives behind this interface.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Platform::os::lv2 {

// ---- Discovery ----------------------------------------------------------

struct PluginInfo {
    std::string uri;
    std::string name;
    std::string vendor; // author, else project name
    std::string bundlePath;
    bool instrument = false; // instrument class, or MIDI in without audio in
    int audioInputs = 0;
    int audioOutputs = 0;
};

// Reads the bundles of LV2_PATH (default "~/.lv2:/usr/local/lib/lv2:/usr/lib/lv2")
// without loading any code. A bundle whose data does not parse lands in
// `failures` as "<bundle>: <reason>" and is left out.
void EnumeratePlugins(std::vector<PluginInfo>& out, std::vector<std::string>& failures);

// ---- Instances -----------------------------------------------------------

enum class PortKind { Audio, Control, CV, Atom, Other };

struct PortInfo {
    uint32_t index = 0;
    PortKind kind = PortKind::Other;
    bool input = false;
    bool optional = false; // lv2:connectionOptional
    bool midi = false;     // an atom port that takes MIDI events
    std::string symbol;
    std::string name;
    float minValue = 0.0f, maxValue = 1.0f, defaultValue = 0.0f;
    bool integer = false, toggle = false, enumeration = false;
    bool reportsLatency = false; // a control output that reports the plug-in's latency in frames
    std::vector<std::pair<float, std::string>> scalePoints;
    std::string unit;
};

// One MIDI message for an atom sequence (at most three bytes).
struct MidiEvent {
    uint32_t frame = 0;
    uint8_t size = 0;
    uint8_t bytes[3] = {};
};

struct Instance;

// Instantiates under the crash guard with the features we offer (URID
// map/unmap, options with rate and block lengths, bounded block length, the
// worker, log, default state). Null with `error` set on failure; a required
// feature we do not offer gives "plugin requires <feature URI>".
Instance* Instantiate(const std::string& uri, double sampleRate, int maxBlock, std::string& error);
// Deactivates when active and frees the instance (and stops its worker).
void Destroy(Instance* instance);

const std::vector<PortInfo>& Ports(const Instance* instance);
void ConnectPort(Instance* instance, uint32_t index, void* data);
void Activate(Instance* instance);
void Deactivate(Instance* instance);
// Audio thread. Runs one block under the crash guard and then delivers the
// worker's answers. False when the plug-in crashed: it is never run again.
bool Run(Instance* instance, uint32_t frames);

// Atom sequence buffers. Capacity is in bytes, including the header.
size_t AtomSequenceBytes(uint32_t events);
// Writes `count` events (sorted by frame, clamped into the block) as a
// sequence of MIDI events; events past the capacity are dropped.
void WriteMidiSequence(void* buffer, size_t capacity, const MidiEvent* events, int count);
// Prepares an output sequence for the plug-in to fill.
void ResetOutputSequence(void* buffer, size_t capacity);

// The instance's state (the plug-in's state interface when it has one, and
// its control inputs) as text, and back. `portValue` reads one control
// input by symbol; `setPortValue` receives restored values.
using PortValueGetter = bool (*)(void* context, const std::string& symbol, float& value);
using PortValueSetter = void (*)(void* context, const std::string& symbol, float value);
bool SaveState(Instance* instance, PortValueGetter portValue, void* context, std::string& text);
// Validates the whole text first (bounded size and nesting); false changes nothing.
bool RestoreState(Instance* instance, const std::string& text, PortValueSetter setPortValue, void* context);

// ---- Editors: the plug-in's own X11 UI --------------------------------------

struct Ui;

// What a UI says to the host, on the main thread.
struct UiCallbacks {
    void* context = nullptr;
    // The UI set a control port (the float protocol; other protocols are not
    // forwarded).
    void (*portWrite)(void* context, uint32_t port, float value) = nullptr;
    // The UI wants its parent to be width x height.
    void (*resize)(void* context, int width, int height) = nullptr;
};

// Loads the plug-in's X11 UI into the X window `parent` under the crash
// guard, offering URID map/unmap, options (sample rate), log, the parent, a
// resize function and the idle interface. Null with `error` when the plug-in
// has no such UI, the UI needs a feature we do not offer, or it failed or
// crashed: the caller then has no usable UI. Main thread, as are all UI calls.
Ui* UiCreate(Instance* instance, unsigned long parent, double sampleRate, const UiCallbacks& callbacks,
             std::string& error);
void UiDestroy(Ui* ui);
// A control port's value, for the UI to show.
void UiPortEvent(Ui* ui, uint32_t port, float value);
// One turn of the UI's idle interface. False when the UI asked to be closed
// or crashed (a crashed UI is never called again).
bool UiIdle(Ui* ui);
// The parent was resized by the user: tells a UI that has a resize interface.
void UiParentResized(Ui* ui, int width, int height);

} // namespace Platform::os::lv2
