// SPDX-License-Identifier: MIT
// The shell road signalled at random moments of its start, many times over
// (tests/support/moments.h): `grelt /wait note.txt`, whose private default
// application is the probe.  Whenever the signal comes, no application is
// left behind; a polite one never ends the command itself, and reaches the
// application once.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "desktop.h"
#include "moments.h"
#include "support.h"

using desktop::Desktop;
using desktop::grelt;

namespace {

using namespace std::chrono_literals;

// A note whose default application is the probe, sleeping `sleep_ms`.
run::Options note(const Desktop &d, const std::string &sleep_ms)
{
    d.probe_entry("org.example.Sleeper");
    d.defaults({{"text/plain", "org.example.Sleeper"}});
    d.root().write("work/note.txt", "some text\n");
    run::Options o = d.options();
    o.set_env("PROBE_SLEEP", sleep_ms);
    o.capture_stdout = o.capture_stderr = false;
    return o;
}

// Whether the command runs its own code: main() ignores SIGPIPE first of
// all (the polite signals are held by then).  A command that has ended
// already counts as started.
bool runs_its_own_code(pid_t pid)
{
    probe_report status(support::read_file("/proc/" + std::to_string(pid) + "/status"));
    for (const std::string &l : status.lines)
        if (l.rfind("SigIgn:", 0) == 0)
            return std::strtoull(l.c_str() + 7, nullptr, 16) >> (SIGPIPE - 1) & 1;
    return true;
}

}  // namespace

TEST(AtRandomMoments, SigkillOfTheCommandLeavesNoApplication)
{
    Desktop d;
    const run::Options o = note(d, "20000");
    moments m;
    auto check = [](const run::Result &r) { EXPECT_EQ(r.signal, SIGKILL); };
    for (int run = 0; run < 100; ++run)
        m.start(grelt, {"/wait", "note.txt"}, o, SIGKILL, 25000us, check);
    m.collect_all(check);
    EXPECT_TRUE(m.nothing_left());
}

// SIGTERM from the moment the command runs its own code (before that, a
// signal's default action is the kernel's): the command never dies of it.  An application that had its handler when the signal came
// counts it once and ends on its own, and the command ends with its code
// (0); one that had not yet dies of it, and the command ends with that
// (143).  Each run counts into a file of its own.
TEST(AtRandomMoments, SigtermReachesTheApplicationOnceAndNeverEndsTheCommand)
{
    Desktop d;
    const run::Options base = note(d, "100");
    moments m;
    std::vector<std::string> counts;
    size_t collected = 0;
    auto check = [&](const run::Result &r) {
        std::vector<int> caught;
        std::ifstream in(counts[collected++]);
        for (int sig; in >> sig;)
            caught.push_back(sig);
        if (caught.empty()) {
            EXPECT_TRUE(r.exited(128 + SIGTERM)) << r.exit_code << " signal " << r.signal;
        } else {
            EXPECT_EQ(caught, std::vector<int>{SIGTERM});
            EXPECT_TRUE(r.exited(0)) << r.exit_code << " signal " << r.signal;
        }
    };
    for (int run = 0; run < 150; ++run) {
        counts.push_back(d.root() / ("count" + std::to_string(run)));
        run::Options o = base;
        o.set_env("PROBE_COUNT", counts.back()).set_env("PROBE_OUT", d.root() / ("report" + std::to_string(run)));
        m.start(grelt, {"/wait", "note.txt"}, o, SIGTERM, 25000us, check, runs_its_own_code);
    }
    m.collect_all(check);
    EXPECT_TRUE(m.nothing_left());
}
