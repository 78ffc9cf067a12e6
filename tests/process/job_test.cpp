// SPDX-License-Identifier: MIT
// Kill-on-close jobs on both of their paths: the kernel's hold (a pipe of the
// job's whose ends signal the program) and the watchdog that replaces it
// where the kernel refuses; each with programs started the native way and
// the fallback way (forked copies, handles that hold the pid alone).
#include <fcntl.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "job_ready.h"
#include "layer_process.h"
#include "probe_report.h"
#include "run.h"
#include "support.h"
#include "vorn/errors.h"
#include "vorn/process.h"
#include "vorn/system.h"
#include "vorn/testing.h"

using namespace process_checks;

namespace {

const std::string probe_path = GRELT_BIN_DIR "/probe";

struct program : layer_process::started_process {
    program()
    {
        STARTUPINFOW si{};
        si.cb = sizeof si;
        std::u16string app = support::dos(probe_path);
        std::u16string line = u"p";
        ok = CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
        error = ok ? 0 : GetLastError();
    }
};

bool set_limits(HANDLE job, DWORD limits)
{
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = limits;
    return SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info);
}

HANDLE kill_on_close_job()
{
    HANDLE job = CreateJobObjectA(nullptr, nullptr);
    EXPECT_TRUE(set_limits(job, JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE));
    return job;
}

std::set<int> open_descriptors()
{
    std::set<int> fds;
    for (int fd = 0; fd < 4096; ++fd)
        if (fcntl(fd, F_GETFD) >= 0)
            fds.insert(fd);
    return fds;
}

// A command of the test's own: a forked child that runs `body`, which
// reports pids back through the descriptor it is given.
struct command {
    pid_t pid = -1;
    int from[2] = {-1, -1};

    template <typename Body>
    explicit command(Body body)
    {
        if (pipe2(from, O_CLOEXEC) < 0)
            return;
        pid = fork();
        if (pid == 0) {
            close(from[0]);
            body(from[1]);
            _exit(0);
        }
        close(from[1]);
    }
    ~command()
    {
        close(from[0]);
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    pid_t next_pid() const
    {
        pid_t p = 0;
        return read(from[0], &p, sizeof p) == static_cast<ssize_t>(sizeof p) ? p : 0;
    }
    int status()
    {
        int st = -1;
        waitpid(pid, &st, 0);
        pid = -1;
        return st;
    }
};

// A process of ours that pauses, with the pid `wanted` (0: any); 0 when the
// pid cannot be chosen here (that takes CAP_SYS_ADMIN), -1 on failure.
pid_t start_bystander(pid_t wanted)
{
    clone_args args{};
    args.exit_signal = SIGCHLD;
    if (wanted) {
        // Where there is no pidfd, a pid is told from a later one by its
        // start time, which counts clock ticks: the pids go round far more
        // slowly than that outside a test.
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        args.set_tid = reinterpret_cast<uintptr_t>(&wanted);
        args.set_tid_size = 1;
    }
    long pid = syscall(SYS_clone3, &args, sizeof args);
    if (pid == 0) {
        pause();
        _exit(0);
    }
    return pid > 0 ? static_cast<pid_t>(pid) : wanted && errno == EPERM ? 0 : -1;
}

void report(int fd, pid_t pid)
{
    (void)!write(fd, &pid, sizeof pid);
}

// The parameter: the watchdog forced or not, the start fallback forced or not.
class KillOnClose : public testing::TestWithParam<std::tuple<bool, bool>> {
protected:
    bool watchdog() const { return std::get<0>(GetParam()); }
    void SetUp() override
    {
        vorn_job_force_watchdog(watchdog());
        vorn_process_force_fallback(std::get<1>(GetParam()));
    }
    void TearDown() override
    {
        vorn_job_force_watchdog(false);
        vorn_process_force_fallback(false);
    }
    // Whether this process holds a program the kernel's way.
    static bool kernel_holds() { return job_ready::kernel_holds(getpid()); }
    layer_process::scoped_env env;
};

TEST_P(KillOnClose, CloseEndsTheHeldProcessAndNoneOfItsChildren)
{
    constexpr DWORD kill_on_close = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    constexpr DWORD breakaway = JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;
    struct {
        const char *name;
        DWORD before, after;  // the limits set before and after the assignment
        bool lifted, killed;
    } cases[] = {
        {"the command's limits before the assignment", kill_on_close | breakaway, 0, false, true},
        {"kill-on-close after the assignment", 0, kill_on_close, false, true},
        {"no limit", 0, 0, false, false},
        {"silent breakaway alone", breakaway, 0, false, false},
        {"kill-on-close lifted", kill_on_close, 0, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        run::TempDir dir;
        env.set("PROBE_OUT", dir / "report").set("PROBE_SLEEP", "20000").set("PROBE_FORK", "20000");
        program p;
        ASSERT_TRUE(p.ok) << p.error;
        pid_t grandchild = static_cast<pid_t>(wait_report(dir / "report").number("grandchild"));
        ASSERT_GT(grandchild, 0);
        HANDLE job = CreateJobObjectA(nullptr, nullptr);
        ASSERT_NE(job, nullptr);
        EXPECT_TRUE(set_limits(job, c.before));
        EXPECT_TRUE(AssignProcessToJobObject(job, p.pi.hProcess));
        if (c.after) {
            EXPECT_TRUE(set_limits(job, c.after));
        }
        EXPECT_EQ(kernel_holds(), ((c.before | c.after) & kill_on_close) && !watchdog()) << "the path taken";
        if (c.lifted) {
            EXPECT_TRUE(set_limits(job, 0));
            EXPECT_FALSE(kernel_holds());
        }
        // A bounded negative check: a kill on assignment would end the sleeping
        // probe within it; only a faulty layer fails it, never a slow machine.
        EXPECT_EQ(WaitForSingleObject(p.pi.hProcess, 50), WAIT_TIMEOUT) << "the job alone kills nothing";
        EXPECT_TRUE(CloseHandle(job));
        EXPECT_EQ(WaitForSingleObject(p.pi.hProcess, c.killed ? 2000 : 200), c.killed ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
        if (c.killed) {
            EXPECT_EQ(p.wait_exit_code(), 128u + SIGKILL);
        }
        EXPECT_FALSE(ends_within(grandchild, 0)) << "the program's own children are not the job's";
        kill(grandchild, SIGKILL);
    }
}

TEST_P(KillOnClose, KilledCommandEndsTheProgramAtOnce)
{
    for (bool threads : {false, true}) {
        SCOPED_TRACE(threads ? "a command with a second thread" : "a single-threaded command");
        env.set("PROBE_SLEEP", "20000");
        command cmd([&](int out) {
            if (threads)
                std::thread([] { pause(); }).detach();
            program p;
            HANDLE job = kill_on_close_job();
            report(out, p.ok && AssignProcessToJobObject(job, p.pi.hProcess) ? p.pid() : 0);
            pause();
        });
        const pid_t prog = cmd.next_pid();
        ASSERT_GT(prog, 0);
        kill(cmd.pid, SIGKILL);
        cmd.status();
        EXPECT_TRUE(ends_within(prog, 2000));
        kill(prog, SIGKILL);
    }
}

// The program ended and was waited for; the command then ends on its own.
// Nobody is killed: neither a process of ours that started after the
// program ended, nor one that got the program's pid.
TEST_P(KillOnClose, CommandThatEndsAfterItsProgramKillsNoOne)
{
    for (bool reuse : {false, true}) {
        SCOPED_TRACE(reuse ? "the program's pid reused" : "a later process");
        env.set("PROBE_SLEEP", "0");
        command cmd([&](int out) {
            program p;
            HANDLE job = kill_on_close_job();
            if (!p.ok || !AssignProcessToJobObject(job, p.pi.hProcess) || p.wait_exit_code() != 0)
                _exit(1);
            report(out, start_bystander(reuse ? p.pid() : 0));
            _exit(0);  // the job's handle closes with the command
        });
        const pid_t later = cmd.next_pid();
        const int st = cmd.status();
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
        if (later == 0) {
            std::printf("no process with a chosen pid here (it needs CAP_SYS_ADMIN): the reuse is not shown\n");
            continue;
        }
        ASSERT_GT(later, 0);
        EXPECT_FALSE(ends_within(later, 300)) << "the job killed a process that was not its own";
        kill(later, SIGKILL);
    }
}

// A limit set after the program was waited for holds nothing, and kills
// nobody on close: not the process that has its pid now.
TEST_P(KillOnClose, LimitSetAfterTheWaitKillsNoOne)
{
    env.set("PROBE_SLEEP", "0");
    program p;
    ASSERT_TRUE(p.ok) << p.error;
    HANDLE job = CreateJobObjectA(nullptr, nullptr);
    ASSERT_TRUE(AssignProcessToJobObject(job, p.pi.hProcess));
    EXPECT_EQ(p.wait_exit_code(), 0u);
    const pid_t later = start_bystander(p.pid());
    if (later == 0)
        GTEST_SKIP() << "no process with a chosen pid here (it needs CAP_SYS_ADMIN)";
    ASSERT_EQ(later, p.pid());
    EXPECT_TRUE(set_limits(job, JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE));
    EXPECT_TRUE(CloseHandle(job));
    EXPECT_FALSE(ends_within(later, 300)) << "the job killed a process that was not its own";
    kill(later, SIGKILL);
    waitpid(later, nullptr, 0);
}

TEST_P(KillOnClose, CloseEndsEveryMember)
{
    constexpr int members = 50;
    env.set("PROBE_SLEEP", "20000");
    std::vector<program> programs(members);
    HANDLE job = kill_on_close_job();
    for (const auto &p : programs) {
        ASSERT_TRUE(p.ok) << p.error;
        ASSERT_TRUE(AssignProcessToJobObject(job, p.pi.hProcess));
    }
    EXPECT_TRUE(CloseHandle(job));
    for (const auto &p : programs) {
        EXPECT_EQ(WaitForSingleObject(p.pi.hProcess, 5000), WAIT_OBJECT_0);
        EXPECT_EQ(p.wait_exit_code(), 128u + SIGKILL);
    }
}

// With the descriptors used up to a few, the assignment succeeds or fails
// with an error, leaves no descriptor behind, and the program is still
// waited for and ends with its own code.
TEST_P(KillOnClose, AssignmentWithoutDescriptors)
{
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    env.set("PROBE_SLEEP", "200").set("PROBE_EXIT", "7");
    for (int spare : {0, 1, 2, 3, 8}) {
        SCOPED_TRACE(testing::Message() << spare << " descriptors spare");
        program p;
        ASSERT_TRUE(p.ok) << p.error;
        HANDLE job = kill_on_close_job();
        const std::set<int> before = open_descriptors();
        struct rlimit tight = saved;
        tight.rlim_cur = static_cast<rlim_t>(*before.rbegin() + 16);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
        std::vector<int> fillers;
        for (int fd; (fd = dup(0)) >= 0;)
            fillers.push_back(fd);
        for (int i = 0; i < spare; ++i) {
            close(fillers.back());
            fillers.pop_back();
        }
        SetLastError(0);
        const BOOL assigned = AssignProcessToJobObject(job, p.pi.hProcess);
        const DWORD error = GetLastError();
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
        if (!assigned) {
            EXPECT_NE(error, 0u);
        }
        for (int fd : fillers)
            close(fd);
        EXPECT_EQ(p.wait_exit_code(), 7u);
        EXPECT_TRUE(CloseHandle(job));
        // Nothing left behind (the hold the program's handle had from its
        // start went with the job that took it over).
        const std::set<int> after = open_descriptors();
        EXPECT_TRUE(std::includes(before.begin(), before.end(), after.begin(), after.end()))
            << testing::PrintToString(after) << " after, " << testing::PrintToString(before) << " before";
    }
}

std::string path_name(const testing::TestParamInfo<std::tuple<bool, bool>> &info)
{
    return std::string(std::get<0>(info.param) ? "Watchdog" : "Kernel") +
           (std::get<1>(info.param) ? "FallbackStart" : "NativeStart");
}

INSTANTIATE_TEST_SUITE_P(Paths, KillOnClose, testing::Combine(testing::Bool(), testing::Bool()), path_name);

}  // namespace
