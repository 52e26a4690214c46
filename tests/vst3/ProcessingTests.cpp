// Configuring and rendering VST3 instances.
#include "tests/support/TestSupport.h"
#include "tests/vst3/InstanceSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace Platform;
using namespace vst3test;
using Platform::test::FixtureBundle;

namespace {

// Counts from 1 so that no sample is zero: with the default scale the values run 0.001, 0.002 and
// so on. A silent, shifted or repeated sample therefore differs from the expected one.
std::vector<float> Ramp(int n, float scale = 0.001f) {
    std::vector<float> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = static_cast<float>(i + 1) * scale;
    return v;
}

// The low four bits of the status byte carry the channel, counted from 0, so 0x93 is a note-on for
// channel 3. The offset is in samples from the start of the next rendered block.
void Note(PluginHandle* h, int offset, uint8_t status, uint8_t pitch, uint8_t velocity) {
    const uint8_t bytes[3] = {status, pitch, velocity};
    PluginVST3ScheduleMIDIEvent(h, offset, bytes, 3);
}

} // namespace

TEST(VST3Render, StereoEffectFedOneChannelWritesStraightIntoTheCaller) {
    PluginHandle* h = CreateReady(FixtureDesc("effect"), 48000.0, 64);
    FixtureProbe* p = Probe(FixtureBundle("effect"));
    EXPECT_EQ(2, h->vst3->mainInputChannels);
    EXPECT_EQ(2, h->vst3->mainOutputChannels);
    EXPECT_EQ(3, p->acceptedInput); // stereo in, stereo out
    EXPECT_EQ(3, p->acceptedOutput);
    EXPECT_EQ(3, p->activatedBuses.load()); // audio in and out; no event bus

    // The outputs start at 9, far above the ramp's largest value of 0.064, so a sample the render
    // leaves alone stands out.
    std::vector<float> in = Ramp(64), left(64, 9.0f), right(64, 9.0f);
    const float* ins[] = {in.data()};
    float* outs[] = {left.data(), right.data()};
    PluginVST3Render(h, ins, 1, outs, 2, 64);
    // Comparing addresses, not samples, shows that the plug-in was handed the caller's own buffers
    // with no copy in between.
    EXPECT_EQ(in.data(), p->inputPtrs[0]);
    EXPECT_EQ(in.data(), p->inputPtrs[1]); // both plug-in inputs read the one caller channel
    EXPECT_EQ(left.data(), p->outputPtrs[0]);
    EXPECT_EQ(right.data(), p->outputPtrs[1]);
    // The fixture passes its left channel unchanged and doubles its right one, so swapped or
    // duplicated outputs would fail here.
    for (int i = 0; i < 64; ++i) {
        ASSERT_FLOAT_EQ(in[i], left[i]);
        ASSERT_FLOAT_EQ(in[i] * 2, right[i]);
    }

    // A null caller output is written into discard memory, a null input reads silence.
    const float* nullIn[] = {nullptr};
    float* oneNull[] = {left.data(), nullptr};
    PluginVST3Render(h, nullIn, 1, oneNull, 2, 64);
    EXPECT_EQ(h->vst3->discardOutput.data(), p->outputPtrs[1]);
    // The first render left 0.011 in this sample, so a zero proves that the second one wrote the
    // channel that does have a buffer.
    EXPECT_EQ(0.0f, left[10]);
    PluginVST3Destroy(h);
}

// Covers a caller with more channels than the plug-in: one rendered channel has to be copied to
// three buffers.
TEST(VST3Render, MonoPluginFillsEveryCallerChannel) {
    PluginHandle* h = CreateReady(FixtureDesc("mono-only"), 48000.0, 64);
    FixtureProbe* p = Probe(FixtureBundle("mono-only"));
    EXPECT_EQ(0x80000, p->acceptedOutput);
    EXPECT_EQ(1, h->vst3->mainOutputChannels);

    std::vector<float> in = Ramp(64), left(64), right(64), third(64);
    const float* ins[] = {in.data(), in.data()};
    float* outs[] = {left.data(), right.data(), third.data()};
    PluginVST3Render(h, ins, 2, outs, 3, 64);
    // The plug-in renders into the instance's scratch memory first, and the result is then spread
    // over the caller's channels.
    EXPECT_EQ(h->vst3->outputScratch.data(), p->outputPtrs[0]); // staged
    for (int i = 0; i < 64; ++i) {
        ASSERT_FLOAT_EQ(in[i], left[i]);
        ASSERT_FLOAT_EQ(in[i], right[i]);
        ASSERT_FLOAT_EQ(in[i], third[i]);
    }
    PluginVST3Destroy(h);
}

TEST(VST3Render, InstrumentIgnoresInputsAndGetsNotes) {
    PluginHandle* h = CreateReady(FixtureDesc("instrument"), 48000.0, 128);
    FixtureProbe* p = Probe(FixtureBundle("instrument"));
    EXPECT_EQ(0, h->vst3->mainInputChannels);
    // The value is a bit mask. The stereo effect reports 3 for audio in (1) plus audio out (2), so
    // 6 here is audio out (2) plus event in (4).
    EXPECT_EQ(6, p->activatedBuses.load()); // audio out and event in

    std::vector<float> in = Ramp(128), left(128), right(128);
    const float* ins[] = {in.data()};
    float* outs[] = {left.data(), right.data()};

    // Note-on, note-on with velocity 0 (a note-off), note-off, and messages that are not notes.
    Note(h, 5, 0x93, 60, 100);
    Note(h, 6, 0x91, 61, 0);
    Note(h, 7, 0x82, 62, 64);
    Note(h, 8, 0xB0, 7, 100);  // controller
    Note(h, 8, 0xE0, 0, 64);   // pitch bend
    const uint8_t shortOn[2] = {0x90, 0xC5}; // no velocity byte: a note-off, data masked to 7 bits
    PluginVST3ScheduleMIDIEvent(h, 9, shortOn, 2);
    PluginVST3ScheduleMIDIEvent(h, 9, nullptr, 3);
    PluginVST3ScheduleMIDIEvent(h, 9, shortOn, 0);
    PluginVST3Render(h, ins, 1, outs, 2, 128);

    EXPECT_EQ(0, p->numInputs);
    // The fixture writes a constant per channel. The ramp holds 0.101 at this index, so the
    // caller's input clearly did not leak through.
    EXPECT_FLOAT_EQ(0.25f, left[100]);
    EXPECT_FLOAT_EQ(0.5f, right[100]);
    // Eight messages were scheduled and four become events, at offsets 5, 6, 7 and 9. The
    // controller, the pitch bend, the null data and the zero length add nothing, and the survivors
    // keep their order.
    ASSERT_EQ(4, p->eventCount);
    using Steinberg::Vst::Event;
    const Event& on = p->events[0];
    EXPECT_EQ(Event::kNoteOnEvent, on.type);
    EXPECT_EQ(5, on.sampleOffset);
    EXPECT_EQ(3, on.noteOn.channel);
    EXPECT_EQ(60, on.noteOn.pitch);
    // Velocity is scaled from 0..127 to 0..1, so 100 arrives as about 0.787.
    EXPECT_FLOAT_EQ(100.0f / 127.0f, on.noteOn.velocity);
    EXPECT_EQ(-1, on.noteOn.noteId);
    EXPECT_EQ(0, on.busIndex);
    EXPECT_EQ(Event::kNoteOffEvent, p->events[1].type);
    EXPECT_EQ(61, p->events[1].noteOff.pitch);
    EXPECT_EQ(0.0f, p->events[1].noteOff.velocity);
    EXPECT_EQ(Event::kNoteOffEvent, p->events[2].type);
    EXPECT_EQ(2, p->events[2].noteOff.channel);
    EXPECT_FLOAT_EQ(64.0f / 127.0f, p->events[2].noteOff.velocity);
    EXPECT_EQ(Event::kNoteOffEvent, p->events[3].type);
    // 0xC5 has its top bit set, which a MIDI data byte may not have; 0xC5 & 0x7F gives 0x45.
    EXPECT_EQ(0x45, p->events[3].noteOff.pitch);

    // 65 notes before one block: the 65th is dropped; the next block starts empty.
    for (int i = 0; i < 65; ++i) Note(h, i, 0x90, static_cast<uint8_t>(i), 1);
    PluginVST3Render(h, ins, 1, outs, 2, 128);
    EXPECT_EQ(64, p->eventCount);
    // Pitch 63 in the last slot shows that the newest note was refused and no older one was pushed
    // out.
    EXPECT_EQ(63, p->events[63].noteOn.pitch);
    PluginVST3Render(h, ins, 1, outs, 2, 128);
    EXPECT_EQ(0, p->eventCount);
    PluginVST3Destroy(h);
}

TEST(VST3Render, BlockLimitsAndTransport) {
    PluginHandle* big = CreateReady(FixtureDesc("effect"), 0.0, 8192);
    FixtureProbe* p = Probe(FixtureBundle("effect"));
    EXPECT_EQ(4096, p->setupMaxSamples);
    EXPECT_EQ(48000.0, p->setupSampleRate); // a rate of 0 is set up as 48 kHz
    // Only the instance's limit is clamped. The handle keeps the requested 8192, so the two fields
    // are not interchangeable.
    EXPECT_EQ(4096, big->vst3->maxFrames);
    EXPECT_EQ(8192, big->maxFrames);
    PluginVST3Destroy(big);

    // The probe belongs to the loaded module and not to one instance, so the pointer fetched above
    // now reports on this instance.
    PluginHandle* h = CreateReady(FixtureDesc("effect"), 24000.0, 64);
    std::vector<float> in = Ramp(100), left(100, 9.0f), right(100, 9.0f);
    const float* ins[] = {in.data()};
    float* outs[] = {left.data(), right.data()};
    // Asks for 100 frames from an instance set up for 64. The render is cut to 64 and the
    // remainder is not delivered in a second process call.
    PluginVST3Render(h, ins, 1, outs, 2, 100);
    EXPECT_EQ(64, p->numSamples);
    EXPECT_FLOAT_EQ(in[63], left[63]);
    EXPECT_EQ(9.0f, left[64]); // never written beyond the block
    EXPECT_EQ(9.0f, right[99]);

    ASSERT_TRUE(p->hadContext);
    EXPECT_EQ(0, p->context.projectTimeSamples);
    EXPECT_EQ(0x2602u, p->context.state);
    EXPECT_EQ(120.0, p->context.tempo);
    EXPECT_EQ(4, p->context.timeSigNumerator);
    EXPECT_EQ(4, p->context.timeSigDenominator);
    EXPECT_EQ(24000.0, p->context.sampleRate);
    PluginVST3Render(h, ins, 1, outs, 2, 30);
    // The position advances by the 64 frames actually processed, not by the 100 requested.
    EXPECT_EQ(64, p->context.projectTimeSamples);
    // Seconds times beats per second: 120 beats per minute is 2 per second, so 64 / 24000 * 2 is
    // about 0.00533 quarter notes.
    EXPECT_DOUBLE_EQ(64.0 / 24000.0 * 2.0, p->context.projectTimeMusic);

    // Nothing to do: no outputs, no frames, no handle.
    const int calls = p->processCalls.load();
    PluginVST3Render(h, ins, 1, nullptr, 2, 64);
    PluginVST3Render(h, ins, 1, outs, 2, 0);
    PluginVST3Render(nullptr, ins, 1, outs, 2, 64);
    EXPECT_EQ(calls, p->processCalls.load());
    PluginVST3Destroy(h);
}

TEST(VST3Prepare, ReconfiguresOnlyForAChange) {
    std::string error;
    EXPECT_FALSE(PluginVST3Prepare(nullptr, 48000.0, 64, error));
    EXPECT_EQ("plugin not ready", error);
    PluginHandle* pending = PluginVST3Create(FixtureDesc("effect"), 48000.0, 64);
    // No poll has run since creation, so the instance cannot be ready yet and has to be refused
    // just like a null handle.
    EXPECT_FALSE(PluginVST3Prepare(pending, 48000.0, 64, error));
    PluginVST3Destroy(pending);
    // Drains the main queue, so that work left over from the abandoned instance does not run
    // between the counter readings below.
    PumpAll();

    PluginHandle* h = CreateReady(FixtureDesc("effect"), 48000.0, 64);
    FixtureProbe* p = Probe(FixtureBundle("effect"));
    // Probe counters keep adding up across instances of the same module, so the checks compare
    // against a starting value.
    const int setups = p->setupCalls.load();
    // Rates are compared with a tolerance: a difference of 0.0000001 Hz does not trigger a new
    // setup.
    EXPECT_TRUE(PluginVST3Prepare(h, 48000.0000001, 64, error));
    EXPECT_TRUE(PluginVST3Prepare(h, 48000.0, 0, error)); // 0 keeps the block size
    // The call succeeds but is ignored as a whole. The 256 frames are not taken over either, as
    // the unchanged 64 below shows.
    EXPECT_TRUE(PluginVST3Prepare(h, 0.0, 256, error));   // rate 0 changes nothing
    EXPECT_EQ(setups, p->setupCalls.load());
    EXPECT_EQ(64, h->maxFrames);

    EXPECT_TRUE(PluginVST3Prepare(h, 96000.0, 128, error));
    // Rate and block size changed together, yet they cost a single setup call.
    EXPECT_EQ(setups + 1, p->setupCalls.load());
    EXPECT_EQ(96000.0, p->setupSampleRate);
    EXPECT_EQ(128, p->setupMaxSamples);
    // While one instance is active, the on count is one ahead of the off count: 1 and 0 after a
    // first creation, 2 and 1 after reconfiguring. Destroyed instances add equally to both and do
    // not disturb this.
    EXPECT_EQ(p->setActiveOn.load() - 1, p->setActiveOff.load()); // deactivated, then active again
    EXPECT_EQ(p->setProcessingOn.load() - 1, p->setProcessingOff.load());
    PluginVST3Destroy(h);
}

TEST(VST3Render, PluginFailuresAndFallbacks) {
    // A failed process call leaves silence, not stale samples.
    PluginHandle* failing = CreateReady(FixtureDesc("fail-process"), 48000.0, 32);
    std::vector<float> in = Ramp(32), left(32, 9.0f), right(32, 9.0f);
    const float* ins[] = {in.data()};
    float* outs[] = {left.data(), right.data()};
    PluginVST3Render(failing, ins, 1, outs, 2, 32);
    EXPECT_EQ(std::vector<float>(32, 0.0f), left);
    EXPECT_EQ(std::vector<float>(32, 0.0f), right);
    PluginVST3Destroy(failing);

    // setProcessing(true) is optional.
    PluginHandle* optional = CreateReady(FixtureDesc("optional-processing"), 48000.0, 32);
    PluginVST3Render(optional, ins, 1, outs, 2, 32);
    // Twice the input on the right is the fixture's own processing, so the instance really
    // rendered and did not fall back to silence.
    EXPECT_FLOAT_EQ(in[5] * 2, right[5]);
    PluginVST3Destroy(optional);

    // No arrangement readable and none accepted: bus information decides, and
    // the extra input bus is marked silent.
    PluginHandle* info = CreateReady(FixtureDesc("bus-info-only"), 48000.0, 32);
    EXPECT_EQ(1, info->vst3->mainInputChannels);
    EXPECT_EQ(1, info->vst3->mainOutputChannels);
    ASSERT_EQ(2u, info->vst3->inputBuses.size());
    EXPECT_EQ(2, info->vst3->inputBuses[1].numChannels);
    // One bit per channel: two silent channels give binary 11, which is 3. The main bus stays at 0
    // because it carries the caller's input.
    EXPECT_EQ(3u, info->vst3->inputBuses[1].silenceFlags);
    EXPECT_EQ(0u, info->vst3->inputBuses[0].silenceFlags);
    PluginVST3Render(info, ins, 1, outs, 2, 32);
    EXPECT_FLOAT_EQ(in[7], left[7]);
    EXPECT_FLOAT_EQ(in[7], right[7]);
    PluginVST3Destroy(info);
}

TEST(VST3Examples, GainDelaysByItsReportedLatencyAndFollowsItsParameter) {
    std::string bundle = FixtureBundle("MorvantaGain");
    // The class id table has no entry for this bundle, so its description has to be read from the
    // bundle itself.
    PluginHandle* h = CreateReady(DescribeFirst(bundle), 48000.0, 256);
    ASSERT_EQ(64, h->latencySamples);
    EXPECT_EQ(nullptr, h->vst3->componentProxy); // one object
    std::vector<float> in = Ramp(256), left(256), right(256);
    const float* ins[] = {in.data(), in.data()};
    float* outs[] = {left.data(), right.data()};
    PluginVST3SetParameter(h, 0, 1.0f); // gain 2
    PluginVST3Render(h, ins, 2, outs, 2, 256);
    // The delay starts out empty, so exactly the reported 64 samples are silent. After that,
    // sample 64 is the first input sample doubled, 0.001 * 2 = 0.002.
    for (int i = 0; i < 64; ++i) ASSERT_EQ(0.0f, left[i]);
    for (int i = 64; i < 256; ++i) ASSERT_FLOAT_EQ(in[i - 64] * 2.0f, right[i]);
    PluginVST3Destroy(h);
}

TEST(VST3Examples, SynthPlaysAKnownPhrase) {
    const double rate = 48000.0;
    PluginHandle* h = CreateReady(DescribeFirst(FixtureBundle("MorvantaSynth")), rate, 480);
    ASSERT_NE(nullptr, h->vst3->componentProxy); // processor and controller talk through proxies
    EXPECT_EQ(0, h->vst3->mainInputChannels);
    EXPECT_EQ(3, PluginVST3ParameterCount(h));

    // A4 at full velocity from sample 100 of block 0 to block 10 (4800 samples), then silence.
    std::vector<float> left, right;
    std::vector<float> l(480), r(480);
    float* outs[] = {l.data(), r.data()};
    for (int block = 0; block < 20; ++block) {
        if (block == 0) Note(h, 100, 0x90, 69, 127);
        if (block == 10) Note(h, 0, 0x80, 69, 0);
        PluginVST3Render(h, nullptr, 0, outs, 2, 480);
        // The blocks are joined into one signal, so the checks below can use absolute sample
        // positions and would notice a jump at a block boundary.
        left.insert(left.end(), l.begin(), l.end());
        right.insert(right.end(), r.begin(), r.end());
    }
    EXPECT_EQ(left, right);
    // The note has to start at its offset inside the block, not at the block's beginning.
    for (int i = 0; i < 100; ++i) ASSERT_EQ(0.0f, left[i]) << i;
    EXPECT_NE(0.0f, left[101]);

    // Steady part (after the 5 ms attack): amplitude 0.25 * 0.8 and 440 Hz.
    float peak = 0;
    int crossings = 0;
    // The window avoids both ends of the note. The attack takes 240 samples from 100 and is over
    // by 340, and the note-off comes at 4800.
    for (size_t i = 1000; i < 4600; ++i) {
        peak = std::max(peak, std::fabs(left[i]));
        // Zero counts as not negative, so a sample of exactly 0 between two signs is counted as
        // one crossing and not two.
        if ((left[i - 1] < 0) != (left[i] < 0)) ++crossings;
    }
    EXPECT_NEAR(0.2, peak, 0.002);
    // 3600 samples are 0.075 s, or 33 periods of 440 Hz with two sign changes each, which gives
    // 66. The tolerance of 2 covers crossings that fall at the window's edges.
    EXPECT_NEAR(2 * 440 * 3600 / rate, crossings, 2);

    // Released over 0.1 s after the note-off at 4800: silent from 4800 + 4800 on.
    EXPECT_NE(0.0f, left[4900]);
    for (size_t i = 9700; i < left.size(); ++i) ASSERT_EQ(0.0f, left[i]) << i;
    PluginVST3Destroy(h);
}
