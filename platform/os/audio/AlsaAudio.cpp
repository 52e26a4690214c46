// ALSA PCM backend: devices are "default", one PCM per card and the other
// PCMs the device hints name; desktops reach their sound server through its
// ALSA plug-in. Each direction of an engine runs on a thread of ours
// (real-time priority when the system allows it, never required) with
// read/write access, recovering from under- and overruns, converting float to
// the device's sample format in place. Rates, periods and buffer sizes are
// what the device accepted, never merely what was asked for.
#include "platform/os/audio/AlsaPcm.h"
#include "platform/os/audio/AudioDriver.h"
#include "platform/os/audio/SoundLibraryMessages.h"
#include "platform/os/queue/Thread.h"

#include <alsa/asoundlib.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>

namespace Platform::os {

// ---- Parts that need no device ---------------------------------------------

namespace alsa {

namespace {

// The card a hinted name belongs to ("hw:CARD=PCH,DEV=0" -> "PCH"), or "".
std::string CardOf(const std::string& name) {
    const size_t at = name.find("CARD=");
    if (at == std::string::npos) return "";
    const size_t begin = at + 5;
    const size_t end = name.find(',', begin);
    return name.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// Which of a card's names to open: the card's own default (a plug over its
// first device, mixing where the system arranged it), then the converting
// and the raw first device, then whatever else it offers.
int AliasRank(const std::string& name) {
    const std::string kind = name.substr(0, name.find(':'));
    if (kind == "sysdefault") return 0;
    if (kind == "plughw") return 1;
    if (kind == "hw") return 2;
    if (kind == "front") return 3;
    return 4;
}

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

} // namespace

std::vector<PcmEntry> ListedPcms(const std::vector<PcmHint>& hints) {
    struct Card {
        std::string id;
        const PcmHint* best = nullptr;
    };
    std::vector<Card> cards;
    std::vector<PcmEntry> others;
    for (const PcmHint& h : hints) {
        if (h.name.empty() || h.name == "default" || h.name == "null") continue;
        const std::string card = CardOf(h.name);
        if (card.empty()) {
            if (std::none_of(others.begin(), others.end(), [&](const PcmEntry& e) { return e.pcm == h.name; }))
                others.push_back({h.name, h.name});
            continue;
        }
        auto it = std::find_if(cards.begin(), cards.end(), [&](const Card& c) { return c.id == card; });
        if (it == cards.end()) cards.push_back({card, &h});
        else if (AliasRank(h.name) < AliasRank(it->best->name)) it->best = &h;
    }
    std::vector<PcmEntry> entries = {{"default", "default"}};
    for (const Card& c : cards) {
        std::string label = FirstLine(c.best->description);
        if (label.empty()) label = c.id;
        // Two cards of one model share a description; their ids differ.
        if (std::any_of(entries.begin(), entries.end(), [&](const PcmEntry& e) { return e.label == label; }))
            label += " (" + c.id + ")";
        entries.push_back({c.best->name, label});
    }
    entries.insert(entries.end(), others.begin(), others.end());
    return entries;
}

int SampleBytes(SampleFormat format) {
    switch (format) {
    case SampleFormat::S24Packed: return 3;
    case SampleFormat::S16: return 2;
    default: return 4;
    }
}

namespace {

float Clamp(float v) { return std::clamp(v, -1.0f, 1.0f); }

// Full scale for 32-bit integer samples: the largest float below 2^31. 2^31
// itself does not fit an int32_t, so +1.0 would overflow to the most negative
// sample.
constexpr float kS32FullScale = 2147483520.0f;

// Sign-extends the low 24 bits.
int32_t Extend24(uint32_t u) { return static_cast<int32_t>(u << 8) >> 8; }

} // namespace

void PackSamples(const float* const* channels, int channelCount, int frames, SampleFormat format, uint8_t* bytes) {
    const size_t n = static_cast<size_t>(std::max(frames, 0));
    const size_t ch = static_cast<size_t>(std::max(channelCount, 0));
    const size_t width = static_cast<size_t>(SampleBytes(format));
    for (size_t i = 0; i < n; ++i)
        for (size_t c = 0; c < ch; ++c) {
            const float v = channels[c][i];
            uint8_t* at = bytes + (i * ch + c) * width;
            switch (format) {
            case SampleFormat::Float32: std::memcpy(at, &v, 4); break;
            case SampleFormat::S32: {
                const int32_t s = static_cast<int32_t>(std::lrint(Clamp(v) * kS32FullScale));
                std::memcpy(at, &s, 4);
                break;
            }
            case SampleFormat::S24:
            case SampleFormat::S24Packed: {
                const auto u = static_cast<uint32_t>(static_cast<int32_t>(std::lrint(Clamp(v) * 8388607.0f)));
                at[0] = static_cast<uint8_t>(u);
                at[1] = static_cast<uint8_t>(u >> 8);
                at[2] = static_cast<uint8_t>(u >> 16);
                if (format == SampleFormat::S24) at[3] = static_cast<uint8_t>(u >> 24);
                break;
            }
            case SampleFormat::S16: {
                const int16_t s = static_cast<int16_t>(std::lrint(Clamp(v) * 32767.0f));
                std::memcpy(at, &s, 2);
                break;
            }
            }
        }
}

void UnpackSamples(const uint8_t* bytes, int channelCount, int frames, SampleFormat format, float* const* channels) {
    const size_t n = static_cast<size_t>(std::max(frames, 0));
    const size_t ch = static_cast<size_t>(std::max(channelCount, 0));
    const size_t width = static_cast<size_t>(SampleBytes(format));
    for (size_t i = 0; i < n; ++i)
        for (size_t c = 0; c < ch; ++c) {
            const uint8_t* at = bytes + (i * ch + c) * width;
            float v = 0;
            switch (format) {
            case SampleFormat::Float32: std::memcpy(&v, at, 4); break;
            case SampleFormat::S32: {
                int32_t s;
                std::memcpy(&s, at, 4);
                v = static_cast<float>(s / 2147483648.0);
                break;
            }
            case SampleFormat::S24:
            case SampleFormat::S24Packed: {
                // Only the low 24 bits count, whatever a 4-byte container holds above them.
                const uint32_t u = static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
                                   static_cast<uint32_t>(at[2]) << 16;
                v = static_cast<float>(Extend24(u) / 8388608.0);
                break;
            }
            case SampleFormat::S16: {
                int16_t s;
                std::memcpy(&s, at, 2);
                v = static_cast<float>(s / 32768.0);
                break;
            }
            }
            channels[c][i] = v;
        }
}

bool PcmKeepsTime(const std::string& dump) {
    // Each PCM of the chain begins a line, the first at the top and each
    // further one after "Slave: "; a plug that converts nothing prints its
    // slave on its own line after "Plug PCM: ".
    std::string last;
    size_t at = 0;
    bool first = true;
    while (at < dump.size()) {
        const size_t end = dump.find('\n', at);
        std::string line = dump.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? dump.size() : end + 1;
        if (line.rfind("Slave: ", 0) == 0) last = line.substr(7);
        else if (first) last = line;
        first = false;
    }
    while (last.rfind("Plug PCM: ", 0) == 0) last = last.substr(10);
    return !last.empty() && last.rfind("Null PCM", 0) != 0;
}

} // namespace alsa

namespace {

using alsa::SampleFormat;

constexpr int kDefaultPeriod = 512;
constexpr double kPreferredRate = 48000;
constexpr int kMaxChannels = 32;

struct Direction {
    uint32_t channels = 0; // 0: the PCM does not open this way
};

struct AlsaDevice {
    uint32_t id = 0;
    std::string pcm;   // the name alsa-lib opens
    std::string label; // the name shown
    Direction dir[2];  // input, output
};

int Index(AudioScope scope) { return scope == AudioScope::Output ? 1 : 0; }
snd_pcm_stream_t Stream(AudioScope scope) {
    return scope == AudioScope::Output ? SND_PCM_STREAM_PLAYBACK : SND_PCM_STREAM_CAPTURE;
}


// What a stream got from the device.
struct Negotiated {
    double rate = 0;
    int period = 0; // frames per transfer
    int buffer = 0; // frames the device holds
    SampleFormat format = SampleFormat::Float32;
    bool keepsTime = true;
};

constexpr struct {
    snd_pcm_format_t alsa;
    SampleFormat ours;
} kFormats[] = {
    {SND_PCM_FORMAT_FLOAT_LE, SampleFormat::Float32}, {SND_PCM_FORMAT_S32_LE, SampleFormat::S32},
    {SND_PCM_FORMAT_S24_LE, SampleFormat::S24},       {SND_PCM_FORMAT_S24_3LE, SampleFormat::S24Packed},
    {SND_PCM_FORMAT_S16_LE, SampleFormat::S16},
};

// Sets up an open PCM: our preferences in, the device's answers out.
int Configure(snd_pcm_t* pcm, int channels, double rate, int period, Negotiated& got) {
    snd_pcm_hw_params_t* hw = nullptr;
    if (snd_pcm_hw_params_malloc(&hw) < 0 || !hw) return -ENOMEM;
    int rc = snd_pcm_hw_params_any(pcm, hw);
    if (rc >= 0) rc = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
    // The device's own rate rather than alsa-lib's interpolating converter:
    // the caller renders and converts at whatever rate it is told.
    if (rc >= 0) snd_pcm_hw_params_set_rate_resample(pcm, hw, 0);
    if (rc >= 0) {
        rc = -EINVAL;
        for (const auto& f : kFormats)
            if (snd_pcm_hw_params_set_format(pcm, hw, f.alsa) >= 0) {
                got.format = f.ours;
                rc = 0;
                break;
            }
    }
    if (rc >= 0) rc = snd_pcm_hw_params_set_channels(pcm, hw, static_cast<unsigned>(channels));
    unsigned r = static_cast<unsigned>(std::lround(rate > 0 && rate < 1e7 ? rate : kPreferredRate));
    int dirFlag = 0;
    if (rc >= 0) rc = snd_pcm_hw_params_set_rate_near(pcm, hw, &r, &dirFlag);
    snd_pcm_uframes_t p = static_cast<snd_pcm_uframes_t>(period);
    if (rc >= 0) rc = snd_pcm_hw_params_set_period_size_near(pcm, hw, &p, &dirFlag);
    unsigned periods = 2;
    if (rc >= 0) snd_pcm_hw_params_set_periods_near(pcm, hw, &periods, &dirFlag);
    if (rc >= 0) rc = snd_pcm_hw_params(pcm, hw);
    snd_pcm_uframes_t buffer = 0;
    if (rc >= 0) rc = snd_pcm_hw_params_get_rate(hw, &r, &dirFlag);
    if (rc >= 0) rc = snd_pcm_hw_params_get_period_size(hw, &p, &dirFlag);
    if (rc >= 0) rc = snd_pcm_hw_params_get_buffer_size(hw, &buffer);
    snd_pcm_hw_params_free(hw);
    if (rc < 0) return rc;
    if (r == 0 || p == 0 || buffer < p) return -EINVAL;
    got.rate = r;
    got.period = static_cast<int>(std::min<snd_pcm_uframes_t>(p, 1u << 20));
    got.buffer = static_cast<int>(std::min<snd_pcm_uframes_t>(buffer, 1u << 22));
    snd_output_t* out = nullptr;
    if (snd_output_buffer_open(&out) >= 0) {
        char* text = nullptr;
        snd_pcm_dump(pcm, out);
        const size_t size = snd_output_buffer_string(out, &text);
        got.keepsTime = alsa::PcmKeepsTime(std::string(text ? text : "", text ? size : 0));
        snd_output_close(out);
    }
    return 0;
}

// A trial: what the PCM would accept for a stream, without starting one.
bool Negotiate(const std::string& name, AudioScope scope, int channels, double rate, int period, Negotiated& got) {
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open(&pcm, name.c_str(), Stream(scope), SND_PCM_NONBLOCK) < 0) return false;
    const bool ok = Configure(pcm, channels, rate, period, got) >= 0;
    snd_pcm_close(pcm);
    return ok;
}

// How many channels the PCM offers one way: two when it can (0: it does not open).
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
        unsigned rate = static_cast<unsigned>(kPreferredRate);
        int dirFlag = 0;
        snd_pcm_hw_params_set_rate_resample(pcm, hw, 0);
        if (snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, &dirFlag) >= 0 && rate > 0)
            d.channels = std::clamp(2u, lo, std::max(lo, std::min<unsigned>(hi, kMaxChannels)));
    }
    snd_pcm_hw_params_free(hw);
    snd_pcm_close(pcm);
    return d;
}

std::vector<alsa::PcmHint> Hints() {
    std::vector<alsa::PcmHint> hints;
    void** list = nullptr;
    if (snd_device_name_hint(-1, "pcm", &list) < 0) return hints;
    for (void** h = list; *h; ++h) {
        char* name = snd_device_name_get_hint(*h, "NAME");
        char* desc = snd_device_name_get_hint(*h, "DESC");
        if (name) hints.push_back({name, desc ? desc : ""});
        free(name);
        free(desc);
    }
    snd_device_name_free_hint(list);
    return hints;
}

// Settings an engine asked of a device, applied when it next opens, and what
// the devices accepted: from our own running streams (a card opens once, so a
// trial cannot ask it while we play), else from a trial kept until the device
// list is read again.
struct Wish {
    double rate = 0;
    int period = kDefaultPeriod;
};
struct Live {
    int streams = 0;
    Negotiated got;
};
// The ALSA settings service: every field under `mutex`, which the control
// thread and the stream threads (opening, closing) take. Created on first
// use, never destroyed (a stream closing at exit may still record in it).
struct AlsaSettings {
    std::mutex mutex;
    std::map<uint32_t, Wish> wishes;
    std::map<std::pair<uint32_t, int>, Live> live;                                      // (device, direction)
    std::map<std::tuple<uint32_t, int, double, int, uint32_t>, Negotiated> trials; // (device, direction, wish, channels)
};

AlsaSettings& Settings() {
    static AlsaSettings* settings = new AlsaSettings;
    return *settings;
}

Wish WishFor(uint32_t id) {
    std::lock_guard<std::mutex> lock(Settings().mutex);
    auto it = Settings().wishes.find(id);
    return it == Settings().wishes.end() ? Wish{} : it->second;
}

bool Accepted(const AlsaDevice& d, AudioScope scope, Negotiated& got) {
    const uint32_t channels = d.dir[Index(scope)].channels;
    if (channels == 0) return false;
    const Wish wish = WishFor(d.id);
    const double rate = wish.rate > 0 ? wish.rate : kPreferredRate;
    const auto key = std::make_tuple(d.id, Index(scope), rate, wish.period, channels);
    {
        std::lock_guard<std::mutex> lock(Settings().mutex);
        auto live = Settings().live.find({d.id, Index(scope)});
        if (live != Settings().live.end() && live->second.streams > 0) {
            got = live->second.got;
            return true;
        }
        auto trial = Settings().trials.find(key);
        if (trial != Settings().trials.end()) {
            got = trial->second;
            return true;
        }
    }
    if (!Negotiate(d.pcm, scope, static_cast<int>(channels), rate, wish.period, got)) return false;
    std::lock_guard<std::mutex> lock(Settings().mutex);
    Settings().trials[key] = got;
    return true;
}

class AlsaStream {
public:
    ~AlsaStream() { Stop(); }

    bool Open(const AlsaDevice& device, AudioScope scope, int channels, double rate, int period, std::string& error) {
        scope_ = scope;
        id_ = device.id;
        int rc = snd_pcm_open(&pcm_, device.pcm.c_str(), Stream(scope), 0);
        if (rc >= 0) rc = Configure(pcm_, channels, rate, period, got_);
        if (rc < 0) {
            error = device.pcm + ": " + snd_strerror(rc);
            if (pcm_) snd_pcm_close(pcm_);
            pcm_ = nullptr;
            return false;
        }
        channels_ = channels;
        period_ = got_.period;
        planar_.assign(static_cast<size_t>(channels_) * static_cast<size_t>(period_), 0.0f);
        ptrs_.assign(static_cast<size_t>(channels_), nullptr);
        for (int c = 0; c < channels_; ++c) ptrs_[static_cast<size_t>(c)] = planar_.data() + static_cast<size_t>(c) * period_;
        interleaved_.assign(static_cast<size_t>(channels_) * static_cast<size_t>(period_) *
                                static_cast<size_t>(alsa::SampleBytes(got_.format)),
                            0);
        std::lock_guard<std::mutex> lock(Settings().mutex);
        Live& live = Settings().live[{id_, Index(scope_)}];
        ++live.streams;
        live.got = got_;
        return true;
    }

    double Rate() const { return got_.rate; }
    const Negotiated& Got() const { return got_; }

    void Start(const EngineSetup& setup) {
        setup_ = setup;
        quit_.store(false);
        thread_ = Thread(scope_ == AudioScope::Output ? "mv-alsa-output" : "mv-alsa-input", [this] { Run(); }, ThreadPriority::Realtime);
    }

    void Stop() {
        if (thread_.Joinable()) {
            quit_.store(true);
            thread_.Join();
        }
        if (pcm_) {
            snd_pcm_drop(pcm_);
            snd_pcm_close(pcm_);
            pcm_ = nullptr;
            std::lock_guard<std::mutex> lock(Settings().mutex);
            auto live = Settings().live.find({id_, Index(scope_)});
            if (live != Settings().live.end() && --live->second.streams <= 0) Settings().live.erase(live);
        }
    }

private:
    static void SleepUntil(double ms) {
        const double s = std::floor(ms / 1000.0);
        timespec ts{static_cast<time_t>(s), static_cast<long>((ms - s * 1000.0) * 1e6)};
        if (ts.tv_nsec >= 1000000000L) ts.tv_nsec = 999999999L;
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {}
    }

    void Run() {
        SoundLibraryCall call; // the stream thread is the layer's for its whole life
        const bool output = scope_ == AudioScope::Output;
        // A device that keeps time starts with its buffer full of silence, so
        // that from the first render on each transfer waits for one period to
        // play, as every later one does (no burst of renders at the start).
        if (output && got_.keepsTime && !Prefill()) {
            if (setup_.notify) setup_.notify(setup_.notifyUser);
            return;
        }
        // A chain that ends in "null" (a file PCM, say) takes and gives audio as
        // fast as it is asked: we keep its time, a period per period's length,
        // from the first render on (or the first period captured). Anything
        // else keeps its own; the system clock drifts from a card's.
        const double periodMs = period_ * 1000.0 / got_.rate;
        const double bufferMs = got_.buffer * 1000.0 / got_.rate;
        const uint64_t lead = output ? 0 : 1;
        double originMs = AudioSteadyNowMs();
        uint64_t periods = 0;
        while (!quit_.load(std::memory_order_relaxed)) {
            if (!got_.keepsTime) {
                const double dueMs = originMs + static_cast<double>(periods + lead) * periodMs;
                const double nowMs = AudioSteadyNowMs();
                if (nowMs - dueMs > bufferMs) originMs = nowMs - static_cast<double>(periods + lead) * periodMs; // fell behind: start afresh, as after an xrun
                else if (dueMs > nowMs) SleepUntil(dueMs);
                if (quit_.load(std::memory_order_relaxed)) break;
            }
            if (!(output ? PlayPeriod() : CapturePeriod())) {
                if (setup_.notify) setup_.notify(setup_.notifyUser); // the device went away
                break;
            }
            ++periods;
        }
    }

    bool Prefill() {
        std::fill(interleaved_.begin(), interleaved_.end(), uint8_t{0});
        for (int done = 0; done < got_.buffer;) {
            const int n = std::min(period_, got_.buffer - done);
            if (!Transfer(interleaved_.data(), n)) return false;
            done += n;
        }
        return true;
    }

    // Transfers `frames`; recovers from xruns. False when the device is gone.
    bool Transfer(void* data, int frames) {
        snd_pcm_sframes_t done = 0;
        auto* bytes = static_cast<uint8_t*>(data);
        const int frameBytes = channels_ * alsa::SampleBytes(got_.format);
        while (done < frames && !quit_.load(std::memory_order_relaxed)) {
            const snd_pcm_uframes_t left = static_cast<snd_pcm_uframes_t>(frames - done);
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
        alsa::PackSamples(ptrs_.data(), channels_, period_, got_.format, interleaved_.data());
        return Transfer(interleaved_.data(), period_);
    }

    bool CapturePeriod() {
        if (!Transfer(interleaved_.data(), period_)) return false;
        alsa::UnpackSamples(interleaved_.data(), channels_, period_, got_.format, ptrs_.data());
        if (setup_.tap) setup_.tap->Push(ptrs_.data(), channels_, period_);
        return true;
    }

    snd_pcm_t* pcm_ = nullptr;
    uint32_t id_ = 0;
    AudioScope scope_ = AudioScope::Output;
    Negotiated got_;
    int channels_ = 0;
    int period_ = kDefaultPeriod;
    EngineSetup setup_;
    std::vector<float> planar_;
    std::vector<float*> ptrs_;
    std::vector<uint8_t> interleaved_;
    std::atomic<bool> quit_{false};
    Thread thread_;
};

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
        const AlsaStream* running = scope == AudioScope::Output ? out_.get() : in_.get();
        Negotiated got;
        if (running) got = running->Got();
        else if (!Accepted(*d, scope, got)) return false;
        format.rate = got.rate;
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
            if (!out_->Open(*d, AudioScope::Output, std::max(setup.outputFormat.channels, 1), setup.outputFormat.rate,
                            WishFor(d->id).period, error) ||
                !RunsAtRate(*out_, setup.outputFormat.rate, d->pcm, error)) {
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
            if (!in_->Open(*d, AudioScope::Input, setup.tap->Channels(), in.rate, WishFor(d->id).period, error) ||
                !RunsAtRate(*in_, in.rate, d->pcm, error)) {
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
    // The caller was told a rate when it set up; a device that settled on
    // another since would play at the wrong pitch.
    static bool RunsAtRate(const AlsaStream& stream, double told, const std::string& pcm, std::string& error) {
        if (stream.Rate() == told) return true;
        error = pcm + ": runs at " + std::to_string(static_cast<long>(stream.Rate())) + " Hz, not " +
                std::to_string(static_cast<long>(told)) + " Hz";
        return false;
    }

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
        // Probing PCMs that cannot open is a normal answer here (a machine
        // with no card): alsa-lib's refusals go to the trace, as every
        // message of a layer call does. Failures still come back as codes.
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
        name = d->label;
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
        Negotiated got;
        switch (property) {
        case AudioDeviceProperty::NominalRate:
        case AudioDeviceProperty::BufferFrames: {
            const AudioScope main = d->dir[1].channels > 0 ? AudioScope::Output : AudioScope::Input;
            if (!Accepted(*d, main, got)) return false;
            value = property == AudioDeviceProperty::NominalRate ? got.rate : got.period;
            return value > 0;
        }
        // The device's buffer beyond the period in transfer, which is a term of its own.
        case AudioDeviceProperty::Latency:
            if (!Accepted(*d, scope, got)) return false;
            value = got.buffer - got.period;
            return true;
        case AudioDeviceProperty::SafetyOffset: value = 0; return true;
        case AudioDeviceProperty::StreamLatency: value = 0; return d->dir[Index(scope)].channels > 0;
        }
        return false;
    }

    bool SetProperty(uint32_t id, AudioDeviceProperty property, double value) override {
        if (!Find(id) || !std::isfinite(value) || value <= 0 || value > 1e7) return false;
        std::lock_guard<std::mutex> lock(Settings().mutex);
        Wish& wish = Settings().wishes[id];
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
        std::vector<AlsaDevice> previous = std::move(devices_);
        devices_.clear();
        {
            std::lock_guard<std::mutex> lock(Settings().mutex);
            Settings().trials.clear(); // devices come and go; ask them afresh
        }
        for (const alsa::PcmEntry& e : alsa::ListedPcms(Hints())) {
            AlsaDevice d;
            d.pcm = e.pcm;
            d.label = e.label;
            d.id = AudioDeviceIdFor("alsa:" + e.pcm);
            d.dir[0] = Probe(e.pcm, AudioScope::Input);
            d.dir[1] = Probe(e.pcm, AudioScope::Output);
            if (d.dir[0].channels == 0 && d.dir[1].channels == 0) {
                // A card opens once: while a stream of ours holds it, it is still there.
                auto was = std::find_if(previous.begin(), previous.end(), [&](const AlsaDevice& p) { return p.id == d.id; });
                if (was == previous.end() || !HasLiveStream(d.id)) continue;
                d.dir[0] = was->dir[0];
                d.dir[1] = was->dir[1];
            }
            devices_.push_back(std::move(d));
        }
    }

    static bool HasLiveStream(uint32_t id) {
        std::lock_guard<std::mutex> lock(Settings().mutex);
        for (int s = 0; s < 2; ++s)
            if (Settings().live.count({id, s})) return true;
        return false;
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
