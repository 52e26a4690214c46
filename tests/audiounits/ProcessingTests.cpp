// Configuration, rendering and MIDI of Audio Unit instances.
#include "tests/audiounits/FakeUnits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace Platform;
using namespace autest;

namespace {

// Each sample differs from the others and none is zero: with the default scale the values run
// 0.001, 0.002 and so on, up to 0.256 for 256 samples. A shifted, repeated or silent block
// therefore can't compare equal to the input.
std::vector<float> Ramp(int n, float scale = 0.001f) {
    std::vector<float> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = scale * static_cast<float>(i + 1);
    return v;
}

// Compares exactly, without tolerance, over the half-open range from..to. The end is clamped to
// the vector's size, so the default means "to the end", and an empty range counts as equal.
bool AllEqual(const std::vector<float>& v, float x, size_t from = 0, size_t to = SIZE_MAX) {
    for (size_t i = from; i < std::min(to, v.size()); ++i)
        if (v[i] != x) return false;
    return true;
}

} // namespace

TEST(AUProcessing, ReferenceUnitsConfigureAndRender) {
    const std::vector<float> in = Ramp(256);
    const float* ins[] = {in.data(), in.data()};

    // Gain: stereo, input scaled by the gain parameter.
    PluginHandle* gain = CreateReady(ReferenceDesc(os::kReferenceGain));
    ASSERT_NE(nullptr, gain);
    EXPECT_EQ(2, gain->au->inputChannels);
    EXPECT_EQ(2, gain->au->outputChannels);
    PluginSetParameter(gain, 0, 0.5f);
    std::vector<float> l(256), r(256);
    float* outs[] = {l.data(), r.data()};
    PluginRender(gain, ins, 2, outs, 2, 256);
    // Steps of 51 visit 0, 51, 102, 153, 204 and 255, so both the first and the last sample of the
    // block are checked.
    for (int i = 0; i < 256; i += 51) {
        EXPECT_FLOAT_EQ(0.5f * in[i], l[i]);
        EXPECT_FLOAT_EQ(0.5f * in[i], r[i]);
    }
    PluginDestroy(gain);

    // Mono-only: one channel each way; a stereo output gets it on the left only.
    PluginHandle* mono = CreateReady(ReferenceDesc(os::kReferenceMono));
    ASSERT_NE(nullptr, mono);
    EXPECT_EQ(1, mono->au->inputChannels);
    EXPECT_EQ(1, mono->au->outputChannels);
    // Fills the right channel with a value the unit can't produce here, so that the zeros checked
    // below must have been written by this render.
    std::fill(r.begin(), r.end(), 7.0f);
    PluginRender(mono, ins, 2, outs, 2, 256);
    EXPECT_FLOAT_EQ(in[100], l[100]);
    EXPECT_TRUE(AllEqual(r, 0.0f));
    PluginDestroy(mono);

    // Sine instrument: no input bus; a note makes sound, its note-off silence.
    PluginHandle* sine = CreateReady(ReferenceDesc(os::kReferenceSine), 48000.0, 512);
    ASSERT_NE(nullptr, sine);
    EXPECT_EQ(0, sine->au->inputChannels);
    std::vector<float> a(512), b(512);
    float* souts[] = {a.data(), b.data()};
    // Note-on and note-off for key 69 on the first MIDI channel; the two must name the same key
    // for the second to end the first.
    const uint8_t on[3] = {0x90, 69, 127}, off[3] = {0x80, 69, 0};
    PluginScheduleMIDIEvent(sine, 0, on, 3);
    PluginRender(sine, nullptr, 0, souts, 2, 512);
    double energy = 0;
    for (float x : a) energy += x * x;
    // A sum above 1.0 over 512 samples means an RMS level above about 0.044, well clear of
    // rounding noise.
    EXPECT_GT(energy, 1.0);
    EXPECT_EQ(a, b);
    PluginScheduleMIDIEvent(sine, 0, off, 3);
    PluginRender(sine, nullptr, 0, souts, 2, 512);
    // The second render overwrites the first one's output, so only the second block after the
    // note-off has to be silent.
    PluginRender(sine, nullptr, 0, souts, 2, 512);
    EXPECT_TRUE(AllEqual(a, 0.0f));
    PluginDestroy(sine);
}

// Runs one unit shape per row against a caller's channel count. An output count equal to the
// unit's own renders directly into the caller's buffers; any other count goes through staging
// memory.
TEST(AUProcessing, ChannelLayouts) {
    struct Case {
        const char* name;
        FakeConfig config;
        int outputs;
        // The channel counts the instance should settle on, which depend on the unit and not on
        // how many outputs the caller passes.
        int expectIn, expectOut;
    };
    FakeConfig stereo, monoOnly, noInput, repoint;
    monoOnly.channels = {1};
    noInput.inputBuses = 0;
    repoint.repointOutput = true;
    const Case cases[] = {
        {"stereo direct", stereo, 2, 2, 2},
        {"stereo into three", stereo, 3, 2, 2},
        {"stereo into one", stereo, 1, 2, 2},
        {"mono into two", monoOnly, 2, 1, 1},
        {"no input bus", noInput, 2, 0, 2},
        {"repointed direct", repoint, 2, 2, 2},
        {"repointed staged", repoint, 3, 2, 2},
    };
    const std::vector<float> in = Ramp(128);
    const float* ins[] = {in.data()}; // one input channel feeds every input buffer
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeComponent fake("layo", c.config);
        PluginHandle* h = CreateReady(fake.Desc(), 48000.0, 128);
        ASSERT_NE(nullptr, h);
        EXPECT_EQ(c.expectIn, h->au->inputChannels);
        EXPECT_EQ(c.expectOut, h->au->outputChannels);
        // Prefilled with 9.0, which is none of the expected results, so a channel that the render
        // skipped shows up as a failure.
        std::vector<std::vector<float>> out(static_cast<size_t>(c.outputs), std::vector<float>(128, 9.0f));
        std::vector<float*> outs;
        for (auto& o : out) outs.push_back(o.data());
        PluginRender(h, ins, 1, outs.data(), c.outputs, 128);
        EXPECT_EQ(c.expectIn > 0, fake.record->renderedWithSupplier);
        // Outputs beyond the unit's channels must be silent: in "stereo into three", channels 0
        // and 1 carry the ramp and channel 2 is zero. A fake without an input bus produces a
        // constant 0.5 instead of passing input through.
        for (int j = 0; j < c.outputs; ++j) {
            if (j >= c.expectOut) {
                EXPECT_TRUE(AllEqual(out[j], 0.0f)) << "channel " << j;
            } else if (c.expectIn > 0) {
                EXPECT_EQ(in, out[j]) << "channel " << j;
            } else {
                EXPECT_TRUE(AllEqual(out[j], 0.5f)) << "channel " << j;
            }
        }
        // With two input channels and one supplied by the caller, both of the unit's buffers must
        // have received that same channel.
        if (c.expectIn == 2) {
            EXPECT_EQ(fake.record->pulled, fake.record->pulledSecond);
        }
        PluginDestroy(h);
    }
}

TEST(AUProcessing, RenderErrorSilencesTheBlockAndTheNextOneIsTried) {
    FakeConfig failing;
    failing.renderStatus = -1;
    FakeComponent fake("fail", failing);
    PluginHandle* h = CreateReady(fake.Desc());
    std::vector<float> l(256, 3.0f), r(256, 3.0f);
    // The third output is null, so silencing after the error also has to cope with a missing
    // channel.
    float* outs[] = {l.data(), r.data(), nullptr};
    PluginRender(h, nullptr, 0, outs, 3, 256);
    EXPECT_TRUE(AllEqual(l, 0.0f));
    EXPECT_TRUE(AllEqual(r, 0.0f));
    PluginRender(h, nullptr, 0, outs, 3, 256);
    // The fake notes a sample time for each render call, so two entries show that the first
    // failure didn't stop the second block from reaching the unit.
    EXPECT_EQ(2u, fake.record->sampleTimes.size());
    PluginDestroy(h);
}

TEST(AUProcessing, BlockLimitsAndSampleTimes) {
    FakeConfig noInput;
    noInput.inputBuses = 0;
    FakeComponent fake("blok", noInput);
    PluginHandle* big = CreateReady(fake.Desc(), 48000.0, 8192);
    // A request for 8192 frames is capped at 4096 before the unit allocates.
    EXPECT_EQ(4096u, fake.record->maxFramesAtAllocate);
    PluginDestroy(big);

    PluginHandle* h = CreateReady(fake.Desc(), 48000.0, 512);
    std::vector<float> l(1000, 4.0f), r(1000, 4.0f);
    float* outs[] = {l.data(), r.data()};
    // Both instances report into the same record, so it is emptied before the renders that are
    // counted here.
    fake.record->sampleTimes.clear();
    PluginRender(h, nullptr, 0, outs, 2, 1000); // only 512 frames
    PluginRender(h, nullptr, 0, outs, 2, 256);
    // Time advances by the frames actually rendered: the 1000-frame request was cut to 512, so the
    // next block starts at 512.0 and not at 1000.0.
    EXPECT_EQ((std::vector<double>{0.0, 512.0}), fake.record->sampleTimes);
    EXPECT_TRUE(AllEqual(l, 0.5f, 0, 512));
    EXPECT_TRUE(AllEqual(l, 4.0f, 512)); // beyond the limit: untouched

    // Nothing is rendered for empty blocks or missing outputs.
    PluginRender(h, nullptr, 0, outs, 2, 0);
    PluginRender(h, nullptr, 0, nullptr, 2, 64);
    EXPECT_EQ(2u, fake.record->sampleTimes.size());
    std::string error;
    // Preparing again restarts the timeline. Without that, the next block would carry 768.0, the
    // sum of 512 and 256.
    ASSERT_TRUE(PluginPrepare(h, 96000.0, 512, error));
    PluginRender(h, nullptr, 0, outs, 2, 256);
    EXPECT_EQ(0.0, fake.record->sampleTimes.back());
    PluginDestroy(h);
}

TEST(AUProcessing, InputSupplierStaysInsideItsBuffers) {
    // The unit asks for more input than the staging memory holds: refused.
    FakeConfig tooMany;
    // 300 frames exceed the 256 the instance is prepared for below.
    tooMany.pullFrames = 300;
    tooMany.pullIntoNullBuffers = true;
    // The unit asks for more than the caller gave, into its own buffers:
    // what the caller gave is copied, the rest is silence.
    FakeConfig more;
    more.pullFrames = 200;
    // Into buffers without memory: the supplier lends its staging memory.
    FakeConfig lend;
    lend.pullIntoNullBuffers = true;

    const std::vector<float> in = Ramp(256);
    const float* ins[] = {in.data(), in.data()};
    std::vector<float> l(256, 5.0f), r(256, 5.0f);
    float* outs[] = {l.data(), r.data()};

    {
        FakeComponent fake("many", tooMany);
        PluginHandle* h = CreateReady(fake.Desc(), 48000.0, 256);
        PluginRender(h, ins, 2, outs, 2, 256);
        // The supplier reports the refusal to the unit, and the caller's prefilled block ends up
        // silent.
        EXPECT_EQ(os::kComponentErrInvalidInputBuffer, fake.record->lastPullStatus);
        EXPECT_TRUE(AllEqual(l, 0.0f));
        PluginDestroy(h);
    }
    {
        FakeComponent fake("more", more);
        PluginHandle* h = CreateReady(fake.Desc(), 48000.0, 256);
        // The caller gives 100 frames and the unit pulls 200: samples 0 to 99 must match the ramp
        // and 100 to 199 must be zero, although the caller's array goes on beyond 100.
        PluginRender(h, ins, 2, outs, 2, 100);
        ASSERT_EQ(200u, fake.record->pulled.size());
        EXPECT_EQ(std::vector<float>(in.begin(), in.begin() + 100),
                  std::vector<float>(fake.record->pulled.begin(), fake.record->pulled.begin() + 100));
        EXPECT_TRUE(AllEqual(fake.record->pulled, 0.0f, 100));
        PluginDestroy(h);
    }
    {
        FakeComponent fake("lend", lend);
        PluginHandle* h = CreateReady(fake.Desc(), 48000.0, 256);
        PluginRender(h, ins, 2, outs, 2, 256);
        EXPECT_EQ(0, fake.record->lastPullStatus);
        EXPECT_EQ(in, fake.record->pulled);
        EXPECT_EQ(in, l);
        PluginDestroy(h);
    }
}

// The offset is added to the immediate-time constant after negative values are raised to zero, so
// -5 arrives as immediate and 17 as immediate plus 17.
TEST(AUProcessing, MidiEventsGoToTheUnitWithNonNegativeOffsets) {
    FakeComponent fake("midi", {}, /*instrument=*/true);
    PluginHandle* h = CreateReady(fake.Desc());
    const uint8_t on[3] = {0x90, 60, 100};
    PluginScheduleMIDIEvent(h, -5, on, 3);
    // A two-byte message is passed on with its own length rather than padded to three.
    PluginScheduleMIDIEvent(h, 17, on, 2);
    // An event without bytes, by zero length or by null pointer, is dropped.
    PluginScheduleMIDIEvent(h, 3, on, 0);
    PluginScheduleMIDIEvent(h, 3, nullptr, 3);
    // Stops the test here on a wrong count, since the checks below index the first two entries.
    ASSERT_EQ(2u, fake.record->midiCount);
    EXPECT_EQ(os::kEventSampleTimeImmediate, fake.record->midi[0].time);
    EXPECT_EQ((std::vector<uint8_t>{0x90, 60, 100}), fake.record->midi[0].Bytes());
    EXPECT_EQ(os::kEventSampleTimeImmediate + 17, fake.record->midi[1].time);
    EXPECT_EQ(2, fake.record->midi[1].length);
    PluginDestroy(h);
}
