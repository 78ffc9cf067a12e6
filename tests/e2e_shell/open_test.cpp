// SPDX-License-Identifier: MIT
// The shell road of the built command, end to end: documents, folders, URIs
// and prog IDs opened through real desktop entries, the extension retry,
// executables and aliases, and the failures.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <regex>

#include "desktop.h"
#include "support.h"

using desktop::Desktop;
using desktop::grelt;
using desktop::probe;

namespace {

using support::PrintTo;

// Every file name ShellExecuteExW was asked to open, from its trace lines.
std::vector<std::string> open_attempts(const std::string &trace)
{
    static const std::regex line(R"(:trace:shell:ShellExecuteExW verb \S+ file L"([^"]*)\")");
    std::vector<std::string> names;
    for (std::sregex_iterator it(trace.begin(), trace.end(), line), end; it != end; ++it)
        names.push_back((*it)[1]);
    return names;
}

TEST(OpenDocument, WaitRunsTheDefaultApplicationOnceAndPassesItsExitCode)
{
    Desktop d;
    // The application counts its launches, then is the probe.
    std::string count = d.root() / "count";
    std::string app = d.root().write("app.sh", "#!/bin/sh\necho run >> '" + count + "'\nexec " + probe + " \"$@\"\n", 0755);
    d.entry("org.example.Text", "Exec=" + app + " %f\n");
    d.defaults({{"text/plain", "org.example.Text"}});
    std::string note = d.root().write("work/note.txt", "some text\n");

    run::Options o = d.options();
    o.set_env("PROBE_EXIT", "3");
    o.ignored_signals = {SIGHUP};
    run::Result r = run::run(grelt, {"/wait", "note.txt"}, o);
    EXPECT_TRUE(r.exited(3)) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    auto report = d.report();
    ASSERT_TRUE(report);
    ASSERT_EQ(report->args.size(), 2u);
    EXPECT_EQ(report->args[1], note);
    EXPECT_EQ(report->cwd, desktop::real(d.work));
    // A new session, and the signal state the command inherited: SIGHUP
    // stays ignored as a nohup left it, the command's own SIGPIPE does not.
    EXPECT_EQ(report->sid, report->pid);
    EXPECT_TRUE(report->ignored.count(SIGHUP));
    EXPECT_FALSE(report->ignored.count(SIGPIPE));
    // A failing application is no failed open: nothing is retried.
    EXPECT_EQ(run::read_file(count), "run\n");
}

// A note whose default application is the probe, which reports at once and
// then sleeps for 20 s; the options that open it.
run::Options slow_note(const Desktop &d)
{
    d.probe_entry("org.example.Slow");
    d.defaults({{"text/plain", "org.example.Slow"}});
    d.root().write("work/note.txt", "some text\n");
    run::Options o = d.options();
    o.set_env("PROBE_SLEEP", "20000");
    return o;
}

TEST(OpenDocument, WithoutWaitTheCommandNeverBlocksOnTheApplication)
{
    Desktop d;
    run::Options o = slow_note(d);
    // The application keeps the command's standard output and error; the
    // command's own end is what counts.
    o.capture_stdout = false;
    o.capture_stderr = false;
    support::Stopwatch timer;
    run::Result r = run::run(grelt, {"note.txt"}, o);
    const long long took = timer.elapsed().count();
    EXPECT_TRUE(r.exited(0));
    EXPECT_LT(took, 5000);
    auto report = d.await_report();
    ASSERT_TRUE(report);
    EXPECT_EQ(kill(report->pid, 0), 0) << "the application should still run";
    kill(report->pid, SIGKILL);
}

// The command ends after the open, so it has GIO's watches on the
// application directories ended by the time the application runs: its own
// end then need not wait for the kernel to end them.
TEST(OpenDocument, WaitingCommandKeepsNoDirectoryWatches)
{
    Desktop d;
    run::Child command = run::spawn(grelt, {"/wait", "note.txt"}, slow_note(d));
    auto report = d.await_report();
    ASSERT_TRUE(report);
    const std::map<int, int> instances = desktop::inotify_watches(command.pid());
    kill(report->pid, SIGKILL);
    EXPECT_TRUE(command.wait().exited(128 + SIGKILL));
    ASSERT_FALSE(instances.empty()) << "GIO watches nothing";
    for (const auto &[fd, watches] : instances)
        EXPECT_EQ(watches, 0) << "descriptor " << fd;
}

// The instances themselves end with a keeper: a task of the command's
// that holds them and nothing else, so that the kernel's ending them, after
// a grace period of its own that a busy machine makes long, is nobody's
// wait; it ends once the command has.
TEST(OpenDocument, WaitingCommandLeavesItsInstancesToAKeeperThatEndsWithIt)
{
    if (getenv("GRELT_UNDER_TEST"))
        GTEST_SKIP() << "valgrind starts no task that shares the memory but not the descriptors: no keeper";
    Desktop d;
    run::Child command = run::spawn(grelt, {"/wait", "note.txt"}, slow_note(d));
    auto report = d.await_report();
    ASSERT_TRUE(report);
    std::vector<pid_t> keepers;
    for (pid_t child : desktop::children_of(command.pid())) {
        if (child == report->pid)
            continue;
        const std::vector<std::string> held = desktop::descriptor_targets(child);
        const bool instances_only =
            std::all_of(held.begin(), held.end(), [](const std::string &t) {
                return t == "anon_inode:inotify" || t == "anon_inode:[pidfd]";
            });
        EXPECT_TRUE(instances_only) << "child " << child << " holds more than the instances";
        EXPECT_NE(std::find(held.begin(), held.end(), "anon_inode:inotify"), held.end()) << "child " << child;
        keepers.push_back(child);
    }
    kill(report->pid, SIGKILL);
    EXPECT_EQ(keepers.size(), 1u);
    EXPECT_TRUE(command.wait().exited(128 + SIGKILL));
    for (pid_t keeper : keepers) {
        const std::string stat = "/proc/" + std::to_string(keeper) + "/stat";
        EXPECT_TRUE(support::eventually(
            [&] {
                const std::string s = run::read_file(stat);
                const size_t close = s.rfind(')');
                return s.empty() || close == std::string::npos || s.compare(close + 1, 3, " Z ") == 0;
            },
            std::chrono::seconds(20), "the keeper's end"));
    }
}

struct HandlerCase {
    const char *name;
    const char *type;  // the type whose default application is the probe
    const char *codes; // Exec field codes
    bool folder;       // the target is a folder made in the test
    const char *target;
};

class OpenHandler : public testing::TestWithParam<HandlerCase> {};

TEST_P(OpenHandler, ReachesTheDefaultApplicationOfItsType)
{
    const HandlerCase &c = GetParam();
    Desktop d;
    d.probe_entry("org.example.Handler", c.codes);
    d.defaults({{c.type, "org.example.Handler"}});
    // A folder by its relative name: a leading slash would make an option.
    std::string target = c.folder ? d.root().mkdir(std::string("work/") + c.target) : c.target;
    run::Result r = run::run(grelt, {"/wait", c.target}, d.options());
    EXPECT_TRUE(r.exited(0)) << r.out << r.err;
    auto report = d.report();
    ASSERT_TRUE(report);
    ASSERT_EQ(report->args.size(), 2u);
    EXPECT_EQ(report->args[1], target);
}

INSTANTIATE_TEST_SUITE_P(Types, OpenHandler,
                         testing::Values(HandlerCase{"folder", "inode/directory", "%f", true, "a folder"},
                                         HandlerCase{"https", "x-scheme-handler/https", "%u", false,
                                                     "https://example.invalid/x"},
                                         HandlerCase{"mailto", "x-scheme-handler/mailto", "%U", false,
                                                     "mailto:someone@example.invalid"}),
                         support::case_name);

// Three applications tell by their first argument which one ran.
class ProgId : public testing::Test {
protected:
    void SetUp() override
    {
        d.probe_entry("org.example.Default", "default %f");
        d.probe_entry("org.example.Text", "text %f");
        d.probe_entry("org.example.Probe", "probe %f");
        d.defaults({{"application/octet-stream", "org.example.Default"}, {"text/plain", "org.example.Text"}});
        sub = d.root().mkdir("work/sub");
        file = d.root().write("work/sub/file.dat", std::string("\x01\x02\x00\xff binary", 10));
    }
    std::string which(const std::vector<std::string> &args, const std::string &cwd = "")
    {
        d.clear_report();
        run::Options o = d.options();
        if (!cwd.empty())
            o.cwd = cwd;
        run::Result r = run::run(grelt, args, o);
        EXPECT_TRUE(r.exited(0)) << r.out << r.err;
        auto report = d.report();
        if (!report || report->args.size() != 3)
            return "nothing";
        EXPECT_EQ(report->args[2], file);
        last_cwd = report->cwd;
        return report->args[1];
    }
    Desktop d;
    std::string sub, file, last_cwd;
};

TEST_F(ProgId, NamesTheProgramInsteadOfTheDefault)
{
    EXPECT_EQ(which({"/wait", "file.dat"}, sub), "default");
    EXPECT_EQ(which({"/wait", "/progIDOpen", "text/plain", "file.dat"}, sub), "text");
    EXPECT_EQ(which({"/wait", "/progIDOpen", "org.example.Probe", "file.dat"}, sub), "probe");
    EXPECT_EQ(which({"/wait", "/progIDOpen", "org.example.Probe.desktop", "file.dat"}, sub), "probe");
}

TEST_F(ProgId, WithAUnixPathWorksInTheFilesDirectory)
{
    EXPECT_EQ(which({"/wait", "/progIDOpen", "org.example.Probe", file}), "probe");
    EXPECT_EQ(last_cwd, desktop::real(sub));
}

TEST(OpenFailure, ATypeWithoutApplicationReportsNoAssociation)
{
    Desktop d;
    d.root().write("work/data.unknownext", std::string("\x01\x02\x00\xff", 4));
    // Without a retry, and with the default PATHEXT, whose retried names do
    // not exist: that they are missing must not hide the real cause.
    for (const char *pathext : {".COM", static_cast<const char *>(nullptr)}) {
        SCOPED_TRACE(pathext ? pathext : "default PATHEXT");
        run::Options o = d.options();
        if (pathext)
            o.set_env("PATHEXT", pathext);
        else
            o.unset_env("PATHEXT");
        run::Result r = run::run(grelt, {"/wait", "data.unknownext"}, o);
        EXPECT_TRUE(r.exited(1));
        EXPECT_NE(r.out.find("No application is associated with"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("data.unknownext"), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "");
    }
}

struct BrokenCase {
    const char *name;
    const char *body;
};

class BrokenEntry : public testing::TestWithParam<BrokenCase> {};

// Whether the entry is the default or named by its id, the open fails at
// once with the message, and GIO's complaint stays off standard error.
TEST_P(BrokenEntry, FailsClearlyAndAtOnce)
{
    Desktop d;
    d.entry("org.example.Broken", GetParam().body);
    d.defaults({{"text/plain", "org.example.Broken"}});
    d.root().write("work/note.txt", "text\n");
    run::Options o = d.options();
    o.set_env("PATHEXT", "");
    // No terminal emulator can be found for Terminal=true.
    o.set_env("PATH", d.root() / "home");
    o.timeout_ms = 20000;
    for (std::vector<std::string> args : {std::vector<std::string>{"/wait", "note.txt"},
                                          {"/wait", "/progIDOpen", "org.example.Broken", "note.txt"}}) {
        d.clear_report();
        run::Result r = run::run(grelt, args, o);
        EXPECT_FALSE(r.timed_out);
        EXPECT_TRUE(r.exited(1)) << args[1];
        EXPECT_NE(r.out.find("note.txt"), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(d.no_report_after(std::chrono::milliseconds(200))) << "nothing may have run";
    }
}

INSTANTIATE_TEST_SUITE_P(Entries, BrokenEntry,
                         testing::Values(BrokenCase{"terminal", "Exec=" GRELT_BIN_DIR "/probe %f\nTerminal=true\n"},
                                         BrokenCase{"no_exec", "MimeType=text/plain;\n"},
                                         BrokenCase{"missing_program", "Exec=/nonexistent/program %f\n"}),
                         support::case_name);

struct RetryCase {
    const char *name;
    const char *pathext;
    std::vector<std::string> attempts;
    bool opens;
};

class ExtensionRetry : public testing::TestWithParam<RetryCase> {};

// prog itself names nothing; only prog.EXE, a folder in the directory given
// with /d, can be opened.
TEST_P(ExtensionRetry, TriesTheExtensionsThatASemicolonEnds)
{
    const RetryCase &c = GetParam();
    Desktop d;
    d.probe_entry("org.example.Folder");
    d.defaults({{"inode/directory", "org.example.Folder"}});
    std::string dir = d.root().mkdir("work/dir");
    d.root().mkdir("work/dir/prog.EXE");
    run::Options o = d.options();
    o.set_env("PATHEXT", c.pathext).set_env("VORNDEBUG", "trace+shell").set_env("PATH", "/usr/bin:/bin");
    run::Result r = run::run(grelt, {"/wait", "/d", dir, "prog"}, o);
    EXPECT_EQ(open_attempts(r.err), c.attempts) << r.err;
    if (c.opens) {
        EXPECT_TRUE(r.exited(0)) << r.out;
        auto report = d.report();
        ASSERT_TRUE(report);
        EXPECT_EQ(report->args.at(1), dir + "/prog.EXE");
    } else {
        EXPECT_TRUE(r.exited(1));
        EXPECT_NE(r.out.find("prog"), std::string::npos) << r.out;
        EXPECT_FALSE(std::regex_search(r.out, std::regex(R"(prog\.[A-Za-z])"))) << r.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Pathext, ExtensionRetry,
                         testing::Values(RetryCase{"com_exe_bat", ".COM;.EXE;.BAT", {"prog", "prog.COM", "prog.EXE"}, true},
                                         RetryCase{"empty_segments", ";;.EXE;", {"prog", "prog.EXE"}, true},
                                         RetryCase{"no_semicolon", ".EXE", {"prog"}, false},
                                         RetryCase{"empty", "", {"prog"}, false},
                                         RetryCase{"none_opens", ".COM;.BAT;", {"prog", "prog.COM", "prog.BAT"}, false}),
                         support::case_name);

// A #! script runs directly, with its arguments exactly as given, and
// without the shell service: GIO is never loaded for it.
TEST(RunDirectly, ScriptGetsItsArgumentsByteForByteWithoutGio)
{
    Desktop d;
    std::string script = d.root().write("work/script.sh", "#!/bin/sh\nexec " + probe + " \"$@\"\n", 0755);
    const std::vector<std::string> args = {"plain", "two words", "", "quote\"in", "back\\slash\\", "\xff\xfe bytes",
                                           "tab\there", "%f $HOME `x`"};
    std::vector<std::string> argv = {"/wait", "script.sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    run::Options o = d.options();
    o.set_env("PROBE_EXIT", "5").set_env("LD_DEBUG", "files");
    run::Result r = run::run(grelt, argv, o);
    EXPECT_TRUE(r.exited(5)) << r.out;
    auto report = d.report();
    ASSERT_TRUE(report);
    ASSERT_EQ(report->args.size(), args.size() + 1);
    EXPECT_EQ(std::vector<std::string>(report->args.begin() + 1, report->args.end()), args);
    EXPECT_NE(r.err.find("file=libc.so.6"), std::string::npos) << "LD_DEBUG shows nothing";
    EXPECT_EQ(r.err.find("libvorn-shell"), std::string::npos);
    EXPECT_EQ(r.err.find("libgio"), std::string::npos);
}

// A script without execute permission is a document: it opens in the
// application of its content type, and nothing runs it.
TEST(OpenDocument, ScriptWithoutExecutePermissionIsADocument)
{
    Desktop d;
    d.probe_entry("org.example.Editor");
    d.defaults({{"application/x-shellscript", "org.example.Editor"}, {"text/plain", "org.example.Editor"}});
    std::string ran = d.root() / "ran";
    std::string notes = d.root().write("work/notes.sh", "#!/bin/sh\necho ran > '" + ran + "'\n", 0644);
    run::Result r = run::run(grelt, {"/wait", "notes.sh"}, d.options());
    EXPECT_TRUE(r.exited(0)) << r.out << r.err;
    auto report = d.report();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->args, (std::vector<std::string>{probe, notes}));
    EXPECT_EQ(access(ran.c_str(), F_OK), -1) << "the script ran";
}

struct AliasCase {
    const char *name;
    const char *alias;
    bool shell_is_probe; // SHELL names a wrapper of the probe; unset otherwise
};

class Alias : public testing::TestWithParam<AliasCase> {};

TEST_P(Alias, CmdReachesTheUsersShell)
{
    const AliasCase &c = GetParam();
    Desktop d;
    run::Options o = d.options();
    if (c.shell_is_probe) {
        o.set_env("SHELL", probe).set_env("PROBE_EXIT", "4");
    } else {
        o.unset_env("SHELL");
    }
    run::Result r = run::run(grelt, {"/wait", c.alias, "-c", "exit 4"}, o);
    EXPECT_TRUE(r.exited(4)) << r.out << r.err;
    auto report = d.report();
    if (c.shell_is_probe) {
        ASSERT_TRUE(report);
        EXPECT_EQ(report->args, (std::vector<std::string>{probe, "-c", "exit 4"}));
    } else {
        EXPECT_FALSE(report) << "/bin/sh ran, not the probe";
    }
}

INSTANTIATE_TEST_SUITE_P(Names, Alias,
                         testing::Values(AliasCase{"cmd_exe", "cmd.exe", true}, AliasCase{"upper", "CMD.EXE", true},
                                         AliasCase{"bare", "cmd", true}, AliasCase{"no_shell", "cmd.exe", false}),
                         support::case_name);

// The command looks for the service only beside itself: a copy of it
// without ../lib/grelt runs programs as before but opens no document.
TEST(ServiceLibrary, MissingBesideTheCommandFailsDocumentsOnly)
{
    Desktop d;
    d.probe_entry("org.example.Text");
    d.defaults({{"text/plain", "org.example.Text"}});
    d.root().write("work/note.txt", "text\n");
    d.root().write("work/script.sh", "#!/bin/sh\nexec " + probe + " ran\n", 0755);
    d.root().mkdir("bin");
    std::string copy = d.root() / "bin/grelt";
    // Under tools/valgrind-e2e bin/grelt is a wrapper script that runs the
    // real command from the build tree: copy the real one.
    const std::string real = grelt + ".real";
    d.root().write("bin/grelt", run::read_file(access(real.c_str(), X_OK) == 0 ? real : grelt), 0755);
    run::Options o = d.options();
    o.set_env("PATHEXT", "");
    o.set_env("LD_LIBRARY_PATH", GRELT_SHELL_DIR);

    run::Result r = run::run(copy, {"/wait", "note.txt"}, o);
    EXPECT_TRUE(r.exited(1));
    EXPECT_NE(r.out.find("library"), std::string::npos) << r.out;
    EXPECT_FALSE(d.report());

    r = run::run(copy, {"/wait", "script.sh"}, o);
    EXPECT_TRUE(r.exited(0)) << r.out;
    auto report = d.report();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->args.at(1), "ran");
}

} // namespace

namespace {

// Terminal=true runs the entry's program in the terminal emulator GIO finds
// along PATH (here a stand-in named xterm), with the terminal's -e.
TEST(OpenDocument, TerminalEntryRunsInTheTerminalFoundAlongPath)
{
    Desktop d;
    d.probe_entry("org.example.Console", "%f", "Terminal=true\n");
    d.defaults({{"text/plain", "org.example.Console"}});
    std::string note = d.root().write("work/note.txt", "text\n");
    d.root().mkdir("terminal");
    d.root().write("terminal/xterm", "#!/bin/sh\nexec " + probe + " terminal \"$@\"\n", 0755);
    run::Options o = d.options();
    o.set_env("PATH", d.root() / "terminal");
    run::Result r = run::run(grelt, {"/wait", "note.txt"}, o);
    EXPECT_TRUE(r.exited(0)) << r.out << r.err;
    auto report = d.report();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->args, (std::vector<std::string>{probe, "terminal", "-e", probe, note}));
}

} // namespace
