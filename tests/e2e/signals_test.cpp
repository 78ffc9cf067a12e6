// SPDX-License-Identifier: MIT
// The built command and the signals of its program's life, end to end: each
// passed signal reaches the program exactly once whoever sends it, nothing
// the program sends the command comes back to it, SIGINT from a process is
// passed on, and an ignored SIGCHLD loses no exit code.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "run.h"
#include "support.h"
#include "tests/process/probe_report.h"

namespace {

using namespace std::chrono_literals;
using namespace process_checks;

const std::string grelt_bin = support::grelt_path();
const std::string probe = support::dos_bytes(support::probe_path());

run::Options base_options()
{
    run::Options o;
    o.unset_env("LANGUAGE").set_env("LC_ALL", "C").unset_env("VORNDEBUG");
    for (const char *v : {"PROBE_OUT", "PROBE_EXIT", "PROBE_SLEEP", "PROBE_SIGNAL", "PROBE_FORK", "PROBE_CLOSE_STDOUT",
                          "PROBE_COUNT", "PROBE_KILL_PARENT"})
        o.unset_env(v);
    return o;
}

// The signals the counting probe caught, in order.
std::vector<int> caught(const std::string &counts)
{
    std::vector<int> sigs;
    std::ifstream in(counts);
    for (int sig; in >> sig;)
        sigs.push_back(sig);
    return sigs;
}

// A probe that counts the signals it gets, started by `start` in some way
// (directly, under timeout, from a script): the report gives the probe's
// pid and the command's (its parent).
struct counting_run {
    run::TempDir dir;
    std::string report = dir / "report";
    std::string counts = dir / "counts";
    run::Options options(const char *sleep_ms = "30000")
    {
        run::Options o = base_options();
        o.set_env("PROBE_OUT", report).set_env("PROBE_COUNT", counts).set_env("PROBE_SLEEP", sleep_ms);
        o.capture_stdout = o.capture_stderr = false;
        return o;
    }
    pid_t program = 0, command = 0;
    // Waits for the report, and for the command to pass `sig` on.
    bool started(int sig)
    {
        probe_report r = wait_report(report, 10000);
        program = static_cast<pid_t>(r.number("pid"));
        command = static_cast<pid_t>(r.number("ppid"));
        return program > 0 && command > 0 && catches_within(command, sig, 10000);
    }
    // What the probe caught once one signal has come, and a grace after it
    // for a second: a bounded negative check, which only a faulty layer
    // fails, never a slow machine.
    std::vector<int> after_one()
    {
        support::eventually([&] { return !caught(counts).empty(); }, 10s, "the probe to catch the signal");
        std::this_thread::sleep_for(300ms);
        return caught(counts);
    }
};

}  // namespace

// The four ways a signal reaches a waited program: a kill of the command
// alone, a kill of the whole job from outside (the shell's kill %1, kill
// -- -PGID), and timeout's, which signals its child and then its whole group
// (the command's own).  Each delivers exactly one, for each passed signal.
TEST(Signals, EachReachesTheProgramExactlyOnceWhoeverSendsIt)
{
    struct way {
        const char *name;
        // The signal reaches the program directly too: the command must
        // tell it from one that reached the command alone.
        bool to_group;
        // Starts the command (in a group of its own where the case needs
        // one); returns the outermost process.
        std::function<run::Child(counting_run &, int sig)> start;
        // Sends `sig` once the command passes it on.
        std::function<void(counting_run &, run::Child &, int sig)> send;
    };
    const std::string go = "go";
    const way ways[] = {
        {"a kill of the command alone, the program in a session of its own", false,
         [](counting_run &c, int) { return run::spawn(grelt_bin, {"/wait", probe}, c.options()); },
         [](counting_run &c, run::Child &, int sig) { kill(c.command, sig); }},
        {"a kill of the command alone, the program in its group", false,
         [](counting_run &c, int) { return run::spawn("/usr/bin/setsid", {grelt_bin, "/b", "/wait", probe}, c.options()); },
         [](counting_run &c, run::Child &, int sig) { kill(c.command, sig); }},
        {"kill -- -PGID with /b", true,
         [](counting_run &c, int) { return run::spawn("/usr/bin/setsid", {grelt_bin, "/b", "/wait", probe}, c.options()); },
         [](counting_run &c, run::Child &, int sig) { kill(-getpgid(c.command), sig); }},
        {"the shell's kill %1", true,
         [&go](counting_run &c, int sig) {
             mkfifo((c.dir / go).c_str(), 0600);
             run::Options o = c.options();
             o.set_env("G", grelt_bin).set_env("P", probe).set_env("GO", c.dir / go);
             o.set_env("SIG", std::to_string(sig));
             return run::spawn("/bin/bash",
                               {"-c", "exec 2>/dev/null; set -m; \"$G\" /b /wait \"$P\" & read _ < \"$GO\"; kill -\"$SIG\" %1; wait %1"}, o);
         },
         [&go](counting_run &c, run::Child &, int) {
             std::ofstream(c.dir / go) << "\n";
         }},
        {"timeout 2 grelt /b /wait", true,
         [](counting_run &c, int sig) {
             return run::spawn("/usr/bin/timeout",
                               {"-s", std::to_string(sig), "2", grelt_bin, "/b", "/wait", probe}, c.options());
         },
         [](counting_run &, run::Child &, int) {}},
    };
    // Under valgrind the command's signals are valgrind's: it takes each one
    // from the kernel at once, for its guest, so none waits in the witness
    // to be seen there.
    const bool under_valgrind = getenv("GRELT_UNDER_TEST") != nullptr;
    for (const way &w : ways) {
        if (w.to_group && under_valgrind)
            continue;
        for (int sig : {SIGTERM, SIGUSR1, SIGHUP}) {
            SCOPED_TRACE(testing::Message() << w.name << ", " << strsignal(sig));
            counting_run c;
            run::Child outer = w.start(c, sig);
            ASSERT_TRUE(c.started(sig));
            w.send(c, outer, sig);
            EXPECT_EQ(c.after_one(), std::vector<int>{sig});
            // The probe goes on after each: its end ends the command.
            kill(c.program, SIGKILL);
            outer.wait();
            EXPECT_TRUE(ends_within(c.command, 5000));
        }
    }
}

// What the program itself sends the command (a kill of its parent) is its
// word to the command: it never comes
// back to it, which would loop or deliver twice.  The command goes on
// waiting and ends with the program's code, whenever the signal comes: the
// probe sends it before the command's wait has begun as often as after.
TEST(Signals, WhatTheProgramSendsTheCommandIsNotPassedBack)
{
    for (const char *console : {"/wait", "/b"}) {
        for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
            SCOPED_TRACE(testing::Message() << console << ", " << strsignal(sig));
            counting_run c;
            run::Options o = c.options("600");
            o.set_env("PROBE_KILL_PARENT", std::to_string(sig)).set_env("PROBE_EXIT", "5");
            std::vector<std::string> args = {grelt_bin, "/wait", probe};
            if (std::string(console) == "/b")
                args.insert(args.begin() + 1, "/b");
            run::Child cmd = run::spawn("/usr/bin/setsid", args, o);
            run::Result r = cmd.wait();
            EXPECT_TRUE(r.exited(5)) << r.exit_code << " signal " << r.signal;
            EXPECT_EQ(caught(c.counts), std::vector<int>{});
        }
    }
}

// Without a terminal the program is in a session of its own, where only the
// command can pass a SIGINT on: timeout's ends both within its second, and
// the command ends with the program's death by it.  (A program left to
// sleep its 4 s would exit 0.)
TEST(Signals, SigintFromAProcessReachesAProgramOfItsOwnSession)
{
    run::Result r = run::run("/usr/bin/timeout", {"--preserve-status", "-s", "INT", "1", grelt_bin, "/wait", "sleep", "4"},
                             base_options());
    EXPECT_TRUE(r.exited(128 + SIGINT)) << r.exit_code << " signal " << r.signal << r.err;
}

// A caller that ignores SIGCHLD (trap '' CHLD) cannot have the kernel reap
// the program behind the wait's back, and the program starts with SIGCHLD
// ignored as the command's parent left it.
TEST(Signals, IgnoredSigchldLosesNoExitCode)
{
    run::Options o = base_options();
    o.ignored_signals = {SIGCHLD};
    run::Result r = run::run(grelt_bin, {"/wait", "sh", "-c", "exit 7"}, o);
    EXPECT_TRUE(r.exited(7)) << r.exit_code << " signal " << r.signal << r.err;

    // (valgrind, as it execs the program, keeps SIGCHLD for itself.)
    if (getenv("GRELT_UNDER_TEST"))
        return;
    run::Result p = run::run(grelt_bin, {"/wait", "/b", probe}, o);
    ASSERT_TRUE(p.exited(0)) << p.out << p.err;
    EXPECT_TRUE(probe_report(p.out).signals("ignored").count(SIGCHLD)) << p.out;
}
