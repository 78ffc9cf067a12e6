// SPDX-License-Identifier: MIT
// The compiled string tables: their ids, the English texts, which texts each
// language translates, and the shape of every translated usage text.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"
#include "tests/messages/display_width.h"
#include "tests/messages/english_texts.h"
#include "vorn/resource.h"
#include "vorn/runtime.h"

namespace {

enum class usage_text { us, neutral, translated };

struct language_row {
    WORD id;
    const char *name;
    usage_text usage;
    bool launch_translated;
    bool unix_translated;
};

constexpr usage_text US = usage_text::us, NEUTRAL = usage_text::neutral, TR = usage_text::translated;

// Which of the three texts each language carries in English.
constexpr language_row languages[] = {
    {0x0001, "Arabic", US, true, true},
    {0x0003, "Catalan", TR, true, true},
    {0x0005, "Czech", US, true, true},
    {0x0006, "Danish", US, true, true},
    {0x0007, "German", TR, true, true},
    {0x0009, "English (neutral)", NEUTRAL, false, false},
    {0x000A, "Spanish", US, true, true},
    {0x000B, "Finnish", TR, true, true},
    {0x000C, "French", US, true, true},
    {0x000D, "Hebrew", US, false, false},
    {0x000E, "Hungarian", US, true, true},
    {0x0010, "Italian", US, true, true},
    {0x0011, "Japanese", TR, true, true},
    {0x0012, "Korean", TR, true, true},
    {0x0013, "Dutch", TR, true, true},
    {0x0015, "Polish", TR, true, true},
    {0x0018, "Romanian", US, true, true},
    {0x0019, "Russian", US, true, true},
    {0x001A, "Croatian", US, true, true},
    {0x001D, "Swedish", US, true, true},
    {0x001F, "Turkish", US, true, true},
    {0x0022, "Ukrainian", US, true, true},
    {0x0024, "Slovenian", US, true, true},
    {0x0027, "Lithuanian", TR, true, true},
    {0x0037, "Georgian", US, false, true},
    {0x0404, "Chinese (Traditional)", US, true, true},
    {0x0409, "English (United States)", US, false, false},
    {0x0414, "Norwegian Bokmal", US, true, true},
    {0x0416, "Portuguese (Brazil)", US, true, true},
    {0x0804, "Chinese (Simplified)", TR, true, true},
    {0x0816, "Portuguese (Portugal)", US, true, true},
    {0x8018, "Asturian", TR, false, true},
};

const vorn_string_table *table(WORD language)
{
    for (UINT i = 0; i < vorn_string_table_count; ++i)
        if (vorn_string_tables[i].language == language)
            return &vorn_string_tables[i];
    return nullptr;
}

std::u16string text(WORD language, UINT id)
{
    const vorn_string_table *t = table(language);
    if (!t)
        return u"<no table>";
    for (UINT i = 0; i < t->count; ++i)
        if (t->entries()[i].id == id)
            return std::u16string(t->entries()[i].text(), t->entries()[i].length);
    return u"<no text>";
}

std::u16string neutral_usage()
{
    return english::usage_neutral;
}

std::vector<std::u16string> lines_of(const std::u16string &s)
{
    std::vector<std::u16string> lines;
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i)
        if (s[i] == u'\n') {
            lines.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    if (start < s.size())
        lines.push_back(s.substr(start));  // an unterminated last line
    return lines;
}

using support::utf8;

TEST(StringTables, ExactlyTheThirtyTwoLanguagesWithTheThreeIds)
{
    ASSERT_EQ(vorn_string_table_count, std::size(languages));
    for (UINT i = 0; i < vorn_string_table_count; ++i) {
        const vorn_string_table &t = vorn_string_tables[i];
        SCOPED_TRACE(testing::Message() << "table 0x" << std::hex << t.language);
        bool known = false;
        for (const auto &l : languages)
            known = known || l.id == t.language;
        EXPECT_TRUE(known);
        ASSERT_EQ(t.count, 3u);
        std::vector<UINT> ids;
        for (UINT k = 0; k < t.count; ++k) {
            ids.push_back(t.entries()[k].id);
            const auto &e = t.entries()[k];
            EXPECT_LE(e.length, 2047u);
            EXPECT_EQ(std::char_traits<char16_t>::length(e.text()), e.length) << "no NUL inside, terminated";
        }
        EXPECT_EQ(ids, (std::vector<UINT>{101, 103, 104}));
    }
}

TEST(StringTables, EnglishTablesHoldTheTextsExactly)
{
    EXPECT_EQ(utf8(text(0x0409, 101)), utf8(english::usage_us));
    EXPECT_EQ(utf8(text(0x0409, 103)), utf8(english::launch_failed));
    EXPECT_EQ(utf8(text(0x0409, 104)), utf8(english::unix_path_failed));
    std::u16string neutral = neutral_usage();
    ASSERT_NE(neutral, english::usage_us);
    EXPECT_EQ(utf8(text(0x0009, 101)), utf8(neutral));
    EXPECT_EQ(utf8(text(0x0009, 103)), utf8(english::launch_failed));
    EXPECT_EQ(utf8(text(0x0009, 104)), utf8(english::unix_path_failed));
}

TEST(StringTables, EachLanguageTranslatesWhatItShould)
{
    const std::u16string us = english::usage_us, neutral = neutral_usage();
    for (const auto &l : languages) {
        SCOPED_TRACE(l.name);
        std::u16string usage = text(l.id, 101), launch = text(l.id, 103), unix = text(l.id, 104);
        switch (l.usage) {
        case usage_text::us:
            EXPECT_EQ(utf8(usage), utf8(us));
            break;
        case usage_text::neutral:
            EXPECT_EQ(utf8(usage), utf8(neutral));
            break;
        case usage_text::translated:
            EXPECT_NE(usage, us);
            EXPECT_NE(usage, neutral);
            break;
        }
        if (l.launch_translated) {
            EXPECT_NE(launch, english::launch_failed);
        } else {
            EXPECT_EQ(utf8(launch), utf8(english::launch_failed));
        }
        if (l.unix_translated) {
            EXPECT_NE(unix, english::unix_path_failed);
        } else {
            EXPECT_EQ(utf8(unix), utf8(english::unix_path_failed));
        }

        // A translated launch text keeps its shape: the second line names
        // the service and has no line feed, since ": " and the system text
        // follow it.  The Unix-name text ends without a line feed.
        EXPECT_EQ(std::count(launch.begin(), launch.end(), u'\n'), 1) << utf8(launch);
        EXPECT_NE(launch.back(), u'\n');
        EXPECT_NE(unix.back(), u'\n');
        for (const std::u16string *s : {&launch, &unix}) {
            EXPECT_EQ(s->find(u'\t'), std::u16string::npos);
            EXPECT_EQ(s->find(u'\r'), std::u16string::npos);
        }
    }
}

// What every usage text must keep, translated or not: 27 lines ending in LF,
// no tab or CR, grelt at the head of both usage lines, every option in its
// order, the descriptions in one column aligned with spaces, and the
// platform's name in the /exec line (German says it otherwise).
TEST(StringTables, UsageTextsKeepTheirShape)
{
    const char16_t *options[] = {u"/d", u"/b", u"/i", u"/min", u"/max", u"/low", u"/normal", u"/high",
                                 u"/realtime", u"/abovenormal", u"/belownormal", u"/node", u"/affinity",
                                 u"/machine", u"/wait", u"/unix", u"/exec", u"/ProgIDOpen", u"/?"};
    for (const auto &l : languages) {
        SCOPED_TRACE(l.name);
        std::u16string usage = text(l.id, 101);
        EXPECT_EQ(usage.find(u'\t'), std::u16string::npos);
        EXPECT_EQ(usage.find(u'\r'), std::u16string::npos);
        ASSERT_EQ(usage.back(), u'\n');
        std::vector<std::u16string> lines = lines_of(usage);
        ASSERT_EQ(lines.size(), 27u) << utf8(usage);
        EXPECT_EQ(lines[3].rfind(u"grelt ", 0), 0u) << utf8(lines[3]);
        EXPECT_EQ(lines[4].rfind(u"grelt ", 0), 0u) << utf8(lines[4]);
        EXPECT_TRUE(lines[5].empty()) << "the sixth line is empty";

        // Lines 8 to 27: "title" (in quotes, perhaps translated) and the
        // options.  The description column is where the /b line's text
        // starts; every option line has a space before it and text at it.
        const std::u16string &title = lines[7];
        ASSERT_FALSE(title.empty());
        EXPECT_EQ(title[0], u'"');
        EXPECT_NE(title.find(u'"', 1), std::u16string::npos) << utf8(title);
        const std::u16string &b_line = lines[9];
        size_t desc = b_line.find_first_not_of(u' ', 2);
        ASSERT_NE(desc, std::u16string::npos);
        const int column = display::column_starts(b_line)[desc];
        EXPECT_GE(column, 14);
        for (size_t i = 7; i < 27; ++i) {
            const std::u16string &line = lines[i];
            SCOPED_TRACE(utf8(line));
            if (i > 7) {
                const std::u16string option = options[i - 8];
                ASSERT_EQ(line.rfind(option, 0), 0u) << "option " << utf8(option) << " in its place";
                EXPECT_TRUE(line.size() == option.size() || line[option.size()] == u' ');
            }
            std::vector<int> at = display::column_starts(line);
            size_t k = 0;
            while (k < line.size() && at[k] < column)
                ++k;
            ASSERT_LT(k, line.size());
            EXPECT_EQ(at[k], column) << "description at column " << column;
            EXPECT_EQ(line[k - 1], u' ');
            EXPECT_NE(line[k], u' ');
        }
        const std::u16string &exec = lines[24];
        if (l.id != 0x0007) {
            EXPECT_NE(exec.find(u"Vorn"), std::u16string::npos) << utf8(exec);
        } else {
            EXPECT_EQ(exec.find(u"Vorn"), std::u16string::npos) << "German names no platform: " << utf8(exec);
        }
    }
}

// The width function the usage check below relies on.
TEST(StringTables, DisplayWidthCountsWideAndCombiningCharacters)
{
    const struct {
        const char16_t *text;
        int columns;
    } cases[] = {
        {u"", 0},
        {u"/wait", 5},
        {u"Käynnistää", 10},                      // precomposed Latin letters
        {u"Ka\u0308ynnista\u0308a\u0308", 10},    // the same with combining diaeresis
        {u"„Hoch“ «alta»", 13},                   // quotes of ambiguous width count one
        {u"文書を開きます。", 16},                // ideographs, kana, ideographic full stop
        {u"파일 이름", 9},                        // Hangul syllables and a space
        {u"（供 Vorn 内部使用）", 20},            // fullwidth parentheses
        {u"\U00020000x", 3},                      // a wide character outside the BMP
        {u"ｶﾀｶﾅ", 4},                             // halfwidth katakana stay narrow
        {u"\u304B\u3099", 2},                     // か with a combining voiced mark
    };
    for (const auto &c : cases)
        EXPECT_EQ(display::width(c.text), c.columns) << utf8(c.text);
}

// Every line of every usage text fits an 80-column terminal with a margin of
// two columns, so that a small change of wording does not wrap the line.
// The width is what the terminal shows, not the count of code units: a
// Japanese line of 40 characters already fills the screen.
TEST(StringTables, UsageLinesFitEightyColumnsWithAMargin)
{
    constexpr int widest = 80 - 2;
    for (UINT i = 0; i < vorn_string_table_count; ++i) {
        const WORD language = vorn_string_tables[i].language;
        SCOPED_TRACE(testing::Message() << "table 0x" << std::hex << language);
        std::vector<std::u16string> lines = lines_of(text(language, 101));
        ASSERT_EQ(lines.size(), 27u);
        for (size_t k = 0; k < lines.size(); ++k)
            EXPECT_LE(display::width(lines[k]), widest) << "line " << k + 1 << ": " << utf8(lines[k]);
    }
}

const vorn_string_table *message_table(WORD language)
{
    for (UINT i = 0; i < vorn_message_table_count; ++i)
        if (vorn_message_tables[i].language == language)
            return &vorn_message_tables[i];
    return nullptr;
}

// A failure reads "<text 103>: <system text>": a language that translates
// the first part must carry the second in the same language, every code of
// the English reference, or the user reads a sentence of two languages.  A
// messages file that goes missing from the build is caught here.
TEST(StringTables, EveryLanguageTranslatingTheFailureHasItsSystemTexts)
{
    const vorn_string_table *english = message_table(0x0409);
    ASSERT_NE(english, nullptr) << "the English messages file is the reference";
    ASSERT_GT(english->count, 0u);
    int translating = 0;
    for (const auto &l : languages) {
        if (!l.launch_translated)
            continue;
        ++translating;
        SCOPED_TRACE(l.name);
        const vorn_string_table *t = message_table(l.id);
        if (!t) {
            ADD_FAILURE() << "no messages file for language 0x" << std::hex << l.id;
            continue;
        }
        std::vector<UINT> codes, expected;
        for (UINT k = 0; k < t->count; ++k)
            codes.push_back(t->entries()[k].id);
        for (UINT k = 0; k < english->count; ++k)
            expected.push_back(english->entries()[k].id);
        EXPECT_EQ(codes, expected) << "every code of the English file";
        for (UINT k = 0; k < std::min(t->count, english->count); ++k)
            EXPECT_NE(utf8(t->entries()[k].text()), utf8(english->entries()[k].text())) << "code " << t->entries()[k].id
                                                                                << " left in English";
    }
    EXPECT_EQ(translating, 27);
}

}  // namespace
