// SPDX-License-Identifier: MIT
// The command's executable search (search_path) on real directory trees:
// order of directories and extensions, PATH and PATHEXT as the environment
// gives them, names and lists at and beyond every buffer size, and the
// failures a real machine has (unreadable and deleted directories, names
// that are not UTF-8).
//
// The test links the command's object to reach the search.
#include <stdlib.h>
#include <sys/stat.h>
#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "programs/grelt/grelt.h"
#include "run.h"
#include "tests/files/helpers.h"
#include "vorn/testing.h"

using namespace grelt;

using files_test::Cwd;
using files_test::dos;
using files_test::utf8;

namespace {

// A second run of this program in a fresh process: searches for the name in
// GRELT_TEST_ARG and prints the result, so that a test can read the trace
// lines the search writes with the settings of its own environment.
const bool child_mode = [] {
    const char *action = getenv("GRELT_TEST_CHILD");
    if (!action)
        return false;
    std::u16string name = vorn_utf16_from_bytes(getenv("GRELT_TEST_ARG") ? getenv("GRELT_TEST_ARG") : "");
    WCHAR *found = nullptr;
    if (search_path(name.c_str(), &found))
        printf("found %s\n", vorn_bytes_from_utf16(found).c_str());
    else
        printf("none\n");
    fflush(stdout);
    _exit(0);
}();

class Search : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char *name : {"PATH", "PATHEXT"})
            if (const char *v = getenv(name))
                saved_.emplace_back(name, v);
        unsetenv("PATH");
        set_pathext("");
        cwd_.emplace(tmp_.mkdir("work"));
    }
    void TearDown() override
    {
        cwd_.reset();
        unsetenv("PATH");
        unsetenv("PATHEXT");
        for (const auto &[name, value] : saved_)
            setenv(name.c_str(), value.c_str(), 1);
    }

    static void set_path(const std::u16string &v) { setenv("PATH", utf8(v).c_str(), 1); }
    static void set_pathext(const std::string &v) { setenv("PATHEXT", v.c_str(), 1); }

    // A directory of the tree with the given programs in it (executable
    // scripts, which is what the search takes through an extension); returns
    // its path.
    std::string dir(const std::string &name, std::initializer_list<std::string> files = {})
    {
        std::string p = tmp_.path() + "/" + name;
        for (size_t i = 0; i <= name.size(); ++i)
            if (i == name.size() || name[i] == '/')
                ::mkdir((tmp_.path() + "/" + name.substr(0, i)).c_str(), 0755);
        for (const auto &f : files)
            program(name + "/" + f);
        return p;
    }
    void program(const std::string &name) { tmp_.write(name, "#!/bin/sh\n", 0755); }

    static void clear(const std::string &d)
    {
        if (DIR *e = opendir(d.c_str())) {
            while (dirent *ent = readdir(e))
                if (strcmp(ent->d_name, ".") && strcmp(ent->d_name, ".."))
                    unlink((d + "/" + ent->d_name).c_str());
            closedir(e);
        }
    }

    // The result of the search, or nullopt; the out-parameter must stay
    // untouched when nothing is found.
    static std::optional<std::u16string> search(const std::u16string &name)
    {
        WCHAR sentinel[] = u"untouched";
        WCHAR *out = sentinel;
        if (!search_path(name.c_str(), &out)) {
            EXPECT_EQ(out, sentinel);
            return std::nullopt;
        }
        std::u16string r = out;
        free(out);
        return r;
    }

    // The search in a fresh process with the trace of the command's channel
    // on: its printed result and how many search trace lines it wrote.
    struct traced {
        std::string out;
        int lines;
        std::string err;
    };
    static traced traced_search(const std::u16string &name)
    {
        run::Options o;
        o.set_env("GRELT_TEST_CHILD", "search").set_env("GRELT_TEST_ARG", utf8(name));
        o.set_env("VORNDEBUG", "trace+grelt");
        run::Result r = run::run(files_test::self_path(), {}, o);
        EXPECT_TRUE(r.exited(0)) << r.err;
        int lines = 0;
        for (size_t at = 0; (at = r.err.find("Searching in", at)) != std::string::npos; ++at)
            ++lines;
        return {r.out, lines, r.err};
    }

    run::TempDir tmp_;
    std::string work() const { return tmp_.path() + "/work"; }

private:
    std::vector<std::pair<std::string, std::string>> saved_;
    std::optional<Cwd> cwd_;
};

std::optional<std::u16string> in(const std::string &dir, const std::u16string &file)
{
    return dos(dir) + u"\\" + file;
}

TEST_F(Search, BareNameAlongThePathWithTheSecondExtension)
{
    std::string bin = dir("bin", {"tool.txt"}), apps = dir("apps", {"tool.com"});
    // An empty PATHEXT leaves the search's own list, .bat;.com;.cmd;.exe.
    set_path(dos(bin) + u";" + dos(apps));
    EXPECT_EQ(search(u"tool"), in(apps, u"tool.com"));
    // The same list written the Unix way.
    setenv("PATH", (bin + ":" + apps).c_str(), 1);
    EXPECT_EQ(search(u"tool"), in(apps, u"tool.com"));
    // Without PATHEXT the layer's list applies; the name keeps the case of
    // the extension it was found with.
    unsetenv("PATHEXT");
    EXPECT_EQ(search(u"tool"), in(apps, u"tool.COM"));
    set_pathext(".cmd;.exe");
    EXPECT_EQ(search(u"tool"), std::nullopt);
}

TEST_F(Search, NameWithADirectoryPartAndAnExtension)
{
    std::string sub = dir("work/sub");
    EXPECT_EQ(search(u"sub\\tool.exe"), std::nullopt);
    program("work/sub/tool.exe.cmd");
    EXPECT_EQ(search(u"sub\\tool.exe"), in(sub, u"tool.exe.cmd"));
    tmp_.write("work/sub/tool.exe", "x");
    EXPECT_EQ(search(u"sub\\tool.exe"), in(sub, u"tool.exe"));
    EXPECT_EQ(search(u"sub/tool.exe"), in(sub, u"tool.exe"));
    EXPECT_EQ(search(dos(sub) + u"\\TOOL.EXE"), in(sub, u"TOOL.EXE")) << "names are case-insensitive";
    // PATH plays no part for a name with a directory part.
    std::string bin = dir("bin", {"other.bat"});
    set_path(dos(bin));
    EXPECT_EQ(search(u"sub\\other"), std::nullopt);
}

TEST_F(Search, OrderOfDirectoriesAndExtensions)
{
    std::string bin = dir("bin");
    set_path(dos(bin));
    struct {
        const char *what;
        std::initializer_list<std::string> in_work, in_bin;
        std::u16string name;
        std::optional<std::u16string> expected;
    } cases[] = {
        {"current directory before PATH", {"tool.bat"}, {"tool.bat"}, u"tool", in(work(), u"tool.bat")},
        {".bat before .exe", {}, {"tool.exe", "tool.bat"}, u"tool", in(bin, u"tool.bat")},
        {"tool.exe as tool.exe.bat", {}, {"tool.exe.bat"}, u"tool.exe", in(bin, u"tool.exe.bat")},
        {"the name itself before extensions", {}, {"tool.exe", "tool.exe.bat"}, u"tool.exe", in(bin, u"tool.exe")},
        {"no extension: not with the search's list", {}, {"tool"}, u"tool", std::nullopt},
        {"a longer name is no match", {}, {"toolbox.bat"}, u"tool", std::nullopt},
        {"case-insensitive", {}, {"Tool.Bat"}, u"TOOL", in(bin, u"TOOL.bat")},
        {"the name \".\" is the current directory", {}, {}, u".", in(work(), u".")},
        {"an empty name finds no file", {}, {"x.bat"}, u"", std::nullopt},
        {"an empty name: the extension alone", {}, {".bat"}, u"", in(bin, u".bat")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        clear(work());
        clear(bin);
        for (const auto &f : c.in_work)
            program("work/" + f);
        for (const auto &f : c.in_bin)
            program("bin/" + f);
        EXPECT_EQ(search(c.name), c.expected);
    }
}

TEST_F(Search, LinuxProgramsWithTheDefaultEnvironment)
{
    setenv("PATH", "/usr/local/bin:/usr/bin:/bin", 1);
    unsetenv("PATHEXT");
    std::u16string expected;
    for (const char *d : {"/usr/local/bin", "/usr/bin", "/bin"})
        if (access((std::string(d) + "/ls").c_str(), F_OK) == 0) {
            expected = dos(d) + u"\\ls";
            break;
        }
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(search(u"ls"), expected);
    std::string unix_path;
    ASSERT_TRUE(vorn_unix_name_from_dos(expected.c_str(), unix_path));
    EXPECT_EQ(access(unix_path.c_str(), X_OK), 0);
}

TEST_F(Search, QuotedAndEmptyPathEntries)
{
    std::string semi = dir("a;b", {"tool.bat"}), d1 = dir("d1", {"tool.bat"}), d2 = dir("d2", {"only.bat"});
    struct {
        const char *what;
        std::u16string path;
        std::u16string name;
        std::optional<std::u16string> expected;
    } cases[] = {
        {"quotes keep a ';' in the entry", u"\"" + dos(semi) + u"\"", u"tool", in(semi, u"tool.bat")},
        {"without quotes it splits", dos(semi), u"tool", std::nullopt},
        {"opening quote only", u"\"" + dos(d1), u"tool", in(d1, u"tool.bat")},
        {"closing quote only", dos(d1) + u"\"", u"tool", in(d1, u"tool.bat")},
        {"an unclosed quote swallows the rest", u"\"" + dos(d1) + u";" + dos(d2), u"only", std::nullopt},
        {"empty entries are harmless", u";;" + dos(d1) + u";", u"tool", in(d1, u"tool.bat")},
        {"a quote inside an entry stays", dos(d1) + u"\"x\";" + dos(d2), u"only", in(d2, u"only.bat")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        set_path(c.path);
        EXPECT_EQ(search(c.name), c.expected);
    }
}

TEST_F(Search, SemicolonInTheDirectoryPart)
{
    // Z:\...\a;b\tool searches Z:\...\a and then b relative to the current
    // directory, never the directory "a;b".
    std::string semi = dir("a;b", {"tool.bat"});
    const std::u16string name = dos(semi) + u"\\tool";
    EXPECT_EQ(search(name), std::nullopt);
    std::string b = dir("work/b", {"tool.bat"});
    EXPECT_EQ(search(name), in(b, u"tool.bat"));
    std::string a = dir("a", {"tool.bat"});
    EXPECT_EQ(search(name), in(a, u"tool.bat"));
}

TEST_F(Search, PathextSegmentsAreUsedVerbatim)
{
    std::string bin = dir("bin", {"tool .bat", "tool.bat", "tool.run"});
    set_path(dos(bin));
    set_pathext(".exe; .bat");
    EXPECT_EQ(search(u"tool"), in(bin, u"tool .bat")) << "a blank-led segment keeps its blank";
    set_pathext(".run");
    EXPECT_EQ(search(u"tool"), in(bin, u"tool.run")) << "a list without ';' is one extension";
    set_pathext("run;.exe");
    EXPECT_EQ(search(u"tool"), std::nullopt) << "no '.' is supplied";
    set_pathext(".exe;");
    program("bin/plain");
    EXPECT_EQ(search(u"plain"), in(bin, u"plain")) << "a trailing ';' tries the name alone";
}

TEST_F(Search, TraceLineOncePerSearch)
{
    std::string d1 = dir("d1", {"x"}), d2 = dir("d2", {"tool.txt"}), d3 = dir("d3");
    set_path(dos(d1) + u";" + dos(d2) + u";" + dos(d3));
    traced t = traced_search(u"tool");
    EXPECT_EQ(t.out, "none\n");
    EXPECT_EQ(t.lines, 1) << t.err;
    EXPECT_NE(t.err.find("search_path"), std::string::npos) << t.err;
    EXPECT_NE(t.err.find("d3"), std::string::npos) << "the whole list is named: " << t.err;
}

TEST_F(Search, NameLengths)
{
    std::string bin = dir("bin");
    set_path(dos(bin));
    // 259 characters are searched (and, longer than any Linux name, not
    // found); 260 and more end the search before it starts.
    traced t259 = traced_search(std::u16string(259, u'x'));
    EXPECT_EQ(t259.out, "none\n");
    EXPECT_EQ(t259.lines, 1);
    for (size_t n : {260u, 8189u, 8190u, 8191u, 8192u, 32767u}) {
        SCOPED_TRACE(n);
        traced t = traced_search(std::u16string(n, u'x'));
        EXPECT_EQ(t.out, "none\n");
        EXPECT_EQ(t.lines, 0);
        // With a directory part, in a full path too long for the search.
        EXPECT_EQ(search(u"Z:\\" + std::u16string(n, u'y')), std::nullopt);
        EXPECT_EQ(search(u"sub\\" + std::u16string(n, u'y')), std::nullopt);
    }
    // A directory whose name leaves no room for the candidate is skipped,
    // never overrun, and the next entry is still searched.
    std::string deep = dir(std::string(120, 'd') + "/" + std::string(120, 'e'), {"tool.bat"});
    std::string ok = dir("ok", {"tool.bat"});
    ASSERT_GT(dos(deep).size() + 9, 260u);
    set_path(dos(deep) + u";" + dos(ok));
    EXPECT_EQ(search(u"tool"), in(ok, u"tool.bat"));
    EXPECT_EQ(search(dos(deep) + u"\\tool"), std::nullopt);
}

// A list of exactly `n` characters whose last entry is `last`, after
// entries that name nothing (one of them longer than any path).
std::u16string list_of_length(size_t n, const std::u16string &last)
{
    std::u16string head = u"Z:\\missing-one;Z:\\missing-two;Z:\\";
    std::u16string tail = u";" + last;
    return head + std::u16string(n - head.size() - tail.size(), u'x') + tail;
}

TEST_F(Search, PathAndPathextAtTheirLimits)
{
    std::string bin = dir("bin", {"tool.run", "tool.bat"});
    // PATH: 8189 characters fit behind ".;", 8190 do not, and then only the
    // current directory is searched.
    for (size_t n : {8189u, 8190u, 8191u, 8192u, 32767u}) {
        SCOPED_TRACE(n);
        set_path(list_of_length(n, dos(bin)));
        EXPECT_EQ(search(u"tool"), n < 8190 ? in(bin, u"tool.bat") : std::nullopt);
    }
    // PATHEXT: 8191 characters fit, 8192 do not and give the search's list.
    set_path(dos(bin));
    for (size_t n : {8189u, 8190u, 8191u, 8192u, 32767u}) {
        SCOPED_TRACE(n);
        std::u16string head = u".run;.";
        set_pathext(utf8(head + std::u16string(n - head.size(), u'p')));
        EXPECT_EQ(search(u"tool"), n < 8192 ? in(bin, u"tool.run") : in(bin, u"tool.bat"));
    }
}

TEST_F(Search, UnreadableDirectoriesAreSkipped)
{
    ASSERT_EQ(chmod(tmp_.path().c_str(), 0755), 0);
    std::string noread = dir("noread", {"tool.bat"}), nosearch = dir("nosearch", {"tool.bat"});
    std::string ok = dir("ok", {"tool.bat"});
    chmod(noread.c_str(), 0311);
    chmod(nosearch.c_str(), 0600);
    set_path(dos(noread) + u";" + dos(nosearch) + u";" + dos(ok));
    const std::optional<std::u16string> expected = in(ok, u"tool.bat");
    int status = files_test::in_unprivileged_child([&] { return search(u"tool") == expected ? 0 : 1; });
    if (status == 255)
        GTEST_SKIP() << "cannot run as an unprivileged user here";
    EXPECT_EQ(status, 0);
    chmod(noread.c_str(), 0755);
    chmod(nosearch.c_str(), 0755);
}

TEST_F(Search, DeletedCurrentDirectory)
{
    std::string bin = dir("bin", {"tool.bat"});
    std::string gone = dir("gone", {"tool.bat"});
    set_path(dos(bin));
    Cwd cwd(gone);
    unlink((gone + "/tool.bat").c_str());
    ASSERT_EQ(rmdir(gone.c_str()), 0);
    EXPECT_EQ(search(u"tool"), in(bin, u"tool.bat"));
    // "." is then found as the first PATH directory.
    EXPECT_EQ(search(u"."), in(bin, u"."));
    EXPECT_EQ(search(u"sub\\tool"), std::nullopt);
}

TEST_F(Search, NamesThatAreNotUtf8)
{
    std::string bin = dir("bin", {"t\xff", "u\xc3\xa9\xfe.bat"});
    set_path(dos(bin));
    unsetenv("PATHEXT");
    EXPECT_EQ(search(u"t\xdcff"), in(bin, u"t\xdcff"));
    std::optional<std::u16string> r = search(u"U\u00c9\xdcfe");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, dos(bin) + u"\\U\u00c9\xdcfe.BAT");
    std::string unix_path;
    ASSERT_TRUE(vorn_unix_name_from_dos(r->c_str(), unix_path));
    EXPECT_EQ(unix_path, bin + "/u\xc3\xa9\xfe.bat");
}

// Directories whose Unix names hold what a DOS name cannot, in PATH and as
// the current directory: found through their mapped DOS names.
TEST_F(Search, DirectoriesOfAnyName)
{
    unsetenv("PATHEXT");
    for (std::string name : {"col:on", "q\"uote", "st*r", "wh?t", "<lt>", "pi|pe", "back\\slash", "t\tab",
                             "trail.", "trail ", "semi;colon", "\"\"", "q\";s;\"", ";"}) {
        SCOPED_TRACE(name);
        std::string d = dir(name, {"tool.bat", "prog"});
        const std::u16string m = files_test::mapped(d);
        // ':' separates Unix PATH entries: such a directory is only ever
        // named in a DOS list.
        if (name.find(':') == std::string::npos)
            setenv("PATH", ("/nonexistent:" + d).c_str(), 1);
        else
            set_path(u"Z:\\nonexistent;" + m);
        EXPECT_EQ(search(u"tool"), m + u"\\tool.BAT");
        EXPECT_EQ(search(u"prog"), m + u"\\prog");
        unsetenv("PATH");
        Cwd cwd(d);
        EXPECT_EQ(search(u"tool"), m + u"\\tool.BAT");
        // A ';' in the directory part of a name splits it as a list is
        // split (SemicolonInTheDirectoryPart).
        if (name.find(';') == std::string::npos) {
            EXPECT_EQ(search(u".\\prog"), m + u"\\prog");
        }
    }
}

// Through an extension, the empty one included, a directory is no find; a
// directory named with its extension is.
TEST_F(Search, ADirectoryIsNoFindThroughAnEmptyExtension)
{
    std::string bin = dir("bin", {"make", "docs.bat"});
    dir("bin/tool.exe");
    set_path(dos(bin));
    dir("work/make");
    dir("work/docs");
    dir("work/sub.d");
    unsetenv("PATHEXT");
    struct {
        const char *what;
        std::u16string name;
        std::optional<std::u16string> expected;
    } cases[] = {
        {"the program further along PATH", u"make", in(bin, u"make")},
        {"a later extension still finds a file", u"docs", in(bin, u"docs.BAT")},
        {"nor a directory through any other extension", u"tool", std::nullopt},
        {"an extension supplied finds a directory", u"sub.d", in(work(), u"sub.d")},
        {"\".\" is still the current directory", u".", in(work(), u".")},
        {"an empty name is not the current directory", u"", std::nullopt},
        {"nor with a directory part", u"sub.d\\", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(search(c.name), c.expected);
    }
    set_pathext(";");
    EXPECT_EQ(search(u"docs"), std::nullopt) << "only a directory of that name";
}

// An entry whose full path cannot be made (an empty one, a lone quote) is
// kept as it stands: an empty one searches the stem in the root of the
// current drive, a quote left in place names nothing.  With the current
// directory gone, "." shows which directory was searched.
TEST_F(Search, EntriesWithoutAFullPathStayAsTheyAre)
{
    std::string bin = dir("bin");
    std::string gone = dir("gone");
    Cwd cwd(gone);
    ASSERT_EQ(rmdir(gone.c_str()), 0);
    struct {
        std::u16string path;
        std::optional<std::u16string> expected;
    } cases[] = {
        {u";", u"\\."},
        {u"Z:\\nonexistent;\"", u"\\."},
        {u"Z:\\nonexistent;\"\"", std::nullopt},
        {u";;" + dos(bin), u"\\."},
        {dos(bin) + u";", in(bin, u".")},
        {u"\"\";" + dos(bin) + u";", in(bin, u".")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(utf8(c.path));
        set_path(c.path);
        EXPECT_EQ(search(u"."), c.expected);
    }
}

// Through an extension the user did not type (a PATHEXT segment, the empty
// one included) only what GetBinaryTypeW accepts is a find; a document found
// so is passed over and the search goes on.  A name typed with its
// extension finds any file.
TEST_F(Search, ThroughAnExtensionNotTypedOnlyAProgram)
{
    std::string bin = dir("bin", {"tool", "make"});
    set_path(dos(bin));
    tmp_.write("work/plain.bat", "#!/bin/sh\n", 0644);  // a script without execute permission
    tmp_.write("bin/plain", "#!/bin/sh\n", 0755);
    tmp_.write("work/notes.txt", "text\n");
    tmp_.write("work/image.bat", std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(57, '\0'), 0644);
    struct {
        const char *what;
        std::initializer_list<std::string> texts;  // in the current directory
        const char *pathext;
        std::u16string name;
        std::optional<std::u16string> expected;
    } cases[] = {
        {"a text .bat is passed over", {"tool.bat"}, nullptr, u"tool", in(bin, u"tool")},
        {"so is a text of the bare name", {"tool", "tool.bat"}, nullptr, u"tool", in(bin, u"tool")},
        {"a Makefile beside make.bat", {"Makefile", "make.bat"}, nullptr, u"make", in(bin, u"make")},
        {"a script without execute permission", {}, nullptr, u"plain", in(bin, u"plain")},
        {"an ELF image needs no permission", {}, nullptr, u"image", in(work(), u"image.BAT")},
        {"typed, a document is found", {"tool.bat"}, nullptr, u"tool.bat", in(work(), u"tool.bat")},
        {"typed with a directory part too", {"tool.bat"}, nullptr, u".\\tool.bat", in(work(), u"tool.bat")},
        {"a document only through PATHEXT", {}, ".TXT;", u"notes", std::nullopt},
        {"typed, an extension before PATHEXT's", {}, ".TXT;", u"notes.txt", in(work(), u"notes.txt")},
        {"tool.exe.bat for tool.exe, as a document", {"tool.exe.bat"}, nullptr, u"tool.exe", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto &f : c.texts)
            tmp_.write("work/" + f, "@echo off\r\n");
        if (c.pathext)
            set_pathext(c.pathext);
        else
            unsetenv("PATHEXT");
        EXPECT_EQ(search(c.name), c.expected);
        for (const auto &f : c.texts)
            unlink((work() + "/" + f).c_str());
    }
    // An executable script in the current directory still comes first.
    program("work/tool.bat");
    unsetenv("PATHEXT");
    EXPECT_EQ(search(u"tool"), in(work(), u"tool.BAT"));
}

// NoDefaultCurrentDirectoryInExePath set to any value, the empty one too,
// leaves the current directory out of a bare name's search; a name with a
// directory part is unaffected.
TEST_F(Search, NoDefaultCurrentDirectoryInExePath)
{
    std::string bin = dir("bin", {"tool.bat"});
    program("work/tool.bat");
    program("work/only.bat");
    set_path(dos(bin));
    EXPECT_EQ(search(u"tool"), in(work(), u"tool.bat"));
    for (const char *value : {"1", "", "0"}) {
        SCOPED_TRACE(value);
        setenv("NoDefaultCurrentDirectoryInExePath", value, 1);
        EXPECT_EQ(search(u"tool"), in(bin, u"tool.bat"));
        EXPECT_EQ(search(u"only"), std::nullopt);
        EXPECT_EQ(search(u".\\only"), in(work(), u"only.bat"));
        // An entry "." in PATH is the user's own choice.
        set_path(u".;" + dos(bin));
        EXPECT_EQ(search(u"tool"), in(work(), u"tool.bat"));
        set_path(dos(bin));
    }
    // No PATH it can take: nothing is searched at all.
    set_path(list_of_length(9000, dos(bin)));
    EXPECT_EQ(search(u"tool"), std::nullopt);
    EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
    unsetenv("NoDefaultCurrentDirectoryInExePath");
}

// A failed search says whether it looked through all of PATH: the caller
// must not then run the program without its options elsewhere.
TEST_F(Search, LastErrorSaysWhetherAllOfPathWasSearched)
{
    std::string bin = dir("bin");
    std::string deep = dir(std::string(130, 'd') + "/" + std::string(130, 'e'), {"tool.bat"});
    std::u16string many;
    for (int i = 0; i < 100000; ++i)
        many += u"Z:\\a;";
    struct {
        const char *what;
        std::u16string path, name;
        DWORD error;
    } cases[] = {
        {"all of it", dos(bin) + u";" + dos(bin), u"tool", ERROR_FILE_NOT_FOUND},
        {"a list longer than the buffer", list_of_length(8190, dos(bin)), u"tool", ERROR_FILENAME_EXCED_RANGE},
        {"100,000 entries", many + dos(bin), u"tool", ERROR_FILENAME_EXCED_RANGE},
        {"an entry longer than a name", dos(bin) + u";" + dos(deep), u"tool", ERROR_FILENAME_EXCED_RANGE},
        {"a name longer than any file's", dos(bin), std::u16string(300, u'n'), ERROR_FILE_NOT_FOUND},
        {"an entry of only quotes", u"\"\";" + dos(bin), u"tool", ERROR_FILE_NOT_FOUND},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        set_path(c.path);
        SetLastError(0);
        EXPECT_EQ(search(c.name), std::nullopt);
        EXPECT_EQ(GetLastError(), c.error);
    }
}

}  // namespace
