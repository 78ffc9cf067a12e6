// SPDX-License-Identifier: MIT
// The DOS name space: full path names, case-insensitive lookup, attributes,
// wildcard searches, opening files and the final name of an open file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "helpers.h"
#include "run.h"
#include "vorn/errors.h"
#include "vorn/file.h"
#include "vorn/testing.h"
#include "vorn/runtime.h"
#include "vorn/system.h"

using files_test::Cwd;
using files_test::dos;
using files_test::utf8;

namespace {

// A second run of this program in a fresh process (see LookupScansOnlyWhenTheExactNameIsMissing):
// looks the name in GRELT_TEST_ARG up and prints whether it exists.
const bool child_mode = [] {
    const char *action = getenv("GRELT_TEST_CHILD");
    if (!action)
        return false;
    std::u16string name = vorn_utf16_from_bytes(getenv("GRELT_TEST_ARG") ? getenv("GRELT_TEST_ARG") : "");
    if (std::string(action) == "attributes") {
        DWORD a = GetFileAttributesW(name.c_str());
        printf("%s\n", a == INVALID_FILE_ATTRIBUTES ? "missing" : "exists");
    } else if (std::string(action) == "find") {
        WIN32_FIND_DATAW fd;
        HANDLE h = FindFirstFileW(name.c_str(), &fd);
        printf("%s\n", h == INVALID_HANDLE_VALUE ? "none" : utf8(fd.cFileName).c_str());
        if (h != INVALID_HANDLE_VALUE)
            FindClose(h);
    } else if (std::string(action) == "search-then-look-up") {
        // As a launch asks: the search's probe of "name.*", then the name
        // itself, three times.
        WIN32_FIND_DATAW fd;
        HANDLE h = FindFirstFileW((name + u".*").c_str(), &fd);
        if (h != INVALID_HANDLE_VALUE)
            FindClose(h);
        for (int i = 0; i < 3; ++i)
            printf("%s\n", GetFileAttributesW(name.c_str()) == INVALID_FILE_ATTRIBUTES ? "missing" : "exists");
    }
    fflush(stdout);
    _exit(0);
}();

// Returns the full path name, or a text such as "<failed 123>" holding the error number. A failure
// thus shows up in the caller's comparison as a readable mismatch.
std::u16string full(const std::u16string &name)
{
    WCHAR buf[1024];
    DWORD n = GetFullPathNameW(name.c_str(), 1024, buf, nullptr);
    // Zero is a failure. A result of 1024 or more is the size that would have been needed, in
    // which case buf was not filled and must not be read.
    if (n == 0 || n >= 1024)
        return u"<failed " + vorn_utf16_from_bytes(std::to_string(GetLastError())) + u">";
    // On success the count leaves out the terminator. This has to be an EXPECT, since ASSERT
    // macros return void and this function returns a string.
    EXPECT_EQ(n, wcslen(buf));
    return buf;
}

TEST(FullPath, RelativeRootedAndDriveNames)
{
    run::TempDir tmp;
    std::string work = tmp.mkdir("work");
    // Declared after tmp, so it is destroyed before the directory it refers to.
    Cwd cwd(work);
    const std::u16string w = dos(work);
    const std::u16string parent = dos(tmp.path());
    struct {
        std::u16string name, expected;
    } cases[] = {
        {u"a", w + u"\\a"},
        {u"a\\b\\..\\c", w + u"\\a\\c"},
        {u"a/b//c", w + u"\\a\\b\\c"},
        {u"a\\\\\\b\\", w + u"\\a\\b\\"},
        {u".", w},
        {u".\\", w + u"\\"},
        {u"..", parent},
        {u"..\\work\\.\\x", w + u"\\x"},
        {u"\\etc\\passwd", u"Z:\\etc\\passwd"},
        {u"/etc//x", u"Z:\\etc\\x"},
        {u"Z:x", w + u"\\x"},
        {u"Z:", w},
        {u"Z:\\a\\..\\..\\..\\b", u"Z:\\b"},
        {u"Z:\\", u"Z:\\"},
        {u"Z:\\..", u"Z:\\"},
        {u"C:x", u"C:\\x"},
        {u"C:\\a\\..", u"C:\\"},
        {u"Z:\\a\\b.. .", u"Z:\\a\\b"},
        {u"Z:\\a. \\b", u"Z:\\a. \\b"},
        {u"Z:\\a\\b.  .\\.", u"Z:\\a\\b"},  // trimmed once "." is resolved
        {u"Z:\\a\\b. \\c\\..", u"Z:\\a\\b"},
        {u"Z:\\a\\...", u"Z:\\a\\"},
        {u"Z:\\a\\b.\\", u"Z:\\a\\b.\\"},
        {u"\\\\?\\Z:\\a\\..\\b.", u"\\\\?\\Z:\\a\\..\\b."},
        {u"\\\\server\\share\\a\\..\\..\\b", u"\\\\server\\share\\b"},
        {u"tool.exe.bat", w + u"\\tool.exe.bat"},
        {u"t\xdcff", w + u"\\t\xdcff"},
        // Names that only look like their own full path.
        {u"z:\\a\\b", u"Z:\\a\\b"},
        {u"Z:\\a\\\\b", u"Z:\\a\\b"},
        {u"Z:\\a/b", u"Z:\\a\\b"},
        {u"Z:\\a\\.\\b", u"Z:\\a\\b"},
        {u"Z:\\a\\b\\..", u"Z:\\a"},
        {u"Z:\\a\\b ", u"Z:\\a\\b"},
        {u"Z:\\a\\b\\\\", u"Z:\\a\\b\\"},
    };
    // Both sides are converted to UTF-8 so that a mismatch prints as readable text.
    for (const auto &c : cases)
        EXPECT_EQ(utf8(full(c.name)), utf8(c.expected)) << "name " << utf8(c.name);
}

TEST(FullPath, SizeRulesAndFilePart)
{
    WCHAR buf[16];
    // The filler makes an unwanted write visible in the check of buf[0] below.
    std::fill(std::begin(buf), std::end(buf), u'#');
    // "Z:\dir\file.txt" is 15 units: 16 fit with the terminator, 15 do not.
    EXPECT_EQ(GetFullPathNameW(u"\\dir\\file.txt", 15, buf, nullptr), 16u);
    EXPECT_EQ(buf[0], u'#') << "a too small buffer is not written";
    // A null buffer of size zero is a pure size query and gets the same answer as a buffer that is
    // too small: 15 units plus the terminator.
    EXPECT_EQ(GetFullPathNameW(u"\\dir\\file.txt", 0, nullptr, nullptr), 16u);
    WCHAR *file_part = nullptr;
    EXPECT_EQ(GetFullPathNameW(u"\\dir\\file.txt", 16, buf, &file_part), 15u);
    EXPECT_EQ(std::u16string(buf), u"Z:\\dir\\file.txt");
    // The pointer leads into the caller's own buffer. "Z:\dir\" takes 7 units, so the file name
    // starts at index 7.
    EXPECT_EQ(file_part, buf + 7);
    // file_part still holds buf + 7 from the call before, so the null check below proves that the
    // call resets it.
    EXPECT_EQ(GetFullPathNameW(u"\\dir\\", 16, buf, &file_part), 7u);
    EXPECT_EQ(file_part, nullptr) << "a name that ends in a separator has no file part";

    // Clearing the error first keeps a value left by an earlier call from satisfying the check.
    SetLastError(0);
    EXPECT_EQ(GetFullPathNameW(u"", 16, buf, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
}

TEST(FullPath, LongNamesAndADeletedCurrentDirectory)
{
    WCHAR small[MAX_PATH];
    // The lengths sit on both sides of several limits. Even the shortest, 259, gives a result of
    // 261 units, which does not fit in MAX_PATH (260), so the successful calls report a needed
    // size and not a length.
    for (size_t n : {259u, 260u, 8189u, 8190u, 8191u, 8192u, 32766u, 32767u, 40000u}) {
        std::u16string name(n, u'x');
        // The leading separator makes the name rooted, so the result is "Z:" plus the name and
        // does not depend on the length of the current directory.
        name[0] = u'\\';
        DWORD r = GetFullPathNameW(name.c_str(), MAX_PATH, small, nullptr);
        // The result itself has n + 2 units and must stay below 32767. For 8192 that is 8194,
        // reported as 8195 with the terminator; for 32766 it would be 32768, so the call fails
        // with 0.
        if (n + 2 < 32767)
            EXPECT_EQ(r, n + 3) << n;  // "Z:" more, and the terminator
        else
            EXPECT_EQ(r, 0u) << n;
        // No such file can exist: the single component has at least 258 letters, more than the 255
        // bytes of a Linux name.
        EXPECT_EQ(GetFileAttributesW(name.c_str()), INVALID_FILE_ATTRIBUTES);
    }

    run::TempDir tmp;
    std::string gone = tmp.mkdir("gone");
    Cwd cwd(gone);
    // Linux lets a process remove its own current directory. From here on the directory has no
    // path, so relative names cannot be completed and the calls below must fail cleanly.
    ASSERT_EQ(rmdir(gone.c_str()), 0);
    EXPECT_EQ(GetFullPathNameW(u"a", MAX_PATH, small, nullptr), 0u);
    EXPECT_NE(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(GetFileAttributesW(u"."), INVALID_FILE_ATTRIBUTES);
    WIN32_FIND_DATAW fd;
    EXPECT_EQ(FindFirstFileW(u"*", &fd), INVALID_HANDLE_VALUE);
    // Absolute names do not need the current directory.
    EXPECT_EQ(full(u"\\x"), u"Z:\\x");
    // The parent directory still exists, so a look-up by absolute name succeeds even now.
    EXPECT_NE(GetFileAttributesW(dos(tmp.path()).c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(Lookup, EveryComponentIsCaseInsensitive)
{
    run::TempDir tmp;
    tmp.mkdir("Sub");
    tmp.mkdir("Sub/Deeper");
    tmp.write("Sub/Deeper/File.TXT", "x");
    std::string unix_path;
    ASSERT_TRUE(vorn_unix_name_from_dos((dos(tmp.path()) + u"\\sUB\\deePER\\file.txt").c_str(), unix_path));
    // The result carries the spelling found on disk, not the one that was asked for.
    EXPECT_EQ(unix_path, tmp.path() + "/Sub/Deeper/File.TXT");

    DWORD file = GetFileAttributesW((dos(tmp.path()) + u"\\SUB\\DEEPER\\FILE.TXT").c_str());
    ASSERT_NE(file, INVALID_FILE_ATTRIBUTES);
    EXPECT_FALSE(file & FILE_ATTRIBUTE_DIRECTORY);
    DWORD dir = GetFileAttributesW((dos(tmp.path()) + u"\\sub\\deeper").c_str());
    ASSERT_NE(dir, INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(dir & FILE_ATTRIBUTE_DIRECTORY);
    // Trailing dots and spaces of the last component go, as in full paths.
    EXPECT_NE(GetFileAttributesW((dos(tmp.path()) + u"\\sub\\deeper\\file.txt. ").c_str()), INVALID_FILE_ATTRIBUTES);
    // A \\?\unix name is the Unix name itself: no case folding.
    EXPECT_NE(GetFileAttributesW((u"\\\\?\\unix" + vorn_utf16_from_bytes(tmp.path()) + u"/Sub").c_str()),
              INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetFileAttributesW((u"\\\\?\\unix" + vorn_utf16_from_bytes(tmp.path()) + u"/sub").c_str()),
              INVALID_FILE_ATTRIBUTES);
}

// A missing last component is "file not found", while a missing or non-directory component before
// it is "path not found". Bad characters win over both: "a|b\c" reports an invalid name although
// "a|b" does not exist either.
TEST(Lookup, ErrorsTellFileFromPathAndBadNames)
{
    run::TempDir tmp;
    tmp.write("file", "x");
    const std::u16string d = dos(tmp.path());
    struct {
        std::u16string name;
        DWORD error;
    } cases[] = {
        {d + u"\\missing", ERROR_FILE_NOT_FOUND},
        {d + u"\\missing\\x", ERROR_PATH_NOT_FOUND},
        {d + u"\\file\\x", ERROR_PATH_NOT_FOUND},
        {u"C:\\windows", ERROR_PATH_NOT_FOUND},
        {u"\\\\server\\share\\x", ERROR_PATH_NOT_FOUND},
        {d + u"\\a*b", ERROR_INVALID_NAME},
        {d + u"\\a:b", ERROR_INVALID_NAME},
        {d + u"\\a|b\\c", ERROR_INVALID_NAME},
        {u"", ERROR_INVALID_NAME},
    };
    for (const auto &c : cases) {
        // Reset in each round, so that the error of the previous row cannot pass for this one.
        SetLastError(0);
        EXPECT_EQ(GetFileAttributesW(c.name.c_str()), INVALID_FILE_ATTRIBUTES) << utf8(c.name);
        EXPECT_EQ(GetLastError(), c.error) << utf8(c.name);
    }
}

// Runs this program again with tracing of the file channel on and returns
// what the look-up printed and whether it scanned a directory.
struct traced {
    std::string out;
    // True if the child's error output contains the word "scanning". This ties the tests to the
    // wording of the trace message.
    bool scanned;
};
traced traced_run(const char *action, const std::u16string &name)
{
    run::Options o;
    // The name travels through the environment as UTF-8, and the child turns it back into UTF-16
    // in child_mode.
    o.set_env("GRELT_TEST_CHILD", action).set_env("GRELT_TEST_ARG", utf8(name)).set_env("VORNDEBUG", "trace+file");
    run::Result r = run::run(files_test::self_path(), {}, o);
    EXPECT_TRUE(r.exited(0)) << r.err;
    return {r.out, r.err.find("scanning") != std::string::npos};
}

// A fresh process per look-up keeps the trace of one apart from that of another. Each exact
// spelling is paired with a folded one that must scan; without that half, a changed trace text
// would make the "no scan" checks pass for nothing.
TEST(Lookup, ScansOnlyWhenTheExactNameIsMissing)
{
    run::TempDir tmp;
    tmp.mkdir("Dir");
    tmp.write("Dir/Tool", "x");
    const std::u16string d = dos(tmp.path());

    traced exact = traced_run("attributes", d + u"\\Dir\\Tool");
    EXPECT_EQ(exact.out, "exists\n");
    EXPECT_FALSE(exact.scanned);
    traced folded = traced_run("attributes", d + u"\\dir\\tool");
    EXPECT_EQ(folded.out, "exists\n");
    EXPECT_TRUE(folded.scanned);

    // The probe of the search: a stem that exists as written costs no scan.
    traced probe = traced_run("find", d + u"\\Dir\\Tool.*");
    // The pattern "Tool.*" also matches a name without an extension, so the stem "Tool" is itself
    // a match and is the first name returned.
    EXPECT_EQ(probe.out, "Tool\n");
    EXPECT_FALSE(probe.scanned);
    traced probe_folded = traced_run("find", d + u"\\Dir\\tool.*");
    EXPECT_EQ(probe_folded.out, "Tool\n");
    EXPECT_TRUE(probe_folded.scanned);
}

TEST(Lookup, ALaunchReadsTheDirectoryOnceAndStillSeesChanges)
{
    run::TempDir tmp;
    tmp.mkdir("Dir");
    tmp.write("Dir/Tool", "x");
    const std::u16string d = dos(tmp.path());
    // A directory changed within the clock's current tick is read again
    // whenever asked (a change in the same tick could carry the same time):
    // this one is left to age past it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    // The probe reads the directory; the lookups after it take its entry,
    // or, for a name it does not hold, the names it read.
    for (const auto &[name, out] : {std::pair<std::u16string, std::string>{u"TOOL", "exists\nexists\nexists\n"},
                                    {u"ABSENT", "missing\nmissing\nmissing\n"}}) {
        run::Options o;
        o.set_env("GRELT_TEST_CHILD", "search-then-look-up")
            .set_env("GRELT_TEST_ARG", utf8(d + u"\\Dir\\" + name))
            .set_env("VORNDEBUG", "trace+file");
        run::Result r = run::run(files_test::self_path(), {}, o);
        ASSERT_TRUE(r.exited(0)) << r.err;
        EXPECT_EQ(r.out, out);
        size_t scans = 0;
        for (size_t at = r.err.find("scanning"); at != std::string::npos; at = r.err.find("scanning", at + 1))
            ++scans;
        EXPECT_EQ(scans, 1u) << r.err;
    }

    // In one process, every change between two lookups of the same name is
    // seen: another case, a removal, a new entry, names that are not UTF-8.
    const std::string dir = tmp.path() + "/Dir";
    auto look_up = [&](const std::u16string &name) {
        std::string path;
        return vorn_unix_name_from_dos((d + u"\\Dir\\" + name).c_str(), path) &&
                       GetFileAttributesW((d + u"\\Dir\\" + name).c_str()) != INVALID_FILE_ATTRIBUTES
                   ? path.substr(dir.size() + 1)
                   : std::string("(missing)");
    };
    EXPECT_EQ(look_up(u"tool"), "Tool");
    EXPECT_EQ(look_up(u"late"), "(missing)");
    tmp.write("Dir/LATE", "x");
    EXPECT_EQ(look_up(u"late"), "LATE");
    ASSERT_EQ(rename((dir + "/Tool").c_str(), (dir + "/tOOL").c_str()), 0);
    EXPECT_EQ(look_up(u"tool"), "tOOL");
    ASSERT_EQ(unlink((dir + "/tOOL").c_str()), 0);
    EXPECT_EQ(look_up(u"tool"), "(missing)");
    tmp.write("Dir/TooL", "x");
    EXPECT_EQ(look_up(u"tool"), "TooL");
    const struct {
        std::string entry;
        std::u16string asked;
    } odd[] = {
        {"Caf\xc3\xa9", u"CAF\u00c9"},
        // A byte that is not UTF-8 stands for itself, in any case around it.
        {"x\xe9Y", u"X" + std::u16string(1, 0xDCE9) + u"y"},
        {"\xff\xfe" "Ab", std::u16string{0xDCFF, 0xDCFE} + u"aB"},
    };
    for (const auto &c : odd) {
        tmp.write("Dir/" + c.entry, "x");
        EXPECT_EQ(look_up(c.asked), c.entry);
        EXPECT_EQ(look_up(c.asked), c.entry);
    }
}

// Collects the names a pattern finds, as a set because the tests do not depend on their order. A
// search that cannot start gives an empty set, with its error stored in *error if the caller
// passed a pointer; otherwise *error is left alone.
std::set<std::string> find_all(const std::u16string &pattern, DWORD *error = nullptr)
{
    std::set<std::string> names;
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(pattern.c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) {
        if (error)
            *error = GetLastError();
        return names;
    }
    // FindFirstFileW has already delivered the first entry, so it is recorded before the next one
    // is fetched.
    do {
        EXPECT_TRUE(names.insert(utf8(fd.cFileName)).second) << "returned twice: " << utf8(fd.cFileName);
    } while (FindNextFileW(h, &fd));
    // Checked before FindClose, which might change the last error. It tells a search that ran to
    // its end from one that broke off.
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(FindClose(h));
    return names;
}

TEST(Find, WildcardsMatchAsThePlatformDoes)
{
    run::TempDir tmp;
    for (const char *name : {"tool.txt", "Tool", "toolbox", "TOOL.EXE.bat", "other.txt", "a.b.c"})
        tmp.write(name, "x");
    tmp.mkdir("tools.d");
    const std::u16string d = dos(tmp.path()) + u"\\";
    using names = std::set<std::string>;
    // "Tool" matches without an extension, but "toolbox" and "tools.d" do not, since the stem has
    // to end where the dot or the name does.
    EXPECT_EQ(find_all(d + u"tool.*"), (names{"tool.txt", "Tool", "TOOL.EXE.bat"}));
    EXPECT_EQ(find_all(d + u"TOOL.EXE.*"), (names{"TOOL.EXE.bat"}));
    EXPECT_EQ(find_all(d + u"*.TXT"), (names{"tool.txt", "other.txt"}));
    EXPECT_EQ(find_all(d + u"t??l*"), (names{"tool.txt", "Tool", "toolbox", "TOOL.EXE.bat", "tools.d"}));
    EXPECT_EQ(find_all(d + u"*.c"), (names{"a.b.c"}));
    EXPECT_EQ(find_all(d + u"a.*"), (names{"a.b.c"}));
    // Without wildcards the search still returns the spelling on disk.
    EXPECT_EQ(find_all(d + u"TOOLBOX"), (names{"toolbox"}));
    EXPECT_EQ(find_all(d + u"*"), (names{".", "..", "tool.txt", "Tool", "toolbox", "TOOL.EXE.bat", "other.txt",
                                         "a.b.c", "tools.d"}));

    WIN32_FIND_DATAW fd;
    // A plain directory name finds the directory itself, not its contents.
    HANDLE h = FindFirstFileW((d + u"tools.d").c_str(), &fd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    FindClose(h);

    // The directory part is resolved like any name, case-insensitively.
    {
        Cwd cwd(tmp.path());
        EXPECT_EQ(find_all(u"other.*"), (names{"other.txt"}));
        EXPECT_EQ(find_all(u"TOOLS.D\\..\\oTHER.*"), (names{"other.txt"}));
    }

    DWORD error = 0;
    EXPECT_TRUE(find_all(d + u"nothing.*", &error).empty());
    EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(find_all(d + u"missing\\*", &error).empty());
    EXPECT_EQ(error, ERROR_PATH_NOT_FOUND);
    EXPECT_TRUE(find_all(d + u"tool.txt\\*", &error).empty());
    EXPECT_EQ(error, ERROR_PATH_NOT_FOUND);
    EXPECT_TRUE(find_all(u"C:\\*", &error).empty());
    EXPECT_EQ(error, ERROR_PATH_NOT_FOUND);
    EXPECT_FALSE(FindClose(INVALID_HANDLE_VALUE));
}

// A directory whose entries take many reads of the directory: every one is
// listed once, and a pattern still finds its few among them.
TEST(Find, LargeDirectoriesAreListedWhole)
{
    run::TempDir tmp;
    std::set<std::string> all{".", ".."}, tens;
    for (int i = 0; i < 600; ++i) {
        std::string name = "entry-with-a-fairly-long-name-" + std::to_string(i) + ".dat";
        tmp.write(name.c_str(), "");
        all.insert(name);
        // Picks 110, 210, 310, 410 and 510. Number 10 stays out because the '?' in "?10" is not in
        // front of a dot and so must match a character.
        if (i >= 100 && i % 100 == 10)
            tens.insert(name);
    }
    const std::u16string d = dos(tmp.path()) + u"\\";
    EXPECT_EQ(find_all(d + u"*"), all);
    EXPECT_EQ(find_all(d + u"ENTRY-WITH-A-FAIRLY-LONG-NAME-?10.*"), tens);
}

// Many entries with the name's case-folded head, and names the mapping
// changes among them: the probe and the lookup find exactly the entry, and
// an entry that goes between two lookups is gone for the second.
TEST(Find, ManyEntriesWithTheNamesHead)
{
    run::TempDir tmp;
    const std::string dir = tmp.path();
    for (int i = 0; i < 5000; ++i) {
        const std::string name = dir + "/tool" + std::to_string(i);
        const int fd = open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << name;
        close(fd);
    }
    for (const char *odd : {"tool.", "tool ", "TOOL.\xe9", "tool:x"})
        tmp.write(odd, "");
    tmp.write("Tool.Exe", "x");
    const std::u16string d = dos(tmp.path()) + u"\\";
    EXPECT_EQ(find_all(d + u"TOOL.E*"), (std::set<std::string>{"Tool.Exe"}));
    EXPECT_EQ(find_all(d + u"tool.exe"), (std::set<std::string>{"Tool.Exe"}));
    std::string path;
    ASSERT_TRUE(vorn_unix_name_from_dos((d + u"TOOL.EXE").c_str(), path));
    EXPECT_EQ(path, dir + "/Tool.Exe");
    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_EQ(GetFileAttributesW((d + u"TOOL.EXE").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(find_all(d + u"TOOL.E*").empty());
}

// The finer rules of the interface's patterns: '?' may match nothing before
// a dot, "*." means "no extension", "*.ext" looks at the last extension.
TEST(Find, DosPatternRules)
{
    run::TempDir tmp;
    for (const char *name : {"a.txt", "ab.txt", "abc.txt", "noext", "x.txt.bak", "y.tar.gz"})
        tmp.write(name, "x");
    const std::u16string d = dos(tmp.path()) + u"\\";
    using names = std::set<std::string>;
    // "a?.txt" takes "a.txt", where '?' matches nothing, and "ab.txt", but not "abc.txt". "*.txt"
    // leaves out "x.txt.bak", whose last extension is "bak", while "*.*" also takes "noext", which
    // has no dot.
    struct {
        std::u16string pattern;
        names expected;
    } cases[] = {
        {u"*.", {".", "..", "noext"}},
        {u"a?.txt", {"a.txt", "ab.txt"}},
        {u"A??.TXT", {"a.txt", "ab.txt", "abc.txt"}},
        {u"*.txt", {"a.txt", "ab.txt", "abc.txt"}},
        {u"*.gz", {"y.tar.gz"}},
        {u"y.*", {"y.tar.gz"}},
        {u"noext.*", {"noext"}},
        {u"*b*", {"ab.txt", "abc.txt", "x.txt.bak"}},
        {u"*.*", {".", "..", "a.txt", "ab.txt", "abc.txt", "noext", "x.txt.bak", "y.tar.gz"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(find_all(d + c.pattern), c.expected) << utf8(c.pattern);
}

// Characters a DOS name cannot hold appear as U+F000 plus their code: ':' is 0x3A and becomes
// U+F03A, and a trailing '.' is 0x2E and becomes U+F02E. A byte that is not UTF-8 becomes U+DC00
// plus its value, so 0xFF is U+DCFF.
TEST(Find, NamesAreListedInTheirDosForm)
{
    run::TempDir tmp;
    tmp.write("x:colon", "x");
    tmp.write("x\\backslash", "x");
    // The literal is split because 'c' is a hexadecimal digit and would otherwise be read as part
    // of the escape.
    tmp.write("x\x01" "control", "x");
    tmp.write("x.", "x");
    tmp.write("x\xff", "x");  // not UTF-8: found, as a lone surrogate
    // U+F03A is how "x:" is written in a DOS name: a Unix name holding it
    // has no DOS name of its own and is not listed.
    tmp.write("x\xef\x80\xba", "x");
    // A Linux name has at most 255 bytes, so every name fits cFileName:
    // the longest is found whole, never cut.
    std::string long_name(255, 'x');
    tmp.write(long_name, "x");
    const std::u16string d = dos(tmp.path()) + u"\\";
    std::set<std::string> found = find_all(d + u"x*");
    EXPECT_EQ(found, (std::set<std::string>{utf8(u"x\uF03Acolon"), utf8(u"x\uF05Cbackslash"),
                                            utf8(u"x\uF001control"), utf8(u"x\uF02E"), "x\xff", long_name}));
    EXPECT_EQ(find_all(d + u"*COLON"), std::set<std::string>{utf8(u"x\uF03Acolon")});
    // The exact probe of the search gives the DOS form too.
    EXPECT_EQ(find_all(d + u"X\uF03ACOLON.*"), std::set<std::string>{utf8(u"x\uF03Acolon")});

    std::string unix_path;
    // The way back: the lone surrogate becomes the byte 0xFF again and U+F03A a colon, while the
    // capital X is still matched without regard to case.
    ASSERT_TRUE(vorn_unix_name_from_dos((d + u"X\xdcff").c_str(), unix_path));
    EXPECT_EQ(unix_path, tmp.path() + "/x\xff");
    ASSERT_TRUE(vorn_unix_name_from_dos((d + u"X\uF03ACOLON").c_str(), unix_path));
    EXPECT_EQ(unix_path, tmp.path() + "/x:colon");
}

TEST(Find, UnreadableDirectories)
{
    run::TempDir tmp;
    // The unprivileged child must be able to pass through the temporary directory to reach the two
    // below it.
    ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
    tmp.mkdir("noread", 0711);
    tmp.write("noread/Tool", "x");
    tmp.mkdir("nosearch", 0600);
    tmp.write("nosearch/tool", "x");
    // Mode 0311 allows passing through but not listing, so an entry can be reached only by its
    // exact name. Mode 0600 below has no search permission, so its entries cannot be reached even
    // by exact name. The files are written before these final modes are set.
    chmod((tmp.path() + "/noread").c_str(), 0311);
    chmod((tmp.path() + "/nosearch").c_str(), 0600);
    const std::u16string d = dos(tmp.path()) + u"\\";
    std::string why;
    // Root is not held back by these permission bits, hence the unprivileged child. Each failed
    // check sets its own bit, and the status shows which ones failed: 5, for example, means the
    // checks for 1 and 4.
    int status = files_test::in_unprivileged_child([&] {
        WIN32_FIND_DATAW fd;
        int bad = 0;
        // A stem that exists as written needs no listing.
        HANDLE h = FindFirstFileW((d + u"noread\\Tool.*").c_str(), &fd);
        if (h == INVALID_HANDLE_VALUE)
            bad |= 1;
        else
            FindClose(h);
        if (FindFirstFileW((d + u"noread\\*").c_str(), &fd) != INVALID_HANDLE_VALUE ||
            GetLastError() != ERROR_ACCESS_DENIED)
            bad |= 2;
        // The file is called "Tool", so this spelling would need a listing, which the directory
        // refuses.
        if (GetFileAttributesW((d + u"noread\\tool").c_str()) != INVALID_FILE_ATTRIBUTES)
            bad |= 4;
        if (GetFileAttributesW((d + u"nosearch\\tool").c_str()) != INVALID_FILE_ATTRIBUTES ||
            GetLastError() != ERROR_ACCESS_DENIED)
            bad |= 8;
        // The stem is spelled as on disk, yet the probe fails as well, because it too needs search
        // permission.
        if (FindFirstFileW((d + u"nosearch\\tool.*").c_str(), &fd) != INVALID_HANDLE_VALUE)
            bad |= 16;
        return bad;
    }, {tmp.path()}, &why);
    // The bits add up to at most 31, so 255 cannot be a test result and marks a child that could
    // not be set up.
    if (status == 255)
        GTEST_SKIP() << "cannot run as an unprivileged user here: " << why;
    EXPECT_EQ(status, 0);
}

TEST(File, OpenAndFinalPathName)
{
    run::TempDir tmp;
    tmp.mkdir("Dir");
    tmp.write("Dir/report.txt", "hello");
    const std::u16string unix_name = u"\\\\?\\unix" + vorn_utf16_from_bytes(tmp.path()) + u"/Dir/report.txt";
    HANDLE h = CreateFileW(unix_name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const std::u16string expected = u"\\\\?\\" + dos(tmp.path()) + u"\\Dir\\report.txt";
    WCHAR buf[1024];
    const DWORD len = static_cast<DWORD>(expected.size());
    // A buffer of len + 1 units is just enough, and the count returned leaves out the terminator.
    // One unit less, as tried below, returns the needed size with the terminator and leaves the
    // buffer alone.
    EXPECT_EQ(GetFinalPathNameByHandleW(h, buf, len + 1, 0), len);
    EXPECT_EQ(std::u16string(buf), expected);
    buf[0] = u'#';
    EXPECT_EQ(GetFinalPathNameByHandleW(h, buf, len, 0), len + 1);
    EXPECT_EQ(buf[0], u'#');

    // The descriptor is close-on-exec: find it through /proc.
    bool checked = false;
    // Descriptors 0 to 2 are the standard streams, so the search starts at 3.
    for (int fd = 3; fd < 1024 && !checked; ++fd) {
        char link[64], target[PATH_MAX];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, target, sizeof target - 1);
        // readlink does not terminate its result, so the string is built from the returned length.
        if (n > 0 && std::string(target, size_t(n)) == tmp.path() + "/Dir/report.txt") {
            EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
            checked = true;
        }
    }
    // Without this the test would pass silently if the loop never came across the file.
    EXPECT_TRUE(checked);
    EXPECT_TRUE(CloseHandle(h));

    // DOS names are looked up like any other; a directory needs backup
    // semantics.
    h = CreateFileW((dos(tmp.path()) + u"\\dir\\REPORT.TXT").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0,
                    nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    SetLastError(0);
    EXPECT_EQ(CreateFileW((dos(tmp.path()) + u"\\Dir").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    h = CreateFileW((u"\\\\?\\unix" + vorn_utf16_from_bytes(tmp.path()) + u"/Dir").c_str(), GENERIC_READ, 3, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The expected name is that of the file less "\report.txt", which is 11 units.
    EXPECT_EQ(GetFinalPathNameByHandleW(h, buf, 1024, 0), expected.size() - 11);
    EXPECT_EQ(std::u16string(buf), u"\\\\?\\" + dos(tmp.path()) + u"\\Dir");
    CloseHandle(h);

    SetLastError(0);
    EXPECT_EQ(CreateFileW((u"\\\\?\\unix" + vorn_utf16_from_bytes(tmp.path()) + u"/none").c_str(), GENERIC_READ, 3,
                          nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(GetFinalPathNameByHandleW(INVALID_HANDLE_VALUE, buf, 1024, 0), 0u);
}

TEST(File, FinalNameOfEveryUnixName)
{
    run::TempDir tmp;
    // Each name holds something a DOS name cannot carry as it stands: a reserved or control
    // character, a byte that is not UTF-8, or a trailing dot or blank.
    for (std::string name : {"a:b", "back\\slash", "star*", "x\xff", "q\"x.txt", "dot.", "blank ", "c\x1ftl"}) {
        SCOPED_TRACE(name);
        std::string path = tmp.write(name, "x");
        HANDLE h = CreateFileW((u"\\\\?\\unix" + vorn_utf16_from_bytes(path)).c_str(), GENERIC_READ, 3, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        WCHAR buf[1024];
        DWORD n = GetFinalPathNameByHandleW(h, buf, 1024, 0);
        EXPECT_EQ(std::u16string(buf, n), u"\\\\?\\" + files_test::mapped(path));
        CloseHandle(h);
        // That name opens the same file.
        h = CreateFileW(buf + 4, GENERIC_READ, 3, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        CloseHandle(h);
    }
    // A name that holds the mapping's own characters has none.
    std::string own = tmp.write("own\xef\x80\xa2", "x");
    HANDLE h = CreateFileW((u"\\\\?\\unix" + vorn_utf16_from_bytes(own)).c_str(), GENERIC_READ, 3, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    WCHAR buf[1024];
    SetLastError(0);
    EXPECT_EQ(GetFinalPathNameByHandleW(h, buf, 1024, 0), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    CloseHandle(h);

    std::u16string out;
    // A Unix name has to be absolute to be converted, since "/" corresponds to "Z:\". Repeated
    // slashes shrink to one, and a trailing one is kept.
    EXPECT_FALSE(vorn_dos_name_from_unix("relative/name", out));
    ASSERT_TRUE(vorn_dos_name_from_unix("/usr//bin/", out));
    EXPECT_EQ(out, u"Z:\\usr\\bin\\");
    ASSERT_TRUE(vorn_dos_name_from_unix("/", out));
    EXPECT_EQ(out, u"Z:\\");
}

}  // namespace
