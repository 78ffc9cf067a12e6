// SPDX-License-Identifier: MIT
// The mapping between Unix names and DOS names: every Unix name has a DOS
// name, the way back gives the same Unix name, and the DOS name is an
// ordinary full path that every call of the name space takes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "helpers.h"
#include "run.h"
#include "vorn/errors.h"
#include "vorn/file.h"
#include "vorn/testing.h"
#include "vorn/runtime.h"
#include "vorn/system.h"

using files_test::Cwd;
using files_test::mapped;
using files_test::utf8;

namespace {

std::optional<std::u16string> dos_of(const std::string &unix_path)
{
    std::u16string d;
    if (!vorn_dos_name_from_unix(unix_path, d))
        return std::nullopt;
    return d;
}

std::optional<std::string> unix_of(const std::u16string &full)
{
    std::string u;
    if (!vorn_unix_path_from_dos(full, u))
        return std::nullopt;
    return u;
}

std::u16string full(const std::u16string &name)
{
    std::u16string buf(32768, u'\0');
    DWORD n = GetFullPathNameW(name.c_str(), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
    buf.resize(n < buf.size() ? n : 0);
    return buf;
}

TEST(Mapping, UnixNamesAndTheirDosNames)
{
    struct {
        std::string unix_path;
        std::optional<std::u16string> dos;
        bool own_full_path = true;
    } cases[] = {
        {"/srv/run-2026-12-21T10:00", u"Z:\\srv\\run-2026-12-21T10\uF03A00"},
        {"/a/q\"x.txt", u"Z:\\a\\q\uF022x.txt"},
        {"/a/*?<>|", u"Z:\\a\\\uF02A\uF03F\uF03C\uF03E\uF07C"},
        {"/a/bs\\", u"Z:\\a\\bs\uF05C"},
        {"/a/tab\there\x01\x1f", u"Z:\\a\\tab\uF009here\uF001\uF01F"},
        // Only the character that ends a component: the DOS rules would
        // trim it, and the one before it then no longer ends the name.
        {"/a/dir./file.", u"Z:\\a\\dir\uF02E\\file\uF02E"},
        {"/a/x.. ", u"Z:\\a\\x..\uF020"},
        {"/a/.../ .", u"Z:\\a\\..\uF02E\\ \uF02E"},
        {"/a/.hidden", u"Z:\\a\\.hidden"},
        // "." and ".." are path syntax on both sides.
        {"/a/./b/..", u"Z:\\a\\.\\b\\..", false},
        {"/a/\x7f del", u"Z:\\a\\\x7f del"},
        {"/a/\xff\xc3\xa9", u"Z:\\a\\\xdcff\u00e9"},
        // The mapping's own characters: U+F03A would come back as ':'.
        {"/a/x\xef\x80\xba", std::nullopt},
        {"/a/\xef\x81\xbf", std::nullopt},
        // U+F000 and U+F02F (it would stand for a slash) are ordinary.
        {"/a/\xef\x80\x80\xef\x80\xaf", u"Z:\\a\\\uF000\uF02F"},
        {"/a/\xef\x82\x80", u"Z:\\a\\\uF080"},
        {"relative", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.unix_path);
        std::optional<std::u16string> d = dos_of(c.unix_path);
        ASSERT_EQ(d, c.dos);
        if (!d)
            continue;
        EXPECT_EQ(unix_of(*d), c.unix_path);
        if (c.own_full_path) {
            EXPECT_EQ(full(*d), *d) << "a DOS name made from a Unix name is its own full path";
        }
    }
}

TEST(Mapping, DosNamesBackToUnix)
{
    struct {
        std::u16string full;
        std::optional<std::string> unix_path;
        DWORD error = 0;
    } cases[] = {
        {u"Z:\\", "/"},
        {u"z:\\usr\\bin", "/usr/bin"},
        {u"\\\\?\\Z:\\a\\b.", "/a/b."},
        // A user's U+F0xx characters are mapped like any others.
        {u"Z:\\\uF061\uF05C\uF02E\uF02E", "/a\\.."},
        {u"Z:\\a\uF02F\uF000\uF080", "/a\xef\x80\xaf\xef\x80\x80\xef\x82\x80"},
        {u"Z:\\a:b", std::nullopt, ERROR_INVALID_NAME},
        {u"Z:\\a\\b*", std::nullopt, ERROR_INVALID_NAME},
        {u"C:\\windows", std::nullopt, ERROR_PATH_NOT_FOUND},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(utf8(c.full));
        SetLastError(0);
        EXPECT_EQ(unix_of(c.full), c.unix_path);
        if (!c.unix_path) {
            EXPECT_EQ(GetLastError(), c.error);
        }
    }
}

// Random Unix paths of every kind of byte: the trip to the DOS name and
// back is the identity, and the DOS name is its own full path, holds nothing
// a DOS name cannot hold and no component that the DOS rules would trim.
TEST(Mapping, RandomUnixPathsSurviveTheTrip)
{
    std::mt19937 rng(20261221);
    const std::vector<std::string> pieces = {
        ":", "\"", "\\", "*", "?", "<", ">", "|", "\t", "\x01", "\x1f", ".", " ", "..", ". ",
        "\xff", "\x80", "\xc3", "\xed\xa0\x80", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
        "\xef\x80\x80", "\xef\x80\xaf", "\xef\x80\xba", "\xef\x81\x9c", "a", "Z", "~", ";",
    };
    auto piece = [&] {
        if (rng() % 3 == 0) {
            char b = static_cast<char>(1 + rng() % 255);
            return std::string(1, b == '/' ? 'x' : b);
        }
        return pieces[rng() % pieces.size()];
    };
    const std::u16string forbidden = u"\\:*?\"<>|";
    size_t mapped_ok = 0, refused = 0;
    for (int round = 0; round < 100000; ++round) {
        std::string path;
        for (int c = 0, n = 1 + static_cast<int>(rng() % 5); c < n; ++c) {
            std::string comp;
            do {
                comp.clear();
                for (int k = 0, m = 1 + static_cast<int>(rng() % 6); k < m; ++k)
                    comp += piece();
            } while (comp == "." || comp == "..");
            path += "/" + comp;
        }
        const std::u16string wide = vorn_utf16_from_bytes(path);
        bool reserved = false;
        for (char16_t ch : wide)
            reserved |= ch > 0xF000 && ch <= 0xF07F && ch != 0xF02F;

        std::u16string d;
        if (!vorn_dos_name_from_unix(path, d)) {
            ASSERT_TRUE(reserved) << "refused without cause: " << path;
            ++refused;
            continue;
        }
        ASSERT_FALSE(reserved) << path;
        ++mapped_ok;
        std::string back;
        ASSERT_TRUE(vorn_unix_path_from_dos(d, back)) << path;
        ASSERT_EQ(back, path);
        ASSERT_EQ(full(d), d) << path;
        for (size_t i = 2; i < d.size(); ++i) {
            const char16_t ch = d[i];
            if (ch == u'\\')
                continue;
            ASSERT_TRUE(ch >= 0x20 && forbidden.find(ch) == std::u16string::npos) << path;
            if (i + 1 == d.size() || d[i + 1] == u'\\') {
                ASSERT_TRUE(ch != u'.' && ch != u' ') << path;
            }
        }
    }
    // Both kinds of path were met in fair numbers.
    EXPECT_GT(mapped_ok, 50000u);
    EXPECT_GT(refused, 1000u);
}

// A directory of each kind of name as the current directory, and the calls
// of the name space on relative names inside it.
TEST(Mapping, CurrentDirectoryOfAnyName)
{
    run::TempDir tmp;
    for (std::string name : {"col:on", "q\"uote", "st*r", "wh?t", "<lt>", "pi|pe", "back\\slash", "t\tab",
                             "trail.", "trail ", "run-10:00."}) {
        SCOPED_TRACE(name);
        std::string dir = tmp.mkdir(name);
        std::string note = tmp.write(name + "/note.txt", "x");
        Cwd cwd(dir);
        const std::u16string d = mapped(dir);
        EXPECT_EQ(full(u"note.txt"), d + u"\\note.txt");
        EXPECT_EQ(full(u"."), d);
        DWORD a = GetFileAttributesW(u"NOTE.TXT");
        EXPECT_NE(a, INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(GetFileAttributesW(d.c_str()) & FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY);

        WIN32_FIND_DATAW fd;
        HANDLE h = FindFirstFileW(u"*.txt", &fd);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(std::u16string(fd.cFileName), u"note.txt");
        FindClose(h);
        // The directory itself, listed in its parent under its DOS name.
        h = FindFirstFileW((mapped(tmp.path()) + u"\\*").c_str(), &fd);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        bool listed = false;
        do
            listed |= std::u16string(fd.cFileName) == d.substr(d.rfind(u'\\') + 1);
        while (FindNextFileW(h, &fd));
        FindClose(h);
        EXPECT_TRUE(listed);

        h = CreateFileW(u"note.txt", GENERIC_READ, 3, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        WCHAR buf[1024];
        DWORD n = GetFinalPathNameByHandleW(h, buf, 1024, 0);
        EXPECT_EQ(std::u16string(buf, n), u"\\\\?\\" + d + u"\\note.txt");
        CloseHandle(h);
        std::string unix_path;
        ASSERT_TRUE(vorn_unix_name_from_dos(u"note.txt", unix_path));
        EXPECT_EQ(unix_path, note);
    }
}

}  // namespace
