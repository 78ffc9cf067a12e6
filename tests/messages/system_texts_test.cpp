// SPDX-License-Identifier: MIT
// FormatMessageW's system texts in the user's language, from messages tables
// compiled as the command's are: the command's English reference file and
// small translations of the tests' own (fixtures/: German with two codes,
// Japanese and Portugal's Portuguese with one each).
#include <cstdarg>
#include <string>

#include <gtest/gtest.h>

#include "tests/console/console_support.h"
#include "vorn/errors.h"
#include "vorn/message.h"
#include "vorn/resource.h"
#include "vorn/runtime.h"

using console_test::LocaleEnv;

namespace {

// The system text of `code` as the command asks for it, with `insert` as %1.
std::string system_text(DWORD code, const WCHAR *insert, DWORD language = 0, DWORD *error = nullptr)
{
    DWORD_PTR args[1] = {reinterpret_cast<DWORD_PTR>(insert)};
    WCHAR *text = nullptr;
    SetLastError(0);
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY,
                             nullptr, code, language, reinterpret_cast<LPWSTR>(&text), 0,
                             reinterpret_cast<va_list *>(args));
    if (error)
        *error = GetLastError();
    if (!n)
        return "<failed>";
    std::string s = vorn_bytes_from_utf16(text);
    LocalFree(text);
    return s;
}

const std::string german_2 = "Die Datei lsx wurde nicht gefunden.";
const std::string german_267 = "Das Verzeichnis, in dem gestartet werden soll, gibt es nicht, oder es ist kein Verzeichnis.";
const std::string english_2 = "The file lsx cannot be found.";
const std::string english_5 = "Access to lsx is denied.";

struct choice {
    std::vector<std::pair<const char *, const char *>> env;
    DWORD code;
    std::string text;
};

// The language rule of the string tables: the exact table, the neutral one
// of its language, then English; and English for a code the translation
// lacks.
TEST(SystemTexts, FollowTheUsersLanguageWithEnglishForWhatIsMissing)
{
    const choice choices[] = {
        {{{"LANG", "de_DE.UTF-8"}}, ERROR_FILE_NOT_FOUND, german_2},
        {{{"LANG", "de_DE.UTF-8"}}, ERROR_DIRECTORY, german_267},
        {{{"LANG", "de_AT.UTF-8"}}, ERROR_FILE_NOT_FOUND, german_2},     // the neutral German table
        {{{"LANG", "de_DE.UTF-8"}}, ERROR_ACCESS_DENIED, english_5},     // a code German lacks
        {{{"LANG", "ja_JP.UTF-8"}}, ERROR_FILE_NOT_FOUND, "ファイル lsx が見つかりません。"},
        {{{"LANG", "pt_PT.UTF-8"}}, ERROR_FILE_NOT_FOUND, "Não foi possível encontrar o ficheiro lsx."},
        {{{"LANG", "pt_BR.UTF-8"}}, ERROR_FILE_NOT_FOUND, english_2},    // Portugal's table is not the language's
        {{{"LANG", "fr_FR.UTF-8"}}, ERROR_FILE_NOT_FOUND, english_2},    // no table at all
        {{{"LANG", "C"}}, ERROR_FILE_NOT_FOUND, english_2},
        {{}, ERROR_FILE_NOT_FOUND, english_2},
        // The order of the variables, as for the string tables.
        {{{"LANGUAGE", "de:fr"}, {"LANG", "ja_JP.UTF-8"}}, ERROR_FILE_NOT_FOUND, german_2},
        {{{"LC_ALL", "ja_JP.UTF-8"}, {"LANG", "de_DE.UTF-8"}}, ERROR_FILE_NOT_FOUND, "ファイル lsx が見つかりません。"},
        {{{"LC_MESSAGES", "de_DE"}, {"LANG", "pt_PT.UTF-8"}}, ERROR_FILE_NOT_FOUND, german_2},
    };
    for (const auto &c : choices) {
        std::string what;
        for (const auto &[name, value] : c.env)
            what += std::string(name) + "=" + value + " ";
        SCOPED_TRACE(what + std::to_string(c.code));
        LocaleEnv env(c.env);
        EXPECT_EQ(system_text(c.code, u"lsx"), c.text);
    }
}

// A language asked for by the caller: its table, else its neutral one; an
// English request is the layer's text, anything else without a text fails.
TEST(SystemTexts, ExplicitLanguage)
{
    LocaleEnv env({{"LANG", "ja_JP.UTF-8"}});
    EXPECT_EQ(system_text(ERROR_FILE_NOT_FOUND, u"lsx", 0x0407), german_2);
    EXPECT_EQ(system_text(ERROR_FILE_NOT_FOUND, u"lsx", 0x0409), english_2);
    EXPECT_EQ(system_text(ERROR_FILE_NOT_FOUND, u"lsx", 0x0400), "ファイル lsx が見つかりません。")
        << "the neutral language with the default sublanguage is the user's";
    DWORD error = 0;
    EXPECT_EQ(system_text(ERROR_ACCESS_DENIED, u"lsx", 0x0407, &error), "<failed>");
    EXPECT_EQ(error, ERROR_RESOURCE_LANG_NOT_FOUND);
    EXPECT_EQ(system_text(0xDEAD, u"lsx", 0x0407, &error), "<failed>");
    EXPECT_EQ(error, ERROR_MR_MID_NOT_FOUND) << "an unknown code is unknown in every language";
}

// The English messages file is the reference the translators work from: it
// must say what the layer says, code for code.
TEST(SystemTexts, EnglishFileIsTheLayersOwnText)
{
    const vorn_string_table *english = nullptr;
    for (UINT i = 0; i < vorn_message_table_count; ++i)
        if (vorn_message_tables[i].language == 0x0409)
            english = &vorn_message_tables[i];
    ASSERT_NE(english, nullptr);
    EXPECT_EQ(english->count, 27u);
    LocaleEnv env({{"LANG", "de_DE.UTF-8"}});
    for (UINT k = 0; k < english->count; ++k) {
        const vorn_string_entry &e = english->entries()[k];
        SCOPED_TRACE(e.id);
        std::string expected = vorn_bytes_from_utf16(e.text());
        if (size_t at = expected.find("%1"); at != std::string::npos)
            expected.replace(at, 2, "lsx");
        EXPECT_EQ(system_text(e.id, u"lsx", 0x0409), expected);
    }
}

}  // namespace
