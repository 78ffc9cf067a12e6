// SPDX-License-Identifier: MIT
// The process area on a system that refuses the fast path (valgrind, kernels
// without pidfds): forked children that report through a pipe, handles that
// hold the pid alone, watchdogs that are forked copies and watch by pid.  The
// layer's seams force the fallback, or make the fast clone behave as
// valgrind runs it, so the fallback is checked on every machine.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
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
#include <thread>
#include <vector>

#include "layer_process.h"
#include "probe_report.h"
#include "run.h"
#include "vorn/errors.h"
#include "vorn/testing.h"
#include "vorn/process.h"
#include "vorn/runtime.h"
#include "vorn/system.h"

// The layer's seams (defined in the process area, declared only here).
void vorn_process_force_fallback(bool on);
void vorn_process_emulate_forking_vfork(bool on);
bool vorn_process_fallback_engaged();

using namespace process_checks;

namespace {

const std::string probe_path = GRELT_BIN_DIR "/probe";

using env_for_children = layer_process::scoped_env;

struct child : layer_process::started_process {
    child(const std::string &image = probe_path, std::u16string line = u"p", DWORD flags = 0, BOOL inherit = FALSE,
          const WCHAR *directory = nullptr)
    {
        STARTUPINFOW si{};
        si.cb = sizeof si;
        std::u16string app = layer_process::dos(image);
        SetLastError(0);
        ok = CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, inherit, flags, nullptr, directory, &si, &pi);
        error = ok ? 0 : GetLastError();
    }
    DWORD exit_code() const { return wait_exit_code(); }
};

probe_report probe_run(std::u16string line = u"p", DWORD flags = 0, BOOL inherit = FALSE,
                       const WCHAR *directory = nullptr)
{
    run::TempDir dir;
    env_for_children env;
    env.set("PROBE_OUT", dir / "report");
    child c(probe_path, std::move(line), flags, inherit, directory);
    EXPECT_TRUE(c.ok) << "error " << c.error;
    if (c.ok) {
        EXPECT_EQ(c.exit_code(), 0u);
    }
    return probe_report(run::read_file(dir / "report"));
}

// Whether process `holder` has a pidfd of `pid` open.
bool holds_pidfd_of(pid_t holder, pid_t pid)
{
    std::string dir = "/proc/" + std::to_string(holder) + "/fdinfo";
    DIR *fds = opendir(dir.c_str());
    bool found = false;
    while (struct dirent *f = fds ? readdir(fds) : nullptr)
        if (f->d_name[0] != '.')
            for (const auto &l : probe_report(read_all(dir + "/" + f->d_name)).lines)
                found |= l == "Pid:\t" + std::to_string(pid);
    if (fds)
        closedir(fds);
    return found;
}

// Processes other than this one that run this program, each the first of a
// session of its own: the watchdogs of this process's jobs.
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
        if (getsid(pid) == pid)
            found.insert(pid);
    }
    closedir(proc);
    return found;
}

// The pipes a process holds, as the kernel names them ("pipe:[inode]").
std::set<std::string> pipes_of(const std::string &pid)
{
    std::set<std::string> pipes;
    std::string dir = "/proc/" + pid + "/fd";
    DIR *fds = opendir(dir.c_str());
    while (struct dirent *f = fds ? readdir(fds) : nullptr) {
        char target[256] = {};
        if (f->d_name[0] != '.' && readlink((dir + "/" + f->d_name).c_str(), target, sizeof target - 1) > 0 &&
            std::string(target).compare(0, 5, "pipe:") == 0)
            pipes.insert(target);
    }
    if (fds)
        closedir(fds);
    return pipes;
}

// The one watchdog of ours that started since `before` (once it has its
// session), 0 if not exactly one.  Other runs of this program (ctest runs
// its cases side by side) have watchdogs too; ours holds the other end of a
// pipe whose write end is the job's, here.
pid_t new_watchdog(const std::set<pid_t> &before)
{
    std::vector<pid_t> fresh;
    for (int i = 0; i < 400 && fresh.empty(); ++i) {
        if (i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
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
    }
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

TEST_F(Fallback, ExitCodesAndWaitsByPid)
{
    struct {
        const char *variable, *value;
        DWORD code;
    } cases[] = {
        {"PROBE_EXIT", "0", 0},
        {"PROBE_EXIT", "3", 3},
        {"PROBE_EXIT", "255", 255},
        {"PROBE_SIGNAL", "15", 143},
        {"PROBE_SIGNAL", "9", 137},
    };
    for (const auto &c : cases) {
        env_for_children env;
        env.set(c.variable, c.value);
        child l;
        ASSERT_TRUE(l.ok) << l.error;
        EXPECT_EQ(l.exit_code(), c.code) << c.variable << "=" << c.value;
        // Reaped once; the code stays.
        DWORD again = 0;
        EXPECT_TRUE(GetExitCodeProcess(l.pi.hProcess, &again));
        EXPECT_EQ(again, c.code);
        EXPECT_EQ(WaitForSingleObject(l.pi.hProcess, 0), WAIT_OBJECT_0);
        siginfo_t info{};
        EXPECT_EQ(waitid(P_PID, static_cast<id_t>(l.pid()), &info, WEXITED | WNOHANG), -1) << "reaped";
    }

    env_for_children env;
    env.set("PROBE_SLEEP", "300");
    child l;
    ASSERT_TRUE(l.ok);
    EXPECT_FALSE(holds_pidfd_of(getpid(), l.pid())) << "the handle holds the pid alone";
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(l.pi.hProcess, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(l.pi.hProcess, 0), WAIT_TIMEOUT);
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(l.pi.hProcess, 50), WAIT_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(50));
    // A long timeout ends when the process does, not at the deadline.
    begin = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(l.pi.hProcess, 60000), WAIT_OBJECT_0);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20));
    EXPECT_EQ(l.exit_code(), 0u);

    env.set("PROBE_SLEEP", "100");
    child forever;
    ASSERT_TRUE(forever.ok);
    EXPECT_EQ(WaitForSingleObject(forever.pi.hProcess, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(forever.exit_code(), 0u);
}

TEST_F(Fallback, ExecFailuresReachTheParent)
{
    run::TempDir dir;
    env_for_children env;
    env.set("PROBE_OUT", dir / "report");
    std::string image = run::read_file(probe_path);
    struct {
        std::string path;
        DWORD error;
    } cases[] = {
        {dir.write("noexec", image, 0644), ERROR_ACCESS_DENIED},
        {dir.write("noformat", "just text\n", 0755), ERROR_BAD_EXE_FORMAT},
        {dir / "missing", ERROR_FILE_NOT_FOUND},
        {dir.mkdir("folder"), ERROR_ACCESS_DENIED},
    };
    for (const auto &c : cases) {
        child l(c.path, u"x");
        EXPECT_FALSE(l.ok) << c.path;
        EXPECT_EQ(l.error, c.error) << c.path;
    }
    EXPECT_EQ(access((dir / "report").c_str(), F_OK), -1) << "nothing started";
}

TEST_F(Fallback, ChildSetUpIsTheFastPathsOwn)
{
    // Arguments, byte for byte.
    std::u16string line = u"p \"two words\" back\\slash ";
    line += std::u16string(u"bad") + char16_t(0xDCFF);
    EXPECT_EQ(probe_run(line).args(),
              (std::vector<std::string>{probe_path, "two words", "back\\slash", "bad\xff"}));

    // Directory.
    run::TempDir dir;
    std::string sub = dir.mkdir("work dir");
    std::u16string dos_sub = layer_process::dos(sub);
    EXPECT_EQ(probe_run(u"p", 0, FALSE, dos_sub.c_str()).value("cwd"), sub);

    // Descriptors: nothing of the layer (the report pipe, a job's pipe)
    // reaches the child, inherited or not.
    int inheritable = open("/dev/null", O_RDONLY);
    ASSERT_GE(inheritable, 3);
    env_for_children env;
    env.set("PROBE_SLEEP", "10000");
    child other;
    ASSERT_TRUE(other.ok);
    HANDLE job = kill_on_close_job();
    ASSERT_TRUE(AssignProcessToJobObject(job, other.pi.hProcess));
    env.set("PROBE_SLEEP", "0");
    std::set<int> expected = inheritable_descriptors();
    EXPECT_TRUE(expected.count(inheritable));
    EXPECT_EQ(probe_run(u"p", 0, TRUE).descriptors(), expected);
    EXPECT_EQ(probe_run(u"p").descriptors(), (std::set<int>{0, 1, 2}));
    CloseHandle(job);
    close(inheritable);

    // Session.
    probe_report same = probe_run();
    EXPECT_EQ(same.number("sid"), getsid(0));
    EXPECT_EQ(same.number("pgid"), getpgrp());
    probe_report own = probe_run(u"p", CREATE_NEW_CONSOLE);
    const bool shared = run::has_controlling_terminal();
    EXPECT_EQ(own.number("sid"), shared ? getsid(0) : own.number("pid"));
    EXPECT_EQ(own.number("pgid"), shared ? getpgrp() : own.number("pid"));

    // Signals: our mask and what we ignore; handlers become defaults.
    sigset_t usr2, old;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    sigprocmask(SIG_BLOCK, &usr2, &old);
    struct sigaction handler {}, old_usr1, ignore{}, old_hup;
    handler.sa_handler = [](int) {};
    sigaction(SIGUSR1, &handler, &old_usr1);
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGHUP, &ignore, &old_hup);
    probe_report r = probe_run();
    EXPECT_EQ(r.signals("blocked"), std::set<int>{SIGUSR2});
    EXPECT_TRUE(r.signals("ignored").count(SIGHUP));
    EXPECT_FALSE(r.signals("ignored").count(SIGUSR1));
    sigprocmask(SIG_SETMASK, &old, nullptr);
    sigaction(SIGUSR1, &old_usr1, nullptr);
    sigaction(SIGHUP, &old_hup, nullptr);
}

TEST_F(Fallback, SignalsDoNotCutWaitsShort)
{
    struct sigaction tick {}, old;
    tick.sa_handler = [](int) {};  // no SA_RESTART: every tick is an EINTR
    sigaction(SIGALRM, &tick, &old);
    struct itimerval every_10ms = {{0, 10000}, {0, 10000}}, off = {};
    setitimer(ITIMER_REAL, &every_10ms, nullptr);

    env_for_children env;
    env.set("PROBE_SLEEP", "300");
    child l;
    ASSERT_TRUE(l.ok);
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(l.pi.hProcess, 120), WAIT_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(120));
    EXPECT_EQ(WaitForSingleObject(l.pi.hProcess, INFINITE), WAIT_OBJECT_0);
    DWORD code = STILL_ACTIVE;
    EXPECT_TRUE(GetExitCodeProcess(l.pi.hProcess, &code));
    EXPECT_EQ(code, 0u);

    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
}

TEST_F(Fallback, TerminateAndHandlesFromPids)
{
    env_for_children env;
    env.set("PROBE_SLEEP", "10000");
    child l;
    ASSERT_TRUE(l.ok);
    EXPECT_TRUE(TerminateProcess(l.pi.hProcess, 7));
    EXPECT_EQ(l.exit_code(), 7u);
    EXPECT_FALSE(TerminateProcess(l.pi.hProcess, 8)) << "reaped: its pid is no longer its own";

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        usleep(50000);
        _exit(4);
    }
    HANDLE h = vorn_process_handle_from_pid(pid);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(h, &code));
    EXPECT_EQ(code, 4u);
    EXPECT_TRUE(CloseHandle(h));
    // Not our child: no handle.
    EXPECT_EQ(vorn_process_handle_from_pid(getppid()), nullptr);
    EXPECT_NE(GetLastError(), 0u);
}

TEST_F(Fallback, KillOnCloseByPid)
{
    struct {
        DWORD limits;
        bool lift_afterwards;
        bool killed;
    } cases[] = {
        {JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK, false, true},
        {JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK, false, false},
        {JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.limits << (c.lift_afterwards ? " lifted" : ""));
        run::TempDir dir;
        env_for_children env;
        env.set("PROBE_OUT", dir / "report").set("PROBE_SLEEP", "20000").set("PROBE_FORK", "5000");
        child l;
        ASSERT_TRUE(l.ok);
        pid_t grandchild = static_cast<pid_t>(wait_report(dir / "report").number("grandchild"));
        ASSERT_GT(grandchild, 0);
        HANDLE job = kill_on_close_job(c.limits);
        EXPECT_TRUE(AssignProcessToJobObject(job, l.pi.hProcess));
        if (c.lift_afterwards) {
            JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
            EXPECT_TRUE(SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info));
        }
        EXPECT_EQ(WaitForSingleObject(l.pi.hProcess, 100), WAIT_TIMEOUT) << "the job alone kills nothing";
        EXPECT_TRUE(CloseHandle(job));
        EXPECT_EQ(WaitForSingleObject(l.pi.hProcess, c.killed ? 2000 : 300), c.killed ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
        if (c.killed) {
            EXPECT_EQ(l.exit_code(), 128u + SIGKILL);
        }
        EXPECT_EQ(kill(grandchild, 0), 0) << "descendants are not part of the job";
        kill(grandchild, SIGKILL);
    }

    // A limit set after the assignment.
    env_for_children env;
    env.set("PROBE_SLEEP", "20000");
    child l;
    ASSERT_TRUE(l.ok);
    HANDLE job = CreateJobObjectA(nullptr, nullptr);
    EXPECT_TRUE(AssignProcessToJobObject(job, l.pi.hProcess));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    EXPECT_TRUE(SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info));
    EXPECT_TRUE(CloseHandle(job));
    EXPECT_EQ(WaitForSingleObject(l.pi.hProcess, 2000), WAIT_OBJECT_0);
}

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
    for (int i = 0; i < 200; ++i) {  // until it has closed what the copy brought along
        targets.clear();
        DIR *fds = opendir((base + "/fd").c_str());
        while (struct dirent *f = fds ? readdir(fds) : nullptr) {
            if (f->d_name[0] == '.')
                continue;
            char target[256] = {};
            // A descriptor closed since the directory was read is no longer held.
            if (readlink((base + "/fd/" + f->d_name).c_str(), target, sizeof target - 1) < 0)
                continue;
            targets.push_back(target);
        }
        if (fds)
            closedir(fds);
        if (targets.size() <= 1)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(targets.size(), 1u) << "only the job's pipe";
    EXPECT_EQ(targets[0].compare(0, 5, "pipe:"), 0) << targets[0];
    probe_report stat(read_all(base + "/stat"));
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
        EXPECT_TRUE(holds_pidfd_of(getpid(), l.pid()));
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
