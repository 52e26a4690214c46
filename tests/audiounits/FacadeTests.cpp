// The facade's Audio Unit side: creation, poll, prepare, destroy and null
// handles, against the built-in units and fakes registered by the tests.
#include "tests/audiounits/FakeUnits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

using namespace Platform;
using namespace autest;

namespace {

PluginDesc Desc(const std::string& format, const std::string& identifier) {
    PluginDesc d;
    d.format = format;
    d.identifier = identifier;
    return d;
}

} // namespace

// Creation hands back a handle even when it cannot succeed, so a caller learns of the failure from
// the poll. The malformed identifiers differ from a good one by a missing field, an extra field, a
// three-letter code, an empty code or an upper-case prefix. The last row is well formed but names
// a unit that is not registered, and so gets a different message.
TEST(AUFacade, CreationFailuresSurfaceAtTheFirstPollAndStay) {
    const struct {
        PluginDesc desc;
        std::string message;
    } cases[] = {
        {Desc("AU", "au:aufx:gain:Mrvt"), "unsupported plugin format: AU"},
        {Desc("VST3", "vst3:00000000000000000000000000000000"), "unsupported plugin format: VST3"},
        {Desc("au", "au:aufx:dely"), "unsupported plugin format: au"},
        {Desc("au", "au:aufx:dely:Appl:x"), "unsupported plugin format: au"},
        {Desc("au", "au:aufx:del:Appl"), "unsupported plugin format: au"},
        {Desc("au", "au:aufx::Appl"), "unsupported plugin format: au"},
        {Desc("au", "AU:aufx:dely:Appl"), "unsupported plugin format: au"},
        {Desc("au", "au:aufx:dely:Appl"), "Audio Unit not found on system: au:aufx:dely:Appl"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.desc.format + " " + c.desc.identifier);
        PluginHandle* h = PluginCreate(c.desc, 48000.0, 256);
        ASSERT_NE(nullptr, h);
        for (int poll = 0; poll < 2; ++poll) {
            // A fresh string per poll proves that the second poll writes the message again, not
            // that the first one's text was left lying there.
            std::string error;
            EXPECT_EQ(kPluginStatusFailed, PluginPoll(h, error));
            EXPECT_EQ(c.message, error);
        }
        PluginDestroy(h);
    }
}

// The text of a code stops at its first zero byte. 0x00656C79 starts with one and gives an empty
// field, while 0x64650079 is 'd', 'e', 0, 'y' and gives "de". Both texts are then too short to
// parse, so such units have an identifier that cannot be turned back into a description. In the
// last row the code itself ends in a colon, which breaks the split into fields.
TEST(AUFacade, IdentifiersRoundTripAndStopAtZeroBytes) {
    const struct {
        os::ComponentDescription d;
        std::string text;
        bool parses;
    } cases[] = {
        {{os::FourCC("aufx"), os::FourCC("dely"), os::FourCC("Appl")}, "au:aufx:dely:Appl", true},
        {{os::FourCC("aufx"), 0x00656C79u, os::FourCC("Appl")}, "au:aufx::Appl", false},
        {{os::FourCC("aufx"), 0x64650079u, os::FourCC("Appl")}, "au:aufx:de:Appl", false},
        {{os::FourCC("aumu"), os::FourCC("a b:"), os::FourCC("Test")}, "au:aumu:a b::Test", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.text, MakeAuIdentifier(c.d));
        // The parsed description is compared only for rows that parse; after a refusal its content
        // is not relied on.
        os::ComponentDescription back;
        EXPECT_EQ(c.parses, ParseAuIdentifier(c.text, back)) << c.text;
        if (c.parses) {
            EXPECT_EQ(c.d.subtype, back.subtype);
        }
    }
}

// A frame count of zero or less becomes 512 and a positive one is kept, even 1. The rate gets no
// such default: -1.0 is stored as passed. Both fields are read straight after creation, without a
// poll.
TEST(AUFacade, MaxFramesDefaultsTo512AndRateIsKeptAsGiven) {
    const struct {
        int given, stored;
    } cases[] = {{0, 512}, {-5, 512}, {64, 64}, {1, 1}};
    for (const auto& c : cases) {
        PluginHandle* h = PluginCreate(ReferenceDesc(os::kReferenceGain), -1.0, c.given);
        EXPECT_EQ(c.stored, h->maxFrames);
        EXPECT_EQ(-1.0, h->sampleRate);
        PluginDestroy(h);
    }
}

TEST(AUFacade, DeferredInstantiationPollsZeroThenReady) {
    FakeComponent fake("defr", {}, false, /*deferred=*/true);
    PluginHandle* h = PluginCreate(fake.Desc(), 48000.0, 128);
    // The old text has to be gone once the handle is ready, which the empty check below relies on.
    std::string error = "stale";
    EXPECT_EQ(kPluginStatusInstantiating, PluginPoll(h, error));
    // The completion runs on another thread, as a system callback may. Joining first makes the
    // order certain: the next poll must pick up the unit and turn ready, and the one after it must
    // stay ready.
    std::thread([&] { fake.Complete(); }).join();
    EXPECT_EQ(kPluginStatusReady, PluginPoll(h, error));
    EXPECT_TRUE(error.empty());
    EXPECT_EQ(kPluginStatusReady, PluginPoll(h, error));
    PluginDestroy(h);
}

// The handle dies while its instantiation is still outstanding. The fake keeps the completion and
// the unit together until Complete() runs them, so the callback arrives with a live unit and no
// handle to give it to.
TEST(AUFacade, InstantiationArrivingAfterDestroyIsDropped) {
    FakeComponent fake("late", {}, false, /*deferred=*/true);
    PluginHandle* h = PluginCreate(fake.Desc(), 48000.0, 128);
    PluginDestroy(h);
    fake.Complete(); // must not touch the freed handle (AddressSanitizer watches)
    // Unit() locks a weak pointer. Complete() has dropped the pending callback with its strong
    // reference, so a null result shows that nobody else kept the unit.
    EXPECT_EQ(nullptr, fake.Unit()); // the unit went with the completion
}

TEST(AUFacade, InstantiationErrorsAndConfigurationFailures) {
    // These two are registered directly because a FakeComponent hands over a unit in every case.
    // One completes with an error object, whose text becomes the message. The other completes with
    // neither unit nor error, so the facade supplies a text of its own.
    const uint64_t withError = os::RegisterComponent(
        {os::FourCC("aufx"), os::FourCC("errd"), os::FourCC("Test")}, std::string("e"), std::nullopt,
        [](os::InstantiateCompletion done) { done(nullptr, os::ComponentError{-1, "the unit is broken"}); });
    const uint64_t withNothing =
        os::RegisterComponent({os::FourCC("aufx"), os::FourCC("none"), os::FourCC("Test")}, std::string("n"),
                              std::nullopt, [](os::InstantiateCompletion done) { done(nullptr, std::nullopt); });
    // With no output bus there is nothing to set a format on, and the failure is reported as a
    // rejection of both formats.
    FakeConfig noOutput;
    noOutput.outputBuses = 0;
    FakeConfig allocWithText;
    allocWithText.allocateFails = true;
    allocWithText.allocateError = os::ComponentError{-2, "out of render memory"};
    // allocateError stays empty here, so the allocation fails without a text and the generic
    // message is expected.
    FakeConfig allocSilent;
    allocSilent.allocateFails = true;
    // The subtype codes have to match the identifiers in the table below, and the fakes have to
    // stay in scope while the loop creates from them.
    FakeComponent a("nout", noOutput), b("allt", allocWithText), c("alls", allocSilent);

    const struct {
        std::string identifier, message;
    } cases[] = {
        {"au:aufx:errd:Test", "the unit is broken"},
        {"au:aufx:none:Test", "plugin failed to instantiate"},
        {"au:aufx:nout:Test", "plugin rejected both stereo and mono float formats"},
        {"au:aufx:allt:Test", "out of render memory"},
        {"au:aufx:alls:Test", "allocateRenderResources failed"},
    };
    for (const auto& k : cases) {
        PluginHandle* h = PluginCreate(Desc("au", k.identifier), 48000.0, 256);
        std::string error;
        EXPECT_EQ(kPluginStatusFailed, PluginPoll(h, error)) << k.identifier;
        EXPECT_EQ(k.message, error);
        // Clearing the text makes the second poll prove that the failure and its message are both
        // kept.
        error.clear();
        EXPECT_EQ(kPluginStatusFailed, PluginPoll(h, error));
        EXPECT_EQ(k.message, error);
        PluginDestroy(h);
    }
    // Nothing unregisters these two automatically, so without these calls they would stay
    // registered for the tests that follow.
    os::UnregisterComponent(withError);
    os::UnregisterComponent(withNothing);
}

TEST(AUFacade, PrepareRules) {
    FakeComponent fake("prep", {});
    std::string error;
    // The unit does not exist, but no poll has surfaced that yet. Prepare therefore answers that
    // the plugin is not ready, instead of giving the creation error.
    PluginHandle* pending = PluginCreate(Desc("au", "au:aufx:dely:Appl"), 48000.0, 256);
    EXPECT_FALSE(PluginPrepare(pending, 44100.0, 128, error));
    EXPECT_EQ("plugin not ready", error);
    PluginDestroy(pending);

    PluginHandle* h = CreateReady(fake.Desc(), 48000.0, 256);
    ASSERT_NE(nullptr, h);
    std::vector<float> out(256);
    // Both channels share one buffer, since only the advance of the sample time matters here: 0
    // plus 256 rendered frames gives 256.
    float* outs[] = {out.data(), out.data()};
    PluginRender(h, nullptr, 0, outs, 2, 256);
    EXPECT_EQ(256.0, h->au->sampleTime);

    // A rate of 0 makes the whole call a successful no-op: the 64 frames passed with it are
    // ignored too.
    EXPECT_TRUE(PluginPrepare(h, 0.0, 64, error)); // rate 0: nothing changes
    EXPECT_EQ(256, h->maxFrames);
    EXPECT_TRUE(PluginPrepare(h, 48000.0, 256, error)); // unchanged: no reconfiguration
    // The sample time doubles as a probe. A reconfiguration would have set it back to 0, so 256
    // shows that the unit was left alone.
    EXPECT_EQ(256.0, h->au->sampleTime);
    EXPECT_TRUE(PluginPrepare(h, 44100.0, 0, error)); // new rate, frames kept; sample time restarts
    EXPECT_EQ(44100.0, h->sampleRate);
    EXPECT_EQ(256, h->maxFrames);
    EXPECT_EQ(0.0, h->au->sampleTime);
    // The new rate must reach the unit's own bus format as well as the handle's field.
    EXPECT_EQ(44100.0, fake.Unit()->Format(os::BusScope::Output, 0).sampleRate);

    // A failed reconfiguration leaves nothing for the audio thread to call,
    // and the handle failed for good.
    fake.record->failNextAllocate = true;
    // The flag makes one allocation fail and supplies no error object, hence the generic text. The
    // render block must be null afterwards, because the unit has no render resources to run with.
    EXPECT_FALSE(PluginPrepare(h, 96000.0, 256, error));
    EXPECT_EQ("allocateRenderResources failed", error);
    EXPECT_EQ(nullptr, h->au->renderBlockRaw);
    // The fake records a time for each render it sees while it has room, so an unchanged count
    // shows that the unit was not called.
    const size_t rendersBefore = fake.record->sampleTimes.size();
    PluginRender(h, nullptr, 0, outs, 2, 256);
    EXPECT_EQ(rendersBefore, fake.record->sampleTimes.size());
    EXPECT_EQ(kPluginStatusFailed, PluginPoll(h, error));
    EXPECT_EQ("allocateRenderResources failed", error);
    PluginDestroy(h);
}

// Seconds times rate, rounded: 0.0029 * 44100 is 127.89 and gives 128. Negative and non-finite
// results become 0, so infinity gives 0 while the huge but finite 1e300 gives the upper limit.
TEST(AUFacade, LatencyIsRoundedAndNonsenseIsClamped) {
    const struct {
        double seconds, rate;
        int32_t samples;
    } cases[] = {
        {0.0029, 44100.0, 128},
        {0.5 / 48000.0, 48000.0, 1}, // halves away from zero
        {0.0, 48000.0, 0},
        {-0.01, 48000.0, 0},
        {std::numeric_limits<double>::quiet_NaN(), 48000.0, 0},
        {std::numeric_limits<double>::infinity(), 48000.0, 0},
        {1e300, 48000.0, static_cast<int32_t>(kAUMaxLatencySamples)},
    };
    for (const auto& c : cases) EXPECT_EQ(c.samples, LatencyToSamples(c.seconds, c.rate)) << c.seconds;

    // The same number again, this time taken from a unit through a ready handle.
    FakeConfig slow;
    slow.latencySeconds = 0.0029;
    FakeComponent fake("late", slow);
    PluginHandle* h = CreateReady(fake.Desc(), 44100.0, 256);
    EXPECT_EQ(128, PluginLatencySamples(h));
    PluginDestroy(h);
}

// Calls on a null handle must return and not crash. Those that return a bool give false, the
// counts and the latency give 0, and the ones with an error text name the null handle. The calls
// without a result are there to show that they come back.
TEST(AUFacade, NullHandlesEverywhere) {
    std::string error, state = "old";
    EXPECT_EQ(kPluginStatusFailed, PluginPoll(nullptr, error));
    EXPECT_EQ("null plugin handle", error);
    error.clear();
    EXPECT_FALSE(PluginPrepare(nullptr, 48000.0, 256, error));
    EXPECT_EQ("null plugin handle", error);
    error.clear();
    EXPECT_FALSE(PluginOpenEditor(nullptr, error));
    EXPECT_EQ("null plugin handle", error);

    const PluginDesc d = PluginDescriptionOf(nullptr);
    EXPECT_EQ("au", d.format);
    EXPECT_TRUE(d.name.empty() && d.vendor.empty() && d.identifier.empty() && d.path.empty());
    EXPECT_FALSE(d.isInstrument);
    EXPECT_EQ(0, PluginLatencySamples(nullptr));
    float out[4] = {1, 1, 1, 1};
    float* outs[] = {out};
    PluginRender(nullptr, nullptr, 0, outs, 1, 4);
    // Render leaves the buffer as it was and does not silence it, so a caller must not count on
    // zeros.
    EXPECT_EQ(1.0f, out[0]);
    const uint8_t note[3] = {0x90, 60, 100};
    PluginScheduleMIDIEvent(nullptr, 0, note, 3);
    EXPECT_EQ(0, PluginParameterCount(nullptr));
    PluginParamInfo info;
    EXPECT_FALSE(PluginParameterInfo(nullptr, 0, info));
    EXPECT_FALSE(PluginParameterInfoByAddress(nullptr, 0, info));
    PluginSetParameter(nullptr, 0, 1.0f);
    float v = 0;
    EXPECT_FALSE(PluginGetParameter(nullptr, 0, v));
    PluginBeginLearn(nullptr);
    PluginEndLearn(nullptr);
    uint64_t address = 0;
    EXPECT_FALSE(PluginPollLearned(nullptr, address));
    PluginCloseEditor(nullptr);
    EXPECT_FALSE(PluginEditorIsOpen(nullptr));
    EXPECT_FALSE(PluginSaveState(nullptr, state));
    // A failed save empties the string, so an old state cannot be mistaken for a new one.
    EXPECT_TRUE(state.empty());
    EXPECT_FALSE(PluginRestoreState(nullptr, "abc"));
    PluginDestroy(nullptr);
}

// A failed handle behaves like a null one for parameters, state and render, but opening the editor
// gives a different text, "plugin not loaded". The poll comes first because that is where the
// failure surfaces.
TEST(AUFacade, FailedHandlesRefuseEverythingQuietly) {
    PluginHandle* h = PluginCreate(Desc("au", "au:aufx:dely:Appl"), 48000.0, 256);
    std::string error, state = "x";
    EXPECT_EQ(kPluginStatusFailed, PluginPoll(h, error));
    EXPECT_EQ(0, PluginParameterCount(h));
    EXPECT_FALSE(PluginSaveState(h, state));
    EXPECT_TRUE(state.empty());
    EXPECT_FALSE(PluginRestoreState(h, ""));
    EXPECT_FALSE(PluginOpenEditor(h, error));
    EXPECT_EQ("plugin not loaded", error);
    float out[4] = {1, 1, 1, 1};
    float* outs[] = {out};
    PluginRender(h, nullptr, 0, outs, 1, 4);
    // As with a null handle, the output keeps its old samples.
    EXPECT_EQ(1.0f, out[0]);
    PluginDestroy(h);
}
