// SPDX-License-Identifier: MIT
// The built command on a real terminal, started by a job-control shell the
// way a user starts it at the prompt: Ctrl+C, Ctrl+Z and fg, typed input,
// programs nobody waits for, and the command's own end.  Each case runs the
// command itself and, beside it, the same launch through the layer with the
// fork-style fallback forced (as valgrind and old kernels run it).
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "job_shell.h"
#include "run.h"
#include "tests/process/probe_report.h"
#include "vorn/process.h"
#include "vorn/runtime.h"

void vorn_process_force_fallback(bool on);

namespace {

using job_shell::placement;
using job_shell::session;

const std::string grelt_bin = GRELT_BIN_DIR "/grelt";
const std::string probe = GRELT_BIN_DIR "/probe";

enum class launcher { command, fallback };

const char *name_of(launcher l)
{
    return l == launcher::command ? "the command" : "the layer's fallback";
}

std::vector<std::string> job_environment(const std::vector<std::pair<std::string, std::string>> &extra = {})
{
    run::Options o;
    o.unset_env("LANGUAGE").set_env("LC_ALL", "C").unset_env("VORNDEBUG").unset_env("PATHEXT");
    o.set_env("PATH", "/usr/bin:/bin").set_env("SHELL", "/bin/bash");
    for (const char *v : {"PROBE_OUT", "PROBE_EXIT", "PROBE_SLEEP", "PROBE_SIGNAL", "PROBE_FORK"})
        o.unset_env(v);
    for (const auto &[name, value] : extra)
        o.set_env(name, value);
    return run::detail::environment(o);
}

// A program's Unix path along PATH.
std::string program_path(const std::string &name)
{
    if (name.find('/') != std::string::npos)
        return name;
    for (const char *dir : {"/usr/bin/", "/bin/"})
        if (access((dir + name).c_str(), X_OK) == 0)
            return dir + name;
    return name;
}

// One argument as the platform's command line quotes it.
std::u16string quoted(const std::string &arg)
{
    std::u16string wide = vorn_utf16_from_bytes(arg), out = u"\"";
    size_t backslashes = 0;
    for (char16_t c : wide) {
        if (c == u'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == u'"' ? 2 * backslashes + 1 : backslashes, u'\\');
        backslashes = 0;
        out += c;
    }
    out.append(2 * backslashes, u'\\');
    return out + u"\"";
}

// What the command does for `/wait` (or `/b /wait`, or neither) and an
// image, through the layer in this process: a console of its own unless
// /b, Ctrl+C ignored, a kill-on-close job, the wait, the program's code.
[[noreturn]] void launch_through_layer(const std::vector<std::string> &args)
{
    vorn_process_force_fallback(true);
    bool wait = false, own_console = true;
    size_t i = 0;
    for (; i < args.size() && args[i][0] == '/'; ++i) {
        wait |= args[i] == "/wait";
        own_console &= args[i] != "/b";
    }
    const std::string &target = args.at(i);
    std::u16string image = vorn_utf16_from_bytes(target.compare(0, 2, "Z:") == 0 ? target : "Z:" + program_path(target));
    std::u16string line = u"\"" + image + u"\"";
    for (++i; i < args.size(); ++i) {
        line += u' ';
        line += quoted(args[i]);
    }
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(image.c_str(), line.data(), nullptr, nullptr, FALSE, own_console ? CREATE_NEW_CONSOLE : 0,
                        nullptr, nullptr, &si, &pi))
        _exit(120);
    if (!wait)
        _exit(0);
    SetConsoleCtrlHandler(nullptr, TRUE);
    HANDLE job = CreateJobObjectA(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info);
    AssignProcessToJobObject(job, pi.hProcess);
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 121;
    GetExitCodeProcess(pi.hProcess, &code);
    _exit(static_cast<int>(code));
}

// The job: grelt with `args`, or the layer doing what grelt does.
std::function<void()> job(launcher l, std::vector<std::string> args,
                          std::vector<std::pair<std::string, std::string>> extra_env = {})
{
    return [l, args, extra_env] {
        std::vector<std::string> env = job_environment(extra_env);
        std::vector<char *> envp = run::detail::pointers(env);
        if (l == launcher::fallback) {
            environ = envp.data();
            launch_through_layer(args);
        }
        std::vector<std::string> argv = {grelt_bin};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char *> pointers = run::detail::pointers(argv);
        execve(grelt_bin.c_str(), pointers.data(), envp.data());
        _exit(127);
    };
}

struct ended {
    int code = -2, signal = -2;
    pid_t foreground = -2;  // the terminal's foreground group when it ended
};

ended parse_exit(const std::string &event)
{
    ended e;
    std::sscanf(event.c_str(), "exit %d %d %d", &e.code, &e.signal, &e.foreground);
    return e;
}

// Whether every process of the shell's session but the shell ends within
// `ms`.
bool session_empties(const session &s, int ms = 10000)
{
    const long long deadline = run::detail::now_ms() + ms;
    for (pid_t pid : s.members()) {
        long long left = deadline - run::detail::now_ms();
        if (left <= 0 || !process_checks::ends_within(pid, static_cast<int>(left)))
            break;
    }
    std::set<pid_t> left = s.members();
    for (pid_t pid : left)
        ADD_FAILURE() << "left behind: " << pid << " " << session::state(pid) << " "
                      << run::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    return left.empty();
}

class Terminal : public ::testing::TestWithParam<launcher> {};

INSTANTIATE_TEST_SUITE_P(Launchers, Terminal, ::testing::Values(launcher::command, launcher::fallback),
                         [](const auto &info) {
                             return std::string(info.param == launcher::command ? "Command" : "Fallback");
                         });

}  // namespace

// Ctrl+C reaches the waited program, which the terminal's foreground is, and
// the command ends with its code; the terminal is the command's group again
// when it ends, and then the shell's.
TEST_P(Terminal, CtrlCEndsTheWaitedProgram)
{
    session s(placement::foreground, job(GetParam(), {"/wait", "sleep", "30"}));
    pid_t program = s.program_in_foreground();
    ASSERT_GT(program, 0) << "the program never got the terminal";
    s.type("\x03");
    ended e = parse_exit(s.event(5000));
    EXPECT_EQ(e.code, 130) << name_of(GetParam()) << ", signal " << e.signal;
    EXPECT_EQ(e.foreground, s.job()) << "the terminal goes back to the command's group";
    EXPECT_EQ(s.foreground(), s.shell());
    EXPECT_TRUE(process_checks::ends_within(program, 5000));
}

// What is typed reaches the waited program, and nothing is lost.
TEST_P(Terminal, TypedLineReachesTheWaitedProgram)
{
    session s(placement::foreground, job(GetParam(), {"/wait", "sh", "-c", "read x; echo \"got:$x\""}));
    ASSERT_GT(s.program_in_foreground(), 0);
    s.type("hello\n");
    EXPECT_TRUE(s.screen_shows("got:hello")) << s.screen();
    EXPECT_EQ(parse_exit(s.event()).code, 0);
}

// Ctrl+Z stops the program and the command with it, and the terminal is the
// shell's; fg continues both, and the program has the terminal again.
TEST_P(Terminal, CtrlZStopsBothAndFgContinuesBoth)
{
    session s(placement::foreground, job(GetParam(), {"/wait", "sh", "-c", "read x; echo \"got:$x\"; exit 3"}));
    pid_t program = s.program_in_foreground();
    ASSERT_GT(program, 0);
    ASSERT_TRUE(session::reading_terminal(program));
    s.type("\x1a");
    int sig = 0, was = 0;
    std::string stopped = s.event();
    ASSERT_EQ(std::sscanf(stopped.c_str(), "stopped %d %d", &sig, &was), 2) << stopped;
    // Natively the stop the program got; where children are forked copies
    // (valgrind, the forced fallback) it may be SIGSTOP.
    if (GetParam() == launcher::command && !getenv("GRELT_UNDER_TEST"))
        EXPECT_EQ(sig, SIGTSTP);
    else
        EXPECT_TRUE(sig == SIGTSTP || sig == SIGSTOP) << sig;
    EXPECT_EQ(was, s.job()) << "the command takes the terminal back before it stops";
    EXPECT_EQ(session::state(program), 'T') << "the program is stopped too";
    EXPECT_EQ(session::state(s.job()), 'T');

    s.say('f');
    EXPECT_EQ(s.program_in_foreground(), program) << "continued, the command hands the terminal back";
    s.type("hello\n");
    EXPECT_TRUE(s.screen_shows("got:hello")) << s.screen();
    EXPECT_EQ(parse_exit(s.event()).code, 3);
}

// A program nobody waits for is a background job: the line typed next is
// the shell's, and the program is gone once the command has ended.
TEST_P(Terminal, ProgramNotWaitedForNeverTakesTheShellsInput)
{
    run::TempDir dir;
    session s(placement::foreground,
              job(GetParam(), {"sh", "-c", "read x; echo \"got:$x\" > " + (dir / "got")}));
    ended e = parse_exit(s.event());
    EXPECT_EQ(e.code, 0);
    EXPECT_EQ(e.foreground, s.job()) << "the program never had the terminal";
    ASSERT_TRUE(s.readers_settle());
    s.say('r');
    s.type("hello\n");
    EXPECT_EQ(s.event(), "line hello");
    EXPECT_TRUE(session_empties(s)) << "a process is left behind";
    EXPECT_EQ(run::read_file(dir / "got").find("hello"), std::string::npos) << run::read_file(dir / "got");
}

// SIGKILL to the command while the program has the terminal: the job's
// watchdog ends the program all the same.
TEST_P(Terminal, SigkillOfTheCommandEndsTheProgram)
{
    session s(placement::foreground, job(GetParam(), {"/wait", "sleep", "30"}));
    pid_t program = s.program_in_foreground();
    ASSERT_GT(program, 0);
    kill(s.job(), SIGKILL);
    EXPECT_EQ(parse_exit(s.event()).signal, SIGKILL);
    EXPECT_TRUE(process_checks::ends_within(program, 5000)) << name_of(GetParam());
}

// With /b the program stays in the command's group, which the terminal's
// Ctrl+C reaches as a whole: the command ignores it and passes on 130.
TEST_P(Terminal, CtrlCWithBStaysInTheCommandsGroup)
{
    session s(placement::foreground, job(GetParam(), {"/b", "/wait", "sleep", "30"}));
    ASSERT_TRUE(process_checks::ignores_within(s.job(), SIGINT, 10000)) << "the wait begins";
    EXPECT_EQ(s.foreground(), s.job());
    s.type("\x03");
    ended e = parse_exit(s.event(5000));
    EXPECT_EQ(e.code, 130) << "signal " << e.signal;
}

// Where the program runs: a group of its own in the command's session on the
// terminal's foreground, else a session of its own; with /b the command's
// own group.
TEST_P(Terminal, SessionAndGroupOfTheProgram)
{
    struct {
        placement where;
        std::vector<std::string> options;
        bool own_session, own_group;
    } cases[] = {
        {placement::foreground, {"/wait"}, false, true},
        {placement::background, {"/wait"}, true, true},
        {placement::no_terminal, {"/wait"}, true, true},
        {placement::foreground, {"/b", "/wait"}, false, false},
    };
    for (const auto &c : cases) {
        run::TempDir dir;
        std::vector<std::string> args = c.options;
        args.push_back("Z:" + probe);
        session s(c.where, job(GetParam(), args, {{"PROBE_OUT", dir / "report"}}));
        ended e = parse_exit(s.event());
        probe_report p(run::read_file(dir / "report"));
        SCOPED_TRACE(static_cast<int>(c.where));
        ASSERT_EQ(e.code, 0);
        ASSERT_TRUE(p.complete());
        EXPECT_EQ(p.number("sid"), c.own_session ? p.number("pid") : s.shell());
        EXPECT_EQ(p.number("pgid"), c.own_group ? p.number("pid") : s.job());
    }
}

// The command interpreter with no arguments, on a terminal: a background job
// that never takes the shell's keystrokes, with the terminal the shell's as
// before.  (An interactive shell that starts only once the command has ended
// finds its group orphaned: it can no longer be stopped for the terminal, and
// may hold on to it: the test's shell ends it.)
TEST(TerminalCommand, NoArgumentsLeavesTheKeyboardToTheShell)
{
    // The interactive shell reads its startup files and keeps its history
    // in a home of its own, never the user's.
    run::TempDir home;
    session s(placement::foreground, job(launcher::command, {}, {{"HOME", home.path()}}));
    ended e = parse_exit(s.event());
    EXPECT_EQ(e.code, 0);
    EXPECT_EQ(e.foreground, s.job());
    EXPECT_EQ(s.foreground(), s.shell());
    ASSERT_TRUE(s.readers_settle());
    s.say('r');
    s.type("echo who-reads-this\n");
    EXPECT_EQ(s.event(), "line echo who-reads-this");
}
