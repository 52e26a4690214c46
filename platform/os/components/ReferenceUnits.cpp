// The built-in reference units: a gain effect, a mono-only effect and a sine
// instrument. They serve the demo and the command-line front end, and show
// hosts every shape of unit: effect with input, effect that refuses stereo,
// instrument without input that plays MIDI notes.
#include "platform/os/components/Components.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace Platform::os {

// Registers factories for two unit classes, an effect and an instrument, that share one rendering
// pattern. OnAllocate must run first: it sizes the private sample memory and sets the frame limit,
// which starts at zero, so an earlier render of one or more frames is refused. Each render call
// then checks its arguments, lets PrepareOutput settle where samples go, and fills those buffers.
// The effect fills them by pulling its input, the instrument by applying queued MIDI events to its
// voices. Parameter values are read once per render call, so a change takes effect at the next
// buffer.
uint64_t RegisterBuiltInComponent(ComponentDescription description, std::string name, std::string manufacturerName,
                                  Instantiator instantiate); // ComponentRegistry.cpp

namespace {

constexpr double kTwoPi = 6.283185307179586;

// Points buffers without memory at the unit's own, and trims every buffer's
// byte size to the frames rendered.
bool PrepareOutput(AudioBufferList* out, uint32_t frames, std::vector<float>& own, uint32_t stride) {
    for (uint32_t i = 0; i < out->count; ++i) {
        AudioBuffer& b = out->buffers[i];
        if (!b.data) {
            // The private memory holds one slice of `stride` floats per channel, so a buffer list
            // longer than the channel count fails here instead of running past the end. With
            // stride 512 and two channels, buffer 1 starts at float 512 and buffer 2 is refused.
            if (static_cast<size_t>(i + 1) * stride > own.size() || frames > stride) return false;
            b.data = own.data() + static_cast<size_t>(i) * stride;
            b.dataByteSize = frames * sizeof(float);
        }
        // Memory supplied by the caller must already hold the whole request: 512 frames need 2048
        // bytes.
        if (b.dataByteSize < frames * sizeof(float)) return false;
    }
    return true;
}

// Gain and mono-only effects: pull the input straight into the output
// buffers, then scale.
class EffectUnit final : public Unit {
public:
    // The mono variant gets no parameter tree, so `gain_` stays null and Render passes its input
    // through unscaled.
    explicit EffectUnit(bool monoOnly) : Unit(1, 1), monoOnly_(monoOnly) {
        if (!monoOnly_) {
            tree_ = std::make_unique<ParameterTree>();
            gain_ = &tree_->Add(0, "gain", std::string("Gain"), 0.0f, 2.0f, 1.0f, std::string("linear"));
        }
    }

    // The block carries a raw pointer to this unit, so the unit must outlive every use of the
    // block.
    RenderBlock GetRenderBlock() override { return {&EffectUnit::Render, this}; }

protected:
    bool AcceptsFormat(BusScope scope, int bus, const StreamFormat& format) override {
        if (monoOnly_ && format.channels != 1) return false;
        return Unit::AcceptsFormat(scope, bus, format);
    }
    bool OnAllocate(std::optional<ComponentError>& error) override {
        const StreamFormat in = Format(BusScope::Input, 0), out = Format(BusScope::Output, 0);
        // Input is pulled straight into the output buffers, with no step that could mix or
        // duplicate channels, so both sides must have the same count.
        if (in.channels != out.channels) {
            error = ComponentError{kComponentErrFormatNotSupported, "input and output channel counts differ"};
            return false;
        }
        stride_ = MaximumFramesToRender();
        own_.assign(static_cast<size_t>(stride_) * out.channels, 0.0f);
        return true;
    }

private:
    static int32_t Render(void* context, uint32_t*, double, uint32_t frames, int bus, AudioBufferList* out,
                          const InputSupplier* input) {
        auto* self = static_cast<EffectUnit*>(context);
        if (bus != 0 || !out) return kComponentErrInvalidParameter;
        if (frames > self->stride_) return kComponentErrTooManyFrames;
        if (!input || !input->pull) return kComponentErrNoConnection;
        if (!PrepareOutput(out, frames, self->own_, self->stride_)) return kComponentErrInvalidParameter;
        // A nonzero result from the input goes back to the caller unchanged, before any scaling.
        if (const int32_t err = input->pull(input->context, frames, 0, out)) return err;
        const float g = self->gain_ ? self->gain_->value.load(std::memory_order_relaxed) : 1.0f;
        if (g == 1.0f) return 0;
        for (uint32_t i = 0; i < out->count; ++i) {
            auto* d = static_cast<float*>(out->buffers[i].data);
            // The size is read again because the pull received this list and may have shortened a
            // buffer; scaling stays within what is now declared.
            const uint32_t n = std::min<uint32_t>(frames, out->buffers[i].dataByteSize / sizeof(float));
            if (d)
                for (uint32_t k = 0; k < n; ++k) d[k] *= g;
        }
        return 0;
    }

    bool monoOnly_;
    Parameter* gain_ = nullptr;
    std::vector<float> own_;
    uint32_t stride_ = 0;
};

// Sine instrument: eight voices, note-on/off with a 5 ms ramp, and a volume.
class SineUnit final : public Unit {
public:
    SineUnit() : Unit(0, 1) {
        tree_ = std::make_unique<ParameterTree>();
        volume_ = &tree_->Add(0, "volume", std::string("Volume"), 0.0f, 1.0f, 0.5f, std::string("linear"));
    }

    RenderBlock GetRenderBlock() override { return {&SineUnit::Render, this}; }
    MidiBlock GetMidiBlock() override { return {&SineUnit::Schedule, this}; }

protected:
    bool OnAllocate(std::optional<ComponentError>&) override {
        const StreamFormat out = Format(BusScope::Output, 0);
        rate_ = out.sampleRate;
        stride_ = MaximumFramesToRender();
        own_.assign(static_cast<size_t>(stride_) * out.channels, 0.0f);
        // Reallocation silences every voice and drops events still queued. These resets are not
        // coordinated with Schedule or Render, so neither may be running.
        voices_ = {};
        head_.store(0);
        tail_.store(0);
        return true;
    }

private:
    struct Voice {
        // -1 means no key holds the voice. It may still be fading, so a voice is free only when
        // its level is zero as well.
        int note = -1;
        double phase = 0.0, increment = 0.0;
        float level = 0.0f, target = 0.0f;
    };
    struct Event {
        int64_t time;
        uint8_t status, data1, data2;
    };
    // The indices count up without being reduced, and 256 divides 2^32, so the slot order survives
    // their wraparound.
    static constexpr uint32_t kRing = 256;

    // The audio thread schedules and renders; the ring keeps it lock-free even
    // when a host schedules from another real-time thread.
    static int32_t Schedule(void* context, int64_t time, uint8_t, int length, const uint8_t* bytes) {
        auto* self = static_cast<SineUnit*>(context);
        if (!bytes || length < 1) return kComponentErrInvalidParameter;
        const uint32_t tail = self->tail_.load(std::memory_order_relaxed);
        // Unsigned subtraction gives the number of queued events even after a wrap: head
        // 4294967290 and tail 4 give 10. A full ring rejects the new event and keeps the old ones.
        if (tail - self->head_.load(std::memory_order_acquire) >= kRing) return kComponentErrInvalidParameter;
        self->ring_[tail % kRing] = {time, bytes[0], length > 1 ? bytes[1] : uint8_t(0),
                                     length > 2 ? bytes[2] : uint8_t(0)};
        // The release store comes after the slot is written, so a renderer that sees the new tail
        // also sees the complete event.
        self->tail_.store(tail + 1, std::memory_order_release);
        return 0;
    }

    void Apply(const Event& e) {
        // Dropping the low four bits ignores the MIDI channel: 0x93 is handled as 0x90.
        const uint8_t kind = e.status & 0xF0;
        // A note-on with velocity 0 fails this test and falls to the release branch below.
        if (kind == 0x90 && e.data2 > 0) {
            // Takes the first free voice, or else the quietest one. A taken-over voice keeps its
            // phase and level, so the waveform continues without a jump.
            Voice* v = &voices_[0];
            for (Voice& candidate : voices_) {
                if (candidate.note < 0 && candidate.level == 0.0f) { v = &candidate; break; }
                if (candidate.level < v->level) v = &candidate;
            }
            v->note = e.data1;
            // Note 69 gives 440 Hz, about 0.0576 radians per sample at 48000 Hz; note 81 doubles
            // that.
            v->increment = kTwoPi * 440.0 * std::pow(2.0, (e.data1 - 69) / 12.0) / rate_;
            v->target = e.data2 / 127.0f;
        } else if (kind == 0x80 || kind == 0x90) {
            // There is no early exit, because repeated note-ons can leave several voices holding
            // the same note.
            for (Voice& v : voices_)
                if (v.note == e.data1) {
                    v.note = -1;
                    v.target = 0.0f;
                }
        } else if (kind == 0xB0 && (e.data1 == 120 || e.data1 == 123)) {
            // Both controllers release through the usual ramp; neither cuts the sound at once.
            for (Voice& v : voices_) {
                v.note = -1;
                v.target = 0.0f;
            }
        }
    }

    static int32_t Render(void* context, uint32_t*, double sampleTime, uint32_t frames, int bus, AudioBufferList* out,
                          const InputSupplier*) {
        auto* self = static_cast<SineUnit*>(context);
        if (bus != 0 || !out) return kComponentErrInvalidParameter;
        if (frames > self->stride_) return kComponentErrTooManyFrames;
        if (!PrepareOutput(out, frames, self->own_, self->stride_)) return kComponentErrInvalidParameter;
        auto* first = out->count ? static_cast<float*>(out->buffers[0].data) : nullptr;
        if (!first) return 0;
        const float volume = self->volume_->value.load(std::memory_order_relaxed);
        // At 48000 Hz the step is 1/240, so a full-scale change takes 240 samples and a smaller
        // one proportionally fewer.
        const float step = static_cast<float>(1.0 / (0.005 * self->rate_));
        uint32_t head = self->head_.load(std::memory_order_relaxed);
        const uint32_t tail = self->tail_.load(std::memory_order_acquire);
        for (uint32_t k = 0; k < frames; ++k) {
            while (head != tail) {
                const Event& e = self->ring_[head % kRing];
                // A time in the negative range counts as an offset from the immediate constant;
                // other times are absolute. With sampleTime 1000, an event at 1010 gives 10 and is
                // applied just before sample 10 is computed.
                const int64_t at = e.time >= kEventSampleTimeImmediate && e.time < 0
                                       ? e.time - kEventSampleTimeImmediate
                                       : e.time - static_cast<int64_t>(sampleTime);
                // Only the oldest event is examined, so a later one never overtakes it. On the
                // last frame the break cannot happen, and everything up to the tail read above is
                // applied.
                if (at > static_cast<int64_t>(k) && k + 1 < frames) break;
                self->Apply(e);
                ++head;
            }
            float sum = 0.0f;
            for (Voice& v : self->voices_) {
                // Clamping with min and max lands exactly on the target, which the exact
                // comparisons with zero here and in Apply depend on.
                if (v.level < v.target) v.level = std::min(v.target, v.level + step);
                else if (v.level > v.target) v.level = std::max(v.target, v.level - step);
                if (v.level == 0.0f && v.note < 0) continue;
                sum += v.level * static_cast<float>(std::sin(v.phase));
                v.phase += v.increment;
                // One subtraction is enough as long as the note's frequency is below the sample
                // rate.
                if (v.phase >= kTwoPi) v.phase -= kTwoPi;
            }
            first[k] = sum * volume;
        }
        // Slots are handed back only after the loop has finished reading them, so Schedule cannot
        // overwrite an event in use.
        self->head_.store(head, std::memory_order_release);
        // The voices are rendered once and copied to the other channels. A buffer sharing the
        // first one's memory already has the samples.
        for (uint32_t i = 1; i < out->count; ++i)
            if (out->buffers[i].data && out->buffers[i].data != first)
                std::copy(first, first + frames, static_cast<float*>(out->buffers[i].data));
        return 0;
    }

    Parameter* volume_ = nullptr;
    double rate_ = 48000.0;
    uint32_t stride_ = 0;
    std::vector<float> own_;
    std::array<Voice, 8> voices_{};
    std::array<Event, kRing> ring_{};
    std::atomic<uint32_t> head_{0}, tail_{0};
};

// The completion runs before the instantiator returns, and each call makes a new unit.
template <typename Make>
Instantiator Immediately(Make make) {
    return [make](InstantiateCompletion done) { done(make(), std::nullopt); };
}

} // namespace

void RegisterReferenceUnits() {
    RegisterBuiltInComponent(kReferenceGain, "Morvanta: Gain", "Morvanta",
                             Immediately([] { return std::make_shared<EffectUnit>(false); }));
    RegisterBuiltInComponent(kReferenceSine, "Morvanta: Sine", "Morvanta",
                             Immediately([] { return std::make_shared<SineUnit>(); }));
    RegisterBuiltInComponent(kReferenceMono, "Morvanta: Mono Effect", "Morvanta",
                             Immediately([] { return std::make_shared<EffectUnit>(true); }));
}

} // namespace Platform::os
