// SPDX-License-Identifier: MIT
// The built command, end to end: grelt starts the probe, which reports what
// it got.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "job_ready.h"
#include "run.h"
#include "support.h"
#include "tests/process/probe_report.h"

namespace {

using namespace std::chrono_literals;

// Serves as a PATH entry, a working directory and the text a reported cwd is compared with, so it
// must be spelled just as the probe reports it. The bare name "probe" must also resolve in it.
const std::string bin_dir = GRELT_BIN_DIR;
const std::string grelt_bin = support::grelt_path();
const std::string probe = support::probe_path();

using support::dos_bytes;

// The starting environment for the tests here. A test takes a copy and sets what it needs on top,
// so a later set_env has to win over the unset_env made here, as with VORNDEBUG in the trace test.
run::Options base_options()
{
    run::Options o;
    // English texts, no trace lines unless a test asks for them.
    o.unset_env("LANGUAGE").set_env("LC_ALL", "C").unset_env("VORNDEBUG");
    // These variables steer the probe. One left over in the tester's own environment, say
    // PROBE_EXIT=3, would fail the tests that expect exit code 0, so a new PROBE_ variable belongs
    // in this list too.
    for (const char *v : {"PROBE_OUT", "PROBE_EXIT", "PROBE_SLEEP", "PROBE_SIGNAL", "PROBE_FORK", "PROBE_CLOSE_STDOUT"})
        o.unset_env(v);
    return o;
}

// Runs the command to its end and hands back its exit state and captured output. The default
// argument is evaluated anew at each call, so options changed by one test don't reach the next.
run::Result grelt(const std::vector<std::string> &args, run::Options o = base_options())
{
    return run::run(grelt_bin, args, o);
}

const char usage_line[] = "Usage:";

}  // namespace

using namespace process_checks;

// Each bad command line must end with exit code 1 and the usage text on standard output. The word
// "argc" in the output is taken as the sign that the probe ran, here and in later tests, so its
// absence shows that nothing was started.
TEST(CommandLine, WrongCommandLinesGiveTheUsageText)
{
    struct {
        std::vector<std::string> args;
        // Empty means that standard error must be empty, not that it goes unchecked: "/?" and an
        // unknown machine word print the usage text alone.
        std::string err;  // the err line before the usage text, if any
    } cases[] = {
        {{"/?"}, ""},
        {{"/minimized", dos_bytes(probe)}, "Unknown option 'L\"/minimized\"'"},
        {{"/", dos_bytes(probe)}, "Unknown option 'L\"/\"'"},
        {{"/wait", "/d"}, "you must specify a directory path for the /d option"},
        {{"/node"}, "missing argument for L\"/node\""},
        {{"/machine", "ia64", dos_bytes(probe)}, ""},
    };
    for (const auto &c : cases) {
        run::Result r = grelt(c.args);
        SCOPED_TRACE(c.args[0]);
        EXPECT_TRUE(r.exited(1)) << r.exit_code << " " << r.signal;
        EXPECT_NE(r.out.find(usage_line), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("argc"), std::string::npos) << "nothing may start";
        if (c.err.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            // The channel prefix and the message are looked for separately, so what the log line
            // holds around them is left open.
            EXPECT_NE(r.err.find(":err:grelt:"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        }
    }
    // Options are whole words without regard to case.
    run::Result r = grelt({"/WAIT", "/MIN", dos_bytes(probe)});
    EXPECT_TRUE(r.exited(0)) << r.out;
    EXPECT_TRUE(probe_report(r.out).complete());
}

// The second case finds the probe only through the middle entry of PATH. The third has no PATH
// entry that leads to it, so only the search of the current directory can succeed.
TEST(Launch, FullPathBareNameOnPathAndInTheCurrentDirectory)
{
    run::TempDir dir;
    struct {
        std::string name, path, cwd;
    } cases[] = {
        {dos_bytes(probe), "/usr/bin:/bin", dir.path()},
        {"probe", "/usr/bin:" + bin_dir + ":/bin", dir.path()},
        {"probe", "/usr/bin:/bin", bin_dir},
    };
    for (const auto &c : cases) {
        run::Options o = base_options();
        o.set_env("PATH", c.path);
        o.cwd = c.cwd;
        run::Result r = grelt({"/wait", c.name}, o);
        probe_report report(r.out);
        EXPECT_TRUE(r.exited(0) && report.complete()) << c.name << " in " << c.cwd << ": " << r.out;
        // The program's first argument is its full Unix path, even where the command was given a
        // DOS path or just "probe".
        EXPECT_EQ(report.args(), std::vector<std::string>{probe}) << c.name;
        EXPECT_EQ(report.value("cwd"), c.cwd);
    }
}

TEST(Launch, WaitPassesTheExitCodeThrough)
{
    struct {
        const char *variable, *value;
        // A program that dies by a signal is reported as 128 plus the signal number, so signal 15
        // gives 143.
        int code;
    } cases[] = {
        {"PROBE_EXIT", "3", 3},
        {"PROBE_EXIT", "0", 0},
        {"PROBE_EXIT", "255", 255},
        {"PROBE_SIGNAL", "15", 143},
    };
    for (const auto &c : cases) {
        run::Options o = base_options();
        o.set_env(c.variable, c.value);
        run::Result r = grelt({"/wait", dos_bytes(probe)}, o);
        EXPECT_TRUE(r.exited(c.code)) << c.variable << "=" << c.value << ": " << r.exit_code << " " << r.signal;
    }
}

TEST(Launch, WithoutWaitTheCommandEndsWhileTheProgramRuns)
{
    run::TempDir dir;
    run::Options o = base_options();
    // The exit code 3 tells the two outcomes apart: a command that waited would pass on 3, while
    // one that doesn't wait ends with 0.
    o.set_env("PROBE_OUT", dir / "report").set_env("PROBE_SLEEP", "3000").set_env("PROBE_EXIT", "3");
    // The program holds our standard output; only the command is waited for.
    o.capture_stdout = o.capture_stderr = false;
    support::Stopwatch took;
    run::Result r = grelt({dos_bytes(probe)}, o);
    EXPECT_TRUE(r.exited(0));
    // The limit lies below the probe's sleep of 3000, so a command that waited for the program
    // could not meet it.
    EXPECT_LT(took.elapsed(), 2500ms);
    probe_report report = wait_report(dir / "report");
    pid_t pid = static_cast<pid_t>(report.number("pid"));
    // Must come before the kill calls: a pid of 0 would address the test's own process group, and
    // SIGKILL would then end the test run itself.
    ASSERT_GT(pid, 0);
    // Signal 0 delivers nothing and only asks whether the process exists.
    EXPECT_EQ(kill(pid, 0), 0) << "the program runs on";
    kill(pid, SIGKILL);
}

TEST(Launch, ArgumentsReachTheProgramByteForByte)
{
    // The hard cases for quoting: backslashes at the end or before a quote, an empty argument,
    // blanks, and bytes that are not valid UTF-8. The last three look like an option or a title,
    // but after the program name they must pass through as plain arguments.
    std::vector<std::string> args = {
        "plain",   "two words",   "tab\there",  "\"quoted\"", "mid\"quote", "back\\slash", "trail\\",
        "trail\\\\", "\\\\server\\share\\", "",   "end\\\"",    "caf\xc3\xa9",  "bad\xff\xfe",  "\x80",
        " ",       "/min",        "/d",         "\"title\"",
    };
    std::vector<std::string> command = {"/wait", dos_bytes(probe)};
    command.insert(command.end(), args.begin(), args.end());
    run::Result r = grelt(command);
    ASSERT_TRUE(r.exited(0)) << r.out << r.err;
    std::vector<std::string> expected = {probe};
    expected.insert(expected.end(), args.begin(), args.end());
    EXPECT_EQ(probe_report(r.out).args(), expected);
}

// The directory may be a word of its own or be joined to /d, and the option may be in upper case
// and follow another one. The blank in the directory's name checks that the path stays whole in
// each form.
TEST(Launch, DirectoryOptionInBothForms)
{
    run::TempDir dir;
    std::string sub = dir.mkdir("Work Dir");
    for (const auto &args : std::vector<std::vector<std::string>>{
             {"/d", dos_bytes(sub), "/wait", dos_bytes(probe)},
             {"/d" + dos_bytes(sub), "/wait", dos_bytes(probe)},
             {"/wait", "/D", dos_bytes(sub), dos_bytes(probe)},
         }) {
        run::Result r = grelt(args);
        EXPECT_TRUE(r.exited(0)) << args[0] << r.out;
        EXPECT_EQ(probe_report(r.out).value("cwd"), sub) << args[0];
    }
}

TEST(Launch, SessionsAndInheritance)
{
    int inheritable = open("/dev/null", O_RDONLY);  // reaches grelt, no close-on-exec
    // A descriptor below 3 would vanish among the standard ones, which the program has in every
    // case, and the test could not tell whether it was inherited.
    ASSERT_GE(inheritable, 3);
    // Taken after the open above, so that the set holds the new descriptor along with whatever the
    // test itself was started with.
    std::set<int> handed_down = inheritable_descriptors();
    handed_down.insert({0, 1, 2});

    struct {
        std::vector<std::string> options;
        bool own_console;
        bool inherits;
    } cases[] = {
        {{"/wait"}, true, false},
        {{"/wait", "/b"}, false, false},
        {{"/exec"}, false, true},  // waits too
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = c.options;
        args.push_back(dos_bytes(probe));
        run::Result r = grelt(args);
        probe_report p(r.out);
        SCOPED_TRACE(c.options.back());
        ASSERT_TRUE(r.exited(0) && p.complete()) << r.out << r.err;
        if (c.own_console) {
            // A console of its own: on a terminal, the command's own job;
            // without one, a session of its own.
            const bool shared = run::has_controlling_terminal();
            // Without a terminal the program leads a new session, so its session and group ids
            // both equal its pid. With one, both ids are those of its parent.
            EXPECT_EQ(p.number("sid"), shared ? p.number("parent_sid") : p.number("pid"));
            EXPECT_EQ(p.number("pgid"), shared ? p.number("parent_pgid") : p.number("pid"));
        } else {
            EXPECT_EQ(p.number("sid"), p.number("parent_sid"));
            EXPECT_EQ(p.number("pgid"), p.number("parent_pgid"));
        }
        // With inheritance exactly what grelt got; nothing of its own.
        EXPECT_EQ(p.descriptors(), c.inherits ? handed_down : (std::set<int>{0, 1, 2}));
    }
    run::Options o = base_options();
    o.set_env("PROBE_EXIT", "5");
    EXPECT_TRUE(grelt({"/exec", dos_bytes(probe)}, o).exited(5)) << "/exec waits";
    close(inheritable);
}

TEST(Launch, PriorityOptions)
{
    // What an unprivileged caller may not take becomes the nearest allowed.
    errno = 0;
    const int own = getpriority(PRIO_PROCESS, 0);
    struct rlimit rl;
    getrlimit(RLIMIT_NICE, &rl);
    // RLIMIT_NICE sets the lowest reachable nice value as 20 minus the limit: a limit of 30 allows
    // -10. With a limit of 0 the formula gives 20, and min() then keeps the caller's own value, as
    // staying there needs no privilege.
    const int lowest = geteuid() == 0 ? -20 : std::min(own, 20 - static_cast<int>(rl.rlim_cur));
    struct {
        std::vector<std::string> options;
        // The value before clamping. Of two options the one with the lower priority wins, whatever
        // their order: /low beats a later /high (19), and /belownormal beats an earlier /realtime
        // (10).
        int nice;
    } cases[] = {
        {{}, own},
        {{"/low"}, 19},
        {{"/belownormal"}, 10},
        {{"/normal"}, 0},
        {{"/abovenormal"}, -5},
        {{"/high"}, -10},
        {{"/realtime"}, -20},
        {{"/low", "/high"}, 19},
        {{"/realtime", "/belownormal"}, 10},
        {{"/high", "/normal"}, 0},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"/wait", dos_bytes(probe)});
        run::Result r = grelt(args);
        // With own and lowest both 0, /high expects max(-10, 0) = 0 while /low still expects 19.
        // Without an option the value must be the caller's own, unchanged.
        EXPECT_EQ(probe_report(r.out).number("nice"), std::max(c.nice, c.options.empty() ? own : lowest))
            << (c.options.empty() ? "none" : c.options[0]);
    }
}

TEST(Launch, MachineMustMatchTheImage)
{
#if defined(__x86_64__)
    const char *native = "amd64", *foreign = "arm64";
#elif defined(__aarch64__)
    const char *native = "ARM64", *foreign = "x86";
#else
    // The skip returns from the test. The empty words after it only let the rest compile on such a
    // machine.
    GTEST_SKIP() << "no machine word for this architecture";
    const char *native = "", *foreign = "";
#endif
    run::Result ok = grelt({"/machine", native, "/wait", dos_bytes(probe)});
    EXPECT_TRUE(ok.exited(0) && probe_report(ok.out).complete()) << ok.out;
    run::Result bad = grelt({"/machine", foreign, "/wait", dos_bytes(probe)});
    EXPECT_TRUE(bad.exited(1));
    EXPECT_EQ(bad.out.find("argc"), std::string::npos);
    EXPECT_NE(bad.out.find("Application could not be started"), std::string::npos) << bad.out;
}

TEST(Launch, TitleAndWindowStateReachTheProcessTrace)
{
    struct {
        // The quotes are part of the argument and mark it as the title, which may stand before or
        // after other options.
        std::vector<std::string> options;
        std::string show, title;
    } cases[] = {
        {{"/min", "\"My Title\""}, "show 2", "title L\"My Title\""},
        {{"\"Other\"", "/max", "/b"}, "show 3", "title L\"Other\""},
        {{}, "show 1", "title (null)"},
    };
    for (const auto &c : cases) {
        run::Options o = base_options();
        o.set_env("VORNDEBUG", "trace+process");
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"/wait", dos_bytes(probe)});
        run::Result r = grelt(args, o);
        EXPECT_TRUE(r.exited(0));
        size_t at = r.err.find(":trace:process:CreateProcessW ");
        ASSERT_NE(at, std::string::npos) << r.err;
        // Cuts out the one trace line, so that a match in some other line doesn't count. If no
        // line feed follows, the count becomes huge and substr stops at the end of the text.
        std::string line = r.err.substr(at, r.err.find('\n', at) - at);
        EXPECT_NE(line.find(c.show), std::string::npos) << line;
        EXPECT_NE(line.find(c.title), std::string::npos) << line;
    }
}

TEST(Launch, UnixNames)
{
    run::Result abs = grelt({"/wait", "/unix", probe});
    EXPECT_TRUE(abs.exited(0)) << abs.out;
    // An absolute Unix name starts the program in the directory that holds it, unlike the relative
    // name below, which keeps the command's working directory.
    EXPECT_EQ(probe_report(abs.out).value("cwd"), bin_dir);

    run::Result missing = grelt({"/unix", bin_dir + "/no such file"});
    EXPECT_TRUE(missing.exited(1));
    // Compared whole: the message ends without a line feed, and nothing else may be printed.
    EXPECT_EQ(missing.out, "Could not translate the specified Unix filename to a DOS filename.");

    // A relative name takes the search, in our working directory.
    run::TempDir dir;
    run::Options o = base_options();
    o.set_env("PATH", bin_dir + ":/usr/bin:/bin");
    o.cwd = dir.path();
    run::Result rel = grelt({"/wait", "/unix", "probe"}, o);
    EXPECT_TRUE(rel.exited(0)) << rel.out;
    EXPECT_EQ(probe_report(rel.out).value("cwd"), dir.path());
}

TEST(Launch, SignalsDuringTheWait)
{
    run::TempDir dir;
    {
        // A SIGINT that a process sends does not end the command: it is
        // passed on, and the command ends with the program's death by it.
        run::Options o = base_options();
        o.set_env("PROBE_OUT", dir / "int").set_env("PROBE_SLEEP", "20000").set_env("PROBE_EXIT", "4");
        run::Child c = run::spawn(grelt_bin, {"/wait", dos_bytes(probe)}, o);
        ASSERT_TRUE(wait_report(dir / "int").complete());
        // The report only shows that the program runs. A SIGINT sent before the command has its
        // handler in place would kill the command by default instead of being passed on.
        ASSERT_TRUE(catches_within(c.pid(), SIGINT, 5000)) << "the wait begins";
        c.signal(SIGINT);
        run::Result r = c.wait();
        // 128 + 2 = 130 as a normal exit: the command is not killed by the signal itself, and the
        // probe's own exit code 4 never comes into play.
        EXPECT_TRUE(r.exited(128 + SIGINT)) << r.exit_code << " signal " << r.signal;
    }
    {
        // SIGKILL to the command ends the program (and only after it
        // starts: the probe reports first).
        run::Options o = base_options();
        o.set_env("PROBE_OUT", dir / "kill").set_env("PROBE_SLEEP", "20000");
        o.capture_stdout = o.capture_stderr = false;
        for (const char *option : {"/wait", "/exec"}) {
            // The file is used by both rounds. Without the unlink, wait_report could read the
            // first round's report and return the pid of a program already dead.
            unlink((dir / "kill").c_str());
            run::Child c = run::spawn(grelt_bin, {option, dos_bytes(probe)}, o);
            probe_report report = wait_report(dir / "kill");
            pid_t pid = static_cast<pid_t>(report.number("pid"));
            ASSERT_GT(pid, 0);
            // Once the job holds the program.
            ASSERT_TRUE(job_ready::wait_until_job_holds(c.pid(), pid));
            c.signal(SIGKILL);
            EXPECT_EQ(c.wait().signal, SIGKILL);
            // Nothing but the command was signalled, so the program's end must follow from the
            // command's death.
            EXPECT_TRUE(ends_within(pid, 1000)) << option;
            kill(pid, SIGKILL);
        }
    }
}

// Ignored and blocked signals survive exec while handlers do not, so whatever the command ignores
// for itself would leak into the program unless it is put back first.
TEST(Launch, SignalStateOfTheProgram)
{
    struct {
        std::vector<int> ignored_by_parent;
        // The last case covers signals that the command changes for itself: they must return to
        // the state the parent left, which is ignored, and not simply to the default.
        std::set<int> expected_ignored;
    } cases[] = {
        // grelt ignores SIGPIPE and, while it waits, SIGINT: the program
        // gets neither.
        {{}, {}},
        // What the command's own parent set stays.
        {{SIGHUP}, {SIGHUP}},
        {{SIGINT, SIGPIPE}, {SIGINT, SIGPIPE}},
    };
    for (const auto &c : cases) {
        run::Options o = base_options();
        o.ignored_signals = c.ignored_by_parent;
        run::Result r = grelt({"/wait", "/b", dos_bytes(probe)}, o);
        probe_report p(r.out);
        ASSERT_TRUE(p.complete()) << r.out;
        EXPECT_EQ(p.signals("ignored"), c.expected_ignored);
        EXPECT_EQ(p.signals("blocked"), std::set<int>{});
    }
}

TEST(Launch, CreationFailureIsReportedAndNeverTakesTheShellRoad)
{
    run::TempDir dir;
    // An image without execute permission: a binary image for the binary
    // type, refused by exec even for root.
    std::string image = dir.write("noexec", run::read_file(probe), 0644);
    run::Options o = base_options();
    // Makes the dynamic loader write each file it loads to standard error, so a library loaded at
    // run time shows up there as well.
    o.set_env("LD_DEBUG", "files");
    run::Result r = grelt({"/wait", dos_bytes(image)}, o);
    EXPECT_TRUE(r.exited(1));
    EXPECT_NE(r.out.find("Application could not be started"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("denied"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("argc"), std::string::npos);
    EXPECT_EQ(r.err.find("libvorn-shell"), std::string::npos) << "the shell road was taken";
}

TEST(Launch, StartingAnImageLoadsNeitherTheShellServiceNorGio)
{
    run::Options o = base_options();
    o.set_env("LD_DEBUG", "files");
    for (const auto &args : std::vector<std::vector<std::string>>{
             {"/wait", "/b", dos_bytes(probe)}, {"/wait", "/unix", probe}, {dos_bytes(probe)}}) {
        run::Result r = grelt(args, o);
        EXPECT_TRUE(r.exited(0));
        // The two checks below look for something absent and would pass on empty output too, so
        // this one first proves that the loader's trace is there.
        EXPECT_NE(r.err.find("file=libc.so.6"), std::string::npos) << "LD_DEBUG had no effect: " << r.err;
        EXPECT_EQ(r.err.find("libvorn-shell"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("libgio"), std::string::npos) << r.err;
    }
}

// An executable #! script takes the creation road as an image does: the
// command's session with /b, the priority, the working directory, the
// arguments byte for byte, /exec's inheritance, and the machine of its
// interpreter.
TEST(Launch, ExecutableScriptsTakeEveryOption)
{
    run::TempDir dir;
    // The exec replaces the shell, so the probe reports the ids, descriptors and priority of the
    // very process that was launched. "$@" hands on each argument unsplit, including the empty
    // one.
    dir.write("job.sh", "#!/bin/sh\nexec " + probe + " \"$@\"\n", 0755);
    std::string sub = dir.mkdir("sub");
    run::Options o = base_options();
    o.cwd = dir.path();
    const std::vector<std::string> args = {"two words", "", "quote\"in", "back\\slash\\", "\xff\xfe bytes"};

    std::vector<std::string> argv = {"/b", "/low", "/wait", "./job.sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    run::Result r = grelt(argv, o);
    probe_report p(r.out);
    ASSERT_TRUE(r.exited(0) && p.complete()) << r.out << r.err;
    // The script's own name does not appear, because the shell starts the probe by its path and
    // that becomes the first argument.
    std::vector<std::string> expected = {probe};
    expected.insert(expected.end(), args.begin(), args.end());
    EXPECT_EQ(p.args(), expected);
    EXPECT_EQ(p.number("sid"), p.number("parent_sid"));
    EXPECT_EQ(p.number("pgid"), p.number("parent_pgid"));
    EXPECT_EQ(p.number("nice"), 19);

    r = grelt({"/d", dos_bytes(sub), "/wait", "./job.sh"}, o);
    EXPECT_EQ(probe_report(r.out).value("cwd"), sub) << r.out;

    // Descriptor 7, inheritable: /exec hands it on, /wait does not.
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    // Gives the descriptor a known number to look for. The copy made by dup2 has no close-on-exec
    // flag, so it reaches the command.
    ASSERT_EQ(dup2(fd, 7), 7);
    EXPECT_TRUE(probe_report(grelt({"/exec", "./job.sh"}, o).out).descriptors().count(7));
    EXPECT_FALSE(probe_report(grelt({"/wait", "./job.sh"}, o).out).descriptors().count(7));
    close(7);
    close(fd);

#if defined(__x86_64__)
    const char *native = "amd64", *foreign = "arm64";
#elif defined(__aarch64__)
    const char *native = "arm64", *foreign = "amd64";
#else
    GTEST_SKIP() << "no machine word for this architecture";
    const char *native = "", *foreign = "";
#endif
    EXPECT_TRUE(probe_report(grelt({"/machine", native, "/wait", "./job.sh"}, o).out).complete());
    run::Result bad = grelt({"/machine", foreign, "/wait", "./job.sh"}, o);
    EXPECT_TRUE(bad.exited(1));
    EXPECT_EQ(bad.out.find("argc"), std::string::npos) << "nothing may start";
    EXPECT_NE(bad.out.find("Application could not be started"), std::string::npos) << bad.out;
    // The script has no machine of its own; the foreign word is refused because its interpreter,
    // /bin/sh, is built for the native one.
    EXPECT_NE(bad.out.find("not a valid application"), std::string::npos) << bad.out;
}

// The way scripts run one command line through a launcher: cmd /c.
TEST(Launch, CmdSwitchRunsOneCommandLine)
{
    run::Options o = base_options();
    // Fixed so that the outcome doesn't depend on the tester's login shell.
    o.set_env("SHELL", "/bin/sh");
    // The whole command line after /c is a single argument, and the exit code of what it runs
    // comes back through /wait.
    EXPECT_TRUE(grelt({"/wait", "cmd", "/c", "exit 4"}, o).exited(4));
    run::Result hi = grelt({"/wait", "cmd.exe", "/C", "echo hi"}, o);
    EXPECT_TRUE(hi.exited(0)) << hi.out << hi.err;
    // An exact match: the launcher may add nothing of its own to the output.
    EXPECT_EQ(hi.out, "hi\n");
}
