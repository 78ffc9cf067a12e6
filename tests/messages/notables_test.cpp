// SPDX-License-Identifier: MIT
// A program that links the layer without any string table: it must link,
// LoadStringW must fail cleanly, and the system texts are the layer's English.
#include <cstdlib>

#include <gtest/gtest.h>

#include "vorn/errors.h"
#include "vorn/message.h"
#include "vorn/module.h"
#include "vorn/runtime.h"

namespace {

TEST(NoStringTables, LoadStringFailsCleanly)
{
    WCHAR buf[4] = {u'#', u'#', u'#', u'#'};
    SetLastError(0);
    EXPECT_EQ(LoadStringW(GetModuleHandleW(nullptr), 101, buf, 4), 0);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
}

TEST(NoStringTables, SystemTextsAreEnglishInEveryLanguage)
{
    setenv("LANG", "de_DE.UTF-8", 1);
    WCHAR buf[128];
    DWORD_PTR args[1] = {reinterpret_cast<DWORD_PTR>(u"lsx")};
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY, nullptr, ERROR_FILE_NOT_FOUND, 0,
                             buf, 128, reinterpret_cast<va_list *>(args));
    unsetenv("LANG");
    ASSERT_GT(n, 0u);
    EXPECT_EQ(vorn_bytes_from_utf16(buf), "The file lsx cannot be found.");
}

}  // namespace
