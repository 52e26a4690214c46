/*
 * Checks how a plug-in identity turns from 16 raw bytes into "vst3:" plus 32 hex digits and back,
 * how subcategory text decides whether a plug-in is an instrument, and what a description holds by
 * default. The tests work on strings and byte arrays alone, so they need no fixture bundle and can
 * run in any order.
 */
#include "platform/plugins/PluginsInternal.h"

#include <gtest/gtest.h>

using namespace Platform;

TEST(Identifier, RoundTripAndParseFailures) {
    uint8_t bytes[16];
    // The last value is 15 * 17 + 3 = 258, which the cast wraps to 2. All 16 bytes still differ,
    // so a swapped or dropped byte shows up.
    for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(i * 17 + 3);
    const std::string id = "vst3:" + TUIDToHexString(bytes);
    uint8_t back[16] = {};
    ASSERT_TRUE(ParseVST3Identifier(id, back));
    EXPECT_EQ(0, memcmp(bytes, back, 16));

    struct Case {
        std::string id;
        bool ok;
    } cases[] = {
        {"vst3:0102030405060708090a0b0c0d0e0f10", true}, // lower case digits
        {"vst3:0102030405060708090A0B0C0D0E0F10", true},
        {"vst3:0102030405060708090A0B0C0D0E0F1", false},   // 31
        {"vst3:0102030405060708090A0B0C0D0E0F100", false}, // 33
        {"vst3:0102030405060708090A0B0C0D0E0FZ0", false},  // non-hex pair
        {"vst3:0102030405060708090A0B0C0D0E0F+1", false},  // a sign is not a digit
        {"vst3:0102030405060708090A0B0C0D0E0F 1", false},
        {"0102030405060708090A0B0C0D0E0F1011111", false},  // no prefix
        {"VST3:0102030405060708090A0B0C0D0E0F10", false},
    };
    for (const auto& c : cases) {
        uint8_t out[16];
        EXPECT_EQ(c.ok, ParseVST3Identifier(c.id, out)) << c.id;
    }
    uint8_t lower[16], upper[16];
    ASSERT_TRUE(ParseVST3Identifier("vst3:abcdef0102030405060708090a0b0c0d", lower));
    ASSERT_TRUE(ParseVST3Identifier("vst3:ABCDEF0102030405060708090A0B0C0D", upper));
    EXPECT_EQ(0, memcmp(lower, upper, 16));
}

TEST(Identifier, HexStringOfFirstBytes) {
    uint8_t bytes[16] = {1, 171};
    // 171 is 0xAB, and the 14 bytes left at zero give the 28 zeros.
    EXPECT_EQ("01AB" + std::string(28, '0'), TUIDToHexString(bytes));
}

TEST(Identifier, InstrumentDecision) {
    struct Case {
        const char* sub;
        bool instrument;
    } cases[] = {{"Instrument|Synth", true}, {"Fx|Instrument", true}, {"Synth", true},
                 {"fx|SYNTHESIZER", true},   {"Fx|EQ", false},        {"", false}};
    for (const auto& c : cases) EXPECT_EQ(c.instrument, IsInstrumentSubCategories(c.sub)) << c.sub;
}

TEST(Identifier, DescriptionDefaultsAndCopy) {
    PluginDesc d;
    EXPECT_EQ("au", d.format);
    EXPECT_FALSE(d.isInstrument);
    // The fields are filled by position, so reordering them in PluginDesc would change what this
    // line stores.
    d = {"vst3", "n", "v", "vst3:00", "/p", true};
    PluginDesc copy = d;
    EXPECT_EQ("vst3", copy.format);
    EXPECT_EQ("/p", copy.path);
    EXPECT_TRUE(copy.isInstrument);
}
