// SPDX-License-Identifier: MIT
// The mapping between Unix names and DOS names: exact both ways, the way
// back gives the same Unix name, and the DOS name is an ordinary full path
// that every call of the name space takes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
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
using mapping_rules::components;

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
        // Every dot and space of the run that ends a component: the DOS
        // rules would trim them all.  Those before other characters stay.
        {"/a/dir./file.", u"Z:\\a\\dir\uF02E\\file\uF02E"},
        {"/a/x.. ", u"Z:\\a\\x\uF02E\uF02E\uF020"},
        {"/a/.../ .", u"Z:\\a\\\uF02E\uF02E\uF02E\\\uF020\uF02E"},
        {"/a/. x. y", u"Z:\\a\\. x. y"},
        {"/a/.hidden", u"Z:\\a\\.hidden"},
        // "." and ".." are path syntax on both sides.
        {"/a/./b/..", u"Z:\\a\\.\\b\\..", false},
        {"/a/\x7f del", u"Z:\\a\\\x7f del"},
        {"/a/\xff\xc3\xa9", u"Z:\\a\\\xdcff\u00e9"},
        // The mapping's own characters where the way back reads them as
        // others: U+F03A would come back as ':', U+F02E or U+F020 at the
        // end, or just before the dots and spaces there, as '.' or ' '.
        {"/a/x\xef\x80\xba", std::nullopt},
        {"/a/\xef\x80\x81x", std::nullopt},
        {"/a/x\xef\x80\xae", std::nullopt},
        {"/a/x\xef\x80\xa0", std::nullopt},
        {"/a/x\xef\x80\xae. ", std::nullopt},
        // Every other private-use character stands for itself: those the
        // way to DOS never writes (U+F041 for 'A', U+F07F), U+F000, U+F02F
        // (it would stand for a slash), and U+F02E or U+F020 before another
        // character.
        {"/a/\xef\x81\x81", u"Z:\\a\\\uF041"},
        {"/a/\xef\x81\xbf", u"Z:\\a\\\uF07F"},
        {"/a/\xef\x80\x80\xef\x80\xaf", u"Z:\\a\\\uF000\uF02F"},
        {"/a/\xef\x82\x80", u"Z:\\a\\\uF080"},
        {"/a/p\xef\x80\xaeq\xef\x80\xa0x.", u"Z:\\a\\p\uF02Eq\uF020x\uF02E"},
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
        // Only what the way to DOS writes comes back as another character:
        // U+F061 ('a' needs no mapping) and a U+F02E before another stay.
        {u"Z:\\\uF061\uF05C\uF02E\uF020", "/\xef\x81\xa1\\. "},
        {u"Z:\\a\uF02Eb\uF02E", "/a\xef\x80\xae" "b."},
        {u"Z:\\a\uF02F\uF000\uF080", "/a\xef\x80\xaf\xef\x80\x80\xef\x82\x80"},
        {u"Z:\\a\\.\\b\\..", "/a/./b/.."},
        {u"Z:\\\xdcff", "/\xff"},
        {u"Z:\\a:b", std::nullopt, ERROR_INVALID_NAME},
        {u"Z:\\a\\b*", std::nullopt, ERROR_INVALID_NAME},
        // A mapped character never becomes "." or "..": nothing climbs.
        {u"Z:\\.\uF02E\\tool", std::nullopt, ERROR_INVALID_NAME},
        {u"Z:\\\uF02E\uF02E\\tool", std::nullopt, ERROR_INVALID_NAME},
        {u"Z:\\\uF02E\uF02E\uF02E\\tool", "/.../tool"},
        {u"Z:\\a\\.\uF02E", std::nullopt, ERROR_INVALID_NAME},
        {u"Z:\\a\\\uF02E", std::nullopt, ERROR_INVALID_NAME},
        // Not the DOS name of any Unix name: a dot or space that the DOS
        // rules trim (only the mapped form names it), escaped bytes that
        // spell characters ("\xc3\xa9", U+F03A), a surrogate no bytes give.
        {u"\\\\?\\Z:\\a\\b.", std::nullopt, ERROR_INVALID_NAME},
        {u"Z:\\dir \\b", std::nullopt, ERROR_INVALID_NAME},
        {u"Z:\\\xdcc3\xdca9", std::nullopt, ERROR_INVALID_NAME},
        {u"Z:\\\xdcef\xdc80\xdcba", std::nullopt, ERROR_INVALID_NAME},
        {u"Z:\\\xd800", std::nullopt, ERROR_INVALID_NAME},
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

// The pieces that random names are made of: ordinary characters, every
// character the mapping writes, raw private-use characters U+F000-U+F0FF,
// dots and spaces, and bytes that are not UTF-8 (lone surrogates on the DOS
// side).  A small alphabet, so that names repeat and meetings would show.
struct Alphabet {
    std::vector<std::u16string> pieces;
    Alphabet(bool dos_side)
    {
        for (const char16_t *p : {u"a", u"A", u"\u00e9", u".", u" ", u"..", u"~", u";", u"\U0001F600"})
            pieces.emplace_back(p);
        for (char16_t c : std::u16string_view(u"\\:*?\"<>|\t\x01\x1f. "))
            pieces.emplace_back(1, static_cast<char16_t>(0xF000 + c));
        if (!dos_side)
            for (char16_t c : std::u16string_view(u"\\:*?\"<>|\t\x01\x1f"))
                pieces.emplace_back(1, c);
        for (char16_t c : {0xDC80, 0xDCC3, 0xDCA9, 0xDCEF, 0xDCFF})
            pieces.emplace_back(1, c);
        if (dos_side)
            pieces.emplace_back(1, char16_t{0xD800});
    }
};

std::u16string random_component(std::mt19937 &rng, const Alphabet &a)
{
    std::u16string comp;
    for (int k = 0, m = 1 + static_cast<int>(rng() % 4); k < m; ++k) {
        if (rng() % 4 == 0)
            comp.push_back(static_cast<char16_t>(0xF000 + rng() % 0x100));
        else
            comp += a.pieces[rng() % a.pieces.size()];
    }
    return comp;
}

// Both directions over random names: Unix to DOS and back is the identity
// or "no DOS name"; DOS to Unix and back is the identity or an invalid name;
// no two names meet; no mapped character climbs or crosses a directory.
TEST(Mapping, ExactBothWays)
{
    std::mt19937 rng(20261221);
    std::map<std::string, std::u16string> dos_of_unix;
    std::map<std::u16string, std::string> unix_of_dos;
    auto meet = [&](const std::string &u, const std::u16string &d) {
        auto [du, fresh_u] = dos_of_unix.emplace(u, d);
        auto [ud, fresh_d] = unix_of_dos.emplace(d, u);
        return du->second == d && ud->second == u;
    };

    const Alphabet unix_side(false);
    size_t mapped_ok = 0, refused = 0;
    for (int round = 0; round < 60000; ++round) {
        std::u16string wide;
        for (int c = 0, n = 1 + static_cast<int>(rng() % 3); c < n; ++c) {
            std::u16string comp;
            do
                comp = random_component(rng, unix_side);
            while (comp == u"." || comp == u"..");
            wide += u"/" + comp;
        }
        const std::string path = vorn_bytes_from_utf16(wide);
        const bool expect = files_test::has_dos_name(path);
        SCOPED_TRACE(path);
        SetLastError(0);
        std::u16string d;
        if (!vorn_dos_name_from_unix(path, d)) {
            ASSERT_FALSE(expect) << "refused without cause";
            ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
            ++refused;
            continue;
        }
        ASSERT_TRUE(expect) << utf8(d);
        ++mapped_ok;
        ASSERT_EQ(d, mapped(path));
        ASSERT_EQ(unix_of(d), path);
        ASSERT_EQ(full(d), d);
        ASSERT_TRUE(meet(path, d)) << utf8(d);
    }
    EXPECT_GT(mapped_ok, 10000u);
    EXPECT_GT(refused, 5000u);

    const Alphabet dos_side(true);
    size_t back_ok = 0, invalid = 0;
    for (int round = 0; round < 60000; ++round) {
        std::u16string d = u"Z:";
        for (int c = 0, n = 1 + static_cast<int>(rng() % 3); c < n; ++c)
            d += u"\\" + random_component(rng, dos_side);
        SCOPED_TRACE(utf8(d));
        SetLastError(0);
        std::optional<std::string> u = unix_of(d);
        // A name that is its own full path, taken as written (plain
        // components skip the mapping), names the same Unix path or none.
        if (full(d) == d) {
            std::string as_written;
            ASSERT_EQ(vorn_unix_name_as_written(d.c_str(), as_written), u.has_value());
            if (u) {
                ASSERT_EQ(as_written, *u);
            }
        }
        if (!u) {
            ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
            ++invalid;
            continue;
        }
        ++back_ok;
        ASSERT_EQ(dos_of(*u), d);
        ASSERT_TRUE(meet(*u, d));
        // One Unix component for each DOS one, and "." or ".." only where
        // the DOS name says so itself.
        const std::vector<std::u16string> dc = components(d, u'\\');
        const std::vector<std::u16string> uc = components(vorn_utf16_from_bytes(*u), u'/');
        ASSERT_EQ(dc.size(), uc.size());
        for (size_t i = 0; i < uc.size(); ++i) {
            if (uc[i] == u"." || uc[i] == u"..") {
                ASSERT_EQ(dc[i], uc[i]);
            }
        }
    }
    EXPECT_GT(back_ok, 10000u);
    EXPECT_GT(invalid, 10000u);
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
