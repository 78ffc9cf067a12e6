// SPDX-License-Identifier: MIT
// The shell road on a desktop with a session bus: a D-Bus activatable
// application, not yet running, is started by a real dbus-daemon and asked
// over the bus; grelt ends only after the bus has replied, and a failed
// activation is a failed open.
#include <gtest/gtest.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <optional>

#include "bus.h"
#include "support.h"

using bus::App;
using bus::Mode;
using bus::SessionBus;
using bus::SilentBus;
using desktop::Desktop;
using desktop::grelt;

namespace {

using support::PrintTo;

class OnTheBus : public testing::Test {
protected:
    void SetUp() override
    {
        if (access(bus::daemon_path.c_str(), X_OK) != 0)
            GTEST_SKIP() << "no dbus-daemon on this machine";
        ASSERT_FALSE(session.address.empty()) << "the private bus did not start";
        note = d.root().write("work/note.txt", "some text\n");
    }
    run::Options options() const
    {
        run::Options o = d.options();
        o.set_env("DBUS_SESSION_BUS_ADDRESS", session.address).set_env("VORNDEBUG", "+shell");
        o.timeout_ms = 60000;
        return o;
    }

    Desktop d;
    SessionBus session{d};
    std::string note;
};

TEST_F(OnTheBus, ActivatesTheDefaultApplicationAndReturnsAfterItsReply)
{
    App app(d, session, "Notes");
    d.defaults({{"text/plain", app.id}, {"x-scheme-handler/https", app.id}});
    for (const char *wait : {"", "/wait"}) {
        SCOPED_TRACE(*wait ? "with /wait" : "without /wait");
        std::vector<std::string> args = {"note.txt"};
        if (*wait)
            args.insert(args.begin(), wait);
        run::Result r = run::run(grelt, args, options());
        EXPECT_TRUE(r.exited(0)) << r.out << r.err;
        EXPECT_NE(r.err.find("activated without a new process"), std::string::npos) << r.err;
    }
    run::Result r = run::run(grelt, {"https://example.invalid/x"}, options());
    EXPECT_TRUE(r.exited(0)) << r.out << r.err;
    // Recorded before the reply, and so before grelt ended: no waiting here.
    EXPECT_EQ(app.opened(), (std::vector<std::string>{note, note, "https://example.invalid/x"}));
    EXPECT_FALSE(d.report()) << "the Exec line ran instead of the bus";
}

struct FailureCase {
    const char *name;
    Mode mode;
    bool with_service;
    const char *reason; // in the bus's error text on the shell channel
};

class BusFailure : public testing::TestWithParam<FailureCase> {};

// The bus answers with an error: the open fails with the launch-failed
// message at once, long before the bus's bound, and nothing runs instead.
// The application is associated all the same: the reason is that it did
// not take the request (1156), never that none is associated.
TEST_P(BusFailure, FailsTheOpenWithTheBussReason)
{
    const FailureCase &c = GetParam();
    if (access(bus::daemon_path.c_str(), X_OK) != 0)
        GTEST_SKIP() << "no dbus-daemon on this machine";
    Desktop d;
    SessionBus session(d);
    ASSERT_FALSE(session.address.empty()) << "the private bus did not start";
    App app(d, session, "Broken", c.mode, c.with_service);
    d.defaults({{"text/plain", app.id}});
    d.root().write("work/note.txt", "some text\n");
    run::Options o = d.options();
    o.set_env("DBUS_SESSION_BUS_ADDRESS", session.address).set_env("VORNDEBUG", "warn+shell").set_env("PATHEXT", "");
    o.timeout_ms = 60000;
    support::Stopwatch timer;
    run::Result r = run::run(grelt, {"/wait", "note.txt"}, o);
    const long long took = timer.elapsed().count();
    EXPECT_TRUE(r.exited(1)) << r.out << r.err << run::read_file(session.log);
    EXPECT_LT(took, 15000) << "grelt waited as for a reply that never comes";
    EXPECT_NE(r.out.find("The application did not take the request to open " +
                         support::dos_bytes(d.root() / "work/note.txt") + "."),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("No application is associated"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(":warn:shell:activate "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_TRUE(app.opened().empty());
    EXPECT_FALSE(d.report()) << "the Exec line ran instead";
}

INSTANTIATE_TEST_SUITE_P(
    Activations, BusFailure,
    testing::Values(FailureCase{"no_service_file", Mode::works, false, "was not provided by any .service files"},
                    FailureCase{"exits_before_replying", Mode::exits, true, "exited with status 1"},
                    FailureCase{"vanishes_without_reply", Mode::vanishes, true, "without replying"}),
    support::case_name);

// Without a session bus the same entry runs its Exec line, as any entry.
TEST_F(OnTheBus, WithoutABusTheEntrysExecLineRuns)
{
    App app(d, session, "Notes");
    d.defaults({{"text/plain", app.id}});
    run::Options o = options();
    o.unset_env("DBUS_SESSION_BUS_ADDRESS");
    run::Result r = run::run(grelt, {"/wait", "note.txt"}, o);
    EXPECT_TRUE(r.exited(0)) << r.out << r.err;
    auto report = d.report();
    ASSERT_TRUE(report) << r.err;
    EXPECT_EQ(report->args, (std::vector<std::string>{desktop::probe, note}));
    EXPECT_TRUE(app.opened().empty());
}

// An application that takes the request and never answers holds grelt for
// the bus's bound of 25 seconds, not for ever; it did not take the request.
TEST_F(OnTheBus, AnApplicationThatNeverAnswersTimesOut)
{
    App app(d, session, "Silent", Mode::hangs);
    d.defaults({{"text/plain", app.id}});
    run::Options o = options();
    o.set_env("PATHEXT", "");
    o.timeout_ms = 90000;
    support::Stopwatch timer;
    run::Result r = run::run(grelt, {"note.txt"}, o);
    const long long took = timer.elapsed().count();
    EXPECT_TRUE(r.exited(1)) << r.out << r.err;
    EXPECT_NE(r.out.find("The application did not take the request to open"), std::string::npos) << r.out;
    EXPECT_GE(took, 24000);
    EXPECT_LT(took, 60000);
    EXPECT_EQ(app.pids().size(), 1u) << "the bus did not start the application";
}

// The open has one bound, 25 seconds from its start, for everything the bus
// does: a bus slow to take the connection leaves the activation only what
// is left of it, not 25 seconds of its own.  The relay holds the connection
// for 12 seconds, then the application takes the request and never answers.
// Timed on the command's own trace stamps from the moment the relay saw the
// connection (which is after the open began), so neither the command's
// start nor its exit counts, under valgrind too: at most the bound and a
// scheduling delay, where a fresh deadline for the activation would take 12
// seconds more and a longer bound its difference.
TEST_F(OnTheBus, ASlowBusLeavesTheActivationWhatIsLeftOfTheBound)
{
    App app(d, session, "Silent", Mode::hangs);
    d.defaults({{"text/plain", app.id}});
    bus::SlowBus slow(d, session, std::chrono::seconds(12));
    ASSERT_FALSE(slow.address.empty()) << "the relay did not listen";
    run::Options o = options();
    o.set_env("DBUS_SESSION_BUS_ADDRESS", slow.address)
        .set_env("VORNDEBUG", "warn+shell,+timestamp")
        .set_env("PATHEXT", "");
    o.timeout_ms = 90000;
    run::Result r = run::run(grelt, {"note.txt"}, o);
    EXPECT_TRUE(r.exited(1)) << r.out << r.err;
    EXPECT_NE(r.out.find("The application did not take the request to open"), std::string::npos) << r.out;
    EXPECT_EQ(app.pids().size(), 1u) << "the activation was never asked for\n" << r.err;
    ASSERT_NE(slow.first_connection_ms(), 0u) << "the command never connected";

    // The activation's warn line (its reply missing, or GIO's own timeout)
    // and its stamp: seconds.milliseconds of the boot-time clock.
    const size_t at = r.err.rfind(":warn:shell:activate ");
    ASSERT_NE(at, std::string::npos) << r.err;
    const size_t line = r.err.rfind('\n', at) == std::string::npos ? 0 : r.err.rfind('\n', at) + 1;
    unsigned seconds = 0, ms = 0;
    ASSERT_EQ(sscanf(r.err.c_str() + line, "%u.%u:", &seconds, &ms), 2) << r.err.substr(line, at - line);
    EXPECT_NE(r.err.find("did not answer over the bus within 25 seconds", at), std::string::npos) << r.err;
    // The stamp is a 32-bit count of milliseconds, as GetTickCount's.
    const uint32_t stamp = seconds * 1000u + ms;
    const long long waited = static_cast<int32_t>(stamp - static_cast<uint32_t>(slow.first_connection_ms()));
    EXPECT_GE(waited, 20000) << "the open did not wait for the bus";
    EXPECT_LT(waited, 27500) << "the open outlived its bound of 25 seconds";
}

// The bus's open request carries no parameters: with parameters the entry's
// Exec line runs, with them behind the file, and the bus is not asked.
TEST_F(OnTheBus, ParametersTakeTheExecLine)
{
    App app(d, session, "Notes");
    d.defaults({{"text/plain", app.id}});
    run::Result r = run::run(grelt, {"/wait", "note.txt", "p1", "two words"}, options());
    EXPECT_TRUE(r.exited(0)) << r.out << r.err;
    auto report = d.report();
    ASSERT_TRUE(report) << r.err;
    EXPECT_EQ(report->args, (std::vector<std::string>{desktop::probe, note, "p1", "two words"}));
    EXPECT_TRUE(app.opened().empty());
    EXPECT_TRUE(app.pids().empty()) << "the bus started the application";
}

struct SilenceCase {
    const char *name;
    bool stopped_daemon; // a real daemon, stopped; otherwise a socket that never speaks
    bool activatable;    // a D-Bus activatable entry; otherwise a plain Exec entry
};

class UnansweringBus : public testing::TestWithParam<SilenceCase> {};

// A bus that takes the connection and never answers holds no open for ever,
// whatever the entry: GIO's launch of a plain Exec entry gets the bus too.
// The open fails with the launch-failed message at its bound, and nothing
// runs instead.
TEST_P(UnansweringBus, FailsTheOpenWithinItsBound)
{
    const SilenceCase &c = GetParam();
    Desktop d;
    std::optional<SessionBus> daemon;
    std::optional<SilentBus> silent;
    std::string address;
    if (c.stopped_daemon) {
        if (access(bus::daemon_path.c_str(), X_OK) != 0)
            GTEST_SKIP() << "no dbus-daemon on this machine";
        daemon.emplace(d);
        ASSERT_FALSE(daemon->address.empty()) << "the private bus did not start";
        ASSERT_EQ(kill(daemon->pid(), SIGSTOP), 0);
        address = daemon->address;
    } else {
        silent.emplace(d);
        ASSERT_FALSE(silent->address.empty()) << "the silent socket did not listen";
        address = silent->address;
    }
    const std::string id = c.activatable ? "org.example.Notes" : "org.example.Plain";
    d.probe_entry(id, "%U", c.activatable ? "DBusActivatable=true\n" : "");
    d.defaults({{"text/plain", id}});
    d.root().write("work/note.txt", "some text\n");
    run::Options o = d.options();
    o.set_env("DBUS_SESSION_BUS_ADDRESS", address).set_env("VORNDEBUG", "warn+shell").set_env("PATHEXT", "");
    o.timeout_ms = 60000;
    support::Stopwatch timer;
    run::Result r = run::run(grelt, {"/wait", "note.txt"}, o);
    const long long took = timer.elapsed().count();
    EXPECT_TRUE(r.exited(1)) << r.out << r.err;
    EXPECT_LT(took, 30000) << "the open outlived its bound";
    EXPECT_NE(r.out.find("Application could not be started"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("The operation timed out."), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(":warn:shell:connect the session bus did not answer"), std::string::npos) << r.err;
    EXPECT_FALSE(d.report()) << "the application ran";
}

INSTANTIATE_TEST_SUITE_P(
    Buses, UnansweringBus,
    testing::Values(SilenceCase{"silent_socket_activatable", false, true},
                    SilenceCase{"silent_socket_exec", false, false},
                    SilenceCase{"stopped_daemon_activatable", true, true},
                    SilenceCase{"stopped_daemon_exec", true, false}),
    support::case_name);

// The bus is got while the application is looked up, so an open that
// needs no bus is not held by one that never answers: with no application
// for the document it fails at once with that reason.
TEST(UnansweringBus, HoldsNoOpenThatFindsNoApplication)
{
    Desktop d;
    SilentBus silent(d);
    ASSERT_FALSE(silent.address.empty()) << "the silent socket did not listen";
    d.root().write("work/data.bin", std::string("\0\1\2\3 binary", 12));
    run::Options o = d.options();
    o.set_env("DBUS_SESSION_BUS_ADDRESS", silent.address).set_env("PATHEXT", "");
    o.timeout_ms = 60000;
    support::Stopwatch timer;
    run::Result r = run::run(grelt, {"/wait", "data.bin"}, o);
    EXPECT_TRUE(r.exited(1)) << r.out << r.err;
    EXPECT_LT(timer.elapsed().count(), 10000) << "the open waited for the bus";
    EXPECT_NE(r.out.find("No application is associated"), std::string::npos) << r.out;
}

// With no session bus to be found, GIO would start one (dbus-launch, when a
// display is set) on every launch.  None is started, and the application
// gets exactly the environment the command was given.  The dbus-launch here
// is a stand-in along PATH that records being run: a real one would leave
// a bus behind.
TEST(NoSessionBus, NoneIsStartedAndTheApplicationGetsTheCommandsEnvironment)
{
    Desktop d;
    d.probe_entry("org.example.Text");
    d.defaults({{"text/plain", "org.example.Text"}});
    std::string note = d.root().write("work/note.txt", "text\n");
    const std::string ran = d.root() / "dbus-launch-ran";
    d.root().mkdir("tools");
    d.root().write("tools/dbus-launch", "#!/bin/sh\necho \"$@\" >> '" + ran + "'\nexit 1\n", 0755);
    run::Options o = d.options();
    o.set_env("DISPLAY", ":93")
        .set_env("PATH", d.root() / "tools" + ":/usr/bin:/bin")
        .set_env("PROBE_ENV", "DBUS_SESSION_BUS_ADDRESS,DISPLAY,PATH");
    run::Result r = run::run(grelt, {"/wait", "note.txt"}, o);
    EXPECT_TRUE(r.exited(0)) << r.out << r.err;
    EXPECT_EQ(run::read_file(ran), "") << "a session bus was started";
    auto report = d.report();
    ASSERT_TRUE(report) << r.err;
    EXPECT_EQ(report->args, (std::vector<std::string>{desktop::probe, note}));
    EXPECT_EQ(report->env, (std::map<std::string, std::string>{{"DISPLAY", ":93"},
                                                               {"PATH", d.root() / "tools" + ":/usr/bin:/bin"}}));

    // A program the command starts after an open that failed gets the
    // command's environment too: "tool.dat" has no application, so the
    // extension retry runs tool.dat.EXE.
    d.clear_report();
    d.root().write("work/tool.dat", std::string("\x01\x02\x00\xff", 4));
    d.root().write("work/tool.dat.EXE", "#!/bin/sh\nexec " + desktop::probe + " \"$@\"\n", 0755);
    o.set_env("PATHEXT", ".EXE;");
    r = run::run(grelt, {"/wait", "tool.dat"}, o);
    EXPECT_TRUE(r.exited(0)) << r.out << r.err;
    report = d.report();
    ASSERT_TRUE(report) << r.out << r.err;
    EXPECT_EQ(report->env.count("DBUS_SESSION_BUS_ADDRESS"), 0u) << report->env["DBUS_SESSION_BUS_ADDRESS"];
    EXPECT_EQ(run::read_file(ran), "") << "a session bus was started";
}

} // namespace
