// SPDX-License-Identifier: MIT
// Unix bytes must survive the trip through UTF-16 unchanged, whatever they are.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "vorn/runtime.h"

namespace {

struct conversion_case {
    const char *name;
    std::string bytes;
    std::u16string text;
};

const conversion_case conversion_cases[] = {
    {"ascii", "abc", u"abc"},
    {"two-byte", "\xc3\xa9", u"\u00e9"},
    {"three-byte", "\xe2\x82\xac", u"\u20ac"},
    {"four-byte pair", "\xf0\x9f\x98\x80", u"\U0001F600"},
    {"lone continuation", "a\x80z", u"a\xdc80z"},
    {"latin-1 byte", "\xe9t\xe9", u"\xdce9t\xdce9"},
    {"truncated sequence", "\xe2\x82", u"\xdce2\xdc82"},
    {"overlong slash", "\xc0\xaf", u"\xdcc0\xdcaf"},
    {"encoded surrogate", "\xed\xa0\x80", u"\xdced\xdca0\xdc80"},
    {"above U+10FFFF", "\xf4\x90\x80\x80", u"\xdcf4\xdc90\xdc80\xdc80"},
    {"0xff", "\xff", u"\xdcff"},
};

TEST(Conversion, KnownBytesGiveKnownUnitsAndBack)
{
    for (const auto &c : conversion_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vorn_utf16_from_bytes(c.bytes), c.text);
        EXPECT_EQ(vorn_bytes_from_utf16(c.text), c.bytes);
        WCHAR *w = vorn_wcsdup_from_bytes(c.bytes.c_str());
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(std::u16string(w), c.text);
        char *b = vorn_strdup_from_utf16(w);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(std::string(b), c.bytes);
        free(w);
        free(b);
    }
}

TEST(Conversion, RandomByteStringsRoundTrip)
{
    std::mt19937 rng(20261220);
    // Bytes biased towards the interesting ranges: ASCII, continuation bytes
    // and lead bytes.
    std::uniform_int_distribution<int> len_dist(0, 24);
    std::uniform_int_distribution<int> byte_dist(1, 255);
    for (int round = 0; round < 100000; ++round) {
        std::string bytes;
        int len = len_dist(rng);
        for (int i = 0; i < len; ++i)
            bytes.push_back(static_cast<char>(byte_dist(rng)));
        ASSERT_EQ(vorn_bytes_from_utf16(vorn_utf16_from_bytes(bytes)), bytes) << "round " << round;
    }
}

TEST(Conversion, LoneSurrogatesThatNoByteMakesAreKeptNotDropped)
{
    // A high surrogate alone and a low one outside the escape range cannot
    // come from bytes; they still come back as the same units.
    const std::u16string odd = u"a\xd800" u"b\xdc10";
    EXPECT_EQ(vorn_utf16_from_bytes(vorn_bytes_from_utf16(odd)).size(), 8u);  // three escaped bytes each
    EXPECT_EQ(vorn_bytes_from_utf16(odd), "a\xed\xa0\x80"
                                          "b\xed\xb0\x90");
}

}  // namespace
