// LV2 hosting through the format-independent API: discovery, creation
// failures, rendering effects and instruments, parameters and state.
#include "tests/lv2/LV2Support.h"
#include "tests/support/TestSupport.h"

#include "platform/core/Base64.h"

#include <algorithm>
#include <filesystem>

using namespace Platform;
using namespace lv2test;

namespace {

// The result points into the caller's list and is valid only as long as that list is neither
// changed nor destroyed.
const PluginDesc* Find(const std::vector<PluginDesc>& list, const std::string& identifier) {
    for (const PluginDesc& d : list)
        if (d.identifier == identifier) return &d;
    return nullptr;
}

// One block of `frames`, stereo in and out; returns the two outputs.
std::vector<std::vector<float>> Render(PluginHandle* h, const std::vector<float>* in, int inputs, int outputs,
                                       int frames) {
    // The outputs start at 7.0, well above any level these tests expect, so a channel the render
    // leaves alone stands out.
    std::vector<std::vector<float>> outs(static_cast<size_t>(outputs), std::vector<float>(frames, 7.0f));
    std::vector<float*> outPtrs;
    for (auto& o : outs) outPtrs.push_back(o.data());
    // Every input channel points at the same samples, which must number at least `frames`. Without
    // input, as for an instrument, the render gets a null array and a count of 0.
    std::vector<const float*> inPtrs(static_cast<size_t>(inputs), in ? in->data() : nullptr);
    PluginRender(h, in ? inPtrs.data() : nullptr, in ? inputs : 0, outPtrs.data(), outputs, frames);
    return outs;
}

} // namespace

TEST(LV2Discovery, DescribesOurAndDebiansPluginsAndReportsUnreadableBundles) {
    // Bundles whose data does not parse: each is a failure with the reason,
    // never a crash, and the rest of the scan goes on.
    const std::string broken = test::TempRoot() + "/broken";
    // `reason` is only a part of the expected message, so the parser is free to add details such
    // as the line number.
    struct Bad {
        const char* bundle;
        std::string manifest;
        const char* reason;
    } bad[] = {
        {"syntax.lv2", "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n<urn:x> a lv2:Plugin ;; ]] .\n", "manifest.ttl: line"},
        {"deep.lv2", "<urn:x> <urn:p> " + std::string(100000, '[') + std::string(100000, ']') + " .\n",
         "nested too deeply"},
        {"empty.lv2", "", "no manifest.ttl"},
    };
    for (const Bad& b : bad) {
        std::filesystem::create_directories(broken + "/" + b.bundle);
        // For the empty manifest only the directory is made, so that bundle fails for want of a
        // file and not for its content.
        if (!b.manifest.empty()) test::WriteFile(broken + "/" + b.bundle + "/manifest.ttl", b.manifest);
    }
    // The broken bundles come first in the path, so finding the good plug-ins below shows that the
    // scan went on after the failures.
    UseTestPath(broken);
    std::vector<PluginDesc> found;
    EnumerateLV2Plugins(found);

    const PluginDesc* gain = Find(found, kGain);
    ASSERT_NE(nullptr, gain);
    EXPECT_EQ("lv2", gain->format);
    EXPECT_EQ("Morvanta Test Gain", gain->name);
    EXPECT_EQ("Morvanta Tests", gain->vendor);
    EXPECT_EQ(std::string(MORVANTA_TEST_LV2_DIR) + "/morvanta-test.lv2", gain->path);
    EXPECT_FALSE(gain->isInstrument);
    EXPECT_EQ(2, gain->audioInputs);
    EXPECT_EQ(2, gain->audioOutputs);

    const PluginDesc* synth = Find(found, kSynth);
    ASSERT_NE(nullptr, synth);
    EXPECT_TRUE(synth->isInstrument);
    EXPECT_EQ(0, synth->audioInputs);
    EXPECT_EQ(1, synth->audioOutputs);

    const PluginDesc* amp = Find(found, kEgAmp);
    ASSERT_NE(nullptr, amp) << "lv2-examples installed?";
    EXPECT_EQ("Simple Amplifier", amp->name);
    EXPECT_EQ("/usr/lib/lv2/eg-amp.lv2", amp->path);
    const PluginDesc* dx10 = Find(found, kMdaDX10);
    ASSERT_NE(nullptr, dx10) << "mda-lv2 installed?";
    EXPECT_TRUE(dx10->isInstrument);
    // Text from a package we do not control is only required to be there, not to have a certain
    // wording.
    EXPECT_FALSE(dx10->vendor.empty());

    // Fetched after the scan above, which is what fills the list.
    const std::vector<std::string> failures = LV2ScanFailures();
    for (const Bad& b : bad) {
        // Each failure starts with the path of its bundle, then a colon and a space. The prefix is
        // matched at the start of the string, so a path mentioned later in some other message does
        // not count.
        const std::string prefix = broken + "/" + b.bundle + ": ";
        auto it = std::find_if(failures.begin(), failures.end(), [&](const std::string& f) { return f.rfind(prefix, 0) == 0; });
        // Must stop the test if nothing was found, because the next line dereferences the
        // iterator.
        ASSERT_NE(failures.end(), it) << b.bundle;
        EXPECT_NE(std::string::npos, it->find(b.reason)) << *it;
    }
}

TEST(LV2Create, FailuresSayWhy) {
    UseTestPath();
    const struct {
        std::string identifier;
        std::string error;
    } cases[] = {
        {"lv2:http://morvanta.test/lv2/needs-feature", "plugin requires urn:morvanta:test#unknownFeature"},
        {"lv2:http://morvanta.test/lv2/crash-instantiate", "plugin crashed in instantiate"},
        {"lv2:http://morvanta.test/lv2/none", "LV2 plugin not found: http://morvanta.test/lv2/none"},
        {"lv2:", "invalid LV2 identifier: lv2:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identifier);
        // Creation gives a handle even for a plug-in that is missing, refused or crashing, and the
        // reason is read by polling. The crash in instantiate happens in this process, so it has
        // to be caught and turned into an error for the test to go on at all.
        PluginHandle* h = PluginCreate(Desc(c.identifier), 48000.0, 256);
        std::string error;
        EXPECT_EQ(kPluginStatusFailed, PluginPoll(h, error));
        EXPECT_EQ(c.error, error);
        std::vector<float> out(256, 7.0f);
        float* outs[] = {out.data()};
        PluginRender(h, nullptr, 0, outs, 1, 256); // a failed handle renders nothing
        EXPECT_EQ(7.0f, out[0]);
        // A failed handle is still the caller's to destroy.
        PluginDestroy(h);
    }
}

TEST(LV2Render, EffectsScaleASineInEveryChannelLayout) {
    UseTestPath();
    const std::vector<float> sine = Sine(256);
    const float inPeak = Peak(sine);
    struct Case {
        const char* identifier;
        uint64_t param;
        float value;
        // The expected ratio of output to input, beside the value in the plug-in's own unit. For
        // the amplifier that unit is dB: -6 dB is 10^(-6/20), about 0.501.
        float gain;
        // The channels the caller passes, not those of the plug-in; the host has to fit one to the
        // other.
        int inputs, outputs;
    } cases[] = {
        {kGain, 0, 0.5f, 0.5f, 2, 2},   // stereo straight into the caller's buffers
        {kGain, 0, 2.0f, 2.0f, 1, 2},   // one input feeds both plug-in inputs
        {kGain, 0, 0.5f, 0.5f, 2, 3},   // a third output repeats the last channel
        {kEgAmp, 0, -6.0f, 0.501f, 2, 2}, // mono plug-in: its output in both channels
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.identifier) + " " + std::to_string(c.inputs) + "x" + std::to_string(c.outputs));
        PluginHandle* h = CreateReady(c.identifier);
        ASSERT_NE(nullptr, h);
        PluginSetParameter(h, c.param, c.value);
        std::vector<std::vector<float>> outs;
        // Each pass replaces the outputs, so only the last of the twenty blocks is measured, when
        // any change of gain has long taken effect.
        for (int block = 0; block < 20; ++block) outs = Render(h, &sine, c.inputs, c.outputs, 256); // eg-amp smooths nothing, but be generous
        // Holds for every output, including those the plug-in has no channel for. With a sine of
        // 0.5 and a gain of 2.0, each one must peak at about 1.0.
        for (const auto& o : outs) EXPECT_NEAR(inPeak * c.gain, Peak(o), 0.01f);
        PluginDestroy(h);
    }
}

// The port that reports latency is the facade's latency, measured again when
// the stream changes; it is no parameter, and rendering afterwards is normal.
TEST(LV2Latency, TheReportedLatencyPortIsTheFacadesLatency) {
    UseTestPath();
    PluginHandle* h = CreateReady("lv2:http://morvanta.test/lv2/latency");
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(64, PluginLatencySamples(h));
    // Only the ordinary control counts; the port that carries the latency is left out.
    EXPECT_EQ(1, PluginParameterCount(h));
    std::string error;
    // Prepares the live instance again with another rate and a smaller block, and the latency must
    // still be there afterwards.
    ASSERT_TRUE(PluginPrepare(h, 44100.0, 128, error)) << error;
    EXPECT_EQ(64, PluginLatencySamples(h));
    const std::vector<float> sine = Sine(128);
    // Uses the new block size of 128 frames, a little more than one period of the sine, so the
    // peak lies inside the block.
    for (const auto& o : Render(h, &sine, 2, 2, 128)) EXPECT_NEAR(Peak(sine), Peak(o), 1e-6f);
    PluginDestroy(h);

    h = CreateReady(kGain);
    ASSERT_NE(nullptr, h);
    // A plug-in without such a port has a latency of 0, not an error.
    EXPECT_EQ(0, PluginLatencySamples(h));
    PluginDestroy(h);
}

TEST(LV2Render, InstrumentsPlayANoteFromScheduledMIDI) {
    UseTestPath();
    for (const char* id : {kSynth, kMdaDX10}) {
        SCOPED_TRACE(id);
        // A block of 512 frames leaves room for a note that starts in its middle.
        PluginHandle* h = CreateReady(id, 48000.0, 512);
        ASSERT_NE(nullptr, h);
        EXPECT_LT(Peak(Render(h, nullptr, 0, 2, 512)[0]), 1e-4f); // silent before the note
        // A note-on for channel 1: note 69, the A at 440 Hz, at full velocity.
        const uint8_t on[] = {0x90, 69, 127};
        PluginScheduleMIDIEvent(h, 256, on, 3);
        const auto first = Render(h, nullptr, 0, 2, 512);
        // Looks only at the 256 samples before the event. A host that delivered the note at the
        // start of the block would already sound here.
        EXPECT_LT(Peak(std::vector<float>(first[0].begin(), first[0].begin() + 256)), 1e-4f); // not before its offset
        float peak = Peak(first[0]);
        // Ten more blocks give a slow attack time to rise. These are measured on the second
        // output, while the first block was measured on the first.
        for (int block = 0; block < 10; ++block) peak = std::max(peak, Peak(Render(h, nullptr, 0, 2, 512)[1]));
        EXPECT_GT(peak, 0.05f);
        PluginDestroy(h);
    }
}

TEST(LV2Render, APluginThatCrashesInRunFallsSilentAndCanBeDestroyed) {
    UseTestPath();
    PluginHandle* h = CreateReady("lv2:http://morvanta.test/lv2/crash-run");
    ASSERT_NE(nullptr, h);
    const std::vector<float> sine = Sine(256);
    // The first block meets the crash and the next two show that the silence lasts. As the buffers
    // start at 7.0, a peak of exactly 0 means zeros were written even for the block that crashed.
    for (int block = 0; block < 3; ++block)
        for (const auto& o : Render(h, &sine, 2, 2, 256)) EXPECT_EQ(0.0f, Peak(o));
    PluginDestroy(h);
}

TEST(LV2Parameters, ControlInputsWithRangesHintsAndRefusedValues) {
    UseTestPath();
    PluginHandle* h = CreateReady(kGain);
    ASSERT_NE(nullptr, h);
    ASSERT_EQ(1, PluginParameterCount(h));
    PluginParamInfo info;
    ASSERT_TRUE(PluginParameterInfo(h, 0, info));
    EXPECT_EQ(0u, info.address);
    EXPECT_EQ("Gain", info.name);
    EXPECT_EQ(0.0f, info.minValue);
    EXPECT_EQ(2.0f, info.maxValue);
    EXPECT_EQ(1.0f, info.defaultValue);
    EXPECT_EQ(1.0f, info.value);
    // The count is 1, so index 1 is past the end; an index counts parameters, whereas an address
    // names a port.
    EXPECT_FALSE(PluginParameterInfo(h, 1, info));
    EXPECT_FALSE(PluginParameterInfoByAddress(h, 1, info)); // an audio port is no parameter

    // The order matters. Finite values are clamped to 0 to 2, so 50 gives 2 and -1 gives 0. NaN
    // and infinity are refused and leave that 0 in place; if infinity were clamped like 50, it
    // would read 2.
    const struct {
        float set;
        float expect;
    } values[] = {{0.25f, 0.25f}, {50.0f, 2.0f}, {-1.0f, 0.0f}, {NAN, 0.0f}, {INFINITY, 0.0f}};
    for (const auto& v : values) {
        PluginSetParameter(h, 0, v.set);
        // Outside the range, so a getter that reports success without writing a value is noticed.
        float got = -1.0f;
        ASSERT_TRUE(PluginGetParameter(h, 0, got));
        EXPECT_EQ(v.expect, got) << v.set;
    }
    PluginDestroy(h);

    // Hints from a third-party plug-in: mda DX10 has no toggles but eg-amp's
    // gain has a unit.
    PluginHandle* amp = CreateReady(kEgAmp);
    ASSERT_NE(nullptr, amp);
    ASSERT_TRUE(PluginParameterInfoByAddress(amp, 0, info));
    EXPECT_EQ("dB", info.unit);
    EXPECT_EQ(-90.0f, info.minValue);
    EXPECT_EQ(24.0f, info.maxValue);
    PluginDestroy(amp);
}

TEST(LV2State, RoundTripsAndRefusesBrokenStringsWithoutChangingAnything) {
    UseTestPath();
    PluginHandle* h = CreateReady(kGain);
    ASSERT_NE(nullptr, h);
    PluginSetParameter(h, 0, 0.25f);
    std::string saved;
    ASSERT_TRUE(PluginSaveState(h, saved));
    std::string text;
    // The saved string is Base64 over text; the plain text is needed below to build a damaged
    // copy.
    ASSERT_TRUE(core::Base64Decode(saved, text));

    // Differs from the saved 0.25, so a refused restore that had already applied part of the state
    // would show.
    PluginSetParameter(h, 0, 1.5f);
    // Starts like a real preset, so the nesting is what the parser has to refuse, without using up
    // the stack on 50000 levels.
    const std::string nested = "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n<urn:s> a pset:Preset ; <urn:p> " +
                               std::string(50000, '[') + std::string(50000, ']') + " .\n";
    // Each string fails at a different stage: the decoding, the syntax, the nesting depth, the
    // meaning, and a real state cut in half.
    const std::string broken[] = {
        "not base64!",
        core::Base64Encode("<urn:s> a <urn:t> ;; ]] ."),
        core::Base64Encode(nested),
        core::Base64Encode("<urn:s> <urn:p> 1 ."), // parses, but is no saved state
        core::Base64Encode(text.substr(0, text.size() / 2)),
    };
    // The value is checked after each string, so a change is pinned to the one that caused it.
    for (const std::string& b : broken) {
        EXPECT_FALSE(PluginRestoreState(h, b));
        float value = 0.0f;
        PluginGetParameter(h, 0, value);
        EXPECT_EQ(1.5f, value);
    }
    // The same handle must still accept a good state after all those refusals.
    ASSERT_TRUE(PluginRestoreState(h, saved));
    float value = 0.0f;
    PluginGetParameter(h, 0, value);
    EXPECT_EQ(0.25f, value);
    const std::vector<float> sine = Sine(256);
    EXPECT_NEAR(Peak(sine) * 0.25f, Peak(Render(h, &sine, 2, 2, 256)[0]), 0.01f); // the plug-in hears it
    PluginDestroy(h);

    // A plug-in with the state extension (and a default state to load).
    PluginHandle* params = CreateReady("lv2:http://lv2plug.in/plugins/eg-params");
    ASSERT_NE(nullptr, params);
    ASSERT_TRUE(PluginSaveState(params, saved));
    // Only success is asked for here, as the content of this state belongs to the plug-in.
    EXPECT_TRUE(PluginRestoreState(params, saved));
    PluginDestroy(params);
}

TEST(LV2Lookup, IdentifiersAndNamesResolveThroughTheScan) {
    UseTestPath();
    PluginDesc desc;
    std::string error;
    ASSERT_TRUE(FindPluginByReference(kGain, {}, desc, error)) << error;
    EXPECT_EQ("Morvanta Test Gain", desc.name);
    // A plain name works as well as an identifier, and upper and lower case do not matter: the
    // plug-in calls itself "Morvanta Test ...", not "morvanta test ...".
    ASSERT_TRUE(FindPluginByReference("morvanta test synth", {}, desc, error)) << error;
    EXPECT_EQ(kSynth, desc.identifier);
    // The bare URI, without the lv2: in front, finds the same plug-in, and the description carries
    // the full identifier.
    ASSERT_TRUE(FindPluginByReference("http://lv2plug.in/plugins/eg-amp", {}, desc, error)) << error;
    EXPECT_EQ(kEgAmp, desc.identifier);
    // An identifier no scan lists is refused, not rendered as silence.
    EXPECT_FALSE(FindPluginByReference("lv2:urn:nothing", {}, desc, error));
    EXPECT_EQ("no plug-in with identifier lv2:urn:nothing", error);
    // The rule is the same for other formats: a well-formed identifier is not enough, it must be
    // among the plug-ins found.
    EXPECT_FALSE(FindPluginByReference("vst3:0123456789ABCDEF0123456789ABCDEF", {}, desc, error));
    EXPECT_EQ("no plug-in with identifier vst3:0123456789ABCDEF0123456789ABCDEF", error);
}
