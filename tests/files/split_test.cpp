// The interface's splitting of a command line into arguments.  That it is
// the inverse of the command's quoting is shown in the quoting tests; here
// are the rules themselves, including input the quoting never produces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorn/internal.h"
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

}  // namespace
