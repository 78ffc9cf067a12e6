// SPDX-License-Identifier: MIT
// The application aliases of the built command, end to end: cmd and cmd.exe
// as the user's real shell (/c and /k with the command lines batch files
// give them), and explorer opening folders, documents and URLs through a
// private desktop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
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
        LineCase{"no_parameters", {"/b", "/wait", "cmd"}, "echo typed\nexit 2\n", "typed\n", 2},
        // Several words: each is itself, whatever it holds; only a word that
        // is one of the interpreter's operators acts as one.
        LineCase{"words_are_data",
                 {"/b", "/wait", "cmd", "/c", "printf", "%s\\n", "a$(touch MARK)b", "it's", "&", "test", "-e", "MARK",
                  "||", "echo", "none"},
                 "", "a$(touch MARK)b\nit's\nnone\n", 0},
        LineCase{"words_not_utf8", {"/b", "/wait", "cmd", "/c", "printf", "%s|", "\xff\xfe", "\"open"}, "",
                 "\xff\xfe|\"open|", 0},
        LineCase{"and", {"/b", "/wait", "cmd", "/c", "echo", "a", "&&", "echo", "b"}, "", "a\nb\n", 0},
        LineCase{"then", {"/b", "/wait", "cmd", "/c", "false", "&", "echo", "b"}, "", "b\n", 0},
        LineCase{"or", {"/b", "/wait", "cmd", "/c", "false", "||", "echo", "b"}, "", "b\n", 0},
        LineCase{"pipe", {"/b", "/wait", "cmd", "/c", "echo", "x", "|", "tr", "x", "y"}, "", "y\n", 0},
        LineCase{"redirections",
                 {"/b", "/wait", "cmd", "/c", "echo", "x", ">", "out file", "&", "echo", "y", ">>", "out file", "&",
                  "cat", "<", "out file", "&", "cat", "missing", "2>", "err", "&", "cat", "missing", "2>>", "err", "&",
                  "wc", "-l", "<", "err", "&", "cat", "missing", "2>&1", "|", "wc", "-l"},
                 "", "x\ny\n2\n1\n", 0},
        LineCase{"operator_in_a_word_is_data", {"/b", "/wait", "cmd", "/c", "echo", "a&&b", ">x", ";"}, "",
                 "a&&b >x ;\n", 0}),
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
    strings switches = {}; // the interpreter's, before /c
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
        strings args = {"/b", "/wait", "cmd"};
        args.insert(args.end(), c.switches.begin(), c.switches.end());
        args.push_back(which);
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
                    // Several words: each quoted for the shell as it needs, so
                    // the shell gets them back as they are.
                    PassCase{"words", {"echo", "a|b", "%x%", "^"}, "echo 'a|b' %x% '^'"},
                    PassCase{"words_with_blank", {"./tool", "arg", "two words"}, "./tool arg 'two words'"},
                    PassCase{"words_code", {"rm", "$(id)", "`id`", "a;b", "it's", "*"},
                             "rm '$(id)' '`id`' 'a;b' 'it'\\''s' '*'"},
                    PassCase{"words_shell_meaning", {"if", "", "X=1", "~", "!", "{"}, "'if' '' 'X=1' '~' '!' '{'"},
                    PassCase{"words_not_utf8", {"echo", "\xff\xfe"}, "echo '\xff\xfe'"},
                    PassCase{"operators", {"a", "&", "b", "&&", "c", "||", "d", "|", "e", "<", "f", ">", "g", ">>", "h",
                                           "2>", "i", "2>>", "j", "2>&1"},
                             "a ; b && c || d | e < f > g >> h 2> i 2>> j 2>&1"},
                    // The interpreter's switches are taken; /s alone changes
                    // the line.
                    PassCase{"switches_taken", {"echo \"x\""}, "echo \"x\"",
                             {"/d", "/Q", "/a", "/U", "/e:on", "/V:OFF", "/f:On", "/t:0A"}},
                    // cmd.exe /d /s /c ""PROG" a "b c"", as programs build it
                    PassCase{"s_outer_quotes", {"\"\"prog\" a \"b c\"\""}, "\"prog\" a \"b c\"", {"/d", "/s"}},
                    PassCase{"s_no_leading_quote", {"echo \"x\""}, "echo \"x\"", {"/S"}},
                    PassCase{"s_lone_quote", {"\"echo x"}, "echo x", {"/s"}},
                    PassCase{"s_words", {"\"./tool", "a b\""}, "./tool 'a b'", {"/s"}}),
    support::case_name);

// Lines as programs and batch files write them: the interpreter by a full
// DOS path, as %COMSPEC% gives it, and the interpreter's switches before /c
// or /k.  Each runs the tool with exactly its arguments, and /wait passes on
// the line's exit code.
TEST(Interpreter, SwitchesAndFullPathsAsTheLinesOfPrograms)
{
    const std::vector<strings> heads = {
        {"cmd.exe", "/d", "/s", "/c"}, {"cmd", "/q", "/c"},    {"CMD", "/D", "/C"},
        {"cmd", "/v:on", "/c"},        {"cmd", "/e:on", "/c"}, {"cmd", "/d", "/s", "/k"},
        {"C:\\Windows\\system32\\cmd.exe", "/c"}, {"C:\\WINDOWS\\System32\\CMD.EXE", "/d", "/c"},
        {"c:/windows/system32/cmd", "/C"}};
    Desktop d;
    handlers::probe_copy(d, "work/tool");
    run::Options o = d.options();
    o.set_env("SHELL", "/bin/sh");
    for (const strings &head : heads) {
        const std::string which = head[0] + " " + head.back();
        strings args = {"/b", "/wait"};
        args.insert(args.end(), head.begin(), head.end());
        strings exit_line = args;
        exit_line.push_back("exit 7");
        run::Result r = run::run(grelt, exit_line, o);
        EXPECT_TRUE(r.exited(7)) << which << ": exit " << r.exit_code << "\n" << r.out << r.err;

        d.clear_report();
        strings tool_line = args;
        // With /s, the line as a program builds it: the quoted program and
        // arguments, all inside one more pair of quotes.
        const bool s_switch = std::find(head.begin(), head.end(), "/s") != head.end();
        tool_line.push_back(s_switch ? "\"\"./tool\" a \"b c\"\"" : "./tool a \"b c\"");
        r = run::run(grelt, tool_line, o);
        EXPECT_TRUE(r.exited(0)) << which << r.out << r.err;
        auto report = d.report();
        ASSERT_TRUE(report) << which << r.out << r.err;
        EXPECT_EQ(report->args, (strings{"./tool", "a", "b c"})) << which;
    }
}

// What the interpreter does not know, and words that end in an operator
// that needs more, are an error, never a word the shell runs: nothing
// starts.
TEST(Interpreter, UnknownSwitchesFailAndRunNothing)
{
    Desktop d;
    run::Options o = d.options();
    o.set_env("SHELL", probe);
    const std::vector<strings> lines = {
        {"/x", "/c", "echo"}, {"/d", "/z", "/c", "echo"}, {"/e:maybe", "/c", "echo"}, {"/t:123", "/c", "echo"},
        {"/c:x", "echo"},     {"/?"},                     {"/d", "echo", "x"},
        // With /k the shell would read what follows the line as the rest of
        // the pipe.
        {"/k", "echo", "x", "|"}, {"/c", "echo", "x", "&&"}, {"/c", "echo", "x", ">"}};
    for (const strings &line : lines) {
        strings args = {"/b", "/wait", "cmd"};
        args.insert(args.end(), line.begin(), line.end());
        run::Result r = run::run(grelt, args, o);
        EXPECT_TRUE(r.exited(1)) << line.back() << ": exit " << r.exit_code << r.out << r.err;
        EXPECT_NE(r.out.find("A parameter is not valid."), std::string::npos) << r.out;
        EXPECT_FALSE(d.report()) << line.back();
    }
}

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
                                 "https://example.org/a?b=1&c=2", ""},
                    // explorer /e,FOLDER; /root,FOLDER; /n,/e,/root,"FOLDER"
                    ExplorerCase{"e_folder", {"/wait", "explorer", "/e,sub"}, "folder", "/sub", ""},
                    ExplorerCase{"e_next_word", {"/wait", "explorer", "/E,", "sub dir"}, "folder", "/sub dir", ""},
                    ExplorerCase{"root", {"/wait", "explorer.exe", "/root,sub\\deeper"}, "folder", "/sub/deeper", ""},
                    ExplorerCase{"n_e_root_quoted", {"/wait", "explorer", "/n,/e,/root,\"sub dir\""}, "folder",
                                 "/sub dir", ""},
                    ExplorerCase{"n_folder", {"/wait", "explorer", "/n", "sub"}, "folder", "/sub", ""}),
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
        // explorer's own report names the target, once.
        const std::string named = std::string("explorer: The file ") + target + " cannot be found.\n";
        EXPECT_EQ(r.err, named);
        EXPECT_FALSE(d.report()) << target;
    }
}

} // namespace
