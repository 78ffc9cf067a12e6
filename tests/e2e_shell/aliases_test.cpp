// SPDX-License-Identifier: MIT
// The application aliases of the built command, end to end: cmd and cmd.exe
// as the user's real shell (/c and /k with the command lines batch files
// give them), and explorer opening folders, documents and URLs through a
// private desktop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "desktop.h"
#include "handlers.h"
#include "support.h"

using desktop::Desktop;
using desktop::grelt;
using desktop::probe;

namespace {

using support::PrintTo;

using strings = std::vector<std::string>;

// A shell that exists on this machine, for the cases that need one by name.
bool have(const std::string &program)
{
    return access(program.c_str(), X_OK) == 0;
}

struct LineCase {
    const char *name;
    strings args;         // after grelt
    const char *input;    // standard input
    std::string out;      // what the shell prints
    int code;
};

class InterpreterLine : public testing::TestWithParam<LineCase> {};

// The whole rest of the parameters is one command line for the shell, as
// the interpreter reads it, with the shell the user really has.
TEST_P(InterpreterLine, RunsInTheUsersShell)
{
    const LineCase &c = GetParam();
    for (const char *shell : {"/bin/sh", "/bin/bash", static_cast<const char *>(nullptr)}) {
        if (shell && !have(shell))
            continue;
        Desktop d;
        d.root().mkdir("work/sub");
        run::Options o = d.options();
        // Nothing of the machine's own start-up files.
        o.unset_env("BASH_ENV").unset_env("ENV");
        if (shell)
            o.set_env("SHELL", shell);
        else
            o.unset_env("SHELL");
        o.stdin_data = c.input;
        run::Result r = run::run(grelt, c.args, o);
        const std::string which = shell ? shell : "no SHELL";
        EXPECT_TRUE(r.exited(c.code)) << which << ": exit " << r.exit_code << "\n" << r.out << r.err;
        std::string expected = c.out;
        if (size_t at = expected.find("{work}"); at != std::string::npos)
            expected.replace(at, 6, desktop::real(d.work));
        EXPECT_EQ(r.out, expected) << which;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, InterpreterLine,
    testing::Values(
        LineCase{"words", {"/b", "/wait", "cmd", "/c", "echo", "hi", "there"}, "", "hi there\n", 0},
        LineCase{"exit_code", {"/wait", "cmd", "/c", "exit", "4"}, "", "", 4},
        LineCase{"quoted_chain", {"/wait", "cmd", "/C", "echo a && echo b"}, "", "a\nb\n", 0},
        LineCase{"same_quoted_or_not", {"/b", "/wait", "cmd.exe", "/c", "echo make all"}, "", "make all\n", 0},
        LineCase{"pipe_inside_quotes", {"/b", "/wait", "CMD", "/c", "echo \"a | b\" | tr ab xy"}, "", "x | y\n", 0},
        LineCase{"word_with_quotes", {"/b", "/wait", "cmd", "/c", "echo", "\"x\""}, "", "\"x\"\n", 0},
        LineCase{"two_lines", {"/b", "/wait", "cmd", "/c", "echo one\necho two"}, "", "one\ntwo\n", 0},
        LineCase{"empty_line", {"/b", "/wait", "cmd", "/c"}, "", "", 0},
        LineCase{"keep_reading", {"/b", "/wait", "cmd", "/k", "echo first"}, "echo second\nexit 6\n",
                 "first\nsecond\n", 6},
        LineCase{"keep_reading_upper", {"/wait", "cmd", "/K", "echo first"}, "echo second\n", "first\nsecond\n", 0},
        // The line ends with a line feed, so a comment or a trailing &
        // cannot swallow what follows it.
        LineCase{"keep_after_comment", {"/b", "/wait", "cmd", "/k", "echo first # a note"}, "echo second\n",
                 "first\nsecond\n", 0},
        LineCase{"keep_after_background", {"/b", "/wait", "cmd", "/k", "true &"}, "echo second\n", "second\n", 0},
        // The shell that goes on is the same process, in the state the
        // line left.
        LineCase{"keep_directory", {"/b", "/wait", "cmd", "/k", "cd sub"}, "pwd\n", "{work}/sub\n", 0},
        LineCase{"exit_in_line_ends_it", {"/b", "/wait", "cmd", "/k", "exit 3"}, "echo never\n", "", 3},
        // Not the interpreter's switch: the parameters reach the shell as
        // they are.
        LineCase{"no_switch", {"/b", "/wait", "cmd", "-c", "echo $0", "zero"}, "", "zero\n", 0},
        LineCase{"no_parameters", {"/b", "/wait", "cmd"}, "echo typed\nexit 2\n", "typed\n", 2}),
    support::case_name);

// The tool gets exactly the words the line gives it, in the directory /d
// names.
TEST(Interpreter, ToolGetsTheLinesArgumentsInTheGivenDirectory)
{
    Desktop d;
    run::Options o = d.options();
    o.set_env("SHELL", "/bin/sh");
    handlers::probe_copy(d, "work/tool");
    run::Result r = run::run(grelt, {"", "/b", "/wait", "cmd", "/c", "./tool", "arg", "two words"}, o);
    EXPECT_TRUE(r.exited(0)) << r.out << r.err;
    auto report = d.report();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->args, (strings{"./tool", "arg", "two words"}));
    EXPECT_EQ(report->cwd, desktop::real(d.work));

    // A program whose name has a blank, alone on the line, is run by that
    // name, and /wait passes its code on.
    d.clear_report();
    d.root().mkdir("work/my dir");
    handlers::probe_copy(d, "work/my dir/my tool");
    o.set_env("PROBE_EXIT", "9");
    r = run::run(grelt, {"/d", "my dir", "/wait", "cmd", "/c", "./my tool"}, o);
    EXPECT_TRUE(r.exited(9)) << r.out << r.err;
    report = d.report();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->args, (strings{"./my tool"}));
    EXPECT_EQ(report->cwd, desktop::real(d.work + "/my dir"));
}

struct PassCase {
    const char *name;
    strings line; // the arguments after /c
    std::string reaches;
};

class InterpreterPasses : public testing::TestWithParam<PassCase> {};

// What the shell gets as its -c: the line, never split, expanded or cut by
// the command.  The probe stands in for the shell and reports it.
TEST_P(InterpreterPasses, TheLineUnchanged)
{
    const PassCase &c = GetParam();
    Desktop d;
    run::Options o = d.options();
    o.set_env("SHELL", probe);
    for (const char *which : {"/c", "/k"}) {
        d.clear_report();
        strings args = {"/b", "/wait", "cmd", which};
        args.insert(args.end(), c.line.begin(), c.line.end());
        run::Result r = run::run(grelt, args, o);
        EXPECT_TRUE(r.exited(0)) << which << r.out << r.err;
        auto report = d.report();
        ASSERT_TRUE(report) << which;
        std::string expected = c.reaches;
        if (which[1] == 'k')
            expected += "\nexec \"$SHELL\"";
        EXPECT_EQ(report->args, (strings{probe, "-c", expected})) << which;
    }
}

INSTANTIATE_TEST_SUITE_P(
    BadInput, InterpreterPasses,
    testing::Values(PassCase{"ampersand_in_quotes", {"echo \"a & b\""}, "echo \"a & b\""},
                    PassCase{"pipe", {"echo a|b"}, "echo a|b"},
                    PassCase{"percent_caret", {"echo 100%% %PATH% ^& ^^"}, "echo 100%% %PATH% ^& ^^"},
                    PassCase{"line_feeds", {"echo one\necho two\n"}, "echo one\necho two\n"},
                    PassCase{"tab_only", {"echo\tx"}, "echo\tx"},
                    PassCase{"quotes_and_backslashes", {"dir \"C:\\my dir\\\" \\\"x\\\\"}, "dir \"C:\\my dir\\\" \\\"x\\\\"},
                    PassCase{"lone_quote", {"\""}, "\""},
                    PassCase{"quote_no_blank", {"echo\"x\""}, "echo\"x\""},
                    PassCase{"not_utf8", {"echo \xff\xfe"}, "echo \xff\xfe"},
                    PassCase{"empty", {""}, ""},
                    // Several words: the text the command made of them, each
                    // word quoted as it needs, so the shell gets them back.
                    PassCase{"words", {"echo", "a|b", "%x%", "^"}, "echo a|b %x% ^"},
                    PassCase{"words_with_blank", {"./tool", "arg", "two words"}, "./tool arg \"two words\""}),
    support::case_name);

struct ExplorerCase {
    const char *name;
    strings args;         // after grelt
    std::string handler;  // the marker of the application that ran
    std::string target;   // what it was given, below the work directory
    std::string cwd;      // below the work directory
};

class Explorer : public testing::TestWithParam<ExplorerCase> {};

// explorer opens what it is given as the shell road opens it, with /wait
// and /d as for any target.
TEST_P(Explorer, OpensItsTargetAsTheShellDoes)
{
    const ExplorerCase &c = GetParam();
    Desktop d;
    handlers::install(d);
    d.root().mkdir("work/sub");
    d.root().mkdir("work/sub/deeper");
    d.root().mkdir("work/sub dir");
    d.root().write("work/sub/note.txt", "text\n");
    run::Options o = d.options();
    o.set_env("PROBE_EXIT", "5");
    run::Result r = run::run(grelt, c.args, o);
    EXPECT_TRUE(r.exited(5)) << r.out << r.err;
    auto report = d.report();
    ASSERT_TRUE(report);
    ASSERT_EQ(report->args.size(), 3u);
    EXPECT_EQ(report->args[0], probe);
    EXPECT_EQ(report->args[1], c.handler);
    if (c.target.find("://") != std::string::npos)
        EXPECT_EQ(report->args[2], c.target);
    else
        EXPECT_EQ(desktop::real(report->args[2]), desktop::real(d.work + c.target));
    EXPECT_EQ(report->cwd, desktop::real(d.work + c.cwd));
}

INSTANTIATE_TEST_SUITE_P(
    Targets, Explorer,
    testing::Values(ExplorerCase{"folder", {"/wait", "explorer", "sub"}, "folder", "/sub", ""},
                    ExplorerCase{"dot", {"/wait", "explorer.exe", "."}, "folder", "/.", ""},
                    ExplorerCase{"upper", {"/wait", "EXPLORER", "sub/"}, "folder", "/sub/", ""},
                    ExplorerCase{"in_d", {"/d", "sub", "/wait", "explorer", "deeper"}, "folder", "/sub/deeper", "/sub"},
                    ExplorerCase{"dot_in_d", {"/d", "sub", "/wait", "explorer", "."}, "folder", "/sub", "/sub"},
                    // start explorer %dir% with a blank in the folder's name
                    ExplorerCase{"unquoted_words", {"/wait", "explorer", "sub", "dir"}, "folder", "/sub dir", ""},
                    ExplorerCase{"file", {"/wait", "explorer", "sub\\note.txt"}, "text", "/sub/note.txt", ""},
                    ExplorerCase{"url", {"/wait", "explorer", "https://example.org/a?b=1&c=2"}, "web",
                                 "https://example.org/a?b=1&c=2", ""}),
    support::case_name);

// Alone, explorer opens the user's home folder.
TEST(ExplorerAlone, OpensTheHomeFolder)
{
    Desktop d;
    handlers::install(d);
    run::Options o = d.options();
    run::Result r = run::run(grelt, {"explorer"}, o);
    EXPECT_TRUE(r.exited(0)) << r.out << r.err;
    auto report = d.await_report();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->args, (strings{probe, "folder", d.root() / "home"}));

    // A home that does not exist is a failure, not some other folder.
    d.clear_report();
    o.set_env("HOME", d.root() / "gone");
    r = run::run(grelt, {"/wait", "explorer"}, o);
    EXPECT_TRUE(r.exited(1)) << r.out << r.err;
    EXPECT_FALSE(d.report());
}

// explorer's target is a file, folder or URL: a missing one fails, and a
// bare name is not looked up as a program.
TEST(ExplorerMissing, FailsWithoutRunningAnything)
{
    Desktop d;
    handlers::install(d);
    run::Options o = d.options();
    o.set_env("SHELL", probe);
    for (const char *target : {"missing", "cmd"}) {
        run::Result r = run::run(grelt, {"/wait", "explorer", target}, o);
        EXPECT_TRUE(r.exited(1)) << target << r.out << r.err;
        EXPECT_NE(r.out.find("cannot be found"), std::string::npos) << r.out;
        EXPECT_FALSE(d.report()) << target;
    }
}

} // namespace
