// SPDX-License-Identifier: MIT
// Conversions between UTF-16 and code pages.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "console_support.h"
#include "vorn/console.h"
#include "vorn/errors.h"

using namespace console_test;

namespace {

// The whole conversion the way callers make it: size query, then the call.
std::string to_bytes(UINT cp, std::u16string_view text, LPCSTR default_char = nullptr, BOOL *used = nullptr,
                     DWORD flags = 0)
{
    // A null buffer with size 0 asks only for the byte count. The query leaves out default_char,
    // so a caller's own default must take as many bytes as the built-in "?"; "*" does, while a
    // longer or shorter one would end in the m != n branch.
    int n = WideCharToMultiByte(cp, flags, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    // Empty text lands here too, because an explicit length of zero is refused with 0. The marker
    // string then shows up in the caller's comparison and tells which of the two calls failed.
    if (n <= 0)
        return "<size query failed>";
    std::string out(static_cast<size_t>(n), '\0');
    int m = WideCharToMultiByte(cp, flags, text.data(), static_cast<int>(text.size()), out.data(), n, default_char,
                                used);
    if (m != n)
        return "<conversion failed>";
    return out;
}

// Mirrors to_bytes, counting UTF-16 units instead of bytes. The flags go to both calls so that the
// query and the conversion apply the same rules to invalid input.
std::u16string to_wide(UINT cp, std::string_view bytes, DWORD flags = 0)
{
    int n = MultiByteToWideChar(cp, flags, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    if (n <= 0)
        return u"<size query failed>";
    std::u16string out(static_cast<size_t>(n), u'\0');
    if (MultiByteToWideChar(cp, flags, bytes.data(), static_cast<int>(bytes.size()), out.data(), n) != n)
        return u"<conversion failed>";
    return out;
}

// One row is checked in both directions, so its text must map one to one: a character that becomes
// a look-alike or a default would not come back.
struct conversion_case {
    UINT cp;
    std::u16string text;
    std::string bytes;
};

TEST(Conversion, BothWaysInUtf8AndCodePages)
{
    // Some byte strings are split because a hex escape swallows every hex digit after it: "\x80"
    // "a" is two bytes, while "\x80a" would be a single escape.
    const conversion_case cases[] = {
        {CP_UTF8, u"a\u00e9\u20ac\U0001F600", "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        {437, u"caf\u00e9 \u00c7a \u2591", "caf\x82 \x80" "a \xb0"},
        {850, u"Stra\u00dfe \u00d8", "Stra\xe1" "e \x9d"},
        {852, u"\u0141\u00f3d\u017a", "\x9d\xa2" "d\xab"},
        {866, u"\u0416\u0438\u0437\u043d\u044c", "\x86\xa8\xa7\xad\xec"},
        {1252, u"\u20ac\u00e9", "\x80\xe9"},
        {932, u"\u65e5\u672c", "\x93\xfa\x96\x7b"},
        {28591, u"\u00ff", "\xff"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cp);
        EXPECT_EQ(to_bytes(c.cp, c.text), c.bytes);
        EXPECT_EQ(to_wide(c.cp, c.bytes), c.text);
    }
}

// Bytes that are not valid UTF-8 (a Unix name in Latin-1, say) come in as
// escaped bytes and must go out as the very same bytes, in UTF-8 and in
// every other code page.
TEST(Conversion, UndecodableBytesSurviveTheRoundTrip)
{
    // Each high byte is invalid in its own way: 0xE9 and 0xC3 are lead bytes without a
    // continuation, 0xFF and 0xFE occur nowhere in UTF-8, and 0x80 is a continuation without a
    // lead.
    const std::string name = "caf\xe9-\xff\xfe-\xc3-\x80.txt";
    std::u16string wide = to_wide(CP_UTF8, name);
    // An escaped byte is 0xDC00 plus its value, so 0xE9 becomes 0xDCE9. That is a lone low
    // surrogate, which valid UTF-8 never decodes to.
    EXPECT_EQ(wide, u"caf\xdce9-\xdcff\xdcfe-\xdcc3-\xdc80.txt");
    EXPECT_EQ(to_bytes(CP_UTF8, wide), name);
    // Starts as TRUE so that the FALSE expected below can only come from the call.
    BOOL used = TRUE;
    EXPECT_EQ(to_bytes(850, wide, nullptr, &used), name);
    EXPECT_FALSE(used) << "an escaped byte is no default character";
}

TEST(Conversion, MissingCharactersBecomeTheDefaultCharacter)
{
    BOOL used = FALSE;
    // Six UTF-16 units give five bytes, since the two surrogates of U+1F600 share one "?".
    EXPECT_EQ(to_bytes(437, u"\u20ac1 \U0001F600!", nullptr, &used), "?1 ?!") << "a pair is one character";
    EXPECT_TRUE(used);
    used = FALSE;
    EXPECT_EQ(to_bytes(437, u"a\u0416", "*", &used), "a*");
    EXPECT_TRUE(used);
    used = TRUE;
    EXPECT_EQ(to_bytes(437, u"abc", nullptr, &used), "abc");
    EXPECT_FALSE(used);
    // Typographic punctuation the code page lacks gets a plain look-alike,
    // not the default character, unless the caller wants none.
    used = TRUE;
    // Best fit can lengthen the text: the ellipsis becomes three dots, so 13 units give 15 bytes,
    // and the size query has to count that as well.
    EXPECT_EQ(to_bytes(850, u"\u201eHoch\u201c \u2013 \u2018x\u2019\u2026", nullptr, &used), "\"Hoch\" - 'x'...");
    EXPECT_FALSE(used);
    EXPECT_EQ(to_bytes(850, u"\u201eHoch\u201c", nullptr, &used, WC_NO_BEST_FIT_CHARS), "?Hoch?");
    EXPECT_TRUE(used);
}

TEST(Conversion, LengthsAndBuffers)
{
    // Four letters and a terminator: in UTF-8 that is 1 + 1 + 2 + 2 + 1 = 7 bytes.
    const WCHAR text[] = u"gr\u00fc\u00df";
    // -1: up to and including the terminator.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr), 7);
    char buf[16];
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, -1, buf, sizeof buf, nullptr, nullptr), 7);
    EXPECT_STREQ(buf, "gr\xc3\xbc\xc3\x9f");
    // An explicit length counts no terminator.
    EXPECT_EQ(WideCharToMultiByte(850, 0, text, 4, nullptr, 0, nullptr, nullptr), 4);
    SetLastError(0);
    // The four letters need 6 bytes, so a buffer of 5 is one short and the call returns 0, not a
    // partial count.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, 4, buf, 5, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "gr\xc3\xbc", -1, nullptr, 0), 4);
    WCHAR wbuf[8];
    SetLastError(0);
    // Three units would hold the letters, but with -1 the terminator needs a fourth.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "gr\xc3\xbc", -1, wbuf, 3), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "gr\xc3\xbc", -1, wbuf, 8), 4);
    EXPECT_EQ(std::u16string(wbuf), u"gr\u00fc");
}

TEST(Conversion, RefusesWhatThePlatformRefuses)
{
    char buf[8];
    WCHAR wbuf[8];
    struct refusal {
        const char *what;
        // The call is stored, not made, while the table is built, so the loop can clear the last
        // error right before each one.
        std::function<int()> call;
        DWORD error;
    };
    const refusal cases[] = {
        {"null text", [&] { return WideCharToMultiByte(CP_UTF8, 0, nullptr, 3, buf, 8, nullptr, nullptr); },
         ERROR_INVALID_PARAMETER},
        {"zero length", [&] { return WideCharToMultiByte(CP_UTF8, 0, u"a", 0, buf, 8, nullptr, nullptr); },
         ERROR_INVALID_PARAMETER},
        {"size without buffer", [&] { return WideCharToMultiByte(CP_UTF8, 0, u"a", 1, nullptr, 8, nullptr, nullptr); },
         ERROR_INVALID_PARAMETER},
        {"default character in UTF-8", [&] { return WideCharToMultiByte(CP_UTF8, 0, u"a", 1, buf, 8, "?", nullptr); },
         ERROR_INVALID_PARAMETER},
        {"unknown code page", [&] { return WideCharToMultiByte(12345, 0, u"a", 1, buf, 8, nullptr, nullptr); },
         ERROR_INVALID_PARAMETER},
        {"lone surrogate, strict",
         [&] { return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, u"a\xd800", 2, buf, 8, nullptr, nullptr); },
         ERROR_NO_UNICODE_TRANSLATION},
        {"bad UTF-8, strict", [&] { return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "a\xff", 2, wbuf, 8); },
         ERROR_NO_UNICODE_TRANSLATION},
        {"bad Shift-JIS, strict", [&] { return MultiByteToWideChar(932, MB_ERR_INVALID_CHARS, "a\x81", 2, wbuf, 8); },
         ERROR_NO_UNICODE_TRANSLATION},
        {"null bytes", [&] { return MultiByteToWideChar(CP_UTF8, 0, nullptr, 2, wbuf, 8); }, ERROR_INVALID_PARAMETER},
        {"unknown code page, to UTF-16", [&] { return MultiByteToWideChar(12345, 0, "a", 1, wbuf, 8); },
         ERROR_INVALID_PARAMETER},
    };
    for (const auto &c : cases) {
        SetLastError(0);
        EXPECT_EQ(c.call(), 0) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    // Without the strict flags nothing is refused or dropped: the lone
    // surrogate goes out in the generalised three-byte form, and a byte that
    // does not decode comes in escaped.
    EXPECT_EQ(to_bytes(CP_UTF8, u"a\xd800"), "a\xed\xa0\x80");
    // 0x81 is a Shift-JIS lead byte with no trail byte after it; it comes in as 0xDC00 + 0x81.
    EXPECT_EQ(to_wide(932, "a\x81"), u"a\xdc81");
}

TEST(Conversion, OemAndAnsiFollowTheLocale)
{
    {
        // A named codeset serves as both code pages, so OEM and ANSI give the same KOI8-R byte.
        // The block ends the scope of env, which restores the variables before the next locale is
        // set.
        LocaleEnv env({{"LANG", "ru_RU.KOI8-R"}});
        EXPECT_EQ(to_bytes(CP_OEMCP, u"\u0416"), "\xf6");
        EXPECT_EQ(to_bytes(CP_ACP, u"\u0416"), "\xf6");
    }
    {
        // Without a codeset the language decides, and the two differ: OEM is 866, ANSI is 1251.
        LocaleEnv env({{"LANG", "ru_RU"}});
        EXPECT_EQ(to_bytes(CP_OEMCP, u"\u0416"), "\x86");
        EXPECT_EQ(to_bytes(CP_ACP, u"\u0416"), "\xc6");
    }
    {
        LocaleEnv env({{"LANG", "de_DE.UTF-8"}});
        EXPECT_EQ(to_bytes(CP_OEMCP, u"\u00fc"), "\xc3\xbc");
    }
    {
        // Arabic DOS has no converter here; what there is still reads.
        LocaleEnv env({{"LANG", "ar_EG"}});
        // The ASCII part passes and only the Arabic letter turns into the default character, so
        // the call as a whole still succeeds.
        EXPECT_EQ(to_bytes(CP_OEMCP, u"ok \u0645"), "ok ?");
    }
}

}  // namespace
