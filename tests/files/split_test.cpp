// SPDX-License-Identifier: MIT
// The interface's splitting of a command line into arguments.  That it is
// the inverse of the command's quoting is shown in the quoting tests; here
// are the rules themselves, including input the quoting never produces.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "vorn/testing.h"
#include "vorn/runtime.h"

namespace {

using args = std::vector<std::u16string>;

TEST(Split, PlatformRules)
{
    struct {
        std::u16string line;
        args expected;
    } cases[] = {
        {u"", {}},
        {u"  \t ", {}},
        {u"a b", {u"a", u"b"}},
        {u"  a\t\tb  ", {u"a", u"b"}},
        {u"a\nb", {u"a\nb"}},
        {u"\"a b\" c", {u"a b", u"c"}},
        {u"\"\"", {u""}},
        {u"x \"\" y", {u"x", u"", u"y"}},
        {u"a\"b c\"d", {u"ab cd"}},
        {u"C:\\dir\\", {u"C:\\dir\\"}},
        {u"a\\\\b", {u"a\\\\b"}},
        {u"a\\\"b", {u"a\"b"}},
        {u"a\\\\\\\"b", {u"a\\\"b"}},
        {u"a\\\\\"b c\"", {u"a\\b c"}},
        {u"\"C:\\my dir\\\\\"", {u"C:\\my dir\\"}},
        {u"\"He said \\\"hi\\\"\"", {u"He said \"hi\""}},
        // Two quotes inside a quoted part are one literal quote.
        {u"\"a\"\"b\" c", {u"a\"b", u"c"}},
        {u"\"\"\"\"", {u"\""}},
        {u"\"unterminated arg", {u"unterminated arg"}},
        {u"\"Z:\\usr\\bin\\prog\" ", {u"Z:\\usr\\bin\\prog"}},
        {u"\"Z:\\p\" -o \"out file\" \xd800\xdc00 \xdcff", {u"Z:\\p", u"-o", u"out file", u"\xd800\xdc00", u"\xdcff"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(vorn_split_command_line(c.line.c_str()), c.expected) << vorn_bytes_from_utf16(c.line);
    EXPECT_TRUE(vorn_split_command_line(nullptr).empty());
}

// The program's token of a CreateProcessW command line: the quoted
// application name exactly, else up to a blank outside quotes with
// backslashes literal.  No part of a name ever becomes an argument.
TEST(Split, ProgramTokenComesFirstAndNeverSpills)
{
    struct {
        const char16_t *application;
        std::u16string line;
        args expected;
    } cases[] = {
        {u"Z:\\p", u"\"Z:\\p\" a \"b c\"", {u"Z:\\p", u"a", u"b c"}},
        // Names that the argument rules would read otherwise.
        {u"/t/p\" INJ \"q", u"\"/t/p\" INJ \"q\" real1 \"real 2\"", {u"/t/p\" INJ \"q", u"real1", u"real 2"}},
        {u"/t/bs\\", u"\"/t/bs\\\" one \"two three\"", {u"/t/bs\\", u"one", u"two three"}},
        {u"/t/a\"b\\", u"\"/t/a\"b\\\" x", {u"/t/a\"b\\", u"x"}},
        {u"x", u"\"x\"", {u"x"}},
        {u"x", u"  \"x\"\ty", {u"x", u"y"}},
        // A line that does not begin with the quoted application: up to the
        // next blank outside quotes, the quotes dropped, backslashes literal.
        {u"Z:\\my prog", u"Z:\\my prog arg", {u"Z:\\my", u"prog", u"arg"}},
        {nullptr, u"\"a b\"c d", {u"a bc", u"d"}},
        {nullptr, u"dir\\\" x\" y", {u"dir\\ x", u"y"}},
        {nullptr, u"C:\\dir\\ \\\"q", {u"C:\\dir\\", u"\"q"}},
        {u"other", u"\"x\" y", {u"x", u"y"}},
        {nullptr, u" \t", {}},
        {nullptr, u"", {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(vorn_split_process_command_line(c.application, c.line.c_str()), c.expected)
            << vorn_bytes_from_utf16(c.line);
    EXPECT_TRUE(vorn_split_process_command_line(u"x", nullptr).empty());
}

// A new process's argv comes from the split straight into bytes: for any
// line, exactly the bytes of each argument that the split into UTF-16
// gives, and the program's token as it is.
TEST(Split, BytesAreTheBytesOfEachArgument)
{
    // The units the rules look at, and units whose bytes take care: a
    // pair, its halves alone, escaped bytes, one- to three-byte characters.
    const char16_t alphabet[] = {u' ', u'\t', u'"', u'\\', u'a', u'Z', 0xE9, 0x20AC, 0xD83D, 0xDE00, 0xDC80, 0xDCFF, 0xDC41};
    std::mt19937 rng(32);
    for (int round = 0; round < 3000; ++round) {
        std::u16string line;
        // Long runs of plain letters too, as the split takes them eight
        // units at a time.
        const size_t len = rng() % 64;
        for (size_t i = 0; i < len; ++i)
            line.push_back(rng() % 2 ? u'x' : alphabet[rng() % std::size(alphabet)]);
        const std::u16string application = line.substr(rng() % (line.size() + 1), rng() % 4);
        const char16_t *app = round % 3 == 0 ? nullptr : application.c_str();
        if (round % 3 == 1)
            line = u"\"" + application + u"\" " + line;

        const args wide = vorn_split_process_command_line(app, line.c_str());
        vorn_argument_block block;
        std::u16string token;
        ASSERT_TRUE(vorn_split_process_command_line_bytes(app, line.c_str(), block, &token));
        ASSERT_EQ(block.size(), wide.size()) << vorn_bytes_from_utf16(line);
        for (size_t i = 0; i < wide.size(); ++i)
            EXPECT_EQ(std::string(block[i]), vorn_bytes_from_utf16(wide[i])) << vorn_bytes_from_utf16(line) << " #" << i;
        EXPECT_EQ(token, wide.empty() ? u"" : wide[0]) << vorn_bytes_from_utf16(line);
    }
    vorn_argument_block none;
    ASSERT_TRUE(vorn_split_process_command_line_bytes(u"x", nullptr, none));
    EXPECT_EQ(none.size(), 0u);
}

}  // namespace
