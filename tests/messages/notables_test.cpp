// A program that links the layer without any string table: it must link, and
// LoadStringW must fail cleanly.
#include <gtest/gtest.h>

#include "vorn/errors.h"
#include "vorn/message.h"
#include "vorn/module.h"

namespace {

TEST(NoStringTables, LoadStringFailsCleanly)
{
    WCHAR buf[4] = {u'#', u'#', u'#', u'#'};
    SetLastError(0);
    EXPECT_EQ(LoadStringW(GetModuleHandleW(nullptr), 101, buf, 4), 0);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
}

}  // namespace
