// SPDX-License-Identifier: MIT
// The built command on a real terminal, typed at a real interactive bash as
// a user types: the waited program is one job with the command, so pipelines,
// scripts, Ctrl+C, Ctrl+Z, fg and bg, background jobs and polite signals all
// behave as for any job.  Each case runs the command itself and the same
// command with the process area's fork-style fallback (valgrind, old kernels).
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bash_session.h"
#include "job_shell.h"
#include "run.h"
#include "tests/e2e_shell/desktop.h"
#include "tests/process/probe_report.h"

namespace {

using bash_terminal::session;

const std::string probe = GRELT_BIN_DIR "/probe";

class Terminal : public ::testing::TestWithParam<std::string> {
protected:
    const std::string &grelt() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Commands, Terminal,
                         ::testing::Values(GRELT_BIN_DIR "/grelt", GRELT_BIN_DIR "/grelt-fallback"),
                         [](const auto &info) {
                             return std::string(info.param.find("fallback") == std::string::npos ? "Command"
                                                                                                  : "Fallback");
                         });

// A program that traps `signals`, says so, and then runs until its trap
// makes it exit with `code`, appending "trapped" to the file `record`.
std::string trapping_program(const std::string &signals, int code, const std::string &record)
{
    return "sh -c 'trap \"echo trapped >> " + record + "; exit " + std::to_string(code) + "\" " + signals +
           "; while :; do sleep 0.05; done'";
}

pid_t command_of(const session &s);

// The shell of trapping_program (not one of its forks) once its trap is set.
pid_t trapping_shell(const session &s, const std::string &record, int sig)
{
    pid_t found = 0;
    session::within(
        10000,
        [&] {
            for (pid_t pid : s.members())
                if (session::command_line(pid).find("sh -c trap \"echo trapped >> " + record) == 0 &&
                    session::catches(pid, sig) && session::parent(pid) == command_of(s))
                    found = pid;
            return found > 0;
        },
        "the trapping program, its trap set, under the command");
    return found;
}

// The command of the session's one job.
pid_t command_of(const session &s)
{
    const std::string name = s.command().substr(s.command().rfind('/') + 1);
    for (pid_t pid : s.members())
        if (session::command_line(pid).rfind(name + " ", 0) == 0 || session::command_line(pid) == name)
            return pid;
    return 0;
}

// A private desktop whose default application for text files is the
// script `app` (its body), and the environment that reaches it from bash.
struct text_application {
    desktop::Desktop d;
    std::vector<std::pair<std::string, std::string>> env;

    explicit text_application(const std::string &app)
    {
        const std::string path = d.root().write("app.sh", "#!/bin/sh\n" + app, 0755);
        d.entry("org.example.Text", "Exec=" + path + " %f\nMimeType=text/plain;\n");
        d.defaults({{"text/plain", "org.example.Text"}});
        for (const auto &[name, value] : d.options().changes)
            if (value && (name.rfind("XDG_", 0) == 0 || name == "GIO_USE_VFS"))
                env.emplace_back(name, *value);
    }
};

int count_of(const std::string &text, const std::string &word)
{
    int n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        ++n;
    return n;
}

}  // namespace

// A waited program in a pipeline whose other end reads the terminal: one job,
// so nobody is stopped and the reader gets the line.  The waited program
// runs until the reader has written what it read.
TEST_P(Terminal, PipelineWithAReaderOfTheTerminalIsOneJob)
{
    session s(grelt());
    s.line("$G /wait sh -c 'while [ ! -s rec ]; do sleep 0.01; done' | "
           "sh -c 'read x < /dev/tty; echo \"got:$x\" > rec'; echo \"st:$?:\"");
    pid_t reader = s.find("sh -c read x < /dev/tty; echo \"got:$x\" > rec");
    ASSERT_GT(reader, 0);
    s.type("hello\n");
    ASSERT_TRUE(s.expect("st:0:")) << s.screen();
    EXPECT_EQ(run::read_file(s.dir() / "rec"), "got:hello\n");
    EXPECT_EQ(s.screen().find("Stopped"), std::string::npos) << s.screen();
}

// A script that waits for a program: Ctrl+Z stops the script's job as one,
// the prompt is back at once, and fg lets the script end normally.
TEST_P(Terminal, ScriptStopsAsOneJobAndFgContinuesIt)
{
    session s(grelt());
    s.dir().write("s.sh", "$G /wait sleep 3\necho \"script:$?:\"\n");
    s.line("bash s.sh");
    pid_t sleeper = s.find("sleep 3");
    ASSERT_GT(sleeper, 0);
    s.type("\x1a");
    EXPECT_TRUE(s.expect("Stopped", 2000)) << s.screen();
    EXPECT_TRUE(s.prompt(2000)) << s.screen();
    EXPECT_TRUE(session::reaches_state(sleeper, 'T'));
    s.line("fg");
    EXPECT_TRUE(s.expect("script:0:")) << s.screen();
    EXPECT_TRUE(s.prompt());
    EXPECT_EQ(s.status_of("true"), 0);
}

// Ctrl+Z, bg, fg, then Ctrl+C: the program's trap runs and the command ends
// with its code.  A stop of the command alone (kill -TSTP), then fg, the same.
TEST_P(Terminal, CtrlCReachesTheProgramAfterStopsAndContinues)
{
    for (bool command_alone : {false, true}) {
        SCOPED_TRACE(command_alone ? "kill -TSTP of the command" : "Ctrl+Z, bg, fg");
        session s(grelt());
        s.line("$G /wait " + trapping_program("INT", 7, "rec"));
        pid_t program = trapping_shell(s, "rec", SIGINT);
        ASSERT_GT(program, 0) << s.screen();
        pid_t command = command_of(s);
        ASSERT_GT(command, 0);
        if (command_alone) {
            kill(command, SIGTSTP);
            ASSERT_TRUE(s.expect("Stopped")) << s.screen();
            ASSERT_TRUE(s.prompt());
        } else {
            s.type("\x1a");
            ASSERT_TRUE(s.expect("Stopped")) << s.screen();
            ASSERT_TRUE(s.prompt());
            // The program may be a vfork's parent, which waits for its
            // stopped child in 'D' instead.
            EXPECT_TRUE(session::reaches_state(command, 'T'));
            s.line("bg");
            ASSERT_TRUE(s.prompt());
            EXPECT_TRUE(session::within(
                5000, [&] { return session::state(command) != 'T'; }, "the command to run on in the background"));
        }
        s.line("fg");
        EXPECT_TRUE(session::within(
            5000,
            [&] {
                return s.foreground() == getpgid(command) && session::state(command) != 'T' &&
                       session::state(program) != 'T';
            },
            "the job to run in the foreground"));
        s.type("\x03");
        EXPECT_TRUE(s.prompt()) << s.screen();
        EXPECT_EQ(s.status_of(), 7);
        EXPECT_EQ(run::read_file(s.dir() / "rec"), "trapped\n");
        EXPECT_TRUE(s.empties()) << "left behind: " << s.describe() << s.unseen();
    }
}

// A command started in the background, waiting or not: the line typed next
// is bash's, the program's output file stays empty, and a waited program that
// reads stops with its job.
TEST_P(Terminal, BackgroundProgramsNeverTakeTheShellsInput)
{
    for (bool wait : {false, true}) {
        SCOPED_TRACE(wait ? "/wait" : "no wait");
        session s(grelt());
        s.line(std::string("$G ") + (wait ? "/wait " : "") + "cat > out &");
        ASSERT_TRUE(s.prompt());
        if (wait) {
            pid_t cat = s.find("cat");
            ASSERT_GT(cat, 0);
            EXPECT_TRUE(session::reaches_state(cat, 'T'));
            EXPECT_TRUE(session::reaches_state(command_of(s), 'T'));
        }
        s.line("echo shell-$((40+2))");
        EXPECT_TRUE(s.expect("\nshell-42")) << s.screen();
        EXPECT_TRUE(s.prompt());
        if (wait) {
            // bash learns of the stop when it next looks at its children.
            EXPECT_TRUE(session::within(
                10000,
                [&] {
                    const size_t from = s.screen().size();
                    s.line("jobs");
                    return s.prompt() && s.screen().find("Stopped", from) != std::string::npos;
                },
                "bash's jobs to list the job as stopped"))
                << s.screen();
        }
        // Not waited for, cat read in the command's job: it stopped with the
        // command (a job of bash's, which bash may not have seen stop yet),
        // or failed once the command had ended.
        s.line(wait ? "kill %1" : "kill -KILL %1 2>/dev/null");
        EXPECT_TRUE(s.prompt());
        EXPECT_TRUE(s.empties()) << "left behind: " << s.describe() << s.unseen();
        EXPECT_EQ(run::read_file(s.dir() / "out"), "");
    }
}

// SIGTERM or SIGHUP to the command alone, with and without /b: the program's
// trap runs once and the command ends with the program's code; sent to the
// whole job, the trap runs and the code is the program's too.  Sent while the
// job is stopped, it arrives at fg.
TEST_P(Terminal, PoliteSignalsReachTheProgramOnce)
{
    struct {
        const char *options;
        int sig;
        bool whole_job, while_stopped;
    } cases[] = {
        {"/wait", SIGTERM, false, false},     {"/b /wait", SIGTERM, false, false},
        {"/wait", SIGHUP, false, false},      {"/b /wait", SIGHUP, false, false},
        {"/wait", SIGUSR1, false, false},     {"/wait", SIGTERM, true, false},
        {"/wait", SIGHUP, true, false},       {"/wait", SIGTERM, false, true},
        {"/b /wait", SIGQUIT, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.options) + " signal " + std::to_string(c.sig) + (c.whole_job ? " to the job" : "") +
                     (c.while_stopped ? " while stopped" : ""));
        session s(grelt());
        s.line(std::string("$G ") + c.options + " " + trapping_program("TERM HUP QUIT USR1", 5, "rec"));
        pid_t program = trapping_shell(s, "rec", c.sig);
        pid_t command = command_of(s);
        ASSERT_GT(program, 0) << s.screen();
        ASSERT_GT(command, 0);
        if (c.while_stopped) {
            s.type("\x1a");
            ASSERT_TRUE(s.expect("Stopped")) << s.screen();
            ASSERT_TRUE(s.prompt());
            ASSERT_TRUE(session::reaches_state(command, 'T'));
        }
        if (c.whole_job)
            kill(-getpgid(command), c.sig);
        else
            kill(command, c.sig);
        if (c.while_stopped) {
            EXPECT_EQ(run::read_file(s.dir() / "rec"), "");
            s.line("fg");
        }
        EXPECT_TRUE(s.prompt()) << s.screen();
        EXPECT_EQ(s.status_of(), 5);
        // Sent to the whole job, the program got it itself; the command
        // cannot always tell that from a signal to it alone, and may pass
        // it on as well (see pass_on).
        if (c.whole_job)
            EXPECT_GE(count_of(run::read_file(s.dir() / "rec"), "trapped"), 1);
        else
            EXPECT_EQ(run::read_file(s.dir() / "rec"), "trapped\n");
        EXPECT_TRUE(s.empties()) << "left behind: " << s.describe() << s.unseen();
    }
}

// The terminal hangs up (its window closes): bash passes the hangup to its
// jobs, the waited program's trap runs, and nothing is left.
TEST_P(Terminal, HangupReachesTheWaitedProgram)
{
    session s(grelt());
    s.line("$G /wait " + trapping_program("HUP", 4, "rec"));
    pid_t program = trapping_shell(s, "rec", SIGHUP);
    ASSERT_GT(program, 0) << s.screen();
    ASSERT_TRUE(session::within(
        10000, [&] { return session::catches(command_of(s), SIGHUP); }, "the command to catch SIGHUP"))
        << "the wait begins";
    s.hang_up();
    EXPECT_TRUE(session::within(
        10000, [&] { return run::read_file(s.dir() / "rec").size() > 0; }, "the program's trap to write its record"));
    EXPECT_GE(count_of(run::read_file(s.dir() / "rec"), "trapped"), 1);
    EXPECT_TRUE(s.empties()) << "left behind: " << s.describe() << s.unseen();
}

// SIGKILL of the command, which nothing can pass on: the program ends within
// a second all the same.
TEST_P(Terminal, SigkillOfTheCommandEndsTheProgram)
{
    for (const char *options : {"/wait", "/b /wait"}) {
        SCOPED_TRACE(options);
        session s(grelt());
        s.line(std::string("$G ") + options + " sleep 30");
        pid_t program = s.find("sleep 30");
        pid_t command = command_of(s);
        ASSERT_GT(program, 0);
        ASSERT_GT(command, 0);
        // The job holds the program once the command passes signals on.
        ASSERT_TRUE(session::within(
            10000, [&] { return session::catches(command, SIGTERM); }, "the command to catch SIGTERM"))
            << "the wait begins";
        kill(command, SIGKILL);
        EXPECT_TRUE(process_checks::ends_within(program, 1000));
        EXPECT_TRUE(s.prompt());
    }
}

// Ctrl+C under /wait ends the program and gives 130 within a second; a waited
// program reads the terminal.
TEST_P(Terminal, CtrlCAndTypedInputReachTheWaitedProgram)
{
    session s(grelt());
    s.line("$G /wait sleep 30");
    pid_t program = s.find("sleep 30");
    ASSERT_GT(program, 0);
    ASSERT_TRUE(session::within(
        10000, [&] { return session::catches(command_of(s), SIGINT); }, "the command to catch SIGINT"))
        << "the wait begins";
    s.type("\x03");
    EXPECT_TRUE(s.prompt(1000)) << s.screen();
    EXPECT_EQ(s.status_of(), 130);

    s.line("$G /wait sh -c 'read x; echo \"got:$x\"'");
    pid_t reader = s.find("sh -c read x; echo \"got:$x\"");
    ASSERT_GT(reader, 0);
    ASSERT_TRUE(session::within(
        10000, [&] { return session::reading_input(reader); }, "the program to read its standard input"));
    s.type("hello\n");
    EXPECT_TRUE(s.expect("got:hello")) << s.screen();
    EXPECT_EQ(s.status_of(), 0);
}

// A program nobody waits for, from the prompt, that reads the terminal once
// the shell has it back: the next line is bash's, the program's read fails,
// and nothing is left running.
TEST_P(Terminal, UnwaitedProgramNeverTakesTheShellsKeystrokes)
{
    session s(grelt());
    s.line("$G sh -c 'while [ ! -e go ]; do sleep 0.01; done; read x; echo \"got:$x:$?\" > rec'");
    ASSERT_TRUE(s.prompt());
    s.dir().write("go", "");
    ASSERT_TRUE(s.empties()) << "left behind: " << s.describe() << s.unseen();
    EXPECT_EQ(run::read_file(s.dir() / "rec"), "got::1\n");
    s.line("echo shell-$((40+2))");
    EXPECT_TRUE(s.expect("\nshell-42")) << s.screen();
}

// The interpreter with no target (a plain sh here, which would retry a
// terminal it can no longer have for ever): nothing is left running, the
// terminal is as it was, and the next line is bash's.
TEST_P(Terminal, NoTargetLeavesNothingRunning)
{
    session s(grelt());
    const std::string before = s.settings();
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(s.status_of("SHELL=/bin/sh $G"), 0);
    EXPECT_TRUE(s.empties(5000)) << "left behind: " << s.describe() << s.unseen();
    EXPECT_EQ(s.settings(), before);
    // cmd /k goes on reading commands after its line: the same.
    EXPECT_EQ(s.status_of("SHELL=/bin/sh $G cmd /k 'echo k-line'"), 0);
    EXPECT_TRUE(s.empties(5000)) << "left behind: " << s.describe() << s.unseen();
    EXPECT_EQ(s.settings(), before);
    s.line("echo shell-$((40+2))");
    EXPECT_TRUE(s.expect("\nshell-42")) << s.screen();
    // Waited for, the interpreter is the user's to type at.
    s.line("SHELL=/bin/sh $G /wait");
    s.line("echo inner-$((1+2)); exit 6");
    EXPECT_TRUE(s.expect("inner-3")) << s.screen();
    EXPECT_EQ(s.status_of(), 6);
}

// A script starts a program without waiting, on either road, and goes on
// with a step of its own: Ctrl+C or Ctrl+Z during that step ends or stops
// the script alone.  The program, a job of its own, runs on and its output
// reached the terminal; what is typed next is bash's, and a waited program
// still reads the terminal.
TEST_P(Terminal, UnwaitedProgramIsOutOfReachOfTheScriptsKeys)
{
    const std::string program = "echo started-$((6*7)); exec sleep 100";
    text_application app(program + "\n");
    for (bool shell_road : {false, true}) {
        for (bool ctrl_z : {false, true}) {
            SCOPED_TRACE(std::string(shell_road ? "a document" : "a program") + (ctrl_z ? ", Ctrl+Z" : ", Ctrl+C"));
            session s(grelt(), app.env);
            s.dir().write("note.txt", "some text\n");
            s.dir().write("s.sh", "$G " + (shell_road ? "note.txt" : "sh -c '" + program + "'") +
                                      "\nsleep 5\necho script-end\n");
            s.line("bash s.sh");
            EXPECT_TRUE(s.expect("\nstarted-42")) << s.screen();
            pid_t unwaited = s.find("sleep 100");
            pid_t step = s.find("sleep 5");
            ASSERT_GT(unwaited, 0);
            ASSERT_GT(step, 0);
            const pid_t script_job = getpgid(step);
            EXPECT_NE(getpgid(unwaited), script_job);
            EXPECT_EQ(getsid(unwaited), s.shell());
            if (ctrl_z) {
                s.type("\x1a");
                ASSERT_TRUE(s.expect("Stopped")) << s.screen();
                ASSERT_TRUE(s.prompt());
                EXPECT_TRUE(session::reaches_state(step, 'T'));
                s.line("kill -KILL %1");
            } else {
                s.type("\x03");
            }
            ASSERT_TRUE(s.prompt()) << s.screen();
            EXPECT_TRUE(session::within(
                10000, [&] { return s.members() == std::set<pid_t>{unwaited}; }, "the script's job to end"))
                << s.describe();
            EXPECT_EQ(s.screen().find("script-end"), std::string::npos) << s.screen();
            EXPECT_EQ(session::state(unwaited), 'S');

            s.line("echo shell-$((40+2))");
            EXPECT_TRUE(s.expect("\nshell-42")) << s.screen();
            ASSERT_TRUE(s.prompt());
            s.line("$G /wait cat");
            pid_t cat = s.find("cat");
            ASSERT_GT(cat, 0);
            ASSERT_TRUE(session::within(
                10000, [&] { return session::reading_input(cat); }, "cat to read the terminal"));
            s.type("typed-line\n");
            // The terminal's echo, then cat's copy.
            EXPECT_TRUE(s.expect("typed-line") && s.expect("typed-line")) << s.screen();
            s.type("\x04");
            EXPECT_EQ(s.status_of(), 0) << s.screen();
            EXPECT_EQ(session::state(unwaited), 'S');
            kill(unwaited, SIGKILL);
            EXPECT_TRUE(s.empties()) << "left behind: " << s.describe() << s.unseen();
        }
    }
}

// An application opened for a document and waited for shares the command's
// job, as a waited program does: the terminal's Ctrl+C reaches it and the
// command ends with its code.
TEST_P(Terminal, CtrlCReachesTheWaitedApplicationOfADocument)
{
    text_application app("trap 'echo trapped > rec; exit 9' INT\nwhile :; do sleep 0.05; done\n");
    session s(grelt(), app.env);
    s.dir().write("note.txt", "some text\n");
    s.line("$G /wait note.txt");
    pid_t application = 0;
    ASSERT_TRUE(session::within(
        10000,
        [&] {
            for (pid_t pid : s.members())
                if (session::command_line(pid).find("/app.sh ") != std::string::npos &&
                    session::catches(pid, SIGINT) && session::catches(command_of(s), SIGINT))
                    application = pid;
            return application > 0;
        },
        "the application's trap and the command's wait"));
    EXPECT_EQ(getpgid(application), getpgid(command_of(s)));
    s.type("\x03");
    EXPECT_TRUE(s.prompt(5000)) << s.screen();
    EXPECT_EQ(s.status_of(), 9);
    EXPECT_EQ(run::read_file(s.dir() / "rec"), "trapped\n");
    EXPECT_TRUE(s.empties()) << "left behind: " << s.describe() << s.unseen();
}

// A program that puts the terminal in raw mode and restores it in its trap:
// SIGTERM to the command gives the program the chance, and the terminal is
// as before.
TEST_P(Terminal, PoliteEndLeavesTheTerminalAsItWas)
{
    session s(grelt());
    const std::string before = s.settings();
    ASSERT_FALSE(before.empty());
    s.line("$G /wait sh -c 'old=$(stty -g); stty raw -echo; trap \"stty $old; echo trapped > rec; exit 3\" TERM; "
           "while :; do sleep 0.05; done'");
    pid_t program = 0;
    ASSERT_TRUE(session::within(
        10000,
        [&] {
            for (pid_t pid : s.members())
                if (session::command_line(pid).rfind("sh -c old=", 0) == 0 && session::catches(pid, SIGTERM) &&
                    session::parent(pid) == command_of(s))
                    program = pid;
            return program > 0;
        },
        "the raw-mode program, its trap set, under the command"));
    kill(command_of(s), SIGTERM);
    EXPECT_TRUE(s.prompt()) << s.screen();
    EXPECT_EQ(s.status_of(), 3);
    EXPECT_EQ(s.settings(), before);
}

// Where the program runs: on a terminal in the command's own group when it
// is waited for or has no console of its own, in the foreground or the
// background, and in a group of its own in the session when nobody waits
// for its console; a session of its own without a terminal.
TEST_P(Terminal, SessionAndGroupOfTheProgram)
{
    using job_shell::placement;
    enum where_it_runs { command_job, own_group, own_session };
    struct {
        placement where;
        std::vector<std::string> options;
        where_it_runs runs;
    } cases[] = {
        {placement::foreground, {"/wait"}, command_job},  {placement::background, {"/wait"}, command_job},
        {placement::no_terminal, {"/wait"}, own_session}, {placement::foreground, {"/b", "/wait"}, command_job},
        {placement::no_terminal, {"/b", "/wait"}, command_job},
        {placement::foreground, {}, own_group},           {placement::background, {}, own_group},
        {placement::no_terminal, {}, own_session},        {placement::foreground, {"/b"}, command_job},
    };
    for (const auto &c : cases) {
        run::TempDir dir;
        std::vector<std::string> args = {grelt()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back("Z:" + probe);
        job_shell::session s(c.where, [&] {
            std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LC_ALL=C", "PROBE_OUT=" + (dir / "report")};
            std::vector<char *> envp = run::detail::pointers(env);
            std::vector<char *> argv = run::detail::pointers(args);
            execve(args[0].c_str(), argv.data(), envp.data());
        });
        std::string end = s.event();
        SCOPED_TRACE(std::to_string(static_cast<int>(c.where)) + " " + std::to_string(c.options.size()) +
                     " options");
        ASSERT_EQ(end.rfind("exit 0 0", 0), 0u) << end;
        // A program nobody waits for may report after the command's end.
        ASSERT_TRUE(support::eventually([&] { return probe_report(run::read_file(dir / "report")).complete(); },
                                        std::chrono::seconds(10), "the probe's report"));
        probe_report p(run::read_file(dir / "report"));
        EXPECT_EQ(p.number("sid"), c.runs == own_session ? p.number("pid") : s.shell());
        EXPECT_EQ(p.number("pgid"), c.runs == command_job ? s.job() : p.number("pid"));
    }
}

// Sequences of job-control moves and signals, drawn from a fixed seed, each
// followed by the state it must lead to: the program sees every signal sent
// to the command alone exactly once, the job stops and continues as one,
// and at the end the command has the program's code, nothing is left and
// the terminal is as it was.
TEST_P(Terminal, SequencesOfSignalsAndJobMoves)
{
    enum move { ctrl_z_fg, tstp_fg, ctrl_z_bg_fg, usr1, usr2_while_stopped };
    unsigned seed = 18;
    auto next = [&seed](unsigned n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    for (int round = 0; round < 3; ++round) {
        session s(grelt());
        s.dir().write("prog.sh", "n=0\n"
                                 "trap 'n=$((n+1)); echo $n > count' USR1 USR2\n"
                                 "trap 'exit 7' INT\n"
                                 "trap 'exit 5' TERM\n"
                                 "while :; do sleep 0.05; done\n");
        const std::string before = s.settings();
        ASSERT_FALSE(before.empty());
        s.line("$G /wait sh prog.sh");
        pid_t program = 0, command = 0;
        ASSERT_TRUE(session::within(
            10000,
            [&] {
                command = command_of(s);
                for (pid_t pid : s.members())
                    if (session::command_line(pid) == "sh prog.sh" && session::parent(pid) == command &&
                        session::catches(pid, SIGTERM))
                        program = pid;
                return program > 0 && session::catches(command, SIGUSR1);
            },
            "the program's traps and the command's wait"));
        int sent = 0;
        std::string moves;
        auto counted = [&] {
            return session::within(
                10000, [&] { return run::read_file(s.dir() / "count") == std::to_string(sent) + "\n"; },
                "the program to count " + std::to_string(sent) + " signals");
        };
        auto stopped = [&] { return s.expect("Stopped") && s.prompt() && session::reaches_state(command, 'T'); };
        auto running = [&](bool foreground) {
            return session::within(
                10000,
                [&] {
                    return session::state(command) != 'T' && session::state(program) != 'T' &&
                           (!foreground || s.foreground() == getpgid(command));
                },
                foreground ? "the job to run in the foreground" : "the job to run in the background");
        };
        for (int step = 0; step < 6; ++step) {
            const move m = static_cast<move>(next(5));
            moves += std::to_string(m);
            SCOPED_TRACE("moves " + moves);
            switch (m) {
            case ctrl_z_fg:
            case ctrl_z_bg_fg:
                s.type("\x1a");
                ASSERT_TRUE(stopped()) << s.screen();
                if (m == ctrl_z_bg_fg) {
                    s.line("bg");
                    ASSERT_TRUE(s.prompt());
                    ASSERT_TRUE(running(false));
                }
                s.line("fg");
                ASSERT_TRUE(running(true));
                break;
            case tstp_fg:
                kill(command, SIGTSTP);
                ASSERT_TRUE(stopped()) << s.screen();
                s.line("fg");
                ASSERT_TRUE(running(true));
                break;
            case usr1:
                kill(command, SIGUSR1);
                ++sent;
                ASSERT_TRUE(counted()) << run::read_file(s.dir() / "count");
                break;
            case usr2_while_stopped:
                s.type("\x1a");
                ASSERT_TRUE(stopped()) << s.screen();
                kill(command, SIGUSR2);
                ++sent;
                s.line("fg");
                ASSERT_TRUE(counted()) << run::read_file(s.dir() / "count");
                ASSERT_TRUE(running(true));
                break;
            }
        }
        const bool by_ctrl_c = next(2) == 0;
        if (by_ctrl_c)
            s.type("\x03");
        else
            kill(command, SIGTERM);
        ASSERT_TRUE(s.prompt()) << s.screen();
        EXPECT_EQ(s.status_of(), by_ctrl_c ? 7 : 5) << "moves " << moves;
        EXPECT_TRUE(s.empties()) << "left behind: " << s.describe() << s.unseen();
        EXPECT_EQ(s.settings(), before);
    }
}
