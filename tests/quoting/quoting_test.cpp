// SPDX-License-Identifier: MIT
// The command's argument quoting (build_command_line) and its inverse, the
// layer's command-line splitting: the known strings, the buffer sizes, and
// random argument vectors that must come back unchanged.
//
// The command's file-local functions are reached by compiling its source
// into this test; its allocations are counted so that the buffer size the
// quoting asks for can be checked.
#include <array>
#include <cstdlib>
#include <cstring>

#include "vorn/debug.h"
#include "vorn/platform.h"

namespace grelt_test {
inline size_t last_malloc_size = 0;
inline void *counted_malloc(size_t size)
{
    last_malloc_size = size;
    return ::malloc(size);
}
}  // namespace grelt_test
// The command calls std::malloc; this routes those calls, and only those,
// through the counter.
namespace std {
using grelt_test::counted_malloc;
}
#define malloc counted_malloc
#include "programs/grelt/grelt.cpp"
#undef malloc

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support.h"
#include "vorn/testing.h"

namespace {

using args = std::vector<std::u16string>;

// The quoted string of `v`, and the capacity in code units that was asked
// for it.
std::u16string build(const args &v, size_t *capacity = nullptr)
{
    std::vector<WCHAR *> argv;
    for (const auto &a : v)
        argv.push_back(const_cast<WCHAR *>(a.c_str()));
    argv.push_back(nullptr);
    grelt_test::last_malloc_size = 0;
    WCHAR *s = build_command_line(argv.data());
    EXPECT_NE(s, nullptr);
    if (capacity)
        *capacity = grelt_test::last_malloc_size / sizeof(WCHAR);
    std::u16string r = s ? s : u"";
    free(s);
    return r;
}

using support::utf8;

TEST(Quoting, KnownStrings)
{
    struct {
        args in;
        std::u16string out;
    } cases[] = {
        {{}, u""},
        {{u"a", u"b c"}, u"a \"b c\""},
        {{u""}, u"\"\""},
        {{u"x", u"", u"y"}, u"x \"\" y"},
        {{u"He said \"hi\""}, u"\"He said \\\"hi\\\"\""},
        {{u"a\"b"}, u"a\\\"b"},
        {{u"a\\\"b"}, u"a\\\\\\\"b"},
        {{u"C:\\dir\\"}, u"C:\\dir\\"},
        {{u"C:\\my dir\\"}, u"\"C:\\my dir\\\\\""},
        {{u"-o", u"out file.txt", u"/v"}, u"-o \"out file.txt\" /v"},
        // A tab quotes as a space does; other white space does not.
        {{u"a\tb"}, u"\"a\tb\""},
        {{u"a\nb", u"a\rb", u"a\vb"}, u"a\nb a\rb a\vb"},
        {{u"tail\\\\", u"in quotes \\\\"}, u"tail\\\\ \"in quotes \\\\\\\\\""},
    };
    for (const auto &c : cases) {
        std::u16string built = build(c.in);
        EXPECT_EQ(utf8(built), utf8(c.out));
        args back = vorn_split_command_line(built.c_str());
        EXPECT_EQ(back, c.in) << utf8(built);
    }
}

TEST(Quoting, CapacityIsComputedFromTheLengthsAlone)
{
    size_t capacity = 0;
    std::u16string s = build({u"-o", u"out file.txt", u"/v"}, &capacity);
    EXPECT_EQ(capacity, 42u);
    EXPECT_EQ(s.size() + 1, 21u);
    s = build({u""}, &capacity);
    EXPECT_EQ(capacity, 4u);
    EXPECT_EQ(s.size() + 1, 3u);
    s = build({}, &capacity);
    EXPECT_EQ(capacity, 1u);
    EXPECT_EQ(s, u"");
    // Quotes that each need a backslash, and the enclosing quotes that a
    // space asks for, still stay within the buffer.
    s = build({u"\"\"\" "}, &capacity);
    EXPECT_EQ(capacity, 12u);
    EXPECT_LE(s.size() + 1, capacity);
}

// Random vectors made of the pieces the quoting must get right.
TEST(Quoting, RandomVectorsSplitBackUnchanged)
{
    static const std::u16string pieces[] = {
        u"a", u"Z", u" ", u"\t", u"\"", u"\\", u"\\\\", u"\\\\\\", u"\\\"", u"\\\\\"", u"\u00e9", u"\U0001F600",
        u"\xd800", u"\xdcff", u"\xdc80x", u"\n", u";", u"/x", u"''",
    };
    std::mt19937 rng(4242);
    std::uniform_int_distribution<int> count_dist(0, 6), len_dist(0, 8), piece_dist(0, std::size(pieces) - 1);
    std::uniform_int_distribution<int> ending_dist(0, 3);
    const std::u16string program = u"Z:\\usr\\bin\\prog";
    for (int round = 0; round < 100000; ++round) {
        args v;
        int count = count_dist(rng);
        for (int i = 0; i < count; ++i) {
            std::u16string a;
            int len = len_dist(rng);
            for (int j = 0; j < len; ++j)
                a += pieces[piece_dist(rng)];
            // Runs of backslashes at the end matter most when the argument
            // is quoted.
            if (ending_dist(rng) == 0)
                a += u"\\\\";
            v.push_back(a);
        }
        size_t capacity = 0;
        std::u16string built = build(v, &capacity);
        size_t expected_capacity = 1;
        for (const auto &a : v)
            expected_capacity += 2 * a.size() + 3;
        ASSERT_EQ(capacity, expected_capacity) << "round " << round;
        ASSERT_LT(built.size(), capacity) << "round " << round;

        // As CreateProcessW receives it: the quoted program, a space and the
        // parameter string.
        std::u16string line = u"\"" + program + u"\" " + built;
        args expected = v;
        expected.insert(expected.begin(), program);
        ASSERT_EQ(vorn_split_command_line(line.c_str()), expected) << "round " << round << ": " << utf8(line);
        // As the shell service receives the parameters alone.
        ASSERT_EQ(vorn_split_command_line(built.c_str()), v) << "round " << round << ": " << utf8(built);
    }
}

}  // namespace
