// SPDX-License-Identifier: MIT
// Which table LoadStringW reads, from the user's locale variables, and how it
// fills the caller's buffer.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/console/console_support.h"
#include "vorn/errors.h"
#include "vorn/message.h"
#include "vorn/module.h"
#include "vorn/resource.h"
#include "vorn/runtime.h"

using console_test::LocaleEnv;

namespace {

std::string table_text(WORD language, UINT id)
{
    for (UINT i = 0; i < vorn_string_table_count; ++i)
        if (vorn_string_tables[i].language == language)
            for (UINT k = 0; k < vorn_string_tables[i].count; ++k)
                if (vorn_string_tables[i].entries()[k].id == id)
                    return vorn_bytes_from_utf16(vorn_string_tables[i].entries()[k].text());
    return "<no such table text>";
}

std::string loaded(UINT id)
{
    std::vector<WCHAR> buf(2048, u'#');
    int n = LoadStringW(GetModuleHandleW(nullptr), id, buf.data(), static_cast<int>(buf.size()));
    if (n <= 0)
        return "<LoadString failed>";
    return vorn_bytes_from_utf16(std::u16string(buf.data(), static_cast<size_t>(n)));
}

struct choice {
    std::vector<std::pair<const char *, const char *>> env;
    WORD table;
};

TEST(LanguageChoice, FromTheLocaleVariables)
{
    const choice cases[] = {
        {{{"LANG", "de_DE.UTF-8"}}, 0x0007},
        {{{"LANG", "de_AT"}}, 0x0007},  // no Austrian table: the German one
        {{{"LANG", "pt_BR.UTF-8"}}, 0x0416},
        {{{"LANG", "pt_PT.UTF-8"}}, 0x0816},
        {{{"LANG", "en_GB.UTF-8"}}, 0x0009},
        {{{"LANG", "en_AU"}}, 0x0009},
        {{{"LANG", "en_US.UTF-8"}}, 0x0409},
        {{{"LANG", "he_IL.UTF-8"}}, 0x000D},
        {{{"LANG", "C"}}, 0x0409},
        {{{"LANG", "C.UTF-8"}}, 0x0409},
        {{{"LANG", "POSIX"}}, 0x0409},
        {{}, 0x0409},
        {{{"LANG", "zh_TW.UTF-8"}}, 0x0404},
        {{{"LANG", "zh_CN.GB18030"}}, 0x0804},
        {{{"LANG", "ast_ES.UTF-8"}}, 0x8018},
        {{{"LANG", "ka_GE"}}, 0x0037},
        {{{"LANG", "nb_NO.UTF-8"}}, 0x0414},
        // Regional variants without a table of their own read the table of
        // the same written language, not English.
        {{{"LANG", "zh_HK.UTF-8"}}, 0x0404},
        {{{"LANG", "zh_HK.BIG5-HKSCS"}}, 0x0404},
        {{{"LANG", "zh_MO.UTF-8"}}, 0x0404},
        {{{"LANG", "zh_SG.UTF-8"}}, 0x0804},
        {{{"LANG", "zh_SG.GBK"}}, 0x0804},
        {{{"LANG", "nn_NO.UTF-8"}}, 0x0414},
        {{{"LANG", "nn"}}, 0x0414},
        {{{"LANGUAGE", "zh_HK"}, {"LANG", "zh_CN.UTF-8"}}, 0x0404},
        {{{"LANG", "sr_RS@latin"}}, 0x0409},  // a language without a table
        {{{"LANG", "xx_YY.UTF-8"}}, 0x0409},  // a language nobody knows
        {{{"LANG", "eo"}}, 0x0409},
        // LANGUAGE (its first entry), then LC_ALL, LC_MESSAGES, LANG.
        {{{"LANGUAGE", "fr:de"}, {"LC_ALL", "de_DE.UTF-8"}, {"LC_MESSAGES", "ja_JP"}, {"LANG", "fi_FI"}}, 0x000C},
        {{{"LC_ALL", "de_DE.UTF-8"}, {"LC_MESSAGES", "ja_JP"}, {"LANG", "fi_FI"}}, 0x0007},
        {{{"LC_MESSAGES", "ja_JP.UTF-8"}, {"LANG", "fi_FI"}}, 0x0011},
        {{{"LC_CTYPE", "ja_JP.UTF-8"}, {"LANG", "fi_FI"}}, 0x000B},  // LC_CTYPE has no say
        // Set but naming no language: the next variable decides.
        {{{"LANGUAGE", ""}, {"LANG", "pl_PL"}}, 0x0015},
        {{{"LANGUAGE", ":nl"}, {"LANG", "pl_PL"}}, 0x0015},
        {{{"LC_ALL", ""}, {"LC_MESSAGES", "ko_KR"}}, 0x0012},
    };
    for (const auto &c : cases) {
        std::string label;
        for (auto &[n, v] : c.env)
            label += std::string(n) + "=" + v + " ";
        SCOPED_TRACE(label);
        LocaleEnv env(c.env);
        for (UINT id : {101u, 103u, 104u})
            EXPECT_EQ(loaded(id), table_text(c.table, id)) << "id " << id;
    }
    {
        // The neutral English table is the one that says "minimised".
        LocaleEnv env({{"LANG", "en_GB.UTF-8"}});
        EXPECT_NE(loaded(101).find("minimised"), std::string::npos);
        EXPECT_NE(loaded(101).find("maximised"), std::string::npos);
    }
}

// The system text of `code` with "lsx" as its insert, in the user's
// language as FormatMessageW chooses it.
std::string system_text(DWORD code)
{
    DWORD_PTR args[1] = {reinterpret_cast<DWORD_PTR>(u"lsx")};
    WCHAR *text = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY,
                             nullptr, code, 0, reinterpret_cast<LPWSTR>(&text), 0, reinterpret_cast<va_list *>(args));
    if (!n)
        return "<FormatMessage failed>";
    std::string s = vorn_bytes_from_utf16(text);
    LocalFree(text);
    return s;
}

// The text of `code` in the messages table of `language`, with "lsx" for
// %1; empty when that table or code is missing.
std::string message_table_text(WORD language, DWORD code)
{
    for (UINT i = 0; i < vorn_message_table_count; ++i)
        if (vorn_message_tables[i].language == language)
            for (UINT k = 0; k < vorn_message_tables[i].count; ++k)
                if (vorn_message_tables[i].entries()[k].id == code) {
                    std::string s = vorn_bytes_from_utf16(vorn_message_tables[i].entries()[k].text());
                    if (size_t at = s.find("%1"); at != std::string::npos)
                        s.replace(at, 2, "lsx");
                    return s;
                }
    return {};
}

// Every table is some locale's, and the system texts of a failure follow the
// table its first lines come from: that language's messages file where the
// command carries one, English otherwise.
TEST(LanguageChoice, EveryTableAndItsSystemTexts)
{
    const std::pair<const char *, WORD> locales[] = {
        {"ar_EG", 0x0001}, {"ca_ES", 0x0003}, {"cs_CZ", 0x0005}, {"da_DK", 0x0006}, {"de_CH", 0x0007},
        {"en_IE", 0x0009}, {"es_AR", 0x000A}, {"fi_FI", 0x000B}, {"fr_BE", 0x000C}, {"he_IL", 0x000D},
        {"hu_HU", 0x000E}, {"it_CH", 0x0010}, {"ja_JP", 0x0011}, {"ko_KR", 0x0012}, {"nl_BE", 0x0013},
        {"pl_PL", 0x0015}, {"ro_MD", 0x0018}, {"ru_UA", 0x0019}, {"hr_BA", 0x001A}, {"sv_FI", 0x001D},
        {"tr_TR", 0x001F}, {"uk_UA", 0x0022}, {"sl_SI", 0x0024}, {"lt_LT", 0x0027}, {"ka_GE", 0x0037},
        {"zh_TW", 0x0404}, {"en_US", 0x0409}, {"nb_NO", 0x0414}, {"pt_BR", 0x0416}, {"zh_CN", 0x0804},
        {"pt_PT", 0x0816}, {"ast_ES", 0x8018},
        {"zh_HK", 0x0404}, {"zh_MO", 0x0404}, {"zh_SG", 0x0804}, {"nn_NO", 0x0414},
    };
    std::vector<WORD> reached;
    for (const auto &[locale, table] : locales) {
        SCOPED_TRACE(locale);
        LocaleEnv env({{"LANG", locale}});
        for (UINT id : {101u, 103u, 104u})
            EXPECT_EQ(loaded(id), table_text(table, id)) << "id " << id;
        for (DWORD code : {2u, 5u, 193u}) {
            std::string own = message_table_text(table, code);
            EXPECT_EQ(system_text(code), own.empty() ? message_table_text(0x0409, code) : own) << "code " << code;
        }
        reached.push_back(table);
    }
    for (UINT i = 0; i < vorn_string_table_count; ++i)
        EXPECT_NE(std::find(reached.begin(), reached.end(), vorn_string_tables[i].language), reached.end())
            << "no locale above reads table 0x" << std::hex << vorn_string_tables[i].language;
}

struct locale_id {
    const char *locale;
    WORD id;
};

TEST(LanguageChoice, LocaleNamesToLanguageIds)
{
    const locale_id cases[] = {
        {"de_DE", 0x0407},  {"de_DE.UTF-8@euro", 0x0407}, {"de", 0x0407},       {"pt_BR", 0x0416},
        {"pt_PT", 0x0816},  {"pt", 0x0416},               {"zh_TW", 0x0404},    {"zh_CN", 0x0804},
        {"zh_HK", 0x0C04},  {"en_GB", 0x0809},            {"en_US", 0x0409},    {"en", 0x0409},
        {"ast_ES", 0x8018}, {"ast", 0x8018},              {"es_ES", 0x0C0A},    {"es_MX", 0x080A},
        {"fr_CA", 0x0C0C},  {"sv_FI", 0x081D},            {"nn_NO", 0x0814},    {"ka_GE", 0x0437},
        {"en-GB", 0x0809},  {"de_XX", 0x0407},            {"C", 0x0409},        {"POSIX", 0x0409},
        {"xx_YY", 0x0409},  {"", 0},                      {"1234", 0},          {"d", 0},
        {"de_", 0},         {"/usr/lib/locale/x", 0},     {"zh_MO", 0x1404},    {"zh_SG", 0x1004},
        {"nn", 0x0814},
    };
    for (const auto &c : cases)
        EXPECT_EQ(vorn_language_from_locale(c.locale), c.id) << c.locale;
}

TEST(LoadString, FillsTheBufferWithinItsSize)
{
    LocaleEnv env({{"LANG", "C"}});
    HMODULE self = GetModuleHandleW(nullptr);
    WCHAR buf[8];
    std::fill(std::begin(buf), std::end(buf), u'#');
    EXPECT_EQ(LoadStringW(self, 104, buf, 5), 4);
    EXPECT_EQ(std::u16string(buf), u"Coul") << "cut, terminated within the size";
    EXPECT_EQ(buf[5], u'#') << "nothing written past the size";
    EXPECT_EQ(LoadStringW(self, 104, buf, 1), 0);
    EXPECT_EQ(buf[0], 0);

    // Size 0: a pointer to the text itself.
    const WCHAR *direct = nullptr;
    int n = LoadStringW(self, 104, reinterpret_cast<LPWSTR>(&direct), 0);
    ASSERT_NE(direct, nullptr);
    EXPECT_EQ(std::u16string(direct, static_cast<size_t>(n)), u"Could not translate the specified Unix filename to a DOS filename.");

    // An id no table has: 0, an empty buffer and the error.
    std::fill(std::begin(buf), std::end(buf), u'#');
    SetLastError(0);
    EXPECT_EQ(LoadStringW(self, 102, buf, 8), 0);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
}

}  // namespace
