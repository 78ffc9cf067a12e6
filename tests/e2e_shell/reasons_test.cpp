// SPDX-License-Identifier: MIT
// Every failure with its right reason: the message names what went wrong,
// and a warn line says why, on every road that meets the failure.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "desktop.h"
#include "support.h"

using desktop::Desktop;
using desktop::grelt;

namespace {

using support::PrintTo;

constexpr const char *launch_failed = "Application could not be started";

struct InterpreterCase {
    const char *name;
    const char *interpreter; // a path under the test's root when relative
    const char *why;         // on the warn line
    bool shell_road;         // through the shell's open (/d), not the creation road
};

class ScriptInterpreter : public testing::TestWithParam<InterpreterCase> {};

// The kernel says ENOENT for a script whose interpreter is missing, as if
// the script were: the command says the script is no valid application,
// and the warn line names the interpreter.
TEST_P(ScriptInterpreter, MissingOrNotExecutableIsABadFormatNamingIt)
{
    const InterpreterCase &c = GetParam();
    Desktop d;
    std::string interpreter = c.interpreter;
    if (interpreter[0] != '/')
        interpreter = d.root().write(interpreter, "not a program\n", 0644);
    d.root().mkdir("work/sub");
    d.root().write("work/sub/b.sh", "#!" + interpreter + "\necho ran\n", 0755);
    run::Options o = d.options();
    o.set_env("VORNDEBUG", "warn+process,trace+shell").set_env("PATHEXT", "");
    std::vector<std::string> args = {"/wait", "sub/b.sh"};
    if (c.shell_road) {
        // Not found from the current directory, so the shell's open finds it
        // in the directory to start in.
        args = {"/wait", "/d", d.root() / "work/sub", "b.sh"};
        o.cwd = d.root().mkdir("elsewhere");
    }
    run::Result r = run::run(grelt, args, o);
    EXPECT_TRUE(r.exited(1)) << r.out << r.err;
    EXPECT_NE(r.out.find(launch_failed), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("b.sh is not a valid application for this system."), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(":warn:process:interpreter_missing the interpreter \"" + interpreter + "\" of \"" +
                         d.root() / "work/sub/b.sh\" " + c.why),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find(":trace:shell:run_program ") != std::string::npos, c.shell_road) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Roads, ScriptInterpreter,
    testing::Values(InterpreterCase{"missing_creation_road", "/nonexistent/interp", "does not exist", false},
                    InterpreterCase{"missing_shell_road", "/nonexistent/interp", "does not exist", true},
                    InterpreterCase{"not_executable_creation_road", "interp", "cannot be executed", false},
                    InterpreterCase{"not_executable_shell_road", "interp", "cannot be executed", true}),
    support::case_name);

// An entry that needs a terminal, and no terminal emulator along PATH: no
// application can open the document as the entry asks, and GIO's reason is
// on the warn line.
TEST(FailureReason, TerminalEntryWithoutATerminalIsNoAssociation)
{
    Desktop d;
    d.probe_entry("org.example.Console", "%f", "Terminal=true\n");
    d.defaults({{"text/plain", "org.example.Console"}});
    d.root().write("work/note.txt", "text\n");
    run::Options o = d.options();
    o.set_env("PATH", d.root() / "home").set_env("VORNDEBUG", "warn+shell").set_env("PATHEXT", "");
    run::Result r = run::run(grelt, {"/wait", "note.txt"}, o);
    EXPECT_TRUE(r.exited(1)) << r.out << r.err;
    EXPECT_NE(r.out.find(launch_failed), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("No application is associated with"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(":warn:shell:launch "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("terminal"), std::string::npos) << r.err;
    EXPECT_FALSE(d.report());
}

struct MissingProgramCase {
    const char *name;
    bool prog_id;   // named by /progIDOpen; otherwise the type's default
    bool try_exec;  // the program of TryExec is the one missing
};

class MissingProgram : public testing::TestWithParam<MissingProgramCase> {};

// An application whose own program is missing: the message says a program
// needed to open the document cannot be found, never that the document
// cannot be (it is there) or that no application is associated (one is),
// and a warn line names the program.
TEST_P(MissingProgram, IsNeverTheDocumentMissing)
{
    const MissingProgramCase &c = GetParam();
    Desktop d;
    const std::string program = d.root() / "gone/viewer";
    d.entry("org.example.Viewer", c.try_exec ? "TryExec=" + program + "\nExec=" + desktop::probe + " %f\n"
                                             : "Exec=" + program + " %f\nMimeType=text/plain;\n");
    d.defaults({{"text/plain", "org.example.Viewer"}});
    d.root().write("work/notes.txt", "text\n");
    run::Options o = d.options();
    o.set_env("VORNDEBUG", "warn+shell").set_env("PATHEXT", "");
    std::vector<std::string> args = {"/wait", "notes.txt"};
    if (c.prog_id)
        args = {"/wait", "/progIDOpen", "org.example.Viewer", "notes.txt"};
    run::Result r = run::run(grelt, args, o);
    EXPECT_TRUE(r.exited(1)) << r.out << r.err;
    EXPECT_NE(r.out.find(launch_failed), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("A program or library needed to open " + support::dos_bytes(d.root() / "work/notes.txt") +
                         " cannot be found."),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find(":warn:shell:explain_missing_entry "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the program \"" + program + "\""), std::string::npos) << r.err;
    EXPECT_FALSE(d.report());
}

INSTANTIATE_TEST_SUITE_P(Applications, MissingProgram,
                         testing::Values(MissingProgramCase{"named_by_prog_id", true, false},
                                         MissingProgramCase{"the_types_default", false, false},
                                         MissingProgramCase{"its_try_exec", false, true}),
                         support::case_name);

// The shell service reports a Linux failure through the layer's one table,
// as every other call does: a socket cannot be read as a document (ENXIO),
// and a file URI through a loop of links cannot be resolved (ELOOP).
TEST(FailureReason, DocumentsFailWithTheLayersErrorForTheirErrno)
{
    Desktop d;
    const std::string socket_path = d.root() / "work/socket.txt";
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    ASSERT_LT(socket_path.size(), sizeof sa.sun_path);
    socket_path.copy(sa.sun_path, socket_path.size());
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    ASSERT_EQ(symlink("loop2", (d.root() / "work/loop1").c_str()), 0);
    ASSERT_EQ(symlink("loop1", (d.root() / "work/loop2").c_str()), 0);
    struct Case {
        std::string target;
        const char *text;
    };
    for (const Case &c : {Case{"socket.txt", "socket.txt cannot be found."}, Case{"file://" + d.root() / "work/loop1", "cannot be resolved"}}) {
        run::Options o = d.options();
        o.set_env("PATHEXT", "");
        run::Result r = run::run(grelt, {"/wait", c.target}, o);
        EXPECT_TRUE(r.exited(1)) << c.target << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find(launch_failed), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(c.text), std::string::npos) << c.target << "\n" << r.out;
    }
    close(s);
}

} // namespace
