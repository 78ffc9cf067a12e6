// SPDX-License-Identifier: MIT
// cmd /k typed at a real interactive bash: after its line the user's bash
// goes on as an interactive shell on the same terminal, reads what is typed,
// and its exit is the command's exit; with a console of its own and, with
// /b, without one.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "bash_session.h"
#include "run.h"

namespace {

class TerminalInterpreter : public testing::TestWithParam<bool> {};

TEST_P(TerminalInterpreter, KeepGoingIsAnInteractiveShellOnTheTerminal)
{
    bash_terminal::session s(GRELT_BIN_DIR "/grelt");
    s.line(std::string("unset BASH_ENV ENV; $G ") + (GetParam() ? "/b " : "") + "/wait cmd /k \"echo first-line\"");
    // The typed line echoes the text too; the interpreter's output stands
    // alone on a line of its own.
    // What is typed waits in the terminal for the shell that reads it (whose
    // prompt is the machine's own: it reads the system's bashrc).
    ASSERT_TRUE(s.expect("\nfirst-line")) << s.describe() << s.unseen();
    s.line("echo $((6*7))");
    EXPECT_TRUE(s.expect("\n42")) << s.describe() << s.unseen();
    s.line("exit 5");
    ASSERT_TRUE(s.prompt()) << s.describe() << s.unseen();
    EXPECT_EQ(s.status_of(), 5) << s.describe();
}

INSTANTIATE_TEST_SUITE_P(Consoles, TerminalInterpreter, testing::Values(false, true),
                         [](const auto &info) { return std::string(info.param ? "SameGroup" : "OwnConsole"); });

} // namespace
