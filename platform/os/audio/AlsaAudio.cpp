// ALSA PCM backend: devices are the PCMs the device hints name (and
// "default"); desktops reach their sound server through its ALSA plug-in.
// Each direction of an engine runs on a thread of ours (real-time priority
// when the system allows it, never required) with read/write access,
// recovering from under- and overruns, converting float to the device's
// sample format in place.
#include "platform/os/audio/AudioDriver.h"

#include <alsa/asoundlib.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>

namespace Platform::os {
namespace {

constexpr int kDefaultPeriod = 512;
constexpr double kPreferredRate = 48000;
constexpr int kMaxChannels = 32;

struct Direction {
    uint32_t channels = 0; // 0: the PCM does not open this way
    double rate = 0;
};

struct AlsaDevice {
    uint32_t id = 0;
    std::string name;
    Direction dir[2]; // input, output
};

int Index(AudioScope scope) { return scope == AudioScope::Output ? 1 : 0; }
snd_pcm_stream_t Stream(AudioScope scope) {
    return scope == AudioScope::Output ? SND_PCM_STREAM_PLAYBACK : SND_PCM_STREAM_CAPTURE;
}

// Probing PCMs that cannot open is a normal answer here (a machine with no
// card); alsa-lib would print each refusal. Failures still come back as codes.
void IgnoreAlsaError(const char*, int, const char*, int, const char*, ...) {}

void QuietAlsaErrors() {
    static std::once_flag sOnce;
    std::call_once(sOnce, [] { snd_lib_error_set_handler(IgnoreAlsaError); });
}

// What the PCM offers one way: two channels when it can, the rate nearest 48 kHz.
Direction Probe(const std::string& name, AudioScope scope) {
    Direction d;
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open(&pcm, name.c_str(), Stream(scope), SND_PCM_NONBLOCK) < 0) return d;
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_malloc(&hw);
    if (hw && snd_pcm_hw_params_any(pcm, hw) >= 0) {
        unsigned lo = 0, hi = 0;
        snd_pcm_hw_params_get_channels_min(hw, &lo);
        snd_pcm_hw_params_get_channels_max(hw, &hi);
        d.channels = std::clamp(2u, lo, std::max(lo, std::min<unsigned>(hi, kMaxChannels)));
        unsigned rate = static_cast<unsigned>(kPreferredRate);
        int dirFlag = 0;
        if (snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, &dirFlag) >= 0) d.rate = rate;
        if (d.rate <= 0) d.channels = 0;
    }
    snd_pcm_hw_params_free(hw);
    snd_pcm_close(pcm);
    return d;
}

// Names from the hints, "default" first; "null" only discards and is left out.
std::vector<std::string> HintedNames() {
    std::vector<std::string> names = {"default"};
    void** hints = nullptr;
    if (snd_device_name_hint(-1, "pcm", &hints) < 0) return names;
    for (void** h = hints; *h; ++h) {
        char* name = snd_device_name_get_hint(*h, "NAME");
        if (name && std::strcmp(name, "null") != 0 && std::find(names.begin(), names.end(), name) == names.end())
            names.emplace_back(name);
        free(name);
    }
    snd_device_name_free_hint(hints);
    return names;
}

// Settings an engine asked of a device, applied when it next opens.
struct Wish {
    double rate = 0;
    int period = kDefaultPeriod;
};
std::mutex gWishMutex;
std::map<uint32_t, Wish> gWishes;

Wish WishFor(uint32_t id) {
    std::lock_guard<std::mutex> lock(gWishMutex);
    auto it = gWishes.find(id);
    return it == gWishes.end() ? Wish{} : it->second;
}

class AlsaStream {
public:
    ~AlsaStream() { Stop(); }

    bool Open(const std::string& name, AudioScope scope, int channels, double rate, int period, std::string& error) {
        scope_ = scope;
        int rc = snd_pcm_open(&pcm_, name.c_str(), Stream(scope), 0);
        if (rc < 0) {
            error = name + ": " + snd_strerror(rc);
            pcm_ = nullptr;
            return false;
        }
        snd_pcm_hw_params_t* hw = nullptr;
        snd_pcm_hw_params_malloc(&hw);
        rc = snd_pcm_hw_params_any(pcm_, hw);
        if (rc >= 0) rc = snd_pcm_hw_params_set_access(pcm_, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
        if (rc >= 0) {
            rc = -EINVAL;
            for (snd_pcm_format_t f : {SND_PCM_FORMAT_FLOAT_LE, SND_PCM_FORMAT_S32_LE, SND_PCM_FORMAT_S24_LE,
                                       SND_PCM_FORMAT_S16_LE})
                if (snd_pcm_hw_params_set_format(pcm_, hw, f) >= 0) {
                    format_ = f;
                    rc = 0;
                    break;
                }
        }
        if (rc >= 0) rc = snd_pcm_hw_params_set_channels(pcm_, hw, static_cast<unsigned>(channels));
        unsigned r = static_cast<unsigned>(rate);
        int dirFlag = 0;
        if (rc >= 0) rc = snd_pcm_hw_params_set_rate_near(pcm_, hw, &r, &dirFlag);
        snd_pcm_uframes_t p = static_cast<snd_pcm_uframes_t>(period);
        if (rc >= 0) rc = snd_pcm_hw_params_set_period_size_near(pcm_, hw, &p, &dirFlag);
        unsigned periods = 2;
        if (rc >= 0) snd_pcm_hw_params_set_periods_near(pcm_, hw, &periods, &dirFlag);
        if (rc >= 0) rc = snd_pcm_hw_params(pcm_, hw);
        if (rc >= 0) snd_pcm_hw_params_get_period_size(hw, &p, &dirFlag);
        snd_pcm_hw_params_free(hw);
        if (rc < 0) {
            error = name + ": " + snd_strerror(rc);
            snd_pcm_close(pcm_);
            pcm_ = nullptr;
            return false;
        }
        channels_ = channels;
        period_ = static_cast<int>(std::clamp<snd_pcm_uframes_t>(p, 16, 8192));
        rate_ = r;
        planar_.assign(static_cast<size_t>(channels_) * static_cast<size_t>(period_), 0.0f);
        ptrs_.assign(static_cast<size_t>(channels_), nullptr);
        for (int c = 0; c < channels_; ++c) ptrs_[static_cast<size_t>(c)] = planar_.data() + static_cast<size_t>(c) * period_;
        interleaved_.assign(static_cast<size_t>(channels_) * static_cast<size_t>(period_) * 4, 0);
        return true;
    }

    double Rate() const { return rate_; }

    void Start(const EngineSetup& setup) {
        setup_ = setup;
        quit_.store(false);
        thread_ = std::thread([this] { Run(); });
    }

    void Stop() {
        if (thread_.joinable()) {
            quit_.store(true);
            thread_.join();
        }
        if (pcm_) {
            snd_pcm_drop(pcm_);
            snd_pcm_close(pcm_);
            pcm_ = nullptr;
        }
    }

private:
    void Run() {
        sched_param param{};
        param.sched_priority = std::max(1, sched_get_priority_min(SCHED_FIFO) + 10);
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &param); // refused without the privilege: run as we are
        // A PCM with no clock of its own (a file, "null") takes audio as fast as it comes;
        // we never run more than the ring's two periods ahead of real time.
        const double periodMs = period_ * 1000.0 / rate_;
        const double startMs = AudioSteadyNowMs();
        uint64_t periods = 0;
        while (!quit_.load(std::memory_order_relaxed)) {
            const bool ok = scope_ == AudioScope::Output ? PlayPeriod() : CapturePeriod();
            if (!ok) {
                if (setup_.notify) setup_.notify(setup_.notifyUser); // the device went away
                break;
            }
            const double aheadMs = startMs + static_cast<double>(++periods) * periodMs - AudioSteadyNowMs();
            if (aheadMs > 2 * periodMs) {
                const long ns = static_cast<long>((aheadMs - 2 * periodMs) * 1e6);
                timespec ts{ns / 1000000000L, ns % 1000000000L};
                nanosleep(&ts, nullptr);
            }
        }
    }

    // Transfers one period; recovers from xruns. False when the device is gone.
    bool Transfer(void* data) {
        snd_pcm_sframes_t done = 0;
        auto* bytes = static_cast<uint8_t*>(data);
        const int frameBytes = channels_ * snd_pcm_format_physical_width(format_) / 8;
        while (done < period_ && !quit_.load(std::memory_order_relaxed)) {
            const snd_pcm_uframes_t left = static_cast<snd_pcm_uframes_t>(period_ - done);
            snd_pcm_sframes_t n = scope_ == AudioScope::Output ? snd_pcm_writei(pcm_, bytes + done * frameBytes, left)
                                                                : snd_pcm_readi(pcm_, bytes + done * frameBytes, left);
            if (n == -EAGAIN) continue;
            if (n < 0) {
                if (snd_pcm_recover(pcm_, static_cast<int>(n), 1) < 0) return false;
                continue;
            }
            done += n;
        }
        return true;
    }

    bool PlayPeriod() {
        for (float* p : ptrs_) std::memset(p, 0, static_cast<size_t>(period_) * sizeof(float));
        if (setup_.render)
            setup_.render(ptrs_.data(), channels_, period_, AudioSteadyNowMs(), setup_.renderUser);
        Interleave();
        return Transfer(interleaved_.data());
    }

    bool CapturePeriod() {
        if (!Transfer(interleaved_.data())) return false;
        Deinterleave();
        if (setup_.tap) setup_.tap->Push(ptrs_.data(), channels_, period_);
        return true;
    }

    static float Clamp(float v) { return std::clamp(v, -1.0f, 1.0f); }

    void Interleave() {
        const size_t n = static_cast<size_t>(period_);
        const size_t ch = static_cast<size_t>(channels_);
        for (size_t i = 0; i < n; ++i)
            for (size_t c = 0; c < ch; ++c) {
                const float v = ptrs_[c][i];
                const size_t at = i * ch + c;
                switch (format_) {
                case SND_PCM_FORMAT_FLOAT_LE: std::memcpy(interleaved_.data() + at * 4, &v, 4); break;
                case SND_PCM_FORMAT_S32_LE: {
                    const int32_t s = static_cast<int32_t>(std::lrint(Clamp(v) * 2147483520.0f));
                    std::memcpy(interleaved_.data() + at * 4, &s, 4);
                    break;
                }
                case SND_PCM_FORMAT_S24_LE: {
                    const int32_t s = static_cast<int32_t>(std::lrint(Clamp(v) * 8388607.0f));
                    std::memcpy(interleaved_.data() + at * 4, &s, 4);
                    break;
                }
                default: {
                    const int16_t s = static_cast<int16_t>(std::lrint(Clamp(v) * 32767.0f));
                    std::memcpy(interleaved_.data() + at * 2, &s, 2);
                    break;
                }
                }
            }
    }

    void Deinterleave() {
        const size_t n = static_cast<size_t>(period_);
        const size_t ch = static_cast<size_t>(channels_);
        for (size_t i = 0; i < n; ++i)
            for (size_t c = 0; c < ch; ++c) {
                const size_t at = i * ch + c;
                float v = 0;
                switch (format_) {
                case SND_PCM_FORMAT_FLOAT_LE: std::memcpy(&v, interleaved_.data() + at * 4, 4); break;
                case SND_PCM_FORMAT_S32_LE: {
                    int32_t s;
                    std::memcpy(&s, interleaved_.data() + at * 4, 4);
                    v = static_cast<float>(s / 2147483648.0);
                    break;
                }
                case SND_PCM_FORMAT_S24_LE: {
                    int32_t s;
                    std::memcpy(&s, interleaved_.data() + at * 4, 4);
                    s = (s << 8) >> 8; // sign-extend the low 24 bits
                    v = static_cast<float>(s / 8388608.0);
                    break;
                }
                default: {
                    int16_t s;
                    std::memcpy(&s, interleaved_.data() + at * 2, 2);
                    v = static_cast<float>(s / 32768.0);
                    break;
                }
                }
                ptrs_[c][i] = v;
            }
    }

    snd_pcm_t* pcm_ = nullptr;
    AudioScope scope_ = AudioScope::Output;
    snd_pcm_format_t format_ = SND_PCM_FORMAT_FLOAT_LE;
    int channels_ = 0;
    int period_ = kDefaultPeriod;
    double rate_ = 0;
    EngineSetup setup_;
    std::vector<float> planar_;
    std::vector<float*> ptrs_;
    std::vector<uint8_t> interleaved_;
    std::atomic<bool> quit_{false};
    std::thread thread_;
};

class AlsaBackend;

class AlsaEngine final : public AudioBackendEngine {
public:
    AlsaEngine(std::vector<AlsaDevice> devices) : devices_(std::move(devices)) {
        for (int s = 0; s < 2; ++s)
            for (const AlsaDevice& d : devices_)
                if (d.dir[s].channels > 0) {
                    device_[s] = d.id;
                    break;
                }
    }
    ~AlsaEngine() override { Stop(); }

    bool SelectDevice(AudioScope scope, uint32_t id) override {
        const AlsaDevice* d = Find(id);
        if (!d || d->dir[Index(scope)].channels == 0) return false;
        device_[Index(scope)] = id;
        return true;
    }

    uint32_t Device(AudioScope scope) const override { return device_[Index(scope)]; }

    bool Format(AudioScope scope, AudioFormat& format) override {
        const AlsaDevice* d = Find(device_[Index(scope)]);
        if (!d) return false;
        const Wish wish = WishFor(d->id);
        format.rate = wish.rate > 0 ? wish.rate : d->dir[Index(scope)].rate;
        format.channels = static_cast<int>(d->dir[Index(scope)].channels);
        return format.rate > 0 && format.channels > 0;
    }

    bool Start(const EngineSetup& setup, std::string& error) override {
        if (setup.render) {
            const AlsaDevice* d = Find(device_[1]);
            if (!d) {
                error = "no ALSA output device";
                return false;
            }
            out_ = std::make_unique<AlsaStream>();
            if (!out_->Open(d->name, AudioScope::Output, std::max(setup.outputFormat.channels, 1),
                            setup.outputFormat.rate, WishFor(d->id).period, error)) {
                out_.reset();
                return false;
            }
        }
        if (setup.tap) {
            const AlsaDevice* d = Find(device_[0]);
            AudioFormat in;
            if (!d || !Format(AudioScope::Input, in)) {
                error = "no ALSA input device";
                out_.reset();
                return false;
            }
            in_ = std::make_unique<AlsaStream>();
            if (!in_->Open(d->name, AudioScope::Input, setup.tap->Channels(), in.rate, WishFor(d->id).period, error)) {
                in_.reset();
                out_.reset();
                return false;
            }
        }
        if (out_) out_->Start(setup);
        if (in_) in_->Start(setup);
        return true;
    }

    void Stop() override {
        out_.reset();
        in_.reset();
    }

private:
    const AlsaDevice* Find(uint32_t id) const {
        for (const AlsaDevice& d : devices_)
            if (d.id == id) return &d;
        return nullptr;
    }

    std::vector<AlsaDevice> devices_;
    uint32_t device_[2] = {0, 0};
    std::unique_ptr<AlsaStream> out_;
    std::unique_ptr<AlsaStream> in_;
};

class AlsaBackend final : public AudioBackend {
public:
    const char* Name() const override { return "alsa"; }

    bool Open(std::string& error) override {
        QuietAlsaErrors();
        Refresh();
        if (devices_.empty()) {
            error = "no ALSA PCM device opens";
            return false;
        }
        return true;
    }

    bool Devices(std::vector<uint32_t>& ids) override {
        Refresh();
        for (const AlsaDevice& d : devices_) ids.push_back(d.id);
        return true;
    }

    bool StreamChannels(uint32_t id, AudioScope scope, std::vector<uint32_t>& channels) override {
        const AlsaDevice* d = Find(id);
        if (!d) return false;
        if (d->dir[Index(scope)].channels > 0) channels.push_back(d->dir[Index(scope)].channels);
        return true;
    }

    bool DeviceName(uint32_t id, std::string& name) override {
        const AlsaDevice* d = Find(id);
        if (!d) return false;
        name = d->name;
        return true;
    }

    bool DefaultDevice(AudioScope scope, uint32_t& id) override {
        for (const AlsaDevice& d : devices_)
            if (d.dir[Index(scope)].channels > 0) {
                id = d.id;
                return true;
            }
        return false;
    }

    bool GetProperty(uint32_t id, AudioDeviceProperty property, AudioScope scope, double& value) override {
        const AlsaDevice* d = Find(id);
        if (!d) return false;
        const Wish wish = WishFor(id);
        const Direction& dir = d->dir[Index(scope)];
        switch (property) {
        case AudioDeviceProperty::NominalRate:
            value = wish.rate > 0 ? wish.rate : (d->dir[1].rate > 0 ? d->dir[1].rate : d->dir[0].rate);
            return value > 0;
        case AudioDeviceProperty::BufferFrames: value = wish.period; return true;
        // Two periods in the ring: one more period waits beyond the one in transfer.
        case AudioDeviceProperty::Latency: value = dir.channels ? wish.period : 0; return dir.channels > 0;
        case AudioDeviceProperty::SafetyOffset: value = 0; return true;
        case AudioDeviceProperty::StreamLatency: value = 0; return dir.channels > 0;
        }
        return false;
    }

    bool SetProperty(uint32_t id, AudioDeviceProperty property, double value) override {
        if (!Find(id) || value <= 0) return false;
        std::lock_guard<std::mutex> lock(gWishMutex);
        Wish& wish = gWishes[id];
        if (property == AudioDeviceProperty::NominalRate) wish.rate = value;
        else if (property == AudioDeviceProperty::BufferFrames) wish.period = std::clamp(static_cast<int>(value), 16, 8192);
        else return false;
        return true;
    }

    std::unique_ptr<AudioBackendEngine> CreateEngine(std::string& error) override {
        if (devices_.empty()) Refresh();
        if (devices_.empty()) {
            error = "no ALSA PCM device opens";
            return nullptr;
        }
        return std::make_unique<AlsaEngine>(devices_);
    }

private:
    void Refresh() {
        devices_.clear();
        for (const std::string& name : HintedNames()) {
            AlsaDevice d;
            d.name = name;
            d.dir[0] = Probe(name, AudioScope::Input);
            d.dir[1] = Probe(name, AudioScope::Output);
            if (d.dir[0].channels == 0 && d.dir[1].channels == 0) continue;
            d.id = AudioDeviceIdFor("alsa:" + name);
            devices_.push_back(std::move(d));
        }
    }

    const AlsaDevice* Find(uint32_t id) const {
        for (const AlsaDevice& d : devices_)
            if (d.id == id) return &d;
        return nullptr;
    }

    std::vector<AlsaDevice> devices_;
};

} // namespace

std::unique_ptr<AudioBackend> MakeAlsaAudioBackend() { return std::make_unique<AlsaBackend>(); }

} // namespace Platform::os
