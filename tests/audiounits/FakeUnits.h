/*
 * Provides an Audio Unit whose behaviour a test sets in advance and whose calls it can inspect
 * afterwards. A FakeComponent registers a factory with the component registry; creating a plugin
 * by its identifier runs that factory, which builds a FakeUnit from the stored FakeConfig. The
 * unit's allocation, render and MIDI callbacks follow the config and write what they saw into a
 * FakeRecord, which the test shares through the component. With a deferred component, the handle
 * stays instantiating until the test calls Complete().
 */
#pragma once
// A configurable unit for facade tests, registered under codes of its own
// ("aufx"/"aumu" + subtype + "Test") for the lifetime of a FakeComponent.
#include "platform/audiounits/AUInternal.h"
#include "platform/os/components/Components.h"

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace autest {

using namespace Platform;

struct FakeConfig {
    int inputBuses = 1;
    int outputBuses = 1;
    std::set<uint32_t> channels{1, 2}; // formats the unit accepts
    double latencySeconds = 0.0;
    std::optional<os::ComponentError> allocateError; // with an empty text: allocation fails without one
    // This switch decides; allocateError is read only when it is set. Left empty, the allocation
    // fails without an error object.
    bool allocateFails = false;
    // A nonzero value is returned from the render before input is pulled or output written.
    int32_t renderStatus = 0;
    bool repointOutput = false;   // renders into memory of its own and repoints the buffers
    // A value below the render's frames leaves the rest of the output at zero. It must not exceed
    // 8192, the size of one slot in the unit's own memory.
    uint32_t pullFrames = 0;      // frames asked of the input supplier (0: the render's frames)
    bool pullIntoNullBuffers = false; // asks for input into buffers without memory
    uint32_t pullBufferCount = 0; // buffers asked for (0: the output's channel count)
    float outputValue = 0.5f;     // written without input
    struct Param {
        uint64_t address;
        std::string identifier;
        std::optional<std::string> displayName;
        float minValue, maxValue, value;
        std::optional<std::string> unitName;
    };
    std::vector<Param> params;
};

// What renders saw, for assertions.
struct FakeRecord {
    std::vector<double> sampleTimes;
    struct Midi {
        int64_t time = 0;
        int length = 0;
        uint8_t bytes[3] = {};
        std::vector<uint8_t> Bytes() const { return std::vector<uint8_t>(bytes, bytes + length); }
    };
    Midi midi[16]; // the first 16 events of at most 3 bytes
    // Counts stored events, so it stops at 16 and does not include longer ones.
    size_t midiCount = 0;
    int32_t lastPullStatus = 0;
    std::vector<float> pulled; // first pulled channel of the last render
    // Rewritten only when more than one buffer is pulled; otherwise it keeps the samples of an
    // earlier render.
    std::vector<float> pulledSecond;
    bool renderedWithSupplier = false;
    uint32_t maxFramesAtAllocate = 0;
    int viewRequests = 0;
    bool failNextAllocate = false; // the next allocation fails without an error object
    // The test calls this itself to deliver a view controller, at a moment of its choosing. A
    // later request replaces it.
    std::function<void(std::shared_ptr<os::ViewController>)> pendingView; // set by RequestViewController
};

class FakeUnit final : public os::Unit {
public:
    // The base class is initialised before the members, so the bus counts are read before config
    // is moved from.
    FakeUnit(FakeConfig config, std::shared_ptr<FakeRecord> record)
        : Unit(config.inputBuses, config.outputBuses), config_(std::move(config)), record_(std::move(record)) {
        // Without parameters no tree is made and Tree() returns null, which gives tests a unit
        // that has no tree.
        if (!config_.params.empty()) {
            tree_ = std::make_unique<os::ParameterTree>();
            for (const auto& p : config_.params)
                tree_->Add(p.address, p.identifier, p.displayName, p.minValue, p.maxValue, p.value, p.unitName);
        }
        // Eight slots of 8192 samples: pulled input starts at slot 0 and output uses slots 4 to 7.
        // The memory is taken once, here, so Render does not allocate it and pointers into it hold
        // for the unit's lifetime.
        own_.assign(8 * 8192, 0.0f);
    }
    double LatencySeconds() const override { return config_.latencySeconds; }
    // The block carries a plain pointer to this unit, so whoever calls it must keep the unit
    // alive.
    os::RenderBlock GetRenderBlock() override { return {&FakeUnit::Render, this}; }
    os::MidiBlock GetMidiBlock() override { return {&FakeUnit::Midi, this}; }
    void RequestViewController(std::function<void(std::shared_ptr<os::ViewController>)> completion) override {
        ++record_->viewRequests;
        record_->pendingView = std::move(completion);
    }
    os::ParameterTree* Tree() { return tree_.get(); }

protected:
    // Only the channel count matters; bus, scope and rate are ignored. With channels {1} a stereo
    // request is refused and a mono one accepted.
    bool AcceptsFormat(os::BusScope, int, const os::StreamFormat& f) override { return config_.channels.count(f.channels) > 0; }
    bool OnAllocate(std::optional<os::ComponentError>& error) override {
        // Stored before the failure checks, so a failing allocation leaves its frame limit behind
        // too.
        record_->maxFramesAtAllocate = MaximumFramesToRender();
        if (record_->failNextAllocate) {
            // Cleared before returning, so the allocation after this one can succeed.
            record_->failNextAllocate = false;
            return false;
        }
        if (config_.allocateFails) {
            error = config_.allocateError;
            return false;
        }
        // Reserved ahead so that recording in Render stays within this capacity and does not
        // allocate on the audio thread.
        record_->pulled.reserve(8192);
        record_->pulledSecond.reserve(8192);
        record_->sampleTimes.reserve(1024);
        return true;
    }

private:
    static int32_t Render(void* context, uint32_t*, double time, uint32_t frames, int, os::AudioBufferList* out,
                          const os::InputSupplier* input) {
        auto* self = static_cast<FakeUnit*>(context);
        FakeRecord& r = *self->record_;
        // Times beyond the reserved capacity are dropped, because growing the vector would
        // allocate during a render.
        if (r.sampleTimes.size() < r.sampleTimes.capacity()) r.sampleTimes.push_back(time);
        r.renderedWithSupplier = input != nullptr;
        if (self->config_.renderStatus) return self->config_.renderStatus;
        if (input) {
            os::AudioBufferList pull;
            // The count is passed on as asked, while the loop below fills no more entries than the
            // list can hold. A configured count above the capacity therefore reaches the supplier
            // unchanged.
            pull.count = self->config_.pullBufferCount ? self->config_.pullBufferCount : out->count;
            const uint32_t n = self->config_.pullFrames ? self->config_.pullFrames : frames;
            for (uint32_t i = 0; i < pull.count && i < os::kAudioBufferListCapacity; ++i) {
                pull.buffers[i].numberChannels = 1;
                // When skipped, the supplier gets entries without memory and has to point them at
                // its own before it reports success, because the samples are read from there
                // below.
                if (!self->config_.pullIntoNullBuffers) {
                    pull.buffers[i].data = self->own_.data() + i * 8192;
                    pull.buffers[i].dataByteSize = n * 4;
                }
            }
            r.lastPullStatus = input->pull(input->context, n, 0, &pull);
            // A supplier error ends the render with that status, before the output is written.
            if (r.lastPullStatus) return r.lastPullStatus;
            const auto* first = static_cast<const float*>(pull.buffers[0].data);
            r.pulled.assign(first, first + n);
            if (pull.count > 1) {
                const auto* second = static_cast<const float*>(pull.buffers[1].data);
                r.pulledSecond.assign(second, second + n);
            }
            // Outputs beyond the pulled channels repeat the last one: with one pulled buffer and
            // two outputs, both get buffer 0. If 64 of 256 frames were pulled, samples 64 to 255
            // become zero.
            for (uint32_t i = 0; i < out->count; ++i) {
                const auto* src = static_cast<const float*>(pull.buffers[std::min(i, pull.count - 1)].data);
                Write(self, out, i, frames, [&](uint32_t k) { return k < n ? src[k] : 0.0f; });
            }
        } else {
            for (uint32_t i = 0; i < out->count; ++i)
                Write(self, out, i, frames, [&](uint32_t) { return self->config_.outputValue; });
        }
        return 0;
    }
    template <typename F>
    static void Write(FakeUnit* self, os::AudioBufferList* out, uint32_t i, uint32_t frames, F value) {
        auto* dst = static_cast<float*>(out->buffers[i].data);
        // An output without memory is treated like a repointed one: the caller finds the samples
        // through the changed data pointer. Output 1 gets slot 5, and so would output 5, since the
        // slots repeat after four.
        if (self->config_.repointOutput || !dst) {
            dst = self->own_.data() + (4 + i % 4) * 8192;
            out->buffers[i].data = dst;
        }
        for (uint32_t k = 0; k < frames; ++k) dst[k] = value(k);
    }
    static int32_t Midi(void* context, int64_t time, uint8_t, int length, const uint8_t* bytes) {
        auto* self = static_cast<FakeUnit*>(context);
        FakeRecord& r = *self->record_;
        // Longer events, and those after the sixteenth, are dropped but still answered with
        // success. The fixed array keeps this free of allocation.
        if (r.midiCount < 16 && length <= 3) {
            FakeRecord::Midi& m = r.midi[r.midiCount++];
            m.time = time;
            m.length = length;
            std::copy(bytes, bytes + length, m.bytes);
        }
        return 0;
    }

    FakeConfig config_;
    std::shared_ptr<FakeRecord> record_;
    std::vector<float> own_;
};

// Registers a fake for the lifetime of the object. With `deferred`, the
// instantiation completes only when Complete() is called (from any thread).
class FakeComponent {
public:
    // The array reference takes exactly four characters and their terminator, so a code of another
    // length does not compile.
    FakeComponent(const char (&subtype)[5], FakeConfig config, bool instrument = false, bool deferred = false)
        : record(std::make_shared<FakeRecord>()) {
        description = {os::FourCC(instrument ? "aumu" : "aufx"), os::FourCC(subtype), os::FourCC("Test"), 0, 0};
        // The factory and this object share the state, so the factory does not depend on this
        // object's address or lifetime.
        auto shared = std::make_shared<State>();
        shared->config = std::move(config);
        shared->record = record;
        shared->deferred = deferred;
        state_ = shared;
        id_ = os::RegisterComponent(description, std::string("Test: Fake ") + subtype, std::string("Test"),
                                    [shared](os::InstantiateCompletion done) {
                                        auto unit = std::make_shared<FakeUnit>(shared->config, shared->record);
                                        shared->lastUnit = unit;
                                        // The pending callback holds the unit strongly until
                                        // Complete() drops it. There is room for one: a second
                                        // creation before then replaces the first.
                                        if (shared->deferred) shared->pending = [unit, done] { done(unit, std::nullopt); };
                                        else done(unit, std::nullopt);
                                    });
    }
    // Units already created keep working, as they hold their own copy of the config and a share of
    // the record.
    ~FakeComponent() { os::UnregisterComponent(id_); }

    PluginDesc Desc() const {
        PluginDesc d;
        d.format = "au";
        d.identifier = MakeAuIdentifier(description);
        d.name = "fake";
        return d;
    }
    // Runs the completion on the calling thread, then releases it along with the unit it held. It
    // does nothing when no instantiation is waiting.
    void Complete() {
        if (state_->pending) state_->pending();
        state_->pending = nullptr;
    }
    // Null before the first instantiation, and again once the last owner has let the unit go.
    std::shared_ptr<FakeUnit> Unit() const { return state_->lastUnit.lock(); }

    os::ComponentDescription description;
    std::shared_ptr<FakeRecord> record;

private:
    struct State {
        FakeConfig config;
        std::shared_ptr<FakeRecord> record;
        bool deferred = false;
        std::function<void()> pending;
        std::weak_ptr<FakeUnit> lastUnit;
    };
    std::shared_ptr<State> state_;
    uint64_t id_ = 0;
};

// Creates, polls once (instantiation is synchronous unless deferred) and
// checks the handle is ready.
inline PluginHandle* CreateReady(const PluginDesc& desc, double rate = 48000.0, int frames = 256) {
    PluginHandle* h = PluginCreate(desc, rate, frames);
    std::string error;
    if (PluginPoll(h, error) != kPluginStatusReady) {
        // The handle is destroyed on failure, so a caller has nothing to clean up after a null
        // result. The error text is not passed on.
        PluginDestroy(h);
        return nullptr;
    }
    return h;
}

// The format is not set and stays at PluginDesc's default.
inline PluginDesc ReferenceDesc(const os::ComponentDescription& d) {
    PluginDesc desc;
    desc.identifier = MakeAuIdentifier(d);
    desc.name = "reference";
    return desc;
}

} // namespace autest
