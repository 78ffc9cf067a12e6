// SPDX-License-Identifier: MIT
// LoadStringW and FormatMessageW at the edges of the tables, from small
// tables of the tests' own (fixtures/limits/): the first table (0x0001), the
// fallback (0x0409) and the last (0x8018), whose last text has the greatest
// length; messages tables for English and the last language, the latter
// without the code between its first and its last.  All tables share one
// array of entries, so a reader that runs past a table's end finds the next
// table's entries: the string tables are followed by the messages tables,
// whose ids are error codes.
#include <cstdarg>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/console/console_support.h"
#include "vorn/errors.h"
#include "vorn/message.h"
#include "vorn/module.h"
#include "vorn/runtime.h"

using console_test::LocaleEnv;

namespace {

const std::u16string longest = u"[" + std::u16string(2045, u'\u014D') + u"]";

TEST(TableLimits, LoadStringReadsEveryEdgeOfTheTables)
{
    struct load_case {
        const char *what;
        const char *locale;
        UINT id;
        int size;
        std::u16string text;  // the whole text; empty: no such string
    };
    const load_case cases[] = {
        {"first table, first entry", "ar_EG", 101, 2048, u"first table, first text\n"},
        {"first table, last entry", "ar_EG", 104, 2048, u"first table, last text"},
        {"last table, first entry", "ast_ES", 101, 2048, u"last table, first text\n"},
        {"last table, last entry, of the greatest length", "ast_ES", 104, 2048, longest},
        {"the greatest length, one unit too many for the buffer", "ast_ES", 104, 2047, longest},
        {"a text of another table's", "en_US", 103, 2048, u"first table, 103"},
        {"an id before the first entry", "ar_EG", 100, 2048, u""},
        {"an id between two entries", "ast_ES", 102, 2048, u""},
        {"an id after the last entry", "ast_ES", 105, 2048, u""},
        {"an id only the entries after the last table hold", "ast_ES", 2, 2048, u""},
    };
    const HINSTANCE self = GetModuleHandleW(nullptr);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        LocaleEnv env({{"LANG", c.locale}});
        std::vector<WCHAR> buf(static_cast<size_t>(c.size) + 1, u'#');
        SetLastError(0);
        int n = LoadStringW(self, c.id, buf.data(), c.size);
        if (c.text.empty()) {
            EXPECT_EQ(n, 0);
            EXPECT_EQ(buf[0], 0);
            EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
            continue;
        }
        const std::u16string expected = c.text.substr(0, static_cast<size_t>(c.size) - 1);
        ASSERT_EQ(n, static_cast<int>(expected.size()));
        EXPECT_EQ(std::u16string(buf.data()), expected) << "terminated after the text";
        EXPECT_EQ(buf[static_cast<size_t>(c.size)], u'#') << "nothing written past the size";

        // Size 0: the text itself, in place and terminated there.
        const WCHAR *direct = nullptr;
        n = LoadStringW(self, c.id, reinterpret_cast<LPWSTR>(&direct), 0);
        ASSERT_NE(direct, nullptr);
        EXPECT_EQ(std::u16string(direct), c.text);
        EXPECT_EQ(n, static_cast<int>(c.text.size()));
    }
}

TEST(TableLimits, FormatMessageReadsEveryEdgeOfTheMessagesTables)
{
    const struct {
        const char *what;
        const char *locale;
        DWORD code;
        std::u16string text;
    } cases[] = {
        {"first entry of the last table", "ast_ES", ERROR_FILE_NOT_FOUND, u"Nun s'alcuentra'l ficheru lsx."},
        {"a code between two entries: English", "ast_ES", ERROR_ACCESS_DENIED, u"Access to lsx is denied."},
        {"last entry of the last table, of the greatest length", "ast_ES", ERROR_CANT_RESOLVE_FILENAME,
         u"lsx " + std::u16string(2044, u'\u014D')},
        {"a language without messages table: English", "ar_EG", ERROR_FILE_NOT_FOUND,
         u"The file lsx cannot be found."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        LocaleEnv env({{"LANG", c.locale}});
        DWORD_PTR args[1] = {reinterpret_cast<DWORD_PTR>(u"lsx")};
        WCHAR *text = nullptr;
        DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_ARGUMENT_ARRAY,
                                 nullptr, c.code, 0, reinterpret_cast<LPWSTR>(&text), 0,
                                 reinterpret_cast<va_list *>(args));
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::u16string(text), c.text);
        EXPECT_EQ(n, c.text.size());
        LocalFree(text);
    }
}

}  // namespace
