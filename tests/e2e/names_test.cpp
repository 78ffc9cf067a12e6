// SPDX-License-Identifier: MIT
// Names, end to end on the built command: working directories, programs,
// documents and PATH entries whose Unix names hold what a DOS name cannot;
// program names that the argument rules would read otherwise; directories
// named like programs; the empty title; no PATH at all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run.h"
#include "tests/e2e_shell/desktop.h"
#include "tests/files/helpers.h"
#include "tests/process/probe_report.h"

namespace {

using desktop::Desktop;
using desktop::grelt;
using desktop::probe;
using desktop::real;

struct NameCase {
    const char *id;  // for the test's name
    std::string name;
};

// One of each kind of character that a DOS name cannot hold, and the two
// endings that the DOS rules would trim.
const NameCase odd_names[] = {
    {"colon", "col:on"}, {"quote", "q\"uote"},  {"star", "st*r"},        {"question", "wh?t"},
    {"angles", "<lt>"},  {"pipe", "pi|pe"},      {"backslash", "back\\slash"}, {"tab", "t\tab"},
    {"dot", "trail."},   {"space", "trail "},
};

// Program names that the argument rules would split.
const NameCase spilling_names[] = {{"quotes", "p\" INJ \"q"}, {"backslash", "bs\\"}, {"quote_backslash", "a\"b\\"}};

std::string case_name(const testing::TestParamInfo<NameCase> &info)
{
    return info.param.id;
}

std::string dos_name(const std::string &unix_path)
{
    return vorn_bytes_from_utf16(files_test::mapped(unix_path));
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
    const std::string &name = GetParam().name;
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

INSTANTIATE_TEST_SUITE_P(Names, OddName, testing::ValuesIn(odd_names), case_name);

// Names that the argument rules would split: the program's token is read by
// a rule of its own, so no part of a name becomes an argument.  Both roads:
// an image is created directly, a script runs through the shell service.
class SpillingName : public testing::TestWithParam<NameCase> {};

TEST_P(SpillingName, NeverSpillsIntoTheArguments)
{
    const std::vector<std::string> args = {"real1", "real 2", "", "x\"y", "end\\"};
    run::TempDir tmp;
    const std::string &name = GetParam().name;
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

INSTANTIATE_TEST_SUITE_P(Names, SpillingName, testing::ValuesIn(spilling_names), case_name);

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
    auto report = d.report(10000);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->args, (std::vector<std::string>{probe, real(d.work) + "/docs"}));

    d.clear_report();
    r = run::run(grelt, {"/b", "/wait", "."}, o);
    EXPECT_TRUE(r.exited(0)) << r.out << r.err;
    report = d.report(10000);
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

}  // namespace
