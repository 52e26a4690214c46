/*
 * Pins the conversions between UTF-16 and UTF-8, the bounded reading of fixed-size text fields,
 * and a split that keeps empty pieces.
 */
#include "platform/core/Strings.h"

#include <gtest/gtest.h>

using namespace Platform::core;

TEST(Strings, Utf16ToUtf8) {
    const char16_t text[] = u"Gain \u00e9\u20ac\U0001F3B9";
    EXPECT_EQ("Gain \xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xb9", Utf16ToUtf8Bounded(text, 128));
    const char16_t lone[] = {u'a', 0xD800, u'b', 0};
    EXPECT_EQ("", Utf16ToUtf8Bounded(lone, 128)); // unconvertible: empty
    const char16_t unterminated[] = {u'a', u'b', u'c'};
    // Nothing ends this array, so the bound of 2 units alone must stop the read before the third.
    EXPECT_EQ("ab", Utf16ToUtf8Bounded(unterminated, 2));
    EXPECT_EQ(u"Gain \u00e9\u20ac\U0001F3B9", Utf8ToUtf16("Gain \xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xb9"));
    EXPECT_EQ(u"", Utf8ToUtf16("\xc3"));
}

TEST(Strings, FixedFieldsAndSplitting) {
    const char field[4] = {'a', 'b', 'c', 'd'}; // no NUL: never read beyond
    EXPECT_EQ("abcd", FixedFieldText(field, 4));
    EXPECT_EQ("ab", FixedFieldText("ab\0cd", 5));
    // Four tabs always make five pieces, here with empty ones at both ends.
    EXPECT_EQ((std::vector<std::string>{"", "a", "", "b", ""}), SplitKeepEmpty("\ta\t\tb\t", '\t'));
}
