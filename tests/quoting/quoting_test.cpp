// SPDX-License-Identifier: MIT
// The command's argument quoting (build_command_line) and its inverse, the
// layer's command-line splitting: the known strings, the buffer size, and
// random argument vectors that must come back unchanged.
//
// The test links the command's object (programs/grelt/grelt.h).  The size of
// the buffer the quoting asks for is seen where it asks: this program links
// the layer's HeapAlloc and HeapReAlloc through the wrappers below, which
// count the requests and pass them on.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "programs/grelt/grelt.h"
#include "support.h"
#include "vorn/testing.h"

using namespace grelt;

namespace {

using args = std::vector<std::u16string>;

// The quoted string of `v`.
std::u16string build(const args &v)
{
    std::vector<WCHAR *> argv;
    for (const auto &a : v)
        argv.push_back(const_cast<WCHAR *>(a.c_str()));
    argv.push_back(nullptr);
    WCHAR *s = build_command_line(argv.data());
    EXPECT_NE(s, nullptr);
    std::u16string r = s ? s : u"";
    HeapFree(GetProcessHeap(), 0, s);
    return r;
}

// The capacity in code units that the quoting must ask for: the worst case
// of every argument (a backslash before each unit, two quotes and a
// separator) and the terminator.
size_t capacity_for(const args &v)
{
    size_t units = 1;
    for (const auto &a : v)
        units += 2 * a.size() + 3;
    return units;
}

// What the heap was asked for since the last reset.
struct heap_requests {
    int allocs = 0, reallocs = 0;
    SIZE_T last_bytes = 0;
} requests;

}  // namespace

extern "C" {
LPVOID __real__Z9HeapAllocPvjm(HANDLE heap, DWORD flags, SIZE_T bytes);
LPVOID __real__Z11HeapReAllocPvjS_m(HANDLE heap, DWORD flags, LPVOID mem, SIZE_T bytes);

LPVOID __wrap__Z9HeapAllocPvjm(HANDLE heap, DWORD flags, SIZE_T bytes)
{
    ++requests.allocs;
    requests.last_bytes = bytes;
    return __real__Z9HeapAllocPvjm(heap, flags, bytes);
}

LPVOID __wrap__Z11HeapReAllocPvjS_m(HANDLE heap, DWORD flags, LPVOID mem, SIZE_T bytes)
{
    ++requests.reallocs;
    return __real__Z11HeapReAllocPvjS_m(heap, flags, mem, bytes);
}
}

namespace {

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

// The buffer is sized once, from the lengths alone, for the worst case:
// asked for in full even when the arguments need no quoting at all, and
// never more nor grown.
TEST(Quoting, CapacityIsComputedFromTheLengthsAlone)
{
    struct {
        const char *what;
        args v;
    } cases[] = {
        {"no arguments", {}},
        {"empty arguments", args(3, u"")},
        {"plain short arguments", args(1000, u"abc")},
        {"arguments that need every escape", args(1000, u"\" \\")},
        {"non-ASCII and escaped bytes", {u"\u00e9\U0001F600", u"\xdc80x"}},
        {"one long argument, a block of megabytes", args(1, std::u16string(4 << 20, u'x'))},
    };
    for (const auto &c : cases) {
        std::vector<WCHAR *> argv;
        for (const auto &a : c.v)
            argv.push_back(const_cast<WCHAR *>(a.c_str()));
        argv.push_back(nullptr);
        requests = {};
        WCHAR *s = build_command_line(argv.data());
        const heap_requests seen = requests;
        ASSERT_NE(s, nullptr) << c.what;
        HeapFree(GetProcessHeap(), 0, s);
        EXPECT_EQ(seen.allocs, 1) << c.what;
        EXPECT_EQ(seen.reallocs, 0) << c.what;
        EXPECT_EQ(seen.last_bytes, capacity_for(c.v) * sizeof(WCHAR)) << c.what;
    }
    // What the worst case is for: quotes that each need a backslash, and
    // the enclosing quotes that a space asks for, stay within it.
    const args worst = {u"\"\"\" ", u"tail\\\\ \\\\"};
    EXPECT_LT(build(worst).size(), capacity_for(worst));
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
        std::u16string built = build(v);
        ASSERT_LT(built.size(), capacity_for(v)) << "round " << round;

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
