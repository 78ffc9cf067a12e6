// SPDX-License-Identifier: MIT
// The command's argument quoting (build_command_line) and its inverse, the
// layer's command-line splitting: the known strings, the buffer size, and
// random argument vectors that must come back unchanged.
//
// The test links the command's object (programs/grelt/grelt.h).  The size of
// the buffer the quoting asks for is seen from
// outside the allocator: in a child process whose address space has room
// for that buffer and no more.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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
    free(s);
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

#if defined(__SANITIZE_ADDRESS__)
#define GRELT_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GRELT_TEST_SANITIZED 1
#endif
#endif

#ifndef GRELT_TEST_SANITIZED
// The bytes the process maps now (the pages of /proc/self/statm), read
// without allocating.
long mapped_bytes()
{
    char buf[128] = {};
    const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    const ssize_t got = read(fd, buf, sizeof buf - 1);
    close(fd);
    return got > 0 ? strtol(buf, nullptr, 10) * sysconf(_SC_PAGESIZE) : -1;
}

// Whether build_command_line returns a string for `argv` in a child whose
// address space may grow by `room` bytes and no more.  A buffer that size
// comes from a mapping of its own (the threshold is fixed below it), so it
// fits when the quoting asks for at most `room` bytes, less the allocator's
// header and the rounding to a page.
bool builds_within(WCHAR **argv, long room)
{
    const pid_t pid = fork();
    if (pid == 0) {
        // Nothing of the parent's freed memory left to serve it either.
        malloc_trim(0);
        const long now = mapped_bytes();
        const rlimit limit = {static_cast<rlim_t>(now + room), static_cast<rlim_t>(now + room)};
        if (now < 0 || setrlimit(RLIMIT_AS, &limit) != 0)
            _exit(2);
        _exit(build_command_line(argv) ? 0 : 1);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) > 1) {
        ADD_FAILURE() << "the child did not report";
        return false;
    }
    return WEXITSTATUS(status) == 0;
}
#endif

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
// never more.  Seen through the address space at the scale of megabytes: a
// million arguments, so that one code unit more or less for each is two
// megabytes either way, and one long argument for the factor of its length.
TEST(Quoting, CapacityIsComputedFromTheLengthsAlone)
{
#ifdef GRELT_TEST_SANITIZED
    GTEST_SKIP() << "the sanitizers' allocator maps memory of its own; there the heap checks catch a short buffer";
#else
    // A fixed threshold: the allocator would otherwise raise it as the big
    // vectors here are freed, and serve the buffer from freed heap memory.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    const long slack = 1 << 20;
    struct {
        const char *what;
        args v;
    } cases[] = {
        {"a million empty arguments", args(1000000, u"")},
        {"a million plain short arguments", args(1000000, u"abc")},
        {"a million arguments that need every escape", args(1000000, u"\" \\")},
        {"one long argument", args(1, std::u16string(4 << 20, u'x'))},
    };
    for (const auto &c : cases) {
        std::vector<WCHAR *> argv;
        for (const auto &a : c.v)
            argv.push_back(const_cast<WCHAR *>(a.c_str()));
        argv.push_back(nullptr);
        const long bytes = static_cast<long>(capacity_for(c.v) * sizeof(WCHAR));
        EXPECT_TRUE(builds_within(argv.data(), bytes + slack)) << c.what << ": asked for more than the worst case";
        EXPECT_FALSE(builds_within(argv.data(), bytes - slack)) << c.what << ": asked for less than the worst case";
    }
#endif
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
