// SPDX-License-Identifier: MIT
// The process area on a system that refuses the fast path (valgrind, kernels
// without pidfds): how the fallback engages, and jobs whose watchdogs are
// forked copies that watch by pid.  The layer's seams force the fallback, or
// make the fast clone behave as valgrind runs it, so the fallback is checked
// on every machine; the checks of starting and waiting run on every start
// strategy in process_test.cpp.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "layer_process.h"
#include "probe_report.h"
#include "run.h"
#include "support.h"
#include "vorn/errors.h"
#include "vorn/testing.h"
#include "vorn/process.h"
#include "vorn/runtime.h"
#include "vorn/system.h"

using namespace process_checks;

namespace {

using env_for_children = layer_process::scoped_env;

// A process that `image` (the probe by default) runs, started with `line`.
struct child : layer_process::started_process {
    explicit child(const std::string &image = layer_process::probe, std::u16string line = u"p")
    {
        layer_process::start_options o;
        o.application = support::dos(image);
        layer_process::start(*this, std::move(line), o);
    }
    DWORD exit_code() const { return wait_exit_code(); }
};

// Processes other than this one that run this program, in a session other
// than ours: the watchdogs of this process's jobs.
std::set<pid_t> watchdogs()
{
    std::set<pid_t> found;
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) {
        // Without its own name the test would find no watchdog, and a check
        // that none is left would pass whatever is running.
        ADD_FAILURE() << "readlink /proc/self/exe: " << strerror(errno);
        return found;
    }
    DIR *proc = opendir("/proc");
    while (struct dirent *e = readdir(proc)) {
        pid_t pid = atoi(e->d_name);
        if (pid <= 0 || pid == getpid())
            continue;
        char exe[4096] = {};
        if (readlink(("/proc/" + std::string(e->d_name) + "/exe").c_str(), exe, sizeof exe - 1) < 0 ||
            std::string(exe) != self)
            continue;
        if (getsid(pid) != getsid(0))
            found.insert(pid);
    }
    closedir(proc);
    return found;
}

// The pipes a process holds, as the kernel names them ("pipe:[inode]").
std::set<std::string> pipes_of(const std::string &pid)
{
    std::set<std::string> pipes;
    for (const auto &[fd, target] : descriptor_links(pid))
        if (target.compare(0, 5, "pipe:") == 0)
            pipes.insert(target);
    return pipes;
}

// The one watchdog of ours that started since `before` (once it has its
// session), 0 if not exactly one; waiting for none to appear fails the test.
// Other runs of this program (ctest runs its cases side by side) have
// watchdogs too; ours holds the other end of a pipe whose write end is the
// job's, here.
pid_t new_watchdog(const std::set<pid_t> &before)
{
    std::vector<pid_t> fresh;
    support::eventually(
        [&] {
            const std::set<std::string> ours = pipes_of("self");
            for (pid_t p : watchdogs()) {
                if (before.count(p))
                    continue;
                for (const auto &pipe : pipes_of(std::to_string(p)))
                    if (ours.count(pipe)) {
                        fresh.push_back(p);
                        break;
                    }
            }
            return !fresh.empty();
        },
        std::chrono::seconds(2), "a new watchdog holding the job's pipe");
    return fresh.size() == 1 ? fresh[0] : 0;
}

HANDLE kill_on_close_job(DWORD limits = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE)
{
    HANDLE job = CreateJobObjectA(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = limits;
    EXPECT_TRUE(SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info));
    return job;
}

// Every test leaves the layer as it found it, failed or not; the probes'
// reports go nowhere unless a test asks for them.
class FallbackChoice : public testing::Test {
protected:
    void SetUp() override
    {
        quiet_.set("PROBE_QUIET", "1");
        vorn_process_force_fallback(false);
    }
    void TearDown() override
    {
        vorn_process_emulate_forking_vfork(false);
        vorn_process_force_fallback(false);
    }

private:
    env_for_children quiet_;
};

class Fallback : public FallbackChoice {
protected:
    void SetUp() override
    {
        FallbackChoice::SetUp();
        vorn_process_force_fallback(true);
    }
};

}  // namespace

TEST_F(Fallback, WatchdogIsACopyThatHoldsOnlyThePipeAndLeavesWithTheProcess)
{
    const vorn_job_watchdog_forced watchdog_forced;
    env_for_children env;
    env.set("PROBE_SLEEP", "400");
    child l;
    ASSERT_TRUE(l.ok);
    std::set<pid_t> before = watchdogs();
    HANDLE job = kill_on_close_job();
    ASSERT_TRUE(AssignProcessToJobObject(job, l.pi.hProcess));
    pid_t watchdog = new_watchdog(before);
    ASSERT_GT(watchdog, 0);

    std::string base = "/proc/" + std::to_string(watchdog);
    std::vector<std::string> targets;
    // Until it has closed what the copy brought along.
    support::eventually(
        [&] {
            targets = descriptor_targets(watchdog);
            return targets.size() <= 1;
        },
        std::chrono::seconds(1), "the watchdog holding nothing but the job's pipe");
    ASSERT_EQ(targets.size(), 1u) << "only the job's pipe";
    EXPECT_EQ(targets[0].compare(0, 5, "pipe:"), 0) << targets[0];
    probe_report stat(support::read_file(base + "/stat"));
    ASSERT_FALSE(stat.lines.empty());
    int ppid = 0;
    ASSERT_EQ(sscanf(stat.lines[0].substr(stat.lines[0].rfind(')') + 2).c_str(), "%*c %d", &ppid), 1);
    EXPECT_NE(ppid, getpid()) << "nobody's child but the system's";

    EXPECT_EQ(l.exit_code(), 0u);
    EXPECT_TRUE(ends_within(watchdog, 2000)) << "the watchdog leaves with its process";
    CloseHandle(job);
}

TEST_F(Fallback, KilledCommandTakesTheProgramWithIt)
{
    const vorn_job_watchdog_forced watchdog_forced;
    // The command is a child of ours that we kill; the program it started
    // must end with it.
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    pid_t command = fork();
    ASSERT_GE(command, 0);
    if (command == 0) {
        setenv("PROBE_SLEEP", "20000", 1);
        child l;
        HANDLE job = kill_on_close_job();
        pid_t pid = l.ok && AssignProcessToJobObject(job, l.pi.hProcess) ? l.pid() : 0;
        (void)!write(ready[1], &pid, sizeof pid);
        pause();
        _exit(0);
    }
    close(ready[1]);
    pid_t program = 0;
    ASSERT_EQ(read(ready[0], &program, sizeof program), static_cast<ssize_t>(sizeof program));
    close(ready[0]);
    ASSERT_GT(program, 0);
    kill(command, SIGKILL);
    waitpid(command, nullptr, 0);
    EXPECT_TRUE(ends_within(program, 2000));
    kill(program, SIGKILL);
}

// --- how the fallback engages ------------------------------------------------

TEST_F(FallbackChoice, NativeStartsNeverEngageIt)
{
    {
        child missing("/nonexistent/image");
        EXPECT_FALSE(missing.ok);
        env_for_children env;
        env.set("PROBE_SLEEP", "10000");
        child l;
        ASSERT_TRUE(l.ok);
        EXPECT_TRUE(holds_pidfd(getpid(), l.pid()));
        HANDLE job = kill_on_close_job();
        EXPECT_TRUE(AssignProcessToJobObject(job, l.pi.hProcess));
        CloseHandle(job);
        EXPECT_EQ(l.exit_code(), 128u + SIGKILL);
    }
    EXPECT_FALSE(vorn_process_fallback_engaged());
}

TEST_F(FallbackChoice, AVforkOnACopyIsFoundAtTheFirstStart)
{
    // The first start of all may be a program's or a watchdog's launcher.
    for (bool program_first : {true, false}) {
        SCOPED_TRACE(program_first ? "program first" : "watchdog first");
        vorn_process_force_fallback(false);
        vorn_process_emulate_forking_vfork(true);
        env_for_children env;
        env.set("PROBE_SLEEP", "20000");
        if (program_first) {
            // Its report would be lost on the copy: the start must be redone
            // the forked way, and still fail with the right error.
            run::TempDir dir;
            child missing(dir / "missing");
            EXPECT_FALSE(missing.ok);
            EXPECT_EQ(missing.error, ERROR_FILE_NOT_FOUND);
            EXPECT_TRUE(vorn_process_fallback_engaged());
            child l;
            ASSERT_TRUE(l.ok);
            HANDLE job = kill_on_close_job();
            EXPECT_TRUE(AssignProcessToJobObject(job, l.pi.hProcess));
            CloseHandle(job);
            EXPECT_EQ(l.exit_code(), 128u + SIGKILL);
        } else {
            const vorn_job_watchdog_forced watchdog_forced;
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                pause();
                _exit(0);
            }
            HANDLE h = vorn_process_handle_from_pid(pid);
            ASSERT_NE(h, nullptr);
            EXPECT_FALSE(vorn_process_fallback_engaged());
            HANDLE job = kill_on_close_job();
            EXPECT_TRUE(AssignProcessToJobObject(job, h));
            EXPECT_TRUE(vorn_process_fallback_engaged());
            CloseHandle(job);
            EXPECT_EQ(WaitForSingleObject(h, 2000), WAIT_OBJECT_0);
            DWORD code = 0;
            EXPECT_TRUE(GetExitCodeProcess(h, &code));
            EXPECT_EQ(code, 128u + SIGKILL);
            CloseHandle(h);
        }
        env.set("PROBE_EXIT", "3").set("PROBE_SLEEP", "0");
        child after;
        ASSERT_TRUE(after.ok);
        EXPECT_EQ(after.exit_code(), 3u);
    }
}
