// SPDX-License-Identifier: MIT
// The built command signalled at random moments of its start, many times
// over (tests/support/moments.h): whenever the signal comes, no program is
// left behind and no exit code is lost.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "moments.h"
#include "run.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;

const std::string grelt_bin = support::grelt_path();
const std::string probe = support::dos_bytes(support::probe_path());

// A probe that sleeps 20 s and reports nothing.
run::Options sleeping_probe()
{
    run::Options o;
    o.unset_env("LANGUAGE").set_env("LC_ALL", "C").unset_env("VORNDEBUG").unset_env("PROBE_OUT");
    o.set_env("PROBE_QUIET", "1").set_env("PROBE_SLEEP", "20000");
    o.capture_stdout = o.capture_stderr = false;
    return o;
}

}  // namespace

// SIGKILL of the command can come before the program starts, while it
// starts, or once it runs: at no moment may the program outlive the
// command.
TEST(AtRandomMoments, SigkillOfTheCommandLeavesNoProgram)
{
    moments m;
    auto check = [](const run::Result &r) { EXPECT_EQ(r.signal, SIGKILL); };
    for (int run = 0; run < 200; ++run)
        m.start(grelt_bin, {"/wait", probe}, sleeping_probe(), SIGKILL, 4000us, check);
    m.collect_all(check);
    EXPECT_TRUE(m.nothing_left());
}

// A SIGINT that a process sends ends the command at once only before the
// command runs its own code; from then on it waits, is passed on to the
// program, and the command ends with the program's death by it.
TEST(AtRandomMoments, SigintFromAProcessLeavesNoProgramAndLosesNoCode)
{
    moments m;
    auto check = [](const run::Result &r) {
        EXPECT_TRUE(r.signal == SIGINT || r.exited(128 + SIGINT)) << r.exit_code << " signal " << r.signal;
    };
    for (int run = 0; run < 200; ++run)
        m.start(grelt_bin, {"/wait", probe}, sleeping_probe(), SIGINT, 4000us, check);
    m.collect_all(check);
    EXPECT_TRUE(m.nothing_left());
}

// Storms: signals twice in a row, mixed with SIGSTOP and SIGCONT, before the
// wait starts and after a short program has ended.  The command ends with
// the program's own code (3), or with its death by one of the signals sent,
// or (before it runs its own code) of that signal itself; nothing is left
// running, and nothing stopped.
TEST(AtRandomMoments, StormsLoseNoCodeAndLeaveNothing)
{
    const std::vector<std::vector<int>> storms = {
        {SIGTERM, SIGTERM}, {SIGSTOP, SIGTERM, SIGCONT}, {SIGHUP, SIGUSR1}, {SIGINT, SIGTERM}, {SIGUSR2, SIGSTOP, SIGCONT},
    };
    moments m;
    for (int run = 0; run < 100; ++run) {
        const std::vector<int> &storm = storms[static_cast<size_t>(run) % storms.size()];
        run::Options o = sleeping_probe();
        o.set_env("PROBE_EXIT", "3").set_env("PROBE_SLEEP", std::to_string(run % 4));
        run::Child c = run::spawn(grelt_bin, {"/wait", probe}, m.marked(o));
        std::this_thread::sleep_for(m.moment(6000us));
        for (int sig : storm)
            c.signal(sig);
        run::Result r = c.wait();
        bool expected = r.exited(3);
        for (int sig : storm)
            expected |= sig != SIGSTOP && sig != SIGCONT && (r.signal == sig || r.exited(128 + sig));
        EXPECT_TRUE(expected) << "storm " << run % storms.size() << ": " << r.exit_code << " signal " << r.signal;
    }
    EXPECT_TRUE(m.nothing_left());
}
