/*
 * Checks that encoding and decoding undo each other on known vectors, and that decoding refuses
 * whitespace, missing or misplaced padding and characters outside the standard alphabet.
 */
#include "platform/core/Base64.h"

#include <gtest/gtest.h>

using namespace Platform::core;

TEST(Base64, KnownVectorsRoundTrip) {
    // Sixteen zero bytes are 128 bits, which need 22 characters of six bits, so two '=' complete
    // the last group of four.
    struct Case {
        std::string bytes, text;
    } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                 {"foo", "Zm9v"},  {"foobar", "Zm9vYmFy"}, {std::string(16, '\0'), std::string(22, 'A') + "=="},
                 {std::string("\xff\xfe\0", 3), "//4A"}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.text, Base64Encode(c.bytes));
        std::string back;
        ASSERT_TRUE(Base64Decode(c.text, back)) << c.text;
        EXPECT_EQ(c.bytes, back);
    }
}

TEST(Base64, StrictDecodingRejects) {
    for (const char* bad : {"Zm9v\n", "Zm9\nv", "Zm9", "Zm 9v", "Z===", "=Zm9", "Zg==Zm9v", "Zm9v!A==", "Zm-_"}) {
        std::string out;
        EXPECT_FALSE(Base64Decode(bad, out)) << bad;
    }
}
