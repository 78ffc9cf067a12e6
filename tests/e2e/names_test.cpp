// SPDX-License-Identifier: MIT
// Names, end to end on the built command: working directories, programs,
// documents and PATH entries whose Unix names hold what a DOS name cannot;
// names whose private-use characters the mapping must not misread, and
// names with no DOS name, on every road;
// program names that the argument rules would read otherwise; directories
// named like programs; the empty title; no PATH at all.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "run.h"
#include "support.h"
#include "unprivileged.h"
#include "tests/e2e_shell/desktop.h"
#include "tests/files/helpers.h"
#include "tests/process/probe_report.h"

namespace {

using desktop::Desktop;
using desktop::grelt;
using desktop::probe;
using desktop::real;
using support::PrintTo;
using support::utf8;

struct NameCase {
    const char *name;  // the test's
    std::string unix_name;
};

// One of each kind of character that a DOS name cannot hold, the two
// endings that the DOS rules would trim, and the separator of a DOS PATH.
const NameCase odd_names[] = {
    {"colon", "col:on"}, {"quote", "q\"uote"},  {"star", "st*r"},        {"question", "wh?t"},
    {"angles", "<lt>"},  {"pipe", "pi|pe"},      {"backslash", "back\\slash"}, {"tab", "t\tab"},
    {"dot", "trail."},   {"space", "trail "},    {"semicolon", "semi;colon"},
};

// Program names that the argument rules would split.
const NameCase spilling_names[] = {{"quotes", "p\" INJ \"q"}, {"backslash", "bs\\"}, {"quote_backslash", "a\"b\\"}};

// The DOS name the layer maps a Unix path to, whatever it holds: unlike
// support::dos, for names with characters a DOS name cannot hold.
std::string dos_name(const std::string &unix_path)
{
    return utf8(files_test::mapped(unix_path));
}

// A desktop whose text documents and folders open in the probe.
void associate(const Desktop &d)
{
    d.probe_entry("org.example.Text");
    d.probe_entry("org.example.Folder");
    d.defaults({{"text/plain", "org.example.Text"}, {"inode/directory", "org.example.Folder"}});
}

class OddName : public testing::TestWithParam<NameCase> {};

TEST_P(OddName, WorksAsCurrentDirectoryPathEntryAndUnixName)
{
    const std::string &name = GetParam().unix_name;
    Desktop d;
    associate(d);
    const std::string dir = real(d.root().mkdir("work/" + name));
    const std::string prog = d.root().write("work/" + name + "/probe", run::read_file(probe), 0755);
    const std::string note = d.root().write("work/" + name + "/note.txt", "text\n");

    run::Options in_dir = d.options();
    in_dir.cwd = dir;
    run::Result r = run::run(grelt, {"/b", "/wait", "./probe", "a", "b c"}, in_dir);
    EXPECT_TRUE(r.exited(0)) << r.out << r.err;
    auto report = d.report();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->args, (std::vector<std::string>{prog, "a", "b c"}));
    EXPECT_EQ(report->cwd, dir);

    d.clear_report();
    r = run::run(grelt, {"/wait", "note.txt"}, in_dir);
    EXPECT_TRUE(r.exited(0)) << r.out << r.err;
    report = d.report();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->args, (std::vector<std::string>{probe, note}));

    // ':' separates the entries of a Unix PATH: no shell can search such
    // a directory either.
    if (name.find(':') == std::string::npos) {
        d.clear_report();
        run::Options on_path = d.options();
        on_path.set_env("PATH", "/usr/bin:" + dir + ":/bin");
        r = run::run(grelt, {"/b", "/wait", "probe", "x"}, on_path);
        EXPECT_TRUE(r.exited(0)) << r.out << r.err;
        report = d.report();
        ASSERT_TRUE(report);
        EXPECT_EQ(report->args, (std::vector<std::string>{prog, "x"}));
    }

    // /unix: the program runs in its own directory, the document opens.
    d.clear_report();
    r = run::run(grelt, {"/wait", "/unix", prog, "", "two words", "q\"uote\\"}, d.options());
    EXPECT_TRUE(r.exited(0)) << r.out << r.err;
    report = d.report();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->args, (std::vector<std::string>{prog, "", "two words", "q\"uote\\"}));
    EXPECT_EQ(report->cwd, dir);

    d.clear_report();
    r = run::run(grelt, {"/wait", "/unix", note}, d.options());
    EXPECT_TRUE(r.exited(0)) << r.out << r.err;
    report = d.report();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->args, (std::vector<std::string>{probe, note}));
    EXPECT_EQ(report->cwd, dir);
}

INSTANTIATE_TEST_SUITE_P(Names, OddName, testing::ValuesIn(odd_names), support::case_name);

// Names that the argument rules would split: the program's token is read by
// a rule of its own, so no part of a name becomes an argument.  Both roads:
// an image is created directly, a script runs through the shell service.
class SpillingName : public testing::TestWithParam<NameCase> {};

TEST_P(SpillingName, NeverSpillsIntoTheArguments)
{
    const std::vector<std::string> args = {"real1", "real 2", "", "x\"y", "end\\"};
    run::TempDir tmp;
    const std::string &name = GetParam().unix_name;
    for (bool script : {false, true}) {
        const std::string path =
            script ? tmp.write(name + ".sh", "#!/bin/sh\nexec " + probe + " \"$@\"\n", 0755)
                   : tmp.write(name, run::read_file(probe), 0755);
        for (const std::vector<std::string> &way : std::vector<std::vector<std::string>>{
                 {"\\\\?\\unix" + path}, {"/unix", path}, {dos_name(path)}}) {
            SCOPED_TRACE(way.back() + (script ? " (script)" : " (image)"));
            std::vector<std::string> argv = {"/wait"};
            argv.insert(argv.end(), way.begin(), way.end());
            argv.insert(argv.end(), args.begin(), args.end());
            run::Options o;
            o.unset_env("VORNDEBUG").unset_env("PROBE_OUT").set_env("LC_ALL", "C");
            run::Result r = run::run(grelt, argv, o);
            EXPECT_TRUE(r.exited(0)) << r.out << r.err;
            std::vector<std::string> got = probe_report(r.out).args();
            ASSERT_FALSE(got.empty()) << r.out;
            EXPECT_EQ(got[0], script ? probe : path);
            EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()), args);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Names, SpillingName, testing::ValuesIn(spilling_names), support::case_name);

// A directory in the current directory named like a program does not take
// the launch; one the search does not find still opens as a folder.
TEST(DirectoriesNamedLikePrograms, TheProgramRunsTheFolderStillOpens)
{
    Desktop d;
    associate(d);
    for (const char *name : {"make", "true", "docs"})
        d.root().mkdir(std::string("work/") + name);
    run::Options o = d.options();
    o.set_env("PATH", "/usr/bin:/bin");

    run::Result r = run::run(grelt, {"/b", "/wait", "make", "--version"}, o);
    EXPECT_TRUE(r.exited(0)) << r.out << r.err;
    EXPECT_NE(r.out.find("GNU Make"), std::string::npos) << r.out;
    EXPECT_FALSE(d.report()) << "the folder opened";
    r = run::run(grelt, {"/b", "/wait", "true"}, o);
    EXPECT_TRUE(r.exited(0)) << r.out << r.err;
    EXPECT_FALSE(d.report()) << "the folder opened";

    r = run::run(grelt, {"docs"}, o);
    EXPECT_TRUE(r.exited(0)) << r.out << r.err;
    auto report = d.await_report();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->args, (std::vector<std::string>{probe, real(d.work) + "/docs"}));

    d.clear_report();
    r = run::run(grelt, {"/b", "/wait", "."}, o);
    EXPECT_TRUE(r.exited(0)) << r.out << r.err;
    report = d.await_report();
    ASSERT_TRUE(report);
    ASSERT_EQ(report->args.size(), 2u);
    EXPECT_EQ(real(report->args[1]), real(d.work));
}

// `grelt "" /wait prog`: the quotes were the Unix shell's, the empty
// argument is the empty title.
TEST(Title, AnEmptyArgumentAmongTheOptionsIsTheEmptyTitle)
{
    struct {
        std::vector<std::string> head;
        std::string title;
    } cases[] = {
        {{""}, "title L\"\""},
        {{"\"T\""}, "title L\"T\""},
        {{"/min", ""}, "title L\"\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.title);
        run::Options o;
        o.set_env("PATH", std::string(GRELT_BIN_DIR) + ":/usr/bin:/bin").set_env("VORNDEBUG", "trace+process");
        o.unset_env("PROBE_OUT");
        std::vector<std::string> argv = c.head;
        argv.insert(argv.end(), {"/b", "/wait", "probe", "x"});
        run::Result r = run::run(grelt, argv, o);
        EXPECT_TRUE(r.exited(0)) << r.out << r.err;
        EXPECT_EQ(probe_report(r.out).args(), (std::vector<std::string>{probe, "x"}));
        size_t at = r.err.find(":trace:process:CreateProcessW ");
        ASSERT_NE(at, std::string::npos) << r.err;
        std::string line = r.err.substr(at, r.err.find('\n', at) - at);
        EXPECT_NE(line.find(c.title), std::string::npos) << line;
    }
}

// With no PATH at all, the system's default path is searched, as a shell
// does.
TEST(NoPath, TheSystemPathIsSearched)
{
    run::TempDir tmp;
    run::Options o;
    o.unset_env("PATH").unset_env("VORNDEBUG");
    o.cwd = tmp.path();
    run::Result r = run::run(grelt, {"/b", "/wait", "true"}, o);
    EXPECT_TRUE(r.exited(0)) << r.out << r.err;
    o.set_env("PROBE_EXIT", "0");
    r = run::run(grelt, {"/b", "/wait", "false"}, o);
    EXPECT_TRUE(r.exited(1)) << r.out << r.err;
    EXPECT_EQ(r.out, "") << "false ran and failed; nothing was reported";
}

// A script that has the probe report the script's own path first, so the
// report tells which file ran.
void write_self_reporting(const run::TempDir &tmp, const std::string &rel)
{
    tmp.write(rel, "#!/bin/sh\nexec " + probe + " \"$0\" \"$@\"\n", 0755);
}

// The first thing the probe reported after the program, or nothing.
std::optional<std::string> ran(const Desktop &d)
{
    auto report = d.report();
    if (!report || report->args.size() < 2)
        return std::nullopt;
    return report->args[1];
}

// A file named U+F041 and a file named A are two files: the mapping writes
// U+F041 for nothing, so it stands for itself.
TEST(ExactNames, APrivateUseCharacterTheMappingNeverWritesIsItself)
{
    Desktop d;
    const std::string f041 = utf8(u"\uF041");
    write_self_reporting(d.root(), "work/A");
    run::Options o = d.options();
    run::Result r = run::run(grelt, {"/b", "/wait", "./" + f041}, o);
    EXPECT_TRUE(r.exited(1)) << r.out << r.err;
    EXPECT_FALSE(d.report()) << "A ran for U+F041";

    write_self_reporting(d.root(), "work/" + f041);
    for (const std::string &name : {"./" + f041, f041}) {
        d.clear_report();
        r = run::run(grelt, {"/b", "/wait", name}, o);
        EXPECT_TRUE(r.exited(0)) << r.out << r.err;
        EXPECT_EQ(ran(d), real(d.work) + "/" + f041);
    }
}

// A mapped character never becomes "..": the name is invalid, nothing above
// the directory runs, through a symbolic link neither.
TEST(ExactNames, AMappedDotNeverClimbs)
{
    Desktop d;
    write_self_reporting(d.root(), "tool");
    for (const char *dir : {"elsewhere", "elsewhere/bin", "elsewhere/sub"})
        d.root().mkdir(dir);
    write_self_reporting(d.root(), "elsewhere/bin/id");
    ASSERT_EQ(symlink((d.root() / "elsewhere/sub").c_str(), (d.work + "/link").c_str()), 0);
    const std::string dot = utf8(u"\uF02E");
    for (const std::string &name : {"." + dot + "/tool", dot + dot + "/tool", "." + dot + "\\tool",
                                    "link/." + dot + "/bin/id", "link/" + dot + "./bin/id"}) {
        SCOPED_TRACE(name);
        d.clear_report();
        run::Result r = run::run(grelt, {"/b", "/wait", name}, d.options());
        EXPECT_TRUE(r.exited(1)) << r.out << r.err;
        EXPECT_NE(r.out.find("Application could not be started"), std::string::npos) << r.out;
        EXPECT_FALSE(d.report()) << "a file outside the directory ran";
    }
}

// /unix with a name that has no DOS name: the program runs, in its own
// directory; a folder of that kind opens, its directory the parent.
TEST(ExactNames, UnixNameWithoutADosNameKeepsItsFormAndItsDirectory)
{
    Desktop d;
    associate(d);
    const std::string dir = real(d.root().mkdir("work/p" + utf8(u"\uF03A") + "q"));
    write_self_reporting(d.root(), "work/p" + utf8(u"\uF03A") + "q/run");
    const std::string folder = real(d.root().mkdir("work/p" + utf8(u"\uF03A") + "q/f" + utf8(u"\uF02E")));
    run::Options o = d.options();
    o.cwd = "/";
    run::Result r = run::run(grelt, {"/b", "/wait", "/unix", dir + "/run", "x"}, o);
    EXPECT_TRUE(r.exited(0)) << r.out << r.err;
    auto report = d.report();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->args, (std::vector<std::string>{probe, dir + "/run", "x"}));
    EXPECT_EQ(report->cwd, dir);

    d.clear_report();
    r = run::run(grelt, {"/wait", "/unix", folder}, o);
    EXPECT_TRUE(r.exited(0)) << r.out << r.err;
    report = d.report();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->args, (std::vector<std::string>{probe, folder}));
    EXPECT_EQ(report->cwd, dir);
}

// The directory of something in the root is the root, not the command's
// own current directory.
TEST(ExactNames, UnixNameInTheRootStartsInTheRoot)
{
    Desktop d;
    associate(d);
    struct stat st;
    ASSERT_EQ(lstat("/tmp", &st), 0);
    ASSERT_TRUE(S_ISDIR(st.st_mode));
    run::Result r = run::run(grelt, {"/wait", "/unix", "/tmp"}, d.options());
    EXPECT_TRUE(r.exited(0)) << r.out << r.err;
    auto report = d.report();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->args, (std::vector<std::string>{probe, "/tmp"}));
    EXPECT_EQ(report->cwd, "/");
}

// An empty PATH entry searches the root of the current drive, as written;
// it is not skipped.
TEST(ExactNames, AnEmptyPathEntrySearchesTheRoot)
{
    for (const char *path : {"Z:\\nonexistent;;" GRELT_BIN_DIR, ";", "Z:\\nonexistent;\""}) {
        SCOPED_TRACE(path);
        run::Options o;
        o.set_env("PATH", path).set_env("VORNDEBUG", "trace+file").unset_env("PROBE_OUT");
        run::Result r = run::run(grelt, {"/b", "/wait", "grelt-no-such-program"}, o);
        EXPECT_TRUE(r.exited(1)) << r.out << r.err;
        EXPECT_NE(r.err.find("scanning \"/\" for L\"grelt-no-such-program.*\""), std::string::npos) << r.err;
    }
}

// Names with each character a DOS name cannot hold, each mapped form, raw
// private-use characters, a dot, a space and bytes that are not UTF-8, at
// the start, in the middle and at the end of a component, all side by side
// in one directory, so that a misread name would find a neighbour.  On every
// road the command opens exactly the file the name given stands for, or
// fails with a message; never another file.
TEST(ExactNames, EveryRoadOpensTheExactFileOrFails)
{
    const std::vector<std::string> specials = {
        ":", "\\", "*", "\"", "|", "\t", ".", " ", "A", "\xff", "\xc3",
        utf8(u"\uF03A"), utf8(u"\uF05C"), utf8(u"\uF022"), utf8(u"\uF001"), utf8(u"\uF02E"), utf8(u"\uF020"),
        utf8(u"\uF041"), utf8(u"\uF000"), utf8(u"\uF02F"), utf8(u"\uF0FF"),
    };
    std::vector<std::string> names;
    for (const std::string &x : specials)
        for (const std::string &n : {x + "nm", "n" + x + "m", "nm" + x})
            if (std::find(names.begin(), names.end(), n) == names.end())
                names.push_back(n);

    Desktop d;
    associate(d);
    const std::string progs = real(d.root().mkdir("progs"));
    const std::string dirs = real(d.root().mkdir("dirs"));
    for (const std::string &n : names) {
        write_self_reporting(d.root(), "progs/" + n);
        d.root().mkdir("dirs/" + n);
        write_self_reporting(d.root(), "dirs/" + n + "/tool");
    }
    // The component a DOS name stands for: the DOS rules trim a final dot
    // or space, and the created name whose DOS name it is, if any.
    auto meant = [&](const std::u16string &typed) -> std::optional<std::string> {
        std::u16string t = typed;
        while (!t.empty() && (t.back() == u'.' || t.back() == u' '))
            t.pop_back();
        for (const std::string &n : names)
            if (files_test::has_dos_name("/" + n) && files_test::mapped("/" + n).substr(3) == t)
                return n;
        return std::nullopt;
    };
    size_t opened = 0, refused = 0;
    for (const std::string &n : names) {
        SCOPED_TRACE(testing::PrintToString(n));
        const std::u16string wide = vorn_utf16_from_bytes(n);
        const std::u16string mapped_name = files_test::mapped("/" + n).substr(3);
        // What is typed: the DOS name of the file, and its Unix name as it is.
        for (const std::u16string &typed : {mapped_name, wide}) {
            const std::string typed_bytes = utf8(typed);
            SCOPED_TRACE(testing::PrintToString(typed_bytes));
            std::optional<std::string> want = meant(typed);
            for (char16_t c : typed)
                if (c < 0x20 || std::u16string_view(u"\\/:*?\"<>|").find(c) != std::u16string_view::npos)
                    want.reset();

            // The program, in the current directory.
            run::Options o = d.options();
            o.cwd = progs;
            d.clear_report();
            run::Result r = run::run(grelt, {"/b", "/wait", "./" + typed_bytes}, o);
            if (want) {
                EXPECT_TRUE(r.exited(0)) << r.out << r.err;
                EXPECT_EQ(ran(d), progs + "/" + *want);
                ++opened;
            } else {
                EXPECT_TRUE(r.exited(1)) << r.out << r.err;
                EXPECT_EQ(ran(d), std::nullopt);
                ++refused;
            }

            // The folder, through the desktop.
            o.cwd = dirs;
            d.clear_report();
            r = run::run(grelt, {"\"folder\"", "/wait", typed_bytes}, o);
            if (want) {
                EXPECT_TRUE(r.exited(0)) << r.out << r.err;
                EXPECT_EQ(ran(d), dirs + "/" + *want);
            } else {
                EXPECT_TRUE(r.exited(1)) << r.out << r.err;
                EXPECT_EQ(ran(d), std::nullopt);
            }

            // The directory of /d.
            o.cwd = d.work;
            o.set_env("PATH", GRELT_BIN_DIR);
            d.clear_report();
            r = run::run(grelt, {"/b", "/wait", "/d", dos_name(dirs) + "\\" + typed_bytes, "probe"}, o);
            if (want) {
                EXPECT_TRUE(r.exited(0)) << r.out << r.err;
                auto report = d.report();
                ASSERT_TRUE(report);
                EXPECT_EQ(report->cwd, dirs + "/" + *want);
            } else {
                EXPECT_TRUE(r.exited(1)) << r.out << r.err;
                EXPECT_FALSE(d.report());
            }
        }

        // The Unix directory itself: by its \\?\unix name for /d, as the
        // current directory, and as the one PATH entry.
        const std::string dir = dirs + "/" + n;
        run::Options o = d.options();
        o.set_env("PATH", GRELT_BIN_DIR);
        d.clear_report();
        run::Result r = run::run(grelt, {"/b", "/wait", "/d", "\\\\?\\unix" + dir, "probe"}, o);
        EXPECT_TRUE(r.exited(0)) << r.out << r.err;
        auto report = d.report();
        ASSERT_TRUE(report);
        EXPECT_EQ(report->cwd, dir);

        o.cwd = dir;
        d.clear_report();
        r = run::run(grelt, {"/b", "/wait", "./tool"}, o);
        if (files_test::has_dos_name(dir)) {
            EXPECT_TRUE(r.exited(0)) << r.out << r.err;
            EXPECT_EQ(ran(d), dir + "/tool");
        } else {
            // No DOS name for the current directory: a clear failure.
            EXPECT_TRUE(r.exited(1)) << r.out << r.err;
            EXPECT_EQ(ran(d), std::nullopt);
        }
        if (n.find(':') == std::string::npos) {
            o.cwd = d.work;
            o.set_env("PATH", dir);
            d.clear_report();
            r = run::run(grelt, {"/b", "/wait", "tool"}, o);
            EXPECT_TRUE(r.exited(0)) << r.out << r.err;
            EXPECT_EQ(ran(d), dir + "/tool");
        }
    }
    EXPECT_GT(opened, 30u);
    EXPECT_GT(refused, 20u);
}

}  // namespace

namespace {

// A script that has the probe report `tag` first, so the report tells which
// file of the name ran.
void write_tagged(const run::TempDir &tmp, const std::string &rel, const std::string &tag)
{
    tmp.write(rel, "#!/bin/sh\nexec " + probe + " " + tag + " \"$@\"\n", 0755);
}

// Through an extension the user did not type, the empty one included, only
// a program is found: a text tool.bat or tool in the current directory does
// not hide the program along PATH, an executable script tool.bat does, and
// a document reached only through an extension still opens on the shell
// road's retry.
TEST(SearchFinds, OnlyProgramsThroughAnExtensionNotTyped)
{
    Desktop d;
    associate(d);
    d.root().mkdir("bin");
    write_tagged(d.root(), "bin/tool", "path-tool");
    d.root().write("work/tool.bat", "@echo off\r\nmake %*\r\n");
    d.root().write("work/tool", "not a program\n");
    const std::string notes = d.root().write("work/notes.txt", "text\n");
    run::Options o = d.options();
    o.set_env("PATH", d.root() / "bin" + ":/usr/bin:/bin").unset_env("PATHEXT");

    run::Result r = run::run(grelt, {"/b", "/wait", "tool", "a"}, o);
    EXPECT_TRUE(r.exited(0)) << r.out << r.err;
    EXPECT_EQ(ran(d), "path-tool");
    EXPECT_EQ(d.report()->args.back(), "a");

    // The text files are still what a name typed with its extension finds.
    d.clear_report();
    r = run::run(grelt, {"/wait", "tool.bat"}, o);
    EXPECT_TRUE(r.exited(0)) << r.out << r.err;
    EXPECT_EQ(ran(d), real(d.work) + "/tool.bat") << "opened as a document";

    d.clear_report();
    write_tagged(d.root(), "work/tool.bat", "cwd-tool.bat");
    r = run::run(grelt, {"/b", "/wait", "tool", "a"}, o);
    EXPECT_TRUE(r.exited(0)) << r.out << r.err;
    EXPECT_EQ(ran(d), "cwd-tool.bat") << "an executable script is a program";

    d.clear_report();
    o.set_env("PATHEXT", ".TXT;");
    r = run::run(grelt, {"/wait", "notes"}, o);
    EXPECT_TRUE(r.exited(0)) << r.out << r.err;
    auto report = d.report();
    ASSERT_TRUE(report) << r.err;
    EXPECT_EQ(report->args, (std::vector<std::string>{probe, notes}));
}

// NoDefaultCurrentDirectoryInExePath, set to any value, takes the current
// directory out of the search; unset, it comes first.
TEST(SearchFinds, TheCurrentDirectoryUnlessTheSwitchIsSet)
{
    Desktop d;
    d.root().mkdir("bin");
    write_tagged(d.root(), "bin/tool", "path-tool");
    write_tagged(d.root(), "work/tool", "cwd-tool");
    const struct {
        const char *value;  // null: unset
        const char *ran;
    } cases[] = {{nullptr, "cwd-tool"}, {"1", "path-tool"}, {"0", "path-tool"}, {"", "path-tool"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value ? std::string("set to '") + c.value + "'" : "unset");
        run::Options o = d.options();
        o.set_env("PATH", d.root() / "bin" + ":/usr/bin:/bin").unset_env("PATHEXT");
        if (c.value)
            o.set_env("NoDefaultCurrentDirectoryInExePath", c.value);
        d.clear_report();
        run::Result r = run::run(grelt, {"/b", "/wait", "tool"}, o);
        EXPECT_TRUE(r.exited(0)) << r.out << r.err;
        EXPECT_EQ(ran(d), c.ran);
    }
    // With no program of the name along PATH, the shell road does not run
    // the current directory's either, by the name or with an extension of
    // the retry; a document of the name still opens there.
    associate(d);
    write_tagged(d.root(), "work/other.bat", "cwd-other.bat");
    const std::string notes = d.root().write("work/notes.txt", "text\n");
    run::Options o = d.options();
    o.set_env("PATH", d.root() / "bin" + ":/usr/bin:/bin").unset_env("PATHEXT");
    o.set_env("NoDefaultCurrentDirectoryInExePath", "1");
    for (const char *name : {"tool", "other"}) {
        SCOPED_TRACE(name);
        d.clear_report();
        unlink((d.root() / "bin/tool").c_str());
        run::Result r = run::run(grelt, {"/b", "/wait", name}, o);
        EXPECT_TRUE(r.exited(1)) << r.out << r.err;
        EXPECT_NE(r.out.find(std::string("The file ") + name + " cannot be found."), std::string::npos) << r.out;
        EXPECT_FALSE(d.report()) << "a program of the current directory ran";
    }
    d.clear_report();
    o.set_env("PATHEXT", ".TXT;");
    run::Result r = run::run(grelt, {"/wait", "notes"}, o);
    EXPECT_TRUE(r.exited(0)) << r.out << r.err;
    auto report = d.report();
    ASSERT_TRUE(report) << r.err;
    EXPECT_EQ(report->args, (std::vector<std::string>{probe, notes}));
}

// A Unix PATH entry whose directory holds a ';' is one entry of the search,
// so the program in it takes the creation road with every option.
TEST(SearchFinds, APathEntryHoldingASemicolonKeepsEveryOption)
{
    run::TempDir tmp;
    tmp.mkdir("semi;dir");
    const std::string program = tmp.write("semi;dir/sprobe", run::read_file(probe), 0755);
    run::Options o;
    o.unset_env("VORNDEBUG").unset_env("PROBE_OUT").unset_env("PATHEXT").set_env("LC_ALL", "C");
    o.set_env("PATH", tmp.path() + "/semi;dir:/usr/bin:/bin");
    o.cwd = tmp.path();
    run::Result r = run::run(grelt, {"/b", "/wait", "/low", "sprobe", "x"}, o);
    probe_report report(r.out);
    ASSERT_TRUE(r.exited(0) && report.complete()) << r.out << r.err;
    EXPECT_EQ(report.args(), (std::vector<std::string>{program, "x"}));
    EXPECT_EQ(report.number("nice"), 19);
    EXPECT_EQ(report.number("sid"), report.number("parent_sid"));
    EXPECT_EQ(report.number("pgid"), report.number("parent_pgid"));
}

// A PATH the search cannot take whole (longer than its buffer, or with an
// entry longer than a name can be) with the program in the part it cannot
// read: the shell road runs the program in the caller's job with /b, and a
// request it cannot honour there fails, saying why; nothing ever runs
// without its options.
TEST(SearchFinds, APathItCannotTakeNeverDropsTheOptions)
{
    run::TempDir tmp;
    std::string deep;
    while ((tmp.path() + "/" + deep).size() < 300)
        tmp.mkdir(deep += (deep.empty() ? "" : "/") + std::string(60, 'd'));
    tmp.write(deep + "/sprobe", run::read_file(probe), 0755);
    deep = tmp.path() + "/" + deep;
    tmp.mkdir("bin");
    tmp.write("bin/sprobe", run::read_file(probe), 0755);
    std::string long_path;
    for (int i = 0; long_path.size() < 8300; ++i)
        long_path += "/nonexistent/entry-" + std::to_string(i) + ":";
    const struct {
        const char *what;
        std::string path;
    } paths[] = {
        {"longer than the search's buffer", long_path + tmp.path() + "/bin"},
        {"an entry longer than a name", "/usr/bin:" + deep},
    };
#if defined(__x86_64__)
    const char *native = "amd64";
#elif defined(__aarch64__)
    const char *native = "arm64";
#else
    const char *native = nullptr;
#endif
    for (const auto &p : paths) {
        SCOPED_TRACE(p.what);
        run::Options o;
        o.unset_env("VORNDEBUG").unset_env("PROBE_OUT").unset_env("PATHEXT").set_env("LC_ALL", "C");
        o.set_env("PATH", p.path);
        o.cwd = tmp.path();
        run::Result r = run::run(grelt, {"/b", "/wait", "sprobe", "x"}, o);
        probe_report report(r.out);
        ASSERT_TRUE(r.exited(0) && report.complete()) << r.out << r.err;
        EXPECT_EQ(report.args().back(), "x");
        EXPECT_EQ(report.number("pgid"), report.number("parent_pgid")) << "/b keeps the caller's job";
        EXPECT_EQ(report.number("sid"), report.number("parent_sid"));

        std::vector<std::vector<std::string>> unhonoured = {{"/low"}, {"/high"}, {"/exec"}};
        if (native)
            unhonoured.push_back({"/machine", native});
        for (const auto &options : unhonoured) {
            SCOPED_TRACE(options[0]);
            std::vector<std::string> args = options;
            if (options[0] != "/exec")
                args.push_back("/wait");
            args.push_back("sprobe");
            r = run::run(grelt, args, o);
            EXPECT_TRUE(r.exited(1)) << r.out << r.err;
            EXPECT_EQ(r.out.find("argc"), std::string::npos) << "nothing may start";
            EXPECT_NE(r.out.find("PATH or one of its entries is too long to search for sprobe."), std::string::npos)
                << r.out;
        }
    }
}

// The Unix name of a program the user may run but not read translates: the
// final-path query needs no read access.
TEST(UnixNames, AnExecuteOnlyProgramStarts)
{
    // Under valgrind the command cannot start a program its user may only
    // execute: valgrind's own execve reads the program first.
    if (std::getenv("GRELT_UNDER_TEST"))
        GTEST_SKIP() << "valgrind cannot start a program it may not read";
    // Another user's program, which the user may only execute.
    run::TempDir tmp;
    chmod(tmp.path().c_str(), 0755);
    tmp.mkdir("bin");
    const std::string program = tmp.write("bin/xprobe", run::read_file(probe), 0711);
    unprivileged::Verdict v = unprivileged::in_child([&] {
        if (geteuid() == 0) {
            std::string why = unprivileged::become_nobody({}, {grelt, tmp.path() + "/bin"});
            if (!why.empty())
                return unprivileged::Verdict::cannot_check(why);
        }
        if (access(program.c_str(), R_OK) == 0)
            return unprivileged::Verdict::cannot_check("the program is readable after all");
        run::Options o;
        o.unset_env("VORNDEBUG").unset_env("PROBE_OUT").set_env("LC_ALL", "C");
        run::Result r = run::run(grelt, {"/wait", "/unix", program, "a"}, o);
        probe_report report(r.out);
        if (!r.exited(0) || !report.complete())
            return unprivileged::Verdict::fail("exit " + std::to_string(r.exit_code) + ": " + r.out + r.err);
        if (report.args() != std::vector<std::string>{program, "a"})
            return unprivileged::Verdict::fail("ran with the wrong arguments: " + r.out);
        return unprivileged::Verdict{};
    });
    if (v.kind == unprivileged::Verdict::cannot)
        GTEST_SKIP() << v.text;
    EXPECT_EQ(v.kind, unprivileged::Verdict::passed) << v.text;
}

}  // namespace
