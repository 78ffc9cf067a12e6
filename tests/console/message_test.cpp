// SPDX-License-Identifier: MIT
// System message texts, their inserts, and string comparison.
#include <cstdarg>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "vorn/errors.h"
#include "vorn/message.h"
#include "vorn/runtime.h"

namespace {

// Calls FormatMessageW and CompareStringW and compares what they return with literal expectations;
// UTF-16 results pass through narrow, which turns a null pointer into "<null>" so that a failed
// call shows up as a mismatch. system_text wraps the allocating system-message call and reports
// failure as a string that begins with '<', so a test can check text, failure and length in one
// string. layer_error_codes reads its codes from the header at run time. The last error is state
// shared by consecutive calls, so it is set to 0 before each call whose error is checked.
std::string narrow(const WCHAR *s)
{
    return s ? vorn_bytes_from_utf16(s) : std::string("<null>");
}

// The system text for `code` as the command asks for it: allocated, with
// the argument array holding `insert`.
std::string system_text(DWORD code, const WCHAR *insert, DWORD *error = nullptr)
{
    // One slot only: a system text may use %1, while a %2 would read past the end of the array.
    DWORD_PTR args[1] = {reinterpret_cast<DWORD_PTR>(insert)};
    // The value 1 is neither null nor a real buffer. If the call fails and leaves the pointer
    // alone, it is still 1 and the result says so; it is not dereferenced, since a zero count
    // returns first.
    WCHAR *text = reinterpret_cast<WCHAR *>(1);
    SetLastError(0);
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_ARGUMENT_ARRAY,
                             nullptr, code, 0, reinterpret_cast<LPWSTR>(&text), 0,
                             reinterpret_cast<va_list *>(args));
    // Read before narrow and LocalFree, which could change the last error.
    if (error)
        *error = GetLastError();
    if (!n)
        return text ? "<failed, buffer not cleared>" : "<failed>";
    std::string s = narrow(text);
    // n counts UTF-16 units and s.size() counts bytes, so they agree only for ASCII text. With
    // "résumé.odt" inserted, the insert alone is 10 units but 12 bytes and the marker is appended;
    // tests with such inserts therefore search the string instead of comparing all of it.
    if (s.size() != n)
        s += "<length mismatch>";
    LocalFree(text);
    return s;
}

// Every code the layer can report, read from the header that defines them,
// so a code added there without a text fails here.
std::set<DWORD> layer_error_codes()
{
    // A file that cannot be opened gives an empty string and so an empty set, which the caller has
    // to check for.
    std::ifstream in(GRELT_SOURCE_DIR "/platform/include/vorn/errors.h");
    std::stringstream ss;
    ss << in.rdbuf();
    std::string header = ss.str();
    std::set<DWORD> codes;
    // Group 1 holds the decimal digits: "ERROR_X = 87" yields 87. The set merges names that share
    // a number.
    std::regex def(R"(ERROR_\w+\s*=\s*(\d+))");
    for (auto it = std::sregex_iterator(header.begin(), header.end(), def); it != std::sregex_iterator(); ++it)
        codes.insert(static_cast<DWORD>(std::stoul((*it)[1])));
    return codes;
}

TEST(FormatMessage, EveryLayerErrorHasAnEnglishTextWithInsertsFilled)
{
    std::set<DWORD> codes = layer_error_codes();
    // Checked before the fixed list is merged in, so the count speaks for the header alone.
    ASSERT_GT(codes.size(), 40u) << "errors.h was not read";
    for (DWORD c : {2, 3, 4, 5, 6, 8, 14, 18, 32, 50, 80, 87, 109, 112, 122, 123, 126, 127, 183, 193, 203, 206, 232,
                    234, 267, 299, 487, 1113, 1155, 1157, 1812, 1813, 1814, 1815})
        codes.insert(c);
    for (DWORD code : codes) {
        SCOPED_TRACE(code);
        // The insert holds no '%' and no line break, so one found in the result comes from the
        // text itself.
        std::string text = system_text(code, u"Z:\\data\\file.txt");
        ASSERT_FALSE(text.empty());
        EXPECT_NE(text[0], '<') << text;
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << "no line break: " << text;
        EXPECT_EQ(text.find('%'), std::string::npos) << "every insert filled: " << text;
        // This also catches a wrong length, because the mismatch marker ends in '>'.
        EXPECT_TRUE(text.back() == '.') << text;
    }
}

TEST(FormatMessage, InsertShowsTheFileName)
{
    EXPECT_EQ(system_text(ERROR_BAD_EXE_FORMAT, u"Z:\\tmp\\tool.bin"), "Z:\\tmp\\tool.bin is not a valid application for this system.");
    for (DWORD code : {ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_NO_ASSOCIATION,
                       ERROR_INVALID_NAME})
        EXPECT_NE(system_text(code, u"r\u00e9sum\u00e9.odt").find("r\xc3\xa9sum\xc3\xa9.odt"), std::string::npos)
            << code;
    EXPECT_NE(system_text(ERROR_FILE_NOT_FOUND, nullptr).find("(null)"), std::string::npos)
        << "a null insert must not crash";
    // The command's insert is always its target; a text about something
    // else, such as the directory to start in, must not name it.
    for (DWORD code : {ERROR_DIRECTORY, ERROR_DIR_NOT_EMPTY, ERROR_INVALID_HANDLE, ERROR_NOT_ENOUGH_MEMORY,
                       ERROR_OUTOFMEMORY, ERROR_INVALID_PARAMETER, ERROR_DISK_FULL, ERROR_NO_UNICODE_TRANSLATION})
        EXPECT_EQ(system_text(code, u"Z:\\usr\\bin\\ls").find("Z:"), std::string::npos) << code;
    EXPECT_EQ(system_text(ERROR_DIRECTORY, u"Z:\\usr\\bin\\ls"),
              "The directory to start in does not exist or is not a directory.");
}

TEST(FormatMessage, UnknownCodeFailsAndClearsTheBuffer)
{
    // The low 16 bits of 0x80070002 are 2, a code that does have a text, so the lookup must use
    // the whole value.
    for (DWORD code : {0xDEADu, 102u, 0x80070002u}) {
        DWORD error = 0;
        // Equality also proves that the pointer was set to null; otherwise the string would be the
        // "buffer not cleared" one.
        EXPECT_EQ(system_text(code, u"x", &error), "<failed>") << code;
        EXPECT_EQ(error, ERROR_MR_MID_NOT_FOUND) << code;
    }
}

// The insert syntax: %1..%99 with an optional printf format, %% and the
// other escapes, %0 to end without a line break, %n for a line break.
TEST(FormatMessage, FromStringExpandsInsertsAndEscapes)
{
    // A slot holds either a string pointer or a plain number, and the insert's format decides how
    // it is read. Insert numbers start at 1, so %12 is args[11]; the slots between stay zero.
    DWORD_PTR args[12] = {reinterpret_cast<DWORD_PTR>(u"one"), reinterpret_cast<DWORD_PTR>(u"two"), 42, 0xBEEF};
    args[11] = reinterpret_cast<DWORD_PTR>(u"twelve");
    struct expansion {
        const WCHAR *source;
        const char *expected;
    };
    // In "%3!5u!|" the number 42 is padded to five places, which with the space before it makes
    // four spaces. "%12" is read as insert twelve, not as insert one followed by a 2. The width in
    // "-12345d" is cut to its first two digits: 42 and ten spaces fill twelve places.
    const expansion cases[] = {
        {u"%1 and %2", "one and two"},
        {u"%2%1%2", "twoonetwo"},
        {u"%1!s! %3!d! %4!x! %4!08X! %3!5u!|", "one 42 beef 0000BEEF    42|"},
        {u"%12 of %1", "twelve of one"},
        // Nothing printf could abuse: no %n, no asterisk, widths of two digits.
        {u"%3!n! %3!*d! %3!-12345d!|", "42 42 42          |"},
        {u"100%% %. %! %t%r", "100% . ! \t\r"},
        {u"first%nsecond", "first\nsecond"},
        {u"cut here%0 and not this", "cut here"},
        {u"trailing %", "trailing %"},
    };
    for (const auto &c : cases) {
        WCHAR *out = nullptr;
        DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_STRING |
                                     FORMAT_MESSAGE_ARGUMENT_ARRAY,
                                 c.source, 0, 0, reinterpret_cast<LPWSTR>(&out), 0, reinterpret_cast<va_list *>(args));
        EXPECT_EQ(narrow(out), c.expected) << narrow(c.source);
        // Units and bytes can be compared here because every expected string is ASCII.
        EXPECT_EQ(n, std::string(c.expected).size()) << narrow(c.source);
        LocalFree(out);
    }
}

// Without the argument array flag FormatMessageW takes a pointer to a va_list. The list may have
// been advanced by the call, so it is only ended afterwards, not read again.
DWORD format_va(WCHAR *buffer, DWORD size, const WCHAR *source, ...)
{
    va_list ap;
    va_start(ap, source);
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_STRING, source, 0, 0, buffer, size, &ap);
    va_end(ap);
    return n;
}

TEST(FormatMessage, CallerBufferVaListIgnoreInsertsAndOneLine)
{
    WCHAR buf[32];
    // The second argument is wanted first and then again, although a va_list can only be read
    // forwards. The count of 5 leaves out the terminator.
    EXPECT_EQ(format_va(buf, 32, u"%2-%1-%2", u"a", u"b"), 5u);
    EXPECT_EQ(narrow(buf), "b-a-b");
    SetLastError(0);
    // Seven units do not fit in four: the call must fail instead of cutting the text short.
    EXPECT_EQ(format_va(buf, 4, u"%1", u"toolong"), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

    // With %1 left in place the text is 46 units long.
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, ERROR_BAD_EXE_FORMAT,
                             0, buf, 32, nullptr),
              0u)
        << "32 units are too few for the text";
    WCHAR big[256];
    // An assertion, because narrow would otherwise read a buffer that was never filled.
    ASSERT_GT(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, ERROR_BAD_EXE_FORMAT,
                             0, big, 256, nullptr),
              0u);
    EXPECT_EQ(narrow(big).substr(0, 3), "%1 ") << "inserts left as they are";

    // "\r\n" becomes one space, not two, which gives the seven units of "a b c\nd".
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_MAX_WIDTH_MASK, u"a\r\nb\nc%nd", 0, 0, big, 256,
                             nullptr),
              7u);
    EXPECT_EQ(narrow(big), "a b c\nd") << "source breaks become spaces, %n stays";

    SetLastError(0);
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_STRING, u"needs %1", 0, 0, big, 256, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << "an insert without arguments";
    SetLastError(0);
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, ERROR_FILE_NOT_FOUND,
                             0x0408, big, 256, nullptr),
              0u)
        << "an explicit language without texts of its own fails";
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_LANG_NOT_FOUND);
    // The low ten bits of a language id are the primary language: 0x0809 gives 9, English,
    // whatever the region in the upper bits.
    EXPECT_GT(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, ERROR_FILE_NOT_FOUND,
                             0x0809, big, 256, nullptr),
              0u)
        << "every English is the layer's own";
    // Null is accepted, so the tests can free a result without checking it first.
    EXPECT_EQ(LocalFree(nullptr), nullptr);
}

// Lengths are in UTF-16 units, and -1 means up to the terminator. With flags of 0 case counts.
struct comparison {
    const WCHAR *a;
    int a_len;
    const WCHAR *b;
    int b_len;
    DWORD flags;
    int expected;
};

TEST(CompareString, SimpleCaseFoldingAcrossScripts)
{
    // U+00D7 and U+00F7 lie 0x20 apart like the letters around them but are no case pair, so
    // folding by a fixed offset would fail. "straße" first differs at its fifth unit, U+00DF
    // against S. U+1F600 starts with the unit 0xD83D, below 0xE000, yet must compare greater as a
    // code point.
    const comparison cases[] = {
        {u"abc", -1, u"ABC", -1, NORM_IGNORECASE, CSTR_EQUAL},
        {u"/WAIT", -1, u"/wait", -1, NORM_IGNORECASE, CSTR_EQUAL},
        {u"\u00c9COLE \u00c6\u00d8\u00c5", -1, u"\u00e9cole \u00e6\u00f8\u00e5", -1, NORM_IGNORECASE, CSTR_EQUAL},
        {u"\u0141\u00d3D\u0179 \u0150 \u0178", -1, u"\u0142\u00f3d\u017a \u0151 \u00ff", -1, NORM_IGNORECASE,
         CSTR_EQUAL},
        {u"\u03a3\u038a\u03a3\u03a5\u03a6\u039f\u03a3", -1, u"\u03c3\u03af\u03c3\u03c5\u03c6\u03bf\u03c2", -1,
         NORM_IGNORECASE, CSTR_EQUAL},
        {u"\u0401\u0416 \u041f\u0420\u0418\u0412\u0415\u0422 \u0490", -1,
         u"\u0451\u0436 \u043f\u0440\u0438\u0432\u0435\u0442 \u0491", -1, NORM_IGNORECASE, CSTR_EQUAL},
        {u"\u00b5", -1, u"\u039c", -1, NORM_IGNORECASE, CSTR_EQUAL},
        {u"\u017f", -1, u"S", -1, NORM_IGNORECASE, CSTR_EQUAL},
        // Simple folding only: no expansion of sharp s, no dotted I rules.
        {u"stra\u00dfe", -1, u"STRASSE", -1, NORM_IGNORECASE, CSTR_GREATER_THAN},
        {u"\u0130", -1, u"i", -1, NORM_IGNORECASE, CSTR_GREATER_THAN},
        {u"\u00d7", -1, u"\u00f7", -1, NORM_IGNORECASE, CSTR_LESS_THAN},
        // Order, prefixes, explicit lengths.
        {u"a", -1, u"b", -1, NORM_IGNORECASE, CSTR_LESS_THAN},
        {u"b", -1, u"A", -1, NORM_IGNORECASE, CSTR_GREATER_THAN},
        {u"a", -1, u"A", -1, 0, CSTR_GREATER_THAN},
        {u"ab", -1, u"abc", -1, NORM_IGNORECASE, CSTR_LESS_THAN},
        {u"abcX", 3, u"ABC", -1, NORM_IGNORECASE, CSTR_EQUAL},
        {u"", -1, u"", 0, NORM_IGNORECASE, CSTR_EQUAL},
        // Surrogates: a pair is one code point above the BMP; an unpaired
        // one compares as itself.
        {u"\xdc80", -1, u"\xdc80", -1, NORM_IGNORECASE, CSTR_EQUAL},
        {u"\xd800", -1, u"\xdbff", -1, NORM_IGNORECASE, CSTR_LESS_THAN},
        {u"\U0001F600", -1, u"\uE000", -1, NORM_IGNORECASE, CSTR_GREATER_THAN},
        {u"x\xd83d", -1, u"x\xd83d" u"a", -1, NORM_IGNORECASE, CSTR_LESS_THAN},
    };
    for (const auto &c : cases)
        EXPECT_EQ(CompareStringW(LOCALE_USER_DEFAULT, c.flags, c.a, c.a_len, c.b, c.b_len), c.expected)
            << narrow(c.a) << " vs " << narrow(c.b);
}

TEST(CompareString, NullStringsAreInvalid)
{
    SetLastError(0);
    // 0 is none of the three CSTR results, so it can only mean failure.
    EXPECT_EQ(CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, nullptr, -1, u"a", -1), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Cleared again, or the error left by the first call would satisfy the second check.
    SetLastError(0);
    EXPECT_EQ(CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, u"a", -1, nullptr, -1), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
