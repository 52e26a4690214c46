// Configuring VST3 instances and running their processing calls.
#include "platform/audiounits/AudioUnits.h"
#include "platform/plugins/PluginFormat.h"
#include "platform/vst3/VST3.h"
#include "platform/vst3/VST3Internal.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace Platform {

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace {

// Configuring stops the instance, agrees on bus layouts, starts it again and then builds the
// buffers and process data that the blocks reuse. A render block fills in time and parameter
// values, aims the first buses at the caller's channels or at scratch memory, runs the plug-in,
// and copies or clears the output where needed. Note events and parameter values gather between
// blocks and are used up by the next one. The order matters: buffer sizes depend on the negotiated
// layouts, and rendering does nothing until processing has been started.
constexpr int32 kMaxBlock = 4096;
// Used when the handle's sample rate is zero or negative, so that the division in ResetTransport
// has a positive rate.
constexpr double kFallbackRate = 48000.0;
constexpr int32 kMaxBuses = 64;
// An arrangement is a mask with one bit per speaker, so ChannelCount only counts bits: 3 gives two
// channels, 0x80000 gives one, and 0 gives none.
constexpr SpeakerArrangement kStereo = 3;
constexpr SpeakerArrangement kMono = 0x80000;
constexpr uint32 kTransportFlags = ProcessContext::kPlaying | ProcessContext::kProjectTimeMusicValid |
                                   ProcessContext::kTempoValid | ProcessContext::kTimeSigValid;
// Stops the build if the SDK's flags ever add up to another value than the one expected here.
static_assert(kTransportFlags == 0x2602);

int32 ChannelCount(SpeakerArrangement arrangement) { return std::popcount(static_cast<uint64_t>(arrangement)); }

// When the processor does not tell its arrangement, the bus's channel count decides: one channel
// is taken as mono, and any other count, or no bus info at all, as stereo.
SpeakerArrangement CurrentArrangement(PluginVST3State* st, BusDirection dir, int32 index) {
    SpeakerArrangement arrangement = 0;
    if (st->processor->getBusArrangement(dir, index, arrangement) == kResultOk) return arrangement;
    BusInfo info{};
    if (st->component->getBusInfo(kAudio, dir, index, info) == kResultOk && info.channelCount == 1) return kMono;
    return kStereo;
}

void ReadArrangements(PluginVST3State* st, std::vector<SpeakerArrangement>& ins,
                      std::vector<SpeakerArrangement>& outs) {
    for (size_t i = 0; i < ins.size(); ++i) ins[i] = CurrentArrangement(st, kInput, static_cast<int32>(i));
    for (size_t i = 0; i < outs.size(); ++i) outs[i] = CurrentArrangement(st, kOutput, static_cast<int32>(i));
}

// One pointer per channel of every bus, all aimed at `target`; each bus record
// points at its first pointer.
void BuildBuses(const std::vector<SpeakerArrangement>& arrangements, std::vector<AudioBusBuffers>& buses,
                std::vector<float*>& ptrs, float* target, bool silenceAfterFirst) {
    // The pointers are counted and allocated before any bus is filled in, because the buses keep
    // addresses inside `ptrs` and a later growth would leave them dangling. A stereo bus followed
    // by a mono one needs three pointers, and the second bus starts at offset 2.
    size_t total = 0;
    for (SpeakerArrangement a : arrangements) total += static_cast<size_t>(ChannelCount(a));
    ptrs.assign(total, target);
    buses.assign(arrangements.size(), AudioBusBuffers{});
    size_t offset = 0;
    for (size_t b = 0; b < arrangements.size(); ++b) {
        const int32 channels = ChannelCount(arrangements[b]);
        buses[b].numChannels = channels;
        // A bus without channels gets null, since `offset` may already be at the end of `ptrs`.
        buses[b].channelBuffers32 = channels > 0 ? &ptrs[offset] : nullptr;
        // One flag bit per channel: two channels give binary 11. Shifting a 64-bit value by 64 is
        // undefined, so 64 channels take the all-ones value directly.
        if (silenceAfterFirst && b > 0)
            buses[b].silenceFlags = channels >= 64 ? ~uint64(0) : ((uint64(1) << channels) - 1);
        offset += static_cast<size_t>(channels);
    }
}

// A configuration starts from a stopped, inactive instance.
void StopProcessing(PluginHandle* handle, PluginVST3State* st) {
    // Stays 0 until a configuration has fully succeeded, so a failed one leaves no frames to
    // render.
    handle->renderFrames = 0;
    // Taken down in the reverse order of StartProcessing: processing ends before the component is
    // made inactive. The two flags keep either call from being made when its start never happened.
    if (st->processing) {
        st->processor->setProcessing(false);
        st->processing = false;
    }
    if (st->active) {
        st->component->setActive(false);
        st->active = false;
    }
}

// Offers the main buses in order of preference (stereo in and out, mono in
// with stereo out, mono in and out); the plug-in keeps its own layout when it
// accepts none. `ins` and `outs` end up as the arrangements it settled on.
void NegotiateMainBuses(PluginVST3State* st, std::vector<SpeakerArrangement>& ins,
                        std::vector<SpeakerArrangement>& outs) {
    const int32 numIns = static_cast<int32>(ins.size());
    const int32 numOuts = static_cast<int32>(outs.size());
    // Read first so that the buses after the main ones are offered with the arrangement they
    // already have; only index 0 is replaced below.
    ReadArrangements(st, ins, outs);
    if (numIns + numOuts > 0) {
        static constexpr SpeakerArrangement kPreferences[][2] = {
            {kStereo, kStereo}, {kMono, kStereo}, {kMono, kMono}};
        for (const auto& pref : kPreferences) {
            // Copied afresh for each attempt, so every offer starts from the plug-in's own layout.
            std::vector<SpeakerArrangement> tryIns = ins, tryOuts = outs;
            if (numIns > 0) tryIns[0] = pref[0];
            if (numOuts > 0) tryOuts[0] = pref[1];
            // The call covers all buses of both directions at once, with null for a direction that
            // has none.
            if (st->processor->setBusArrangements(numIns ? tryIns.data() : nullptr, numIns,
                                                  numOuts ? tryOuts.data() : nullptr, numOuts) == kResultOk)
                break;
        }
    }
    // Asked again instead of taken from the offer, because a plug-in may settle on a layout of its
    // own even while refusing. The channel counts that rendering relies on come from this answer.
    ReadArrangements(st, ins, outs);
    st->mainInputChannels = numIns > 0 ? ChannelCount(ins[0]) : 0;
    st->mainOutputChannels = numOuts > 0 ? ChannelCount(outs[0]) : 0;
}

// Only the main audio buses and the first event input take part.
void ActivateMainBuses(PluginVST3State* st, bool hasInputs, bool hasOutputs) {
    if (hasInputs) st->component->activateBus(kAudio, kInput, 0, true);
    if (hasOutputs) st->component->activateBus(kAudio, kOutput, 0, true);
    if (st->component->getBusCount(kEvent, kInput) > 0) st->component->activateBus(kEvent, kInput, 0, true);
}

// Sets up, activates and starts processing. setProcessing is optional for a
// plug-in: its refusal is traced and the instance runs all the same.
bool StartProcessing(PluginHandle* handle, PluginVST3State* st, int32 block, double rate, std::string& error) {
    // The setup has to reach the processor while the component is inactive, which StopProcessing
    // has seen to.
    ProcessSetup setup{kRealtime, kSample32, block, rate};
    if (st->processor->setupProcessing(setup) != kResultOk) {
        error = "VST3 setupProcessing failed";
        return false;
    }
    if (st->component->setActive(true) != kResultOk) {
        error = "VST3 setActive failed";
        return false;
    }
    // Recorded right after activation so that the next StopProcessing knows to undo it.
    st->active = true;
    // Read only now because the latency may depend on the rate and block size just set up.
    handle->latencySamples = static_cast<int32_t>(st->processor->getLatencySamples());
    const tresult processingResult = st->processor->setProcessing(true);
    if (processingResult != kResultOk)
        VST3Trace("setProcessing(true) returned %d - continuing (optional call)", static_cast<int>(processingResult));
    // Set even after a refusal, since PluginVST3RenderBlock returns at once while this is false.
    st->processing = true;
    return true;
}

// Everything the render path uses, allocated here so that it allocates
// nothing: scratch buffers, bus records and the process data aimed at them.
void PrepareProcessData(PluginVST3State* st, int32 block, const std::vector<SpeakerArrangement>& ins,
                        const std::vector<SpeakerArrangement>& outs) {
    const size_t frames = static_cast<size_t>(block);
    // Channels lie one after another, each `block` samples long: with 512 frames, channel 1 starts
    // at sample 512. There is room for at least 8 channels, and for more when the main output has
    // them.
    st->outputScratch.assign(frames * static_cast<size_t>(std::max(8, st->mainOutputChannels)), 0.0f);
    // One channel's length is enough for each of these two, as BuildBuses aims every pointer at
    // the same block. Inputs can share silence, and what outputs write to the discard block is
    // never read.
    st->silentInput.assign(frames, 0.0f);
    st->discardOutput.assign(frames, 0.0f);
    BuildBuses(ins, st->inputBuses, st->inputChannelPtrs, st->silentInput.data(), true);
    BuildBuses(outs, st->outputBuses, st->outputChannelPtrs, st->discardOutput.data(), false);

    const int32 numIns = static_cast<int32>(ins.size());
    const int32 numOuts = static_cast<int32>(outs.size());
    ProcessData& pd = st->processData;
    // Points into vectors and members of `st`, so it must be filled after BuildBuses has resized
    // them, and again whenever they are rebuilt.
    pd = ProcessData{};
    pd.processMode = kRealtime;
    pd.symbolicSampleSize = kSample32;
    // PluginVST3RenderBlock sets the real count for each block.
    pd.numSamples = 0;
    pd.numInputs = numIns;
    pd.numOutputs = numOuts;
    pd.inputs = numIns > 0 ? st->inputBuses.data() : nullptr;
    pd.outputs = numOuts > 0 ? st->outputBuses.data() : nullptr;
    pd.inputParameterChanges = &st->inputParamChanges;
    pd.outputParameterChanges = &st->outputParamChanges;
    pd.inputEvents = &st->inputEvents;
    pd.outputEvents = &st->outputEvents;
    pd.processContext = &st->processContext;
}

// The transport a plug-in sees: playing from the start at 120 beats per
// minute in 4/4.
void ResetTransport(PluginVST3State* st, double rate) {
    // 120 beats per minute are two per second, so at 48000 Hz one quarter note lasts 24000
    // samples.
    st->quarterNotesPerSample = 2.0 / rate;
    ProcessContext& ctx = st->processContext;
    ctx = ProcessContext{};
    ctx.sampleRate = rate;
    ctx.projectTimeMusic = 0.0;
    ctx.tempo = 120.0;
    ctx.timeSigNumerator = 4;
    ctx.timeSigDenominator = 4;
    ctx.state = kTransportFlags;
}

} // namespace

bool PluginVST3Configure(PluginHandle* handle, std::string& error) {
    PluginVST3State* st = handle ? handle->vst3 : nullptr;
    // Checked before anything is stopped, so a handle without a processor is left as it was.
    if (!st || !st->component || !st->processor) {
        error = "missing VST3 component or processor";
        return false;
    }
    StopProcessing(handle, st);

    // Keeps every buffer at least one frame and at most kMaxBlock long: 0 becomes 1 and 8192
    // becomes 4096.
    const int32 block = std::clamp<int32>(handle->maxFrames, 1, kMaxBlock);
    st->maxFrames = block;
    const double rate = handle->sampleRate > 0.0 ? handle->sampleRate : kFallbackRate;

    // The counts come from the plug-in and size the vectors below, so a negative or huge one is
    // brought into range first.
    const int32 numIns = std::clamp<int32>(st->component->getBusCount(kAudio, kInput), 0, kMaxBuses);
    const int32 numOuts = std::clamp<int32>(st->component->getBusCount(kAudio, kOutput), 0, kMaxBuses);
    std::vector<SpeakerArrangement> ins(static_cast<size_t>(numIns)), outs(static_cast<size_t>(numOuts));
    // Layouts and bus activation are settled while the instance is still inactive, before
    // StartProcessing.
    NegotiateMainBuses(st, ins, outs);
    ActivateMainBuses(st, numIns > 0, numOuts > 0);

    if (!StartProcessing(handle, st, block, rate, error)) return false;
    PrepareProcessData(st, block, ins, outs);
    ResetTransport(st, rate);
    // Set last, once buffers, process data and transport are all in place.
    handle->renderFrames = block;
    return true;
}

// Refuses a handle without VST3 state, then takes the path shared by the plug-in formats.
bool PluginVST3Prepare(PluginHandle* handle, double sampleRate, int maxFrames, std::string& error) {
    if (!handle || !handle->vst3) {
        error = "plugin not ready";
        return false;
    }
    return PluginPrepare(handle, sampleRate, maxFrames, error);
}

void PluginVST3Render(PluginHandle* handle, const float* const* inputs, int inputChannels, float* const* outputs,
                      int outputChannels, int frames) {
    if (handle && handle->vst3) PluginRender(handle, inputs, inputChannels, outputs, outputChannels, frames);
}

// Runs one block on the render thread; the handle must not be null. It returns without touching
// the outputs when the instance is not processing.
void PluginVST3RenderBlock(PluginHandle* handle, const float* const* inputs, int inputChannels, float* const* outputs,
                           int outputChannels, int frames) {
    PluginVST3State* st = handle->vst3;
    // A plain pointer: the render thread never touches a reference count.
    auto* const processor = st ? st->processor.get() : nullptr;
    if (!processor || !st->processing) return;
    // The scratch, silent and discard blocks hold maxFrames samples per channel, so a longer
    // request is cut to that.
    const int32 n = std::min<int32>(frames, st->maxFrames);

    ProcessData& pd = st->processData;
    pd.numSamples = n;

    // Quarter notes at 120 beats per minute: two per second of the handle's rate.
    st->processContext.projectTimeSamples = st->samplePosition;
    // Worked out from the sample count rather than summed block by block, so rounding errors do
    // not build up. At 48000 Hz, sample 96000 is quarter note 4.
    st->processContext.projectTimeMusic = static_cast<double>(st->samplePosition) * st->quarterNotesPerSample;
    st->samplePosition += n;

    // Parameter values set since the last block arrive at its start.
    uint32_t id = 0;
    double value = 0.0;
    while (st->paramHandoff.Pop(id, value)) {
        int32 index = 0;
        // A value for which the list yields no queue is dropped.
        if (IParamValueQueue* queue = st->inputParamChanges.addParameterData(id, index)) queue->addPoint(0, value, index);
    }

    float* const silent = st->silentInput.data();
    bool readsSilence = pd.numInputs > 1; // buses after the first always read silence
    if (pd.numInputs > 0) {
        AudioBusBuffers& bus = st->inputBuses[0];
        float** channels = bus.channelBuffers32;
        if (inputs && inputChannels > 0) {
            const int32 last = inputChannels - 1;
            for (int32 i = 0; i < bus.numChannels; ++i) {
                // Bus channels beyond the caller's last one repeat it: a mono input feeds both
                // sides of a stereo bus. A stereo input into a mono bus passes on only its first
                // channel.
                const float* src = inputs[i < last ? i : last];
                readsSilence |= src == nullptr;
                channels[i] = src ? const_cast<float*>(src) : silent;
            }
        } else {
            for (int32 i = 0; i < bus.numChannels; ++i) channels[i] = silent;
            readsSilence |= bus.numChannels > 0;
        }
    }
    // A plug-in may have written into the silent block; clear what it reads.
    if (readsSilence) std::memset(silent, 0, sizeof(float) * static_cast<size_t>(n));

    const int32 mainOuts = st->mainOutputChannels;
    // With equal channel counts the plug-in writes straight into the caller's buffers and no copy
    // is needed; otherwise it writes to the scratch block.
    const bool direct = mainOuts > 0 && mainOuts == outputChannels;
    if (pd.numOutputs > 0) {
        AudioBusBuffers& bus = st->outputBuses[0];
        float** channels = bus.channelBuffers32;
        if (direct) {
            float* const discard = st->discardOutput.data();
            // A null output channel still needs somewhere to write, so it goes to the discard
            // block.
            for (int32 i = 0; i < bus.numChannels; ++i) channels[i] = outputs[i] ? outputs[i] : discard;
        } else {
            float* const scratch = st->outputScratch.data();
            for (int32 i = 0; i < bus.numChannels; ++i)
                channels[i] = scratch + static_cast<size_t>(i) * static_cast<size_t>(st->maxFrames);
        }
    }
    // What the plug-in reports back is per block; the host does not read it.
    st->outputEvents.Clear();
    st->outputParamChanges.Clear();

    const size_t bytes = sizeof(float) * static_cast<size_t>(n);
    // After a failed call the caller's buffers may hold anything, so they are cleared for the
    // length of the block.
    if (processor->process(pd) != kResultOk) {
        for (int i = 0; i < outputChannels; ++i)
            if (outputs[i]) std::memset(outputs[i], 0, bytes);
    } else if (!direct) {
        for (int i = 0; i < outputChannels; ++i) {
            if (!outputs[i]) continue;
            // Output channels past the plug-in's last one copy that last one: a mono plug-in fills
            // both sides of a stereo output. Without a main output the result is silence.
            if (mainOuts > 0)
                std::memcpy(outputs[i],
                            st->outputScratch.data() +
                                static_cast<size_t>(std::min(i, mainOuts - 1)) * static_cast<size_t>(st->maxFrames),
                            bytes);
            else
                std::memset(outputs[i], 0, bytes);
        }
    }

    // Cleared after the call even when it failed, or the same notes and values would be sent again
    // with the next block.
    st->inputEvents.Clear();
    st->inputParamChanges.Clear();
}

// Turns one MIDI message into a note event for the next block. The bytes 0x93, 60, 100 become a
// note-on for channel 3, pitch 60, with a velocity of 100/127, about 0.79. Missing data bytes
// count as 0.
void PluginVST3ScheduleMIDIEvent(PluginHandle* handle, int sampleOffset, const uint8_t* bytes, int length) {
    if (!handle || !handle->vst3 || !bytes || length <= 0) return;
    const uint8_t status = bytes[0];
    const int16 pitch = length >= 2 ? static_cast<int16>(bytes[1] & 0x7F) : 0;
    const int velocity = length >= 3 ? bytes[2] & 0x7F : 0;
    const int16 channel = static_cast<int16>(status & 0x0F);
    const uint8_t kind = status & 0xF0;

    Event e{};
    e.busIndex = 0;
    e.sampleOffset = sampleOffset;
    e.ppqPosition = 0;
    e.flags = 0;
    // By MIDI convention a note-on with velocity 0 ends the note, so it falls through to the
    // note-off branch.
    if (kind == 0x90 && velocity > 0) {
        e.type = Event::kNoteOnEvent;
        e.noteOn.channel = channel;
        e.noteOn.pitch = pitch;
        e.noteOn.tuning = 0.0f;
        e.noteOn.velocity = static_cast<float>(velocity) / 127.0f;
        e.noteOn.length = 0;
        // No id of its own: the note is identified by channel and pitch, and the note-off uses -1
        // as well.
        e.noteOn.noteId = -1;
    } else if (kind == 0x80 || kind == 0x90) {
        e.type = Event::kNoteOffEvent;
        e.noteOff.channel = channel;
        e.noteOff.pitch = pitch;
        e.noteOff.velocity = static_cast<float>(velocity) / 127.0f;
        e.noteOff.noteId = -1;
        e.noteOff.tuning = 0.0f;
    } else {
        return; // controllers, pitch bend, pressure and system messages are not passed on
    }
    handle->vst3->inputEvents.addEvent(e); // a full list drops the event
}

} // namespace Platform
