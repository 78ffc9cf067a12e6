// SPDX-License-Identifier: MIT
// The shell road under descriptor and address-space limits, set by a shell's
// ulimit as a user sets them: GIO aborts the process when it cannot make its
// wake-up pipes or start its threads, so every limit must end in a launch or
// in the launch-failed message with the reason, never in a signal.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <optional>

#include "bus.h"
#include "unprivileged.h"

using bus::SessionBus;
using desktop::Desktop;
using desktop::grelt;

// Defined only when the address sanitizer's run-time is linked in, as it is
// into the command of the same build.
extern "C" void __asan_init() __attribute__((weak));

namespace {

constexpr const char *launch_failed = "Application could not be started";

// Each road an open takes: an entry GIO spawns, without a bus and with one
// (GIO's launch talks to the bus too), and an entry the bus activates.
struct Road {
    const char *what;
    bool bus;
    std::vector<std::string> args;
    int launched; // the exit code of a launch: the probe's, or 0 with no process to wait for
};

class ShellRoadUnderLimits : public testing::Test {
protected:
    void SetUp() override
    {
        if (getenv("GRELT_UNDER_TEST"))
            GTEST_SKIP() << "the command runs under a wrapper that needs room of its own";
        d.probe_entry("org.example.Text");
        d.defaults({{"text/plain", "org.example.Text"}});
        d.root().write("work/note.txt", "some text\n");
        if (access(bus::daemon_path.c_str(), X_OK) == 0) {
            session.emplace(d);
            // It ends by itself soon after its last request; the object
            // ends it with the test.
            notes.emplace(d, *session, "Notes");
        }
    }

    std::vector<Road> roads() const
    {
        std::vector<Road> r = {{"exec entry, no bus", false, {"/wait", "note.txt"}, 7}};
        if (session && !session->address.empty()) {
            r.push_back({"exec entry, bus", true, {"/wait", "note.txt"}, 7});
            r.push_back({"activatable entry", true, {"/wait", "/progIDOpen", "org.example.Notes", "note.txt"}, 0});
        }
        return r;
    }

    // Runs grelt under `limit` (ulimit's option and value) on `road`.
    run::Result open(const Road &road, const std::string &limit) const
    {
        std::vector<std::string> args = {"-c", "ulimit " + limit + " && exec \"$0\" \"$@\"", grelt};
        args.insert(args.end(), road.args.begin(), road.args.end());
        return run::run("/bin/sh", args, options(road));
    }

    // Runs grelt under `limit`, set before exec (for the limits the shell
    // cannot set everywhere).
    run::Result open(const Road &road, run::Limit limit) const
    {
        run::Options o = options(road);
        o.limits.push_back(limit);
        return run::run(grelt, road.args, o);
    }

    run::Options options(const Road &road) const
    {
        run::Options o = d.options();
        o.set_env("PROBE_EXIT", "7").set_env("PATHEXT", "");
        if (road.bus)
            o.set_env("DBUS_SESSION_BUS_ADDRESS", session->address);
        return o;
    }

    Desktop d;
    std::optional<SessionBus> session;
    std::optional<bus::App> notes;
};

// A launch (or under a memory limit the program dying of it, which the
// command passes on as 128 + the signal), or the launch-failed message with
// `reason`.  Below what the dynamic loader needs, the command never starts:
// the loader (127) or the start-up code (1) says so on standard error.
void expect_clean(const run::Result &r, const Road &road, const std::string &what, const char *reason,
                  bool program_may_die)
{
    EXPECT_FALSE(r.timed_out) << what << ": hung";
    EXPECT_EQ(r.signal, 0) << what << ": the command died of signal " << r.signal;
    if (r.exited(road.launched) || (program_may_die && r.exit_code > 128))
        return;
    if (r.out.empty() && (r.exit_code == 127 || r.exit_code == 1))
        return;
    EXPECT_EQ(r.exit_code, 1) << what << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find(launch_failed), std::string::npos) << what << ": no message\n" << r.out << r.err;
    EXPECT_NE(r.out.find(reason), std::string::npos) << what << ": wrong reason\n" << r.out << r.err;
}

TEST_F(ShellRoadUnderLimits, DescriptorLimitsFrom3To32)
{
    for (const Road &road : roads()) {
        int launched = 0;
        for (int n = 3; n <= 32; ++n) {
            run::Result r = open(road, "-n " + std::to_string(n));
            launched += r.exited(road.launched);
            expect_clean(r, road, road.what + std::string(", ulimit -n ") + std::to_string(n), "Too many files",
                         false);
        }
        EXPECT_GT(launched, 0) << road.what << ": never launched";
    }
}

TEST_F(ShellRoadUnderLimits, AddressSpaceLimitsFrom2To64MB)
{
    if (__asan_init)
        GTEST_SKIP() << "the sanitizer's shadow memory cannot live under RLIMIT_AS";
    for (const Road &road : roads()) {
        int launched = 0;
        // Fine steps where the loader, the command, the service library and
        // GIO's threads each run out in turn, then on up to where all fits.
        for (int kb = 2048; kb <= 65536; kb += kb < 49152 ? 512 : 4096) {
            run::Result r = open(road, "-v " + std::to_string(kb));
            launched += r.exited(road.launched);
            expect_clean(r, road, road.what + std::string(", ulimit -v ") + std::to_string(kb), "Not enough memory",
                         true);
        }
        EXPECT_GT(launched, 0) << road.what << ": never launched";
    }
}

// Page by page across where the service library and GIO are loaded: GLib's
// constructors end the process when an allocation fails, and once did so in
// a window of 64 KiB between two of the steps above.
TEST_F(ShellRoadUnderLimits, AddressSpaceLimitsWhereTheServiceLoads)
{
    if (__asan_init)
        GTEST_SKIP() << "the sanitizer's shadow memory cannot live under RLIMIT_AS";
    for (const Road &road : roads()) {
        for (int kb = 6144; kb <= 14336; kb += 64) {
            run::Result r = open(road, "-v " + std::to_string(kb));
            expect_clean(r, road, road.what + std::string(", ulimit -v ") + std::to_string(kb), "Not enough memory",
                         true);
        }
    }
}

// A process limit near the user's own tasks: the threads GIO needs are tried
// before it starts, and a shortage is the launch-failed message, never
// GLib's abort.  The kernel lets root through whatever the limit, so as
// root the opens are made by a user of their own, for whom the bus
// (root's) is no bus it may use; an activatable entry then has no road to
// take.  The limit counts every task of the user, so that user is one no
// other process runs as: as nobody, the checks of other tests running as
// nobody at the same time took the last task between the command's trial
// and GLib's thread, which no command can foresee.
TEST_F(ShellRoadUnderLimits, ProcessLimitsFrom1To8)
{
    if (__asan_init)
        GTEST_SKIP() << "the leak checker starts a task of its own at exit, which the limit refuses";
    unprivileged::Verdict v = unprivileged::in_child([&] {
        const bool as_other_user = geteuid() == 0;
        if (as_other_user) {
            const uid_t id = unprivileged::unused_id();
            if (!id)
                return unprivileged::Verdict::cannot_check("no user id is free to check as");
            std::string why =
                unprivileged::become_user(id, id, {d.root().path()}, {grelt, GRELT_SHELL_DIR "/libvorn-shell.so"});
            if (!why.empty())
                return unprivileged::Verdict::cannot_check(why);
        }
        std::string faults;
        for (const Road &road : roads()) {
            if (as_other_user && road.launched == 0)
                continue;
            int launched = 0;
            for (rlim_t n : {1, 2, 3, 4, 6, 8, 64}) {
                run::Result r = open(road, run::Limit{RLIMIT_NPROC, n});
                launched += r.exited(road.launched);
                const std::string what = road.what + std::string(", RLIMIT_NPROC ") + std::to_string(n);
                if (r.timed_out || r.signal)
                    faults += what + ": hung or died of signal " + std::to_string(r.signal) + "\n" + r.err;
                else if (!r.exited(road.launched) && r.out.find(launch_failed) == std::string::npos)
                    faults += what + ": exit " + std::to_string(r.exit_code) + " without the message\n" + r.out + r.err;
            }
            if (!launched)
                faults += road.what + std::string(": never launched\n");
        }
        return faults.empty() ? unprivileged::Verdict{} : unprivileged::Verdict::fail(faults);
    });
    if (v.kind == unprivileged::Verdict::cannot)
        GTEST_SKIP() << v.text;
    EXPECT_EQ(v.kind, unprivileged::Verdict::passed) << v.text;
}

} // namespace
