// SPDX-License-Identifier: MIT
// The wide run-time functions and the bounded wide formatting.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <iterator>
#include <thread>
#include <string>

#include "vorn/errors.h"
#include "vorn/runtime.h"

namespace {

// The return value counts units without the terminator, and %s takes 16-bit strings. A null string
// prints as (null) and an empty one adds nothing, so the first call gives 11 units for the quoted
// path plus the space, 12.
TEST(WideFormat, ConversionsAndBounds)
{
    WCHAR buf[64];
    EXPECT_EQ(swprintf(buf, 64, u"\"%s\" %s", u"Z:\\bin\\ls", u""), 12);
    EXPECT_EQ(std::u16string(buf), u"\"Z:\\bin\\ls\" ");
    swprintf(buf, 64, u"%d|%5d|%-4d|%04x|%X|%u|%lu|%c|%%|%s", -12, 42, 7, 0xab, 0xBEEFu, 4000000000u, 5ul, u'\u00e9',
             static_cast<const WCHAR *>(nullptr));
    EXPECT_EQ(std::u16string(buf), u"-12|   42|7   |00ab|BEEF|4000000000|5|\u00e9|%|(null)");
    // The cast comes before the subtraction, since INT_MIN - 1 would overflow as an int. The
    // result needs a 64-bit long, so a %ld that read only 32 bits would not print it.
    swprintf(buf, 64, u"%.3s|%ld", u"abcdef", static_cast<long>(INT_MIN) - 1);
    EXPECT_EQ(std::u16string(buf), u"abc|-2147483649");
}

TEST(WideFormat, TextThatDoesNotFitIsCutAndTerminated)
{
    WCHAR buf[6];
    // Six units hold five characters and the terminator. A cut is reported as -1, not as the
    // length that was needed.
    EXPECT_EQ(swprintf(buf, 6, u"%s", u"abcdefgh"), -1);
    EXPECT_EQ(std::u16string(buf), u"abcde");
    // The command sizes its command line exactly: text and terminator fit.
    EXPECT_EQ(swprintf(buf, 6, u"\"%s\" ", u"ab"), 5);
    EXPECT_EQ(std::u16string(buf), u"\"ab\" ");
}

TEST(WideString, SearchCompareCopy)
{
    const WCHAR *s = u"a;b;c";
    EXPECT_EQ(wcslen(s), 5u);
    EXPECT_EQ(wcschr(s, u';'), s + 1);
    EXPECT_EQ(wcsrchr(s, u';'), s + 3);
    EXPECT_EQ(wcschr(s, u'x'), nullptr);
    EXPECT_EQ(wcschr(s, u'\0'), s + 5);
    EXPECT_EQ(wcspbrk(u"name", u"/\\:"), nullptr);
    // The earliest match in the string wins, not the first in the set: the backslash at index 1
    // comes before the colon at 3.
    EXPECT_EQ(*wcspbrk(u"a\\b:c", u"/\\:"), u'\\');
    EXPECT_LT(wcscmp(u"abc", u"abd"), 0);
    // Units must compare as unsigned: as a signed 16-bit value 0xdc80 would be negative and sort
    // below 'a'.
    EXPECT_GT(wcscmp(u"\xdc80", u"a"), 0);
    EXPECT_EQ(wcsncmp(u"abcx", u"abcy", 3), 0);
    WCHAR buf[16];
    wcscpy(buf, u"Z:");
    wcscat(buf, u"\\bin");
    EXPECT_EQ(std::u16string(buf), u"Z:\\bin");
    WCHAR *dup = _wcsdup(buf);
    EXPECT_EQ(std::u16string(dup), u"Z:\\bin");
    free(dup);
}

// wcslen reads whole aligned blocks: every start within a block, every
// length across several, and a string whose terminator is the last unit
// before a page nobody may read.
TEST(WideString, LengthAtEveryAlignmentAndAtAPageEnd)
{
    alignas(64) WCHAR buf[256];
    for (size_t start = 0; start < 40; ++start)
        for (size_t len = 0; start + len < 200; ++len) {
            // Refilled each round, or the zero left at start + len - 1 by the previous length
            // would end the string one unit early.
            std::fill(std::begin(buf), std::end(buf), u'x');
            buf[start + len] = 0;
            buf[start + len + 1] = 0;  // a second zero behind must not matter
            ASSERT_EQ(wcslen(buf + start), len) << "start " << start;
        }
    const long page = sysconf(_SC_PAGESIZE);
    auto *map = static_cast<char *>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(map, MAP_FAILED);
    ASSERT_EQ(mprotect(map + page, page, PROT_NONE), 0);
    auto *end = reinterpret_cast<WCHAR *>(map + page);
    std::fill(reinterpret_cast<WCHAR *>(map), end, u'y');
    // The only zero in the readable page. The loop moves the start back from it, and any read past
    // the page faults.
    end[-1] = 0;
    for (size_t len = 0; len < 100; ++len)
        ASSERT_EQ(wcslen(end - 1 - len), len);
    munmap(map, 2 * page);
}

TEST(Errors, ErrnoTableAndLastErrorPerThread)
{
    EXPECT_EQ(vorn_error_from_errno(ENOENT), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(vorn_error_from_errno(ENOTDIR), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(vorn_error_from_errno(EACCES), ERROR_ACCESS_DENIED);
    EXPECT_EQ(vorn_error_from_errno(EPERM), ERROR_ACCESS_DENIED);
    EXPECT_EQ(vorn_error_from_errno(ENOMEM), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(vorn_error_from_errno(ENOEXEC), ERROR_BAD_EXE_FORMAT);
    EXPECT_EQ(vorn_error_from_errno(ENAMETOOLONG), ERROR_FILENAME_EXCED_RANGE);
    vorn_set_last_errno(ENOENT);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // A value other than ERROR_SUCCESS, so the check passes only if the new thread stored its own
    // last error, untouched by the ENOENT set on this one.
    DWORD other = 1234;
    std::thread([&] { other = GetLastError(); }).join();
    EXPECT_EQ(other, ERROR_SUCCESS);
}

}  // namespace
