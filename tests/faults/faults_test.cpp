// SPDX-License-Identifier: MIT
// The built command under bad conditions: broken output, a vanished current
// directory, huge command lines, exhausted descriptors and address space,
// programs that misbehave during /wait, and the command itself killed.
// Whatever happens, the command ends by itself with a code (1 where a message
// was due), never by a signal of its own making and never hangs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "job_ready.h"
#include "launch.h"
#include "tests/process/probe_report.h"

namespace {

using faults::launch;
using faults::probe;
using run::Stream;

constexpr const char *launch_failed = "Application could not be started";

// The command in English, finding the probe along PATH, its standard output
// read until it ends and its standard error discarded.
run::Options english()
{
    run::Options o;
    o.set_env("LANG", "C").set_env("LANGUAGE", "").set_env("LC_ALL", "").set_env("LC_MESSAGES", "");
    o.set_env("PATH", faults::search_path);
    o.stderr_to = Stream::discarded;
    o.until_exit = true;
    return o;
}

// --- output that cannot be written -----------------------------------------

struct output_case {
    const char *name;
    Stream mode;
};

void PrintTo(const output_case &c, std::ostream *os)
{
    *os << c.name;
}

class BrokenOutput : public testing::TestWithParam<output_case> {};

TEST_P(BrokenOutput, UsageAndLaunchFailureEndWithCodeOne)
{
    run::Options s = english();
    s.stdout_to = GetParam().mode;
    for (const std::vector<std::string> &args : {std::vector<std::string>{"/?"},
                                                 std::vector<std::string>{"/b", "no-such-program-anywhere"},
                                                 std::vector<std::string>{"/unix", "/no/such/file"},
                                                 std::vector<std::string>{"/bogus"}}) {
        run::Result r = launch(args, s);
        EXPECT_TRUE(r.exited(1)) << args.back() << ": exit " << r.exit_code << " signal " << r.signal
                                 << (r.timed_out ? " (hung)" : "");
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, BrokenOutput,
                         testing::Values(output_case{"closed", Stream::closed},
                                         output_case{"full_device", Stream::full},
                                         output_case{"pipe_closed_early", Stream::broken_pipe}),
                         [](const auto &info) { return std::string(info.param.name); });

// Standard descriptors that are closed stay closed for the program: no file
// the command or the layer opened may take their place in the program.
TEST(Faults, ClosedStandardDescriptorsAreNotReusedForTheProgram)
{
    if (getenv("GRELT_UNDER_TEST"))
        GTEST_SKIP() << "a wrapper may open files of its own on a free standard descriptor";
    struct closed {
        const char *what;
        bool in, out, err;
    };
    for (const closed &c : {closed{"input", true, false, false}, closed{"output", false, true, false},
                            closed{"error", false, false, true}, closed{"all three", true, true, true}}) {
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"/b", "/wait", probe}, std::vector<std::string>{"/wait", probe}}) {
            run::Options s = english();
            if (c.out)
                s.stdout_to = Stream::closed;
            s.close_stdin = c.in;
            if (c.err)
                s.stderr_to = Stream::closed;
            run::TempDir dir;
            const std::string report = dir / "report";
            s.set_env("PROBE_OUT", report);
            run::Result r = launch(args, s);
            ASSERT_TRUE(r.exited(0)) << c.what << " closed: " << r.exit_code << " " << r.signal;
            for (const std::string &fd : faults::report_lines(run::read_file(report), "fd")) {
                const int n = std::stoi(fd);
                EXPECT_FALSE((n == 0 && c.in) || (n == 1 && c.out) || (n == 2 && c.err))
                    << c.what << " closed, " << args[args.size() - 2] << ": the program has fd " << fd;
                EXPECT_LE(n, 2) << "the program got descriptor " << fd;
            }
        }
    }
}

// --- the current directory is gone ------------------------------------------

TEST(Faults, DeletedCurrentDirectory)
{
    struct named {
        const char *what;
        std::vector<std::string> args;
    };
    const std::vector<named> cases = {
        {"bare name along PATH", {"/b", "/wait", "probe"}},
        {"DOS name", {"/b", "/wait", "Z:" + std::string(GRELT_BIN_DIR) + "/probe"}},
        {"Unix name", {"/b", "/wait", "/unix", faults::probe_path}},
    };
    for (const named &c : cases) {
        run::TempDir parent;
        run::Options s = english();
        s.cwd = parent.mkdir("gone");
        s.remove_cwd = true;
        s.set_env("PROBE_EXIT", "7");
        run::Result r = launch(c.args, s);
        EXPECT_TRUE(r.exited(7)) << c.what << ": exit " << r.exit_code << " signal " << r.signal << "\n" << r.out;
    }
}

// --- command lines at the system's limits -----------------------------------

// Runs printf through the command with `args` behind its format: it writes
// every argument back with a NUL after it, so each byte that arrived can be
// compared (the probe's report cuts long lines).
void expect_arguments_arrive(const std::vector<std::string> &args)
{
    run::Options s = english();
    s.timeout_ms = 120000;
    std::vector<std::string> full = {"/b", "/wait", "printf", "%s\\0"};
    full.insert(full.end(), args.begin(), args.end());
    run::Result r = launch(full, s);
    ASSERT_EQ(r.spawn_errno, 0) << "the command itself could not start: " << strerror(r.spawn_errno);
    ASSERT_TRUE(r.exited(0)) << "exit " << r.exit_code << " signal " << r.signal << "\n" << r.out.substr(0, 500);
    std::vector<std::string> got;
    size_t pos = 0;
    while (pos < r.out.size()) {
        size_t nul = r.out.find('\0', pos);
        if (nul == std::string::npos)
            break;
        got.push_back(r.out.substr(pos, nul - pos));
        pos = nul + 1;
    }
    ASSERT_EQ(got.size(), args.size());
    for (size_t i = 0; i < args.size(); ++i) {
        if (got[i] != args[i]) {
            ADD_FAILURE() << "argument " << i + 1 << " changed on the way (" << args[i].size() << " bytes sent, "
                          << got[i].size() << " arrived)";
            return;
        }
    }
}

TEST(Faults, TenThousandArguments)
{
    std::vector<std::string> args;
    for (int i = 0; i < 10000; ++i)
        args.push_back(i % 7 == 0 ? "a b\\\"" + std::to_string(i) : "arg" + std::to_string(i));
    expect_arguments_arrive(args);
}

TEST(Faults, ArgumentsNearArgMax)
{
    // What the kernel allows for arguments and environment together, less
    // this environment and some room for the names the command adds.
    long arg_max = sysconf(_SC_ARG_MAX);
    size_t env_size = 0;
    for (char **e = environ; *e; ++e)
        env_size += strlen(*e) + 1 + sizeof(char *);
    const size_t budget = static_cast<size_t>(arg_max) - env_size - 64 * 1024;
    // The kernel also caps one argument at 32 pages.
    const size_t piece = 100 * 1024;
    std::vector<std::string> args;
    size_t used = 0;
    while (used + piece + 1 + sizeof(char *) < budget) {
        std::string a(piece, 'x');
        a[args.size() % piece] = ' ';  // each one quoted on the way
        a.back() = '\\';
        args.push_back(a);
        used += piece + 1 + sizeof(char *);
    }
    ASSERT_GE(args.size(), 2u);
    expect_arguments_arrive(args);
}

TEST(Faults, LongestSingleArgument)
{
    // 32 pages with the terminator: the longest argument exec takes.
    std::string a(32 * 4096 - 1, 'y');
    a[10] = ' ';
    a[20] = '"';
    expect_arguments_arrive({a});
}

// Names far beyond every path limit end in a message, and the same length
// as a title or an argument is simply carried.
TEST(Faults, HugeNames)
{
    const std::string n(100000, 'n');
    struct named {
        const char *what;
        std::vector<std::string> args;
        int code;
        const char *text;
    };
    const std::vector<named> cases = {
        {"bare target", {"/b", n}, 1, launch_failed},
        {"DOS target", {"/b", "Z:\\" + n}, 1, launch_failed},
        {"relative target", {"/b", "a\\" + n + ".txt"}, 1, launch_failed},
        {"Unix target", {"/b", "/unix", "/" + n}, 1, "Could not translate"},
        {"directory", {"/d", n, "/b", "/wait", probe}, 1, launch_failed},
        {"title", {"\"" + n, "/b", "/wait", probe}, 0, "\nend\n"},
        {"argument", {"/b", "/wait", probe, n}, 0, "\nend\n"},
    };
    for (const named &c : cases) {
        run::Result r = launch(c.args, english());
        EXPECT_TRUE(r.exited(c.code)) << c.what << ": exit " << r.exit_code << " signal " << r.signal;
        EXPECT_NE(r.out.find(c.text), std::string::npos) << c.what << "\n" << r.out.substr(0, 300);
    }
}

// --- resources exhausted ------------------------------------------------------

// The outcome of a launch under a resource limit: a clean launch (the
// probe's code) or the launch-failed message with exit code 1.
// Under a limit the program inherits, the program itself may die of it; the
// command then passes on 128 + the signal, which is a clean end too.
void expect_clean(const run::Result &r, const std::string &what, const char *error_text,
                  bool program_may_die = false)
{
    EXPECT_FALSE(r.timed_out) << what << ": hung";
    EXPECT_EQ(r.signal, 0) << what << ": the command died of signal " << r.signal;
    // The dynamic loader (of the command or of the program) found no room:
    // it says so on standard error and exits with 127 before any of our code.
    if (r.exit_code == 127 && r.out.empty())
        return;
    if (r.exited(7) || (program_may_die && r.exit_code > 128 && r.signal == 0))
        return;
    EXPECT_EQ(r.exit_code, 1) << what << "\n" << r.out;
    if (r.exit_code == 1) {
        EXPECT_NE(r.out.find(launch_failed), std::string::npos) << what << ": no message\n" << r.out;
        if (error_text) {
            EXPECT_NE(r.out.find(error_text), std::string::npos) << what << ": wrong reason\n" << r.out;
        }
    }
}

TEST(Faults, DescriptorsExhausted)
{
    if (getenv("GRELT_UNDER_TEST"))
        GTEST_SKIP() << "the command runs under a wrapper that needs descriptors of its own";
    for (rlim_t n : {3, 4, 5, 6, 7, 8, 10, 12, 16, 32}) {
        run::Options s = english();
        s.limits = {{RLIMIT_NOFILE, n}};
        s.set_env("PROBE_EXIT", "7");
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"/b", "/wait", probe}, std::vector<std::string>{"/wait", probe},
              std::vector<std::string>{"/b", "/wait", "/unix", faults::probe_path}}) {
            const std::string what = "RLIMIT_NOFILE " + std::to_string(n) + " " + args[args.size() - 2];
            expect_clean(launch(args, s), what, "Too many files");
        }
    }
}

TEST(Faults, AddressSpaceLimited)
{
#ifdef GRELT_UNDER_ASAN
    GTEST_SKIP() << "the sanitizer's shadow memory cannot live under RLIMIT_AS";
#endif
    if (getenv("GRELT_UNDER_TEST"))
        GTEST_SKIP() << "the command runs under a wrapper that needs its own address space";
    // From below what the command needs to start, in fine steps through the
    // range where the loader, the start-up code, the command and then the
    // program each run out in turn, and on up to where everything fits.
    int started = 0;
    for (rlim_t kb = 2048; kb <= 65536; kb += (kb < 8192 ? 32 : 4096)) {
        run::Options s = english();
        s.limits = {{RLIMIT_AS, kb << 10}};
        s.set_env("PROBE_EXIT", "7");
        run::Result r = launch({"/b", "/wait", probe}, s);
        if (r.spawn_errno)
            continue;  // the kernel could not even load the command
        if (r.out.empty() && r.signal == SIGSEGV && kb < 8192)
            continue;  // the loader ran out before the command began
        const std::string what = "RLIMIT_AS " + std::to_string(kb) + " KB";
        // The start-up code, before there is any wide argument vector to
        // work with, says so on standard error and exits with 1.
        if (r.exited(1) && r.out.empty())
            continue;
        ++started;
        expect_clean(r, what, nullptr, true);
        if (r.exit_code == 1 && r.out.find(launch_failed) != std::string::npos) {
            EXPECT_TRUE(r.out.find("memory") != std::string::npos || r.out.find("Memory") != std::string::npos)
                << what << ": not an out-of-memory text\n" << r.out;
        }
    }
    EXPECT_GT(started, 0);
}

// --- programs that misbehave during /wait ---------------------------------------

TEST(Faults, ProgramClosesItsStandardOutput)
{
    run::Options s = english();
    s.set_env("PROBE_CLOSE_STDOUT", "1").set_env("PROBE_SLEEP", "200").set_env("PROBE_EXIT", "5");
    run::Result r = launch({"/b", "/wait", probe}, s);
    EXPECT_TRUE(r.exited(5)) << r.exit_code << " " << r.signal;
    EXPECT_NE(r.out.find("\nend\n"), std::string::npos);
}

TEST(Faults, GrandchildOutlivesTheWait)
{
    run::Options s = english();
    s.set_env("PROBE_FORK", "3000").set_env("PROBE_EXIT", "3");
    const auto start = std::chrono::steady_clock::now();
    run::Result r = launch({"/b", "/wait", probe}, s);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.exited(3)) << r.exit_code << " " << r.signal;
    EXPECT_LT(took, std::chrono::milliseconds(2500)) << "the wait waited for the grandchild";
    std::vector<std::string> g = faults::report_lines(r.out, "grandchild");
    ASSERT_EQ(g.size(), 1u);
    const pid_t pid = static_cast<pid_t>(std::stol(g[0]));
    EXPECT_FALSE(faults::process_ended(pid)) << "the grandchild was killed with the program";
    kill(pid, SIGKILL);
}

// The command signalled while it waits: a polite signal, or a SIGINT that a
// process sends (twice in a row), is passed on and the command ends with the
// program's death by it; SIGKILL ends the program too (the job's
// kill-on-close).
// The program reports itself before the command has set up its wait, which
// a slow command (under valgrind) reaches much later: the signal goes once
// the job's watchdog holds the program.
TEST(Faults, CommandKilledDuringWait)
{
    for (int sig : {SIGTERM, SIGHUP, SIGUSR2, SIGKILL, SIGINT}) {
        run::TempDir dir;
        const std::string report = dir / "report";
        run::Options o;
        o.set_env("PROBE_OUT", report).set_env("PROBE_SLEEP", "30000");
        o.set_env("PROBE_EXIT", "4").set_env("LANG", "C").set_env("PATH", faults::search_path);
        o.timeout_ms = 40000;
        run::Child c = run::spawn(support::grelt_under_test(), {"/b", "/wait", probe}, o);
        pid_t probe_pid = 0;
        support::eventually(
            [&] {
                std::vector<std::string> p = faults::report_lines(run::read_file(report), "pid");
                if (!p.empty())
                    probe_pid = static_cast<pid_t>(std::stol(p[0]));
                return probe_pid != 0;
            },
            std::chrono::seconds(10), "the probe's report of its process id");
        ASSERT_NE(probe_pid, 0) << "the probe did not start";
        ASSERT_TRUE(job_ready::wait_until_job_holds(c.pid(), probe_pid));
        c.signal(sig);
        if (sig != SIGKILL)
            c.signal(sig);  // twice in a row: the program gets it, the command goes on waiting
        run::Result r = c.wait();
        if (sig == SIGKILL)
            EXPECT_EQ(r.signal, sig) << strsignal(sig);
        else
            EXPECT_TRUE(r.exited(128 + sig)) << strsignal(sig) << ": " << r.exit_code << " " << r.signal;
        const bool ended = process_checks::ends_within(probe_pid, 3000);
        EXPECT_TRUE(ended) << "the program outlived the command killed by " << strsignal(sig);
        if (!ended)
            kill(probe_pid, SIGKILL);
    }
}

// --- names that are not files ---------------------------------------------------

// A FIFO named on the Unix road is only translated to a DOS name: opening it
// for that must not wait for a writer.
TEST(Faults, FifoOnTheUnixRoadDoesNotHang)
{
    run::TempDir dir;
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    run::Options s = english();
    s.timeout_ms = 10000;
    run::Result r = launch({"/b", "/unix", fifo}, s);
    EXPECT_FALSE(r.timed_out) << "the command hung on the FIFO";
    EXPECT_EQ(r.signal, 0);
}

}  // namespace
