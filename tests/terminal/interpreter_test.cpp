// SPDX-License-Identifier: MIT
// cmd /k on a real terminal: after its line the user's real bash goes on as
// an interactive shell on the same terminal, reads what is typed, and its
// exit is the command's exit; with a console of its own or, with /b, in the
// command's group.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "job_shell.h"
#include "run.h"

namespace {

class TerminalInterpreter : public testing::TestWithParam<bool> {};

TEST_P(TerminalInterpreter, KeepGoingIsAnInteractiveShellOnTheTerminal)
{
    if (access("/bin/bash", X_OK) != 0)
        GTEST_SKIP() << "no /bin/bash";
    run::TempDir home;
    const std::string grelt = GRELT_BIN_DIR "/grelt";
    std::vector<std::string> argv = {grelt, "/wait", "cmd", "/k", "echo first-line"};
    if (GetParam())
        argv.insert(argv.begin() + 1, "/b");
    job_shell::session s(job_shell::placement::foreground, [&] {
        run::Options o;
        o.set_env("SHELL", "/bin/bash").set_env("HOME", home.path()).set_env("LC_ALL", "C");
        o.unset_env("LANGUAGE").unset_env("VORNDEBUG").unset_env("PROBE_OUT").unset_env("BASH_ENV");
        std::vector<std::string> env = run::detail::environment(o);
        std::vector<char *> envp = run::detail::pointers(env), args = run::detail::pointers(argv);
        execve(grelt.c_str(), args.data(), envp.data());
        _exit(127);
    });
    // What is typed waits in the terminal for the shell that reads it.
    ASSERT_TRUE(s.screen_shows("first-line")) << s.screen();
    s.type("echo $((6*7))\n");
    EXPECT_TRUE(s.screen_shows("42")) << s.screen();
    s.type("exit 5\n");
    int code = -1, signal = -1, foreground = -1;
    std::string ended = s.event();
    ASSERT_EQ(std::sscanf(ended.c_str(), "exit %d %d %d", &code, &signal, &foreground), 3) << ended;
    EXPECT_EQ(code, 5) << s.screen();
}

INSTANTIATE_TEST_SUITE_P(Consoles, TerminalInterpreter, testing::Values(false, true),
                         [](const auto &info) { return std::string(info.param ? "SameGroup" : "OwnConsole"); });

} // namespace
