#pragma once
// The in-process component registry: the platform's own plug-in units.
//
// A component is registered with a description of three four-character codes
// (type, subtype, manufacturer) and an instantiator. Hosts find components by
// description (zero matches anything) in registration order, instantiate them
// asynchronously and then talk to the unit: buses and their formats, render
// resources, a render function and a MIDI function for the audio thread
// (plain function pointers with a context, nothing reference-counted), a
// parameter tree whose observers learn who changed a value, the full state as
// a property-list dictionary, and a view-controller request for an editor.
// Built-in reference units (a gain effect, a sine instrument and a mono-only
// effect) are registered before the first lookup.
#include "platform/os/plist/PropertyList.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Platform::os {

constexpr uint32_t FourCC(const char (&code)[5]) {
    return (uint32_t(uint8_t(code[0])) << 24) | (uint32_t(uint8_t(code[1])) << 16) |
           (uint32_t(uint8_t(code[2])) << 8) | uint32_t(uint8_t(code[3]));
}

struct ComponentDescription {
    uint32_t type = 0;
    uint32_t subtype = 0;
    uint32_t manufacturer = 0;
    uint32_t flags = 0;
    uint32_t flagsMask = 0;
};

// True when every non-zero code of `pattern` equals the component's, and the
// component's flags agree with the pattern's flags under its mask.
bool ComponentMatches(const ComponentDescription& pattern, const ComponentDescription& component);

struct ComponentError {
    int32_t code = 0;
    std::string localizedDescription;
};

// ---- Audio buffers and real-time entry points -------------------------------

constexpr int32_t kComponentErrInvalidParameter = -50;
constexpr int32_t kComponentErrNoConnection = -10876;
constexpr int32_t kComponentErrInvalidPropertyValue = -10851;
constexpr int32_t kComponentErrFormatNotSupported = -10868;
constexpr int32_t kComponentErrTooManyFrames = -10874;
constexpr int32_t kComponentErrInvalidInputBuffer = -10878;

struct AudioBuffer {
    uint32_t numberChannels = 0;
    uint32_t dataByteSize = 0;
    void* data = nullptr;
};

// Room for eight buffers; `count` of them are in use.
constexpr uint32_t kAudioBufferListCapacity = 8;
struct AudioBufferList {
    uint32_t count = 0;
    AudioBuffer buffers[kAudioBufferListCapacity];
};

// Supplies input when the unit asks for it: fills `list` with `frames` frames
// for input bus `bus` and returns 0, or an error code.
struct InputSupplier {
    int32_t (*pull)(void* context, uint32_t frames, int bus, AudioBufferList* list) = nullptr;
    void* context = nullptr;
};

// Renders `frames` frames of output bus `bus` into `output`. Buffers with a
// null data pointer get memory of the unit; a unit may also repoint a buffer
// at memory of its own. `input` is null when the host supplies no input.
struct RenderBlock {
    int32_t (*render)(void* context, uint32_t* actionFlags, double sampleTime, uint32_t frames, int bus,
                      AudioBufferList* output, const InputSupplier* input) = nullptr;
    void* context = nullptr;
    explicit operator bool() const { return render != nullptr; }
};

// Event times at or after this marker mean "at the start of the next render
// plus (time - marker) frames".
constexpr int64_t kEventSampleTimeImmediate = -(int64_t(1) << 32);

struct MidiBlock {
    int32_t (*schedule)(void* context, int64_t eventSampleTime, uint8_t cable, int length,
                        const uint8_t* bytes) = nullptr;
    void* context = nullptr;
    explicit operator bool() const { return schedule != nullptr; }
};

// ---- Parameters ---------------------------------------------------------------

struct Parameter {
    uint64_t address = 0;
    std::string identifier;
    std::optional<std::string> displayName;
    std::optional<std::string> unitName;
    float minValue = 0.0f;
    float maxValue = 1.0f;
    std::atomic<float> value{0.0f}; // read by the unit on the audio thread
};

using ParameterObserverToken = uint64_t; // 0 is no token

// The flat list of a unit's parameters, in tree order, with observers that
// hear every change not originated with their own token. Values may be set
// from any thread; observers run on the thread that set the value.
class ParameterTree {
public:
    Parameter& Add(uint64_t address, std::string identifier, std::optional<std::string> displayName, float minValue,
                   float maxValue, float value, std::optional<std::string> unitName = std::nullopt);

    const std::vector<std::unique_ptr<Parameter>>& AllParameters() const { return parameters_; }
    Parameter* ParameterWithAddress(uint64_t address) const;

    ParameterObserverToken AddObserver(std::function<void(uint64_t address, float value)> observer);
    void RemoveObserver(ParameterObserverToken token);

    // Stores the value, clamped to the declared range, and tells every
    // observer except `originator`. A value that is not finite is ignored.
    void SetValue(Parameter& parameter, float value, ParameterObserverToken originator = 0);

private:
    struct Observer {
        ParameterObserverToken token;
        std::shared_ptr<std::function<void(uint64_t, float)>> call;
    };
    std::vector<std::unique_ptr<Parameter>> parameters_;
    std::mutex observerMutex_;
    std::vector<Observer> observers_;
    ParameterObserverToken nextToken_ = 1;
};

// ---- Editors ------------------------------------------------------------------

// A unit's editor: a view the host places into a window's content area.
class ViewController {
public:
    virtual ~ViewController() = default;
    // The size the view would like; 0 x 0 when it has no preference.
    virtual void PreferredContentSize(int& width, int& height) const = 0;
    // False when the controller has no view.
    virtual bool HasView() const { return true; }
    virtual void ViewFrameSize(int& width, int& height) const = 0;
    virtual void ViewFittingSize(int& width, int& height) const = 0;
    virtual void SetViewFrameSize(int width, int height) = 0;
    // Places the view into the native parent (an X window id) and shows it.
    virtual bool AttachToParent(unsigned long parentId, std::string& error) = 0;
    virtual void Detach() = 0;
    // Called whenever the view's frame changes while attached.
    void SetFrameObserver(std::function<void()> observer) { frameObserver_ = std::move(observer); }

protected:
    void NotifyFrameChanged() {
        if (frameObserver_) frameObserver_();
    }

private:
    std::function<void()> frameObserver_;
};

class Unit;

// What the generic editor shows and changes: a flat list of parameters with
// fixed names and ranges and values that may change at any time. Main thread.
class ParameterSource {
public:
    struct Info {
        std::string name;
        std::string unit;
        float minValue = 0.0f;
        float maxValue = 1.0f;
    };
    virtual ~ParameterSource() = default;
    virtual int Count() const = 0;
    virtual bool Describe(int index, Info& info) const = 0;
    virtual float Value(int index) const = 0;
    // The user moved the slider: the value is the user's.
    virtual void SetValue(int index, float value) = 0;
};

// The platform's generic editor: one slider per parameter of the unit's tree.
std::shared_ptr<ViewController> CreateGenericViewController(const std::shared_ptr<Unit>& unit);
// The same editor over any list of parameters.
std::shared_ptr<ViewController> CreateGenericViewController(std::shared_ptr<ParameterSource> source);

// ---- Units ------------------------------------------------------------------

enum class BusScope { Input, Output };

struct StreamFormat {
    double sampleRate = 0.0;
    uint32_t channels = 0; // deinterleaved 32-bit float, one buffer per channel
};

// A live unit. Configuration, parameters, state and editor run on the main
// thread; the render and MIDI blocks on the audio thread.
class Unit {
public:
    Unit(int inputBuses, int outputBuses);
    virtual ~Unit();
    Unit(const Unit&) = delete;
    Unit& operator=(const Unit&) = delete;

    int InputBusCount() const { return static_cast<int>(inputs_.size()); }
    int OutputBusCount() const { return static_cast<int>(outputs_.size()); }
    // False when the unit refuses the format (or there is no such bus).
    bool SetFormat(BusScope scope, int bus, const StreamFormat& format);
    StreamFormat Format(BusScope scope, int bus) const;
    void SetBusEnabled(BusScope scope, int bus, bool enabled);
    bool BusEnabled(BusScope scope, int bus) const;

    void SetMaximumFramesToRender(uint32_t frames) { maximumFrames_ = frames; }
    uint32_t MaximumFramesToRender() const { return maximumFrames_; }

    bool AllocateRenderResources(std::optional<ComponentError>& error);
    void DeallocateRenderResources();
    bool RenderResourcesAllocated() const { return allocated_; }

    virtual double LatencySeconds() const { return 0.0; }
    virtual RenderBlock GetRenderBlock() = 0;
    virtual MidiBlock GetMidiBlock() { return {}; }
    // Null when the unit has no parameters.
    ParameterTree* Parameters() const { return tree_.get(); }

    // The full state; by default the parameter values keyed by address.
    virtual bool GetFullState(PropertyValue& state) const;
    virtual bool SetFullState(const PropertyValue& state);

    // Asks for the unit's own editor; `completion` may run on any thread and
    // receives null when the unit has none.
    virtual void RequestViewController(std::function<void(std::shared_ptr<ViewController>)> completion);

protected:
    virtual bool AcceptsFormat(BusScope scope, int bus, const StreamFormat& format);
    virtual bool OnAllocate(std::optional<ComponentError>& error);
    virtual void OnDeallocate() {}

    std::unique_ptr<ParameterTree> tree_;

private:
    struct Bus {
        StreamFormat format{44100.0, 2};
        bool enabled = true;
    };
    std::vector<Bus> inputs_, outputs_;
    // The largest block a unit is ready for until the host sets its own
    // (every host in this layer does so before rendering).
    static constexpr uint32_t kDefaultMaximumFramesToRender = 1156;
    uint32_t maximumFrames_ = kDefaultMaximumFramesToRender;
    bool allocated_ = false;
};

// ---- Registry ---------------------------------------------------------------

using InstantiateCompletion = std::function<void(std::shared_ptr<Unit> unit, std::optional<ComponentError> error)>;
// Creates a unit and calls the completion once, now or later on any thread.
using Instantiator = std::function<void(InstantiateCompletion completion)>;

struct Component {
    ComponentDescription description;
    std::optional<std::string> name;             // absent differs from empty
    std::optional<std::string> manufacturerName; // absent differs from empty
    Instantiator instantiate;
    uint64_t registrationId = 0;
};

// Adds a component after those registered before; returns its id for
// unregistering.
uint64_t RegisterComponent(ComponentDescription description, std::optional<std::string> name,
                           std::optional<std::string> manufacturerName, Instantiator instantiate);
void UnregisterComponent(uint64_t registrationId);

// The first component after `previous` (or from the start) matching `pattern`.
std::shared_ptr<const Component> FindNextComponent(const Component* previous, const ComponentDescription& pattern);
// Every component matching `pattern`, in registration order.
std::vector<std::shared_ptr<const Component>> ComponentsMatching(const ComponentDescription& pattern);

// Instantiates in process; `completion` runs when the component's instantiator
// finishes (possibly on another thread).
void InstantiateComponent(const Component& component, uint32_t options, InstantiateCompletion completion);

// Codes of the built-in reference units (manufacturer "Mrvt").
constexpr uint32_t kReferenceManufacturer = FourCC("Mrvt");
constexpr ComponentDescription kReferenceGain{FourCC("aufx"), FourCC("gain"), kReferenceManufacturer, 0, 0};
constexpr ComponentDescription kReferenceSine{FourCC("aumu"), FourCC("sine"), kReferenceManufacturer, 0, 0};
constexpr ComponentDescription kReferenceMono{FourCC("aufx"), FourCC("mono"), kReferenceManufacturer, 0, 0};

} // namespace Platform::os
