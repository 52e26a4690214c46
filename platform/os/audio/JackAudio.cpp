// JACK backend: a device is a client that owns physical ports (the server's
// "system" client, or a PipeWire node). Our engines are JACK clients of their
// own whose ports are connected to the device's ports. Never starts a server.
#include "platform/os/audio/AudioDriver.h"

#include <jack/jack.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace Platform::os {
namespace {

// The backend and each engine open a client under this same name. JackUseExactName is not passed,
// so the server makes a second one unique instead of refusing it.
constexpr const char* kClientName = "Morvanta";

// A snapshot of one port owner, built afresh by each ListDevices call. Both lists hold full port
// names, which jack_connect and jack_port_by_name take as they are.
struct JackDevice {
    uint32_t id = 0;
    std::string name;
    std::vector<std::string> playback; // our output channels go here
    std::vector<std::string> capture;  // our input channels come from here
};

// Probing for an absent server is a normal answer, not an error worth
// printing: the callers run inside a SoundLibraryCall, so libjack's complaint
// goes to the trace.
jack_client_t* OpenClient(std::string& error) {
    jack_status_t status{};
    jack_client_t* client = jack_client_open(kClientName, JackNoStartServer, &status);
    // Only the JackServerFailed bit tells an absent server from other failures; the error text is
    // left untouched on success.
    if (!client) error = (status & JackServerFailed) ? "no JACK server running" : "cannot open a JACK client";
    return client;
}

// Groups the physical audio ports by the part of their name before the first colon:
// "system:playback_1" and "system:capture_1" both belong to the device "system". Devices and their
// channels keep the order in which the server listed the ports.
std::vector<JackDevice> ListDevices(jack_client_t* client) {
    std::vector<JackDevice> devices;
    const char** ports = jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsPhysical);
    if (!ports) return devices;
    for (const char** p = ports; *p; ++p) {
        const std::string full = *p;
        const size_t colon = full.find(':');
        const std::string owner = colon == std::string::npos ? full : full.substr(0, colon);
        jack_port_t* port = jack_port_by_name(client, *p);
        // A port can vanish between the listing and this lookup; it is then left out.
        if (!port) continue;
        auto it = std::find_if(devices.begin(), devices.end(), [&](const JackDevice& d) { return d.name == owner; });
        if (it == devices.end()) {
            devices.push_back({AudioDeviceIdFor("jack:" + owner), owner, {}, {}});
            // push_back may move the vector's storage, which would leave the old iterator
            // dangling, so it is taken again before use.
            it = devices.end() - 1;
        }
        // A port the device reads from plays back; one it writes to captures.
        if (jack_port_flags(port) & JackPortIsInput) it->playback.push_back(full);
        else it->capture.push_back(full);
    }
    // The array belongs to the caller and has to go back through libjack's own free function.
    jack_free(ports);
    return devices;
}

// The pointer leads into the vector passed in. Callers keep that vector in a named local or a
// member for as long as they use the result.
const JackDevice* Find(const std::vector<JackDevice>& devices, uint32_t id) {
    for (const JackDevice& d : devices)
        if (d.id == id) return &d;
    return nullptr;
}

// The first device with at least one port in the wanted direction counts as the default; 0 means
// there is none.
uint32_t DefaultOf(const std::vector<JackDevice>& devices, AudioScope scope) {
    for (const JackDevice& d : devices)
        if (!(scope == AudioScope::Output ? d.playback : d.capture).empty()) return d.id;
    return 0;
}

// One JACK client per engine. Start registers ports, activates the client and connects it; from
// then until Stop, the server's callbacks enter through the static functions below with this
// object as their argument. Those callbacks take no lock, so the port lists and buffers must not
// change while the client is active.
class JackEngine final : public AudioBackendEngine {
public:
    // Takes ownership of the client, which the destructor closes.
    explicit JackEngine(jack_client_t* client) : client_(client) {
        devices_ = ListDevices(client_);
        out_ = DefaultOf(devices_, AudioScope::Output);
        in_ = DefaultOf(devices_, AudioScope::Input);
    }
    ~JackEngine() override {
        Stop();
        if (!serverGone_.load()) jack_client_close(client_); // see ~JackBackend
    }

    bool SelectDevice(AudioScope scope, uint32_t id) override {
        // The list is refreshed first, so a device that appeared after the engine was made can be
        // chosen. A device without ports in that direction is refused and the earlier choice
        // stands.
        devices_ = ListDevices(client_);
        const JackDevice* d = Find(devices_, id);
        if (!d || (scope == AudioScope::Output ? d->playback : d->capture).empty()) return false;
        (scope == AudioScope::Output ? out_ : in_) = id;
        return true;
    }

    uint32_t Device(AudioScope scope) const override { return scope == AudioScope::Output ? out_ : in_; }

    bool Format(AudioScope scope, AudioFormat& format) override {
        // Reads the list from construction or the latest SelectDevice, not a fresh one; Start
        // connects from the same list, so both see the same channels.
        const JackDevice* d = Find(devices_, scope == AudioScope::Output ? out_ : in_);
        if (!d) return false;
        format.rate = jack_get_sample_rate(client_);
        format.channels = static_cast<int>((scope == AudioScope::Output ? d->playback : d->capture).size());
        return format.rate > 0 && format.channels > 0;
    }

    bool Start(const EngineSetup& setup, std::string& error) override {
        setup_ = setup;
        // Without a render callback no output port is made, and without a tap no input port.
        // Process relies on this: a port list that is not empty means its callback or tap exists.
        const int outs = setup.render ? std::max(setup.outputFormat.channels, 0) : 0;
        const int ins = setup.tap ? setup.tap->Channels() : 0;
        for (int i = 0; i < outs + ins; ++i) {
            const bool isOut = i < outs;
            // Names count from 1 in each direction. With 2 outputs and 1 input, i = 0, 1, 2 gives
            // out_1, out_2, in_1.
            const std::string name = (isOut ? "out_" : "in_") + std::to_string((isOut ? i : i - outs) + 1);
            jack_port_t* port = jack_port_register(client_, name.c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                                   isOut ? JackPortIsOutput : JackPortIsInput, 0);
            if (!port) {
                error = "cannot register JACK port " + name;
                // Ports registered in earlier rounds are taken back, so a failed Start leaves none
                // behind.
                UnregisterPorts();
                return false;
            }
            (isOut ? outPorts_ : inPorts_).push_back(port);
        }
        // Sized before activation, so that Process only writes into existing elements and never
        // allocates on the audio thread.
        outBuffers_.assign(outPorts_.size(), nullptr);
        inBuffers_.assign(inPorts_.size(), nullptr);
        // The current values serve as the baseline: a callback that merely repeats them sends no
        // notification.
        bufferFrames_.store(jack_get_buffer_size(client_));
        rate_.store(jack_get_sample_rate(client_));
        // libjack accepts callbacks only while the client is inactive, so they are all set before
        // jack_activate.
        jack_set_process_callback(client_, &JackEngine::Process, this);
        jack_set_buffer_size_callback(client_, &JackEngine::BufferSizeChanged, this);
        jack_set_sample_rate_callback(client_, &JackEngine::RateChanged, this);
        jack_on_shutdown(client_, &JackEngine::Shutdown, this);
        if (jack_activate(client_) != 0) {
            error = "cannot activate the JACK client";
            UnregisterPorts();
            return false;
        }
        active_ = true;
        const JackDevice* out = Find(devices_, out_);
        const JackDevice* in = Find(devices_, in_);
        // Connections can be made only once the client is active. Channels are paired by index up
        // to the shorter list: 2 engine outputs on a device with 8 playback ports use its first 2,
        // and surplus ports on either side stay unconnected.
        for (size_t i = 0; out && i < outPorts_.size() && i < out->playback.size(); ++i)
            jack_connect(client_, jack_port_name(outPorts_[i]), out->playback[i].c_str());
        for (size_t i = 0; in && i < inPorts_.size() && i < in->capture.size(); ++i)
            jack_connect(client_, in->capture[i].c_str(), jack_port_name(inPorts_[i]));
        return true;
    }

    void Stop() override {
        // After a server shutdown the port handles are only forgotten; no libjack call is made on
        // them.
        if (serverGone_.load()) {
            active_ = false;
            outPorts_.clear();
            inPorts_.clear();
            return;
        }
        // Deactivation comes first because it ends the Process calls that walk the port lists;
        // only then may UnregisterPorts clear them. A second Stop finds nothing active and no
        // ports, so it does nothing.
        if (active_) {
            jack_deactivate(client_);
            active_ = false;
        }
        UnregisterPorts();
    }

private:
    // Runs on JACK's realtime thread once per period. Rendering and capture work directly in the
    // server's port buffers, without a copy in between.
    static int Process(jack_nframes_t frames, void* arg) {
        auto* self = static_cast<JackEngine*>(arg);
        const double now = AudioSteadyNowMs();
        if (!self->outPorts_.empty()) {
            for (size_t i = 0; i < self->outPorts_.size(); ++i) {
                // Port buffers are valid for the current cycle only, so the pointers are fetched
                // anew each time.
                auto* buf = static_cast<float*>(jack_port_get_buffer(self->outPorts_[i], frames));
                // A port buffer may hold old data; clearing it makes channels that the render
                // callback leaves alone silent.
                std::memset(buf, 0, frames * sizeof(float));
                self->outBuffers_[i] = buf;
            }
            self->setup_.render(self->outBuffers_.data(), static_cast<int>(self->outBuffers_.size()),
                                static_cast<int>(frames), now, self->setup_.renderUser);
        }
        if (!self->inPorts_.empty()) {
            for (size_t i = 0; i < self->inPorts_.size(); ++i)
                self->inBuffers_[i] = static_cast<const float*>(jack_port_get_buffer(self->inPorts_[i], frames));
            self->setup_.tap->Push(self->inBuffers_.data(), static_cast<int>(self->inBuffers_.size()),
                                   static_cast<int>(frames));
        }
        return 0;
    }

    static int BufferSizeChanged(jack_nframes_t frames, void* arg) {
        auto* self = static_cast<JackEngine*>(arg);
        // exchange returns the previous value, so only a real change is reported: 1024 after 1024
        // is quiet, 512 after 1024 notifies.
        if (self->bufferFrames_.exchange(frames) != frames) self->Notify();
        return 0;
    }

    static int RateChanged(jack_nframes_t rate, void* arg) {
        auto* self = static_cast<JackEngine*>(arg);
        if (self->rate_.exchange(rate) != rate) self->Notify();
        return 0;
    }

    static void Shutdown(void* arg) {
        auto* self = static_cast<JackEngine*>(arg);
        // Set before Notify, so that whoever reacts by stopping or destroying this engine already
        // sees the flag and skips the libjack calls.
        self->serverGone_.store(true);
        self->Notify();
    }

    void Notify() {
        if (setup_.notify) setup_.notify(setup_.notifyUser);
    }

    void UnregisterPorts() {
        for (jack_port_t* p : outPorts_) jack_port_unregister(client_, p);
        for (jack_port_t* p : inPorts_) jack_port_unregister(client_, p);
        outPorts_.clear();
        inPorts_.clear();
    }

    jack_client_t* client_;
    std::vector<JackDevice> devices_;
    uint32_t out_ = 0;
    uint32_t in_ = 0;
    EngineSetup setup_;
    std::vector<jack_port_t*> outPorts_;
    std::vector<jack_port_t*> inPorts_;
    std::vector<float*> outBuffers_;
    std::vector<const float*> inBuffers_;
    // Written by Start and by JACK's callbacks, which may run on different threads, hence atomic.
    // The same holds for the rate.
    std::atomic<jack_nframes_t> bufferFrames_{0};
    std::atomic<jack_nframes_t> rate_{0};
    // Touched by Start and Stop alone, not by the callbacks.
    bool active_ = false;
    std::atomic<bool> serverGone_{false};
};

// Holds one client for queries and the shutdown notice; it is never activated and carries no
// audio. Each query lists the ports again, so nothing about devices is cached between calls. The
// methods expect a successful Open, since they use the client without checking it.
class JackBackend final : public AudioBackend {
public:
    ~JackBackend() override {
        // libjack crashes closing a client whose server has gone; such a handle is left behind.
        if (client_ && alive_.load()) jack_client_close(client_);
    }
    const char* Name() const override { return "jack"; }

    bool Open(std::string& error) override {
        client_ = OpenClient(error);
        if (!client_) return false;
        // The lambda captures nothing, which lets it pass as a plain C callback; the object
        // travels in the argument.
        jack_on_shutdown(client_, [](void* arg) { static_cast<JackBackend*>(arg)->alive_.store(false); }, this);
        alive_.store(true);
        return true;
    }

    bool Healthy() override { return alive_.load(); }

    bool Devices(std::vector<uint32_t>& ids) override {
        for (const JackDevice& d : ListDevices(client_)) ids.push_back(d.id);
        return true;
    }

    bool StreamChannels(uint32_t id, AudioScope scope, std::vector<uint32_t>& channels) override {
        const std::vector<JackDevice> devices = ListDevices(client_);
        const JackDevice* d = Find(devices, id);
        if (!d) return false;
        const size_t n = (scope == AudioScope::Output ? d->playback : d->capture).size();
        if (n > 0) channels.push_back(static_cast<uint32_t>(n)); // one stream per direction
        return true;
    }

    bool DeviceName(uint32_t id, std::string& name) override {
        const std::vector<JackDevice> devices = ListDevices(client_);
        const JackDevice* d = Find(devices, id);
        if (!d) return false;
        name = d->name;
        return true;
    }

    bool DefaultDevice(AudioScope scope, uint32_t& id) override {
        // The temporary list may go at the end of this line because DefaultOf returns the id by
        // value, not a pointer into it.
        id = DefaultOf(ListDevices(client_), scope);
        return id != 0;
    }

    bool GetProperty(uint32_t id, AudioDeviceProperty property, AudioScope scope, double& value) override {
        const std::vector<JackDevice> devices = ListDevices(client_);
        const JackDevice* d = Find(devices, id);
        if (!d) return false;
        const std::vector<std::string>& ports = scope == AudioScope::Output ? d->playback : d->capture;
        switch (property) {
        // Rate and period belong to the server, so scope plays no part and each device reports the
        // same values. The id must still name a listed device.
        case AudioDeviceProperty::NominalRate: value = jack_get_sample_rate(client_); return value > 0;
        case AudioDeviceProperty::BufferFrames: value = jack_get_buffer_size(client_); return value > 0;
        case AudioDeviceProperty::Latency: {
            if (ports.empty()) return false;
            // The first port stands for the whole direction.
            jack_port_t* port = jack_port_by_name(client_, ports[0].c_str());
            if (!port) return false;
            jack_latency_range_t range{};
            jack_port_get_latency_range(port, scope == AudioScope::Output ? JackPlaybackLatency : JackCaptureLatency,
                                        &range);
            // A physical port's latency already holds the period the server
            // transfers; the buffer size is its own term of the round trip,
            // so only the rest counts here.
            const jack_nframes_t buffer = jack_get_buffer_size(client_);
            // Compared before subtracting because both are unsigned: 1536 with a period of 1024
            // gives 512, while 256 with 1024 gives 0 instead of wrapping to a huge number.
            value = range.max > buffer ? range.max - buffer : 0;
            return true;
        }
        case AudioDeviceProperty::SafetyOffset: value = 0; return true;
        // There is no separate stream figure, so 0 is reported, but only where the direction has
        // ports.
        case AudioDeviceProperty::StreamLatency: value = 0; return !ports.empty();
        }
        return false;
    }

    bool SetProperty(uint32_t id, AudioDeviceProperty property, double value) override {
        if (!Find(ListDevices(client_), id)) return false;
        // The server has one rate for every client; only its period can change.
        if (property != AudioDeviceProperty::BufferFrames || value <= 0) return false;
        // This changes the period for every client of the server, not just ours. Zero and negative
        // values were turned away above, before the cast to an unsigned type.
        return jack_set_buffer_size(client_, static_cast<jack_nframes_t>(value)) == 0;
    }

    std::unique_ptr<AudioBackendEngine> CreateEngine(std::string& error) override {
        jack_client_t* client = OpenClient(error);
        if (!client) return nullptr;
        return std::make_unique<JackEngine>(client);
    }

private:
    jack_client_t* client_ = nullptr;
    std::atomic<bool> alive_{false};
};

} // namespace

std::unique_ptr<AudioBackend> MakeJackAudioBackend() { return std::make_unique<JackBackend>(); }

} // namespace Platform::os
