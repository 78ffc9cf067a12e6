// SPDX-License-Identifier: MIT
// The environment as the interface shows it: size rules, PATH in DOS form,
// the default PATHEXT, and the Unix environment left untouched.
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "vorn/environment.h"
#include "vorn/errors.h"
#include "vorn/runtime.h"

namespace {

std::u16string value_of(const char16_t *name)
{
    WCHAR buf[512];
    SetLastError(0xdead);
    DWORD n = GetEnvironmentVariableW(name, buf, 512);
    if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND)
        return u"<unset>";
    EXPECT_LT(n, 512u);
    return std::u16string(buf, n);
}

TEST(Environment, SizeRules)
{
    setenv("GRELT_TEST_VAR", "abc", 1);
    WCHAR buf[8];
    std::fill(std::begin(buf), std::end(buf), u'#');
    EXPECT_EQ(GetEnvironmentVariableW(u"GRELT_TEST_VAR", nullptr, 0), 4u);
    EXPECT_EQ(GetEnvironmentVariableW(u"GRELT_TEST_VAR", buf, 3), 4u);
    EXPECT_EQ(buf[0], u'#') << "a too small buffer is not written";
    EXPECT_EQ(GetEnvironmentVariableW(u"GRELT_TEST_VAR", buf, 4), 3u);
    EXPECT_EQ(std::u16string(buf), u"abc");

    unsetenv("GRELT_TEST_VAR");
    SetLastError(0);
    EXPECT_EQ(GetEnvironmentVariableW(u"GRELT_TEST_VAR", buf, 8), 0u);
    EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);

    setenv("GRELT_TEST_VAR", "", 1);
    SetLastError(0xdead);
    EXPECT_EQ(GetEnvironmentVariableW(u"GRELT_TEST_VAR", buf, 8), 0u);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << "an empty value is set, not missing";
    EXPECT_EQ(GetEnvironmentVariableW(u"GRELT_TEST_VAR", buf, 0), 1u);
}

TEST(Environment, LiveExactAndLossless)
{
    setenv("GRELT_TEST_VAR", "one", 1);
    EXPECT_EQ(value_of(u"GRELT_TEST_VAR"), u"one");
    setenv("GRELT_TEST_VAR", "two \xff\xc3\xa9", 1);
    EXPECT_EQ(value_of(u"GRELT_TEST_VAR"), u"two \xdcff\u00e9") << "read again at every call, bytes kept";
    EXPECT_EQ(value_of(u"grelt_test_var"), u"<unset>") << "names compare exactly";
    EXPECT_EQ(value_of(u"GRELT_TEST"), u"<unset>");
    EXPECT_EQ(value_of(u"GRELT_TEST_VAR="), u"<unset>");
    EXPECT_EQ(value_of(u"GRELT_TEST_VAR=tw"), u"<unset>") << "the first '=' ends the name";
    setenv("GRELT_TEST_VAR", std::string(32767, 'v').c_str(), 1);
    EXPECT_EQ(GetEnvironmentVariableW(u"GRELT_TEST_VAR", nullptr, 0), 32768u);
}

TEST(Environment, PathInDosForm)
{
    struct {
        const char *unix_value;
        std::u16string shown;
    } cases[] = {
        {"/usr/local/bin:/usr/bin:/bin", u"Z:\\usr\\local\\bin;Z:\\usr\\bin;Z:\\bin"},
        {"/", u"Z:\\"},
        {"/opt//tools/", u"Z:\\opt\\tools\\"},
        // An empty entry is the current directory on Unix, so it becomes ".".
        {"/a::/b:", u"Z:\\a;.;Z:\\b;."},
        // An empty PATH is one empty entry, as the shells read it.
        {"", u"."},
        // Relative entries stay relative to the current directory.
        {"bin:./tools:../x", u"bin;.\\tools;..\\x"},
        // Every directory has a DOS name, through the name mapping.
        {"/a*b:/ok:/quo\"te:/pi|pe", u"Z:\\a\uF02Ab;Z:\\ok;Z:\\quo\uF022te;Z:\\pi\uF07Cpe"},
        {"/opt/a\\b:/run. :rel.", u"Z:\\opt\\a\uF05Cb;Z:\\run\uF02E\uF020;rel\uF02E"},
        {"/\xff" "dir", u"Z:\\\xdcff" u"dir"},
        // A directory without a DOS name keeps its Unix name; only one that
        // no entry can hold is left out.
        {"/x\xef\x80\xba:/ok", u"\\\\?\\unix/x\uF03A;Z:\\ok"},
        {"/q\"\xef\x80\xba:rel\xef\x80\xba:/ok", u"Z:\\ok"},
        // A directory holding a ';' is one entry, in double quotes, which
        // the search's splitter honours; the quotes of an entry of only
        // quotes map like any others.
        {"/opt/semi;dir:/usr/bin", u"\"Z:\\opt\\semi;dir\";Z:\\usr\\bin"},
        {"/a;b", u"\"Z:\\a;b\""},
        {"/q\";s;\":/;", u"\"Z:\\q\uF022;s;\uF022\";\"Z:\\;\""},
        {"/x\xef\x80\xba;y:/ok", u"\"\\\\?\\unix/x\uF03A;y\";Z:\\ok"},
        {"/ok:\"\":/\"\"", u"Z:\\ok;\uF022\uF022;Z:\\\uF022\uF022"},
        // Values written for the interface are shown as they are.
        {"C:\\tools;/usr/bin", u"C:\\tools;/usr/bin"},
        {"\\\\server\\share", u"\\\\server\\share"},
        {"Z:\\usr\\bin", u"Z:\\usr\\bin"},
        {"Z:\\x;\"Z:\\a;b\"", u"Z:\\x;\"Z:\\a;b\""},
    };
    for (const auto &c : cases) {
        setenv("PATH", c.unix_value, 1);
        EXPECT_EQ(vorn_bytes_from_utf16(value_of(u"PATH")), vorn_bytes_from_utf16(c.shown)) << c.unix_value;
        EXPECT_STREQ(getenv("PATH"), c.unix_value) << "the Unix environment is never changed";
    }
    // With no PATH at all, the system's default path, as a shell uses it.
    unsetenv("PATH");
    char system_path[1024];
    ASSERT_GT(confstr(_CS_PATH, system_path, sizeof system_path), 1u);
    std::u16string expected;
    for (std::string_view rest = system_path; !rest.empty();) {
        size_t colon = rest.find(':');
        std::u16string entry = vorn_utf16_from_bytes(rest.substr(0, colon));
        std::replace(entry.begin(), entry.end(), u'/', u'\\');
        expected += (expected.empty() ? u"Z:" : u";Z:") + entry;
        rest = colon == rest.npos ? std::string_view() : rest.substr(colon + 1);
    }
    EXPECT_EQ(vorn_bytes_from_utf16(value_of(u"PATH")), vorn_bytes_from_utf16(expected));
    EXPECT_EQ(getenv("PATH"), nullptr);
}

TEST(Environment, PathextDefaultOnlyWhenUnset)
{
    unsetenv("PATHEXT");
    EXPECT_EQ(value_of(u"PATHEXT"), u";.COM;.EXE;.BAT;.CMD");
    EXPECT_EQ(getenv("PATHEXT"), nullptr);
    setenv("PATHEXT", "", 1);
    SetLastError(0xdead);
    WCHAR buf[8];
    EXPECT_EQ(GetEnvironmentVariableW(u"PATHEXT", buf, 8), 0u);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    setenv("PATHEXT", ".sh; .Py", 1);
    EXPECT_EQ(value_of(u"PATHEXT"), u".sh; .Py");
}

}  // namespace
