// Saving and restoring VST3 state strings.
#include "platform/core/Base64.h"
#include "tests/support/TestSupport.h"
#include "tests/vst3/InstanceSupport.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace Platform;
using namespace vst3test;
using Platform::test::FixtureBundle;

namespace {

// Eight bytes, lowest first: Length(15) is 0x0F followed by seven zero bytes. Shifting keeps the
// result independent of the host's byte order.
std::string Length(uint64_t n) {
    std::string out;
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    return out;
}

// The component's length is taken from the string, but the controller's is passed apart from its
// bytes so that a test can claim more than follows. Layout("abc", 3, "xyz") is 8 + 3 + 8 + 3 = 22
// bytes.
std::string Layout(const std::string& component, uint64_t controllerLength, const std::string& controller) {
    return Length(component.size()) + component + Length(controllerLength) + controller;
}

} // namespace

TEST(VST3State, RoundTripCarriesBothHalves) {
    PluginHandle* a = CreateReady(FixtureDesc("effect"));
    FixtureProbe* p = Probe(FixtureBundle("effect"));
    std::string state;
    ASSERT_TRUE(PluginVST3SaveState(a, state));
    std::string bytes;
    ASSERT_TRUE(core::Base64Decode(state, bytes));
    // Both halves are 15 characters long, so the decoded state is 8 + 15 + 8 + 15 = 46 bytes; the
    // whole string is compared, so extra bytes at the end would fail too.
    EXPECT_EQ(Layout("component-state", 15, "controller-half"), bytes);

    PluginHandle* b = CreateReady(FixtureDesc("effect"));
    // Read after b exists, so calls made while either instance was being created stay out of the
    // difference checked below.
    const int setComponentStateBefore = p->setComponentStateCalls.load();
    ASSERT_TRUE(PluginVST3RestoreState(b, state));
    EXPECT_STREQ("component-state", p->componentSetState);
    EXPECT_EQ(setComponentStateBefore + 1, p->setComponentStateCalls.load());
    EXPECT_EQ(15, p->componentStateBytes.load()); // the same bytes, rewound for the controller
    EXPECT_STREQ("controller-half", p->controllerSetState);
    PluginVST3Destroy(a);
    PluginVST3Destroy(b);
}

TEST(VST3State, ExampleGainComesBackWithItsValue) {
    const PluginDesc desc = DescribeFirst(FixtureBundle("MorvantaGain"));
    PluginHandle* a = CreateReady(desc);
    PluginVST3SetParameter(a, 0, 0.8f);
    std::string state;
    ASSERT_TRUE(PluginVST3SaveState(a, state));
    PluginHandle* b = CreateReady(desc);
    float value = 0.0f;
    ASSERT_TRUE(PluginVST3GetParameter(b, 0, value));
    // A fresh instance must start away from 0.8, or the check after the restore would pass even if
    // nothing had been applied.
    EXPECT_FLOAT_EQ(0.5f, value);
    ASSERT_TRUE(PluginVST3RestoreState(b, state));
    ASSERT_TRUE(PluginVST3GetParameter(b, 0, value));
    EXPECT_FLOAT_EQ(0.8f, value);
    PluginVST3Destroy(a);
    PluginVST3Destroy(b);
}

TEST(VST3State, NoControllerAndEmptyStateIsSixteenZeroBytes) {
    PluginHandle* h = CreateReady(FixtureDesc("no-controller"));
    FixtureProbe* p = Probe(FixtureBundle("no-controller"));
    // Filled beforehand to show that saving replaces the string's contents instead of appending to
    // them.
    std::string state = "old";
    ASSERT_TRUE(PluginVST3SaveState(h, state));
    // Two zero lengths make 16 bytes. Fifteen of them encode to 20 characters, and the last one to
    // "AA==", which gives 22 letters A and two padding signs.
    EXPECT_EQ(std::string(22, 'A') + "==", state);
    EXPECT_TRUE(PluginVST3RestoreState(h, state)); // nothing to apply
    // Restoring succeeds, yet a component part of length zero is not passed on to the plug-in.
    EXPECT_EQ(0, p->componentSetStateCalls.load());
    PluginVST3Destroy(h);
}

TEST(VST3State, RestoreChecksTheTextAndTheLengthsBeforeCallingThePlugin) {
    PluginHandle* h = CreateReady(FixtureDesc("effect"));
    FixtureProbe* p = Probe(FixtureBundle("effect"));
    // This text would be accepted as it stands, so the cases derived from it fail only for the
    // damage done to them. The line break goes in at 8, between two groups of four characters,
    // where a decoder that skips white space would not notice it.
    const std::string valid = core::Base64Encode(Layout("abc", 3, "xyz"));
    std::string broken = valid;
    broken.insert(8, "\n");
    // In the last case a check that adds the lengths would be fooled: 16 + UINT64_MAX wraps to 15,
    // which is less than the 16 bytes present. The claimed length has to be compared with what
    // remains.
    const std::string cases[] = {
        "",
        broken,                                                      // a line break
        valid.substr(0, valid.size() - 1),                           // bad length
        core::Base64Encode(std::string(15, '\0')),                   // shorter than the two lengths
        core::Base64Encode(Length(100) + std::string(20, 'x')),      // C claims more than follows
        core::Base64Encode(Length(UINT64_MAX) + std::string(8, 'x')) // ... by a wrapping amount
    };
    for (const std::string& text : cases) EXPECT_FALSE(PluginVST3RestoreState(h, text)) << text;
    // Compared with zero itself, not with an earlier reading, so creating the instance must not
    // have called setState either.
    EXPECT_EQ(0, p->componentSetStateCalls.load());
    EXPECT_EQ(0, p->controllerSetStateCalls.load());
    EXPECT_FALSE(PluginVST3RestoreState(nullptr, valid));
    // Starts non-empty to show that a failed save clears the output.
    std::string out = "x";
    EXPECT_FALSE(PluginVST3SaveState(nullptr, out));
    EXPECT_EQ("", out);
    PluginVST3Destroy(h);
}

TEST(VST3State, DamagedControllerPartStillRestoresTheComponent) {
    PluginHandle* h = CreateReady(FixtureDesc("effect"));
    FixtureProbe* p = Probe(FixtureBundle("effect"));
    // The second case is 8 + 3 + 5 = 16 bytes, just enough to pass for two length fields; only
    // after the component's three bytes are taken does it show that 5 bytes are left where 8 are
    // needed.
    const std::string cases[] = {
        Layout("abc", 50, "short"),   // K claims more than follows
        Length(3) + "abc" + "\x01\x02\x03\x04\x05", // not even a whole K field
        Layout("abc", 0, ""),         // no controller part
    };
    int calls = 0;
    for (const std::string& bytes : cases) {
        // Cleared each round, or the "abc" left by the previous case would satisfy the comparison.
        std::memset(p->componentSetState, 0, sizeof p->componentSetState);
        EXPECT_TRUE(PluginVST3RestoreState(h, core::Base64Encode(bytes)));
        EXPECT_STREQ("abc", p->componentSetState);
        // The count runs on across the cases as 1, 2, 3: one setState call for each restore, with
        // no retry.
        EXPECT_EQ(++calls, p->componentSetStateCalls.load());
    }
    EXPECT_EQ(0, p->controllerSetStateCalls.load());
    PluginVST3Destroy(h);
}

TEST(VST3State, CrashInAStateCallDisablesSaveAndRestore) {
    {
        PluginHandle* h = CreateReady(FixtureDesc("crash-getState"));
        std::string state;
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(PluginVST3SaveState(h, state));
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos,
                  err.find("[VST3] plugin 'Test crash-getState' crashed inside getState (component) - call aborted\n"))
            << err;
        // One flag covers both directions: after a crash in getState, restoring is refused as
        // well.
        EXPECT_TRUE(h->vst3->stateCrashed);
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(PluginVST3SaveState(h, state)); // at once, the plug-in is not called again
        // The same layout restores successfully in the test above, so the refusal here comes from
        // the earlier crash and not from the data.
        EXPECT_FALSE(PluginVST3RestoreState(h, core::Base64Encode(Layout("abc", 0, ""))));
        EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
        PluginVST3Destroy(h);
    }
    {
        // The reverse direction: a crash while restoring must also block a later save.
        PluginHandle* h = CreateReady(FixtureDesc("crash-setState"));
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(PluginVST3RestoreState(h, core::Base64Encode(Layout("abc", 0, ""))));
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos, err.find("crashed inside setState (component)")) << err;
        std::string state;
        EXPECT_FALSE(PluginVST3SaveState(h, state));
        PluginVST3Destroy(h);
    }
}

TEST(VST3State, Base64IsStrict) {
    struct Case {
        const char* text;
        bool ok;
        const char* bytes;
    };
    // Several refused texts are four characters long, so a length check alone would let them
    // through: "Zm 9" contains a space, "Zm9-" a sign from the URL-safe alphabet, and "Z===" only
    // six bits, too few for a byte. "Zg==Zg==" has padding before its end.
    const Case cases[] = {
        {"", true, ""},          {"Zg==", true, "f"},     {"Zm8=", true, "fo"},   {"Zm9v", true, "foo"},
        {"Zm9vYg==", true, "foob"}, {"Zm9v\n", false, ""}, {"Zm 9", false, ""},   {"Zg=", false, ""},
        {"Z===", false, ""},     {"Zg==Zg==", false, ""}, {"Zm9-", false, ""},  {"=Zg=", false, ""},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(c.ok, core::Base64Decode(c.text, out)) << c.text;
        if (c.ok) {
            EXPECT_EQ(c.bytes, out) << c.text;
            // Encoding must give back the very same text, so each accepted form is also the one
            // the encoder writes.
            EXPECT_EQ(c.text, core::Base64Encode(out));
        }
    }
}
