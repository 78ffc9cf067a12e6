// SPDX-License-Identifier: MIT
// The process area of the layer: binary types, process creation, waits,
// jobs and console control, against the probe program.  Starting and
// waiting are checked on every way the layer may start a child (see
// layer_process.h).
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "layer_process.h"
#include "probe_report.h"
#include "run.h"
#include "support.h"
#include "unprivileged.h"
#include "vorn/errors.h"
#include "vorn/testing.h"
#include "vorn/process.h"
#include "vorn/runtime.h"
#include "vorn/system.h"

namespace {

using layer_process::has_children;
using layer_process::probe;
using layer_process::start;
using support::dos;
using launch = layer_process::started_process;
using options = layer_process::start_options;
using scoped_env = layer_process::scoped_env;

probe_report run_probe(const std::u16string &command_line, const options &o = {})
{
    run::TempDir dir;
    scoped_env env;
    env.set("PROBE_OUT", dir / "report");
    launch l;
    start(l, command_line, o);
    EXPECT_TRUE(l.ok) << "error " << l.error;
    if (l.ok) {
        EXPECT_EQ(l.wait_exit_code(), 0u);
    }
    return probe_report(run::read_file(dir / "report"));
}

// The tests of starting a child and of waiting for it, once per strategy.
class CreateProcess : public layer_process::on_strategy {};
class Wait : public layer_process::on_strategy {};
// Handles made from a pid: a start strategy's business only in what the
// handle holds, so not run where only the starts differ.
class HandleFromPid : public layer_process::on_strategy {};

INSTANTIATE_TEST_SUITE_P(Strategy, CreateProcess,
                         testing::Values(layer_process::native, layer_process::forced_fallback,
                                         layer_process::forking_vfork),
                         layer_process::strategy_name);
INSTANTIATE_TEST_SUITE_P(Strategy, Wait,
                         testing::Values(layer_process::native, layer_process::forced_fallback,
                                         layer_process::forking_vfork),
                         layer_process::strategy_name);
INSTANTIATE_TEST_SUITE_P(Strategy, HandleFromPid,
                         testing::Values(layer_process::native, layer_process::forced_fallback),
                         layer_process::strategy_name);

}  // namespace

using namespace process_checks;

TEST(BinaryType, ImagesAndExecutableScripts)
{
    run::TempDir dir;
    std::string elf32("\x7f" "ELF\x01\x01\x01\0\0\0\0\0\0\0\0\0\x02\0\x03\0", 20);
    dir.write("elf32", elf32 + std::string(64, '\0'));
    // A script is as much a program as an image when it may be executed;
    // its kind is its interpreter's, through a script that names a script.
    dir.write("script", "#!/bin/sh\nexit 0\n", 0755);
    dir.write("script32", "#! " + (dir / "elf32") + " -x\n", 0755);
    dir.write("script32b", "#!" + (dir / "script32") + "\n", 0755);
    dir.write("lost", "#!/no/such/interpreter\n", 0755);
    dir.write("notes.sh", "#!/bin/sh\nexit 0\n", 0644);
    dir.write("notes.txt", "hello\n");
    dir.write("empty", "");
    dir.write("short", "\x7f" "EL");
    dir.mkdir("folder");
    mkfifo((dir / "fifo").c_str(), 0644);
    const DWORD native = sizeof(void *) == 8 ? SCS_64BIT_BINARY : SCS_32BIT_BINARY;
    struct {
        std::string path;
        BOOL result;
        DWORD type_or_error;
    } cases[] = {
        {probe, TRUE, SCS_64BIT_BINARY},
        {dir / "elf32", TRUE, SCS_32BIT_BINARY},
        {dir / "script", TRUE, native},
        {dir / "script32", TRUE, SCS_32BIT_BINARY},
        {dir / "script32b", TRUE, SCS_32BIT_BINARY},
        {dir / "lost", TRUE, native},  // exec will tell
        {dir / "notes.sh", FALSE, ERROR_BAD_EXE_FORMAT},  // no execute permission: a document
        {dir / "notes.txt", FALSE, ERROR_BAD_EXE_FORMAT},
        {dir / "empty", FALSE, ERROR_BAD_EXE_FORMAT},
        {dir / "short", FALSE, ERROR_BAD_EXE_FORMAT},
        {dir / "fifo", FALSE, ERROR_BAD_EXE_FORMAT},  // and no hang
        {dir / "folder", FALSE, ERROR_ACCESS_DENIED},
        {dir / "missing", FALSE, ERROR_FILE_NOT_FOUND},
        // Names the file has only without regard to case, and a directory
        // that is missing altogether.
        {dir / "ELF32", TRUE, SCS_32BIT_BINARY},
        {dir / "Script32B", TRUE, SCS_32BIT_BINARY},
        {dir / "NOTES.TXT", FALSE, ERROR_BAD_EXE_FORMAT},
        {dir / "no-folder/script", FALSE, ERROR_PATH_NOT_FOUND},
    };
    for (const auto &c : cases) {
        DWORD type = 0xdead;
        SetLastError(0);
        BOOL ok = GetBinaryTypeW(dos(c.path).c_str(), &type);
        EXPECT_EQ(ok, c.result) << c.path;
        EXPECT_EQ(ok ? type : GetLastError(), c.type_or_error) << c.path;
        if (!ok) {
            EXPECT_EQ(type, 0xdeadu) << c.path << ": written on failure";
        }
    }
}

TEST_P(CreateProcess, ArgumentsReachTheChildByteForByte)
{
    // The platform's quoting: backslashes count only before a quote.
    std::u16string line = u"\"ignored name\" plain \"two words\" \"\" tab\"\t\"x \\\"quoted\\\" back\\slash "
                          u"trail\\\\ \"a\\\\\\\"b\" ";
    line += u"caf\u00e9 ";
    line += std::u16string(u"bad") + char16_t(0xDCFF) + char16_t(0xDC80);
    probe_report r = run_probe(line);
    std::vector<std::string> expected = {probe,           "plain", "two words",     "",          "tab\tx",
                                         "\"quoted\"",    "back\\slash", "trail\\\\", "a\\\"b", "caf\xc3\xa9",
                                         "bad\xff\x80"};
    EXPECT_EQ(r.args(), expected);
}

TEST_P(CreateProcess, WorkingDirectory)
{
    run::TempDir dir;
    std::string sub = dir.mkdir("work dir");
    std::u16string dos_sub = dos(sub);
    options o;
    o.directory = dos_sub.c_str();
    EXPECT_EQ(run_probe(u"p", o).value("cwd"), sub);

    // A missing directory fails before anything starts: no child of ours
    // runs or waits to be reaped, and the probe wrote no report.
    scoped_env env;
    env.set("PROBE_OUT", dir / "report");
    std::u16string missing = dos(dir / "missing");
    o.directory = missing.c_str();
    launch l;
    start(l, u"p", o);
    EXPECT_FALSE(l.ok);
    EXPECT_EQ(l.error, ERROR_DIRECTORY);
    std::u16string file = dos(dir.write("file", ""));
    o.directory = file.c_str();
    launch l2;
    start(l2, u"p", o);
    EXPECT_FALSE(l2.ok);
    EXPECT_EQ(l2.error, ERROR_DIRECTORY);
    EXPECT_FALSE(has_children());
    EXPECT_EQ(access((dir / "report").c_str(), F_OK), -1);
}

TEST_P(CreateProcess, DescriptorsFollowInheritance)
{
    int inheritable = open("/dev/null", O_RDONLY);  // no close-on-exec
    ASSERT_GE(inheritable, 3);
    // Descriptors of the layer itself (a running child's handle, a job with
    // its watchdog pipe, the report pipe of a forked start) reach no child,
    // inherited or not.
    launch other;
    {
        scoped_env env;
        env.set("PROBE_SLEEP", "10000");
        start(other, u"p");
    }
    ASSERT_TRUE(other.ok);
    HANDLE job = CreateJobObjectA(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ASSERT_TRUE(SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info));
    ASSERT_TRUE(AssignProcessToJobObject(job, other.pi.hProcess));

    std::set<int> expected = inheritable_descriptors();
    EXPECT_TRUE(expected.count(inheritable));
    options on;
    on.inherit = TRUE;
    EXPECT_EQ(run_probe(u"p", on).descriptors(), expected);
    EXPECT_EQ(run_probe(u"p").descriptors(), (std::set<int>{0, 1, 2}));
    CloseHandle(job);
    close(inheritable);
}

// Kernels before 5.9 have no close_range: the child then closes what it must
// not keep one descriptor at a time, up to the limit on descriptors.  A
// system-call filter in a child of the test shows it so.
TEST_P(CreateProcess, WithoutCloseRangeDescriptorsAreClosedOneByOne)
{
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        struct sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close_range, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        struct sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            _exit(3);
        if (syscall(SYS_close_range, 1000u, 1000u, 0) == 0 || errno != ENOSYS)
            _exit(4);
        // Inheritable descriptors, one high up under a limit that still
        // holds it.
        struct rlimit files = {800, 800};
        if (setrlimit(RLIMIT_NOFILE, &files) != 0 || dup2(0, 700) != 700 || dup2(0, 5) != 5)
            _exit(5);
        std::set<int> fds = run_probe(u"p").descriptors();
        _exit(fds == std::set<int>{0, 1, 2} ? 0 : 6);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: no filter, 4: close_range not refused, 5: set-up, 6: a descriptor reached the child";
}

TEST_P(CreateProcess, SessionAndProcessGroup)
{
    probe_report same = run_probe(u"p");
    EXPECT_EQ(same.number("sid"), getsid(0));
    EXPECT_EQ(same.number("pgid"), getpgrp());

    options console;
    console.flags = CREATE_NEW_CONSOLE;
    probe_report own = run_probe(u"p", console);
    const bool shared = run::has_controlling_terminal();
    EXPECT_EQ(own.number("sid"), shared ? getsid(0) : own.number("pid"));
    EXPECT_EQ(own.number("pgid"), shared ? getpgrp() : own.number("pid"));
    // The standard handles stay.
    for (int fd : {0, 1, 2})
        EXPECT_EQ(own.fd_target(fd), same.fd_target(fd)) << fd;

    // And a group of its own, for a console nobody waits for: a job of its
    // own in our session on a terminal.
    options unwaited;
    unwaited.flags = CREATE_NEW_CONSOLE | CREATE_NEW_PROCESS_GROUP;
    probe_report apart = run_probe(u"p", unwaited);
    EXPECT_EQ(apart.number("sid"), shared ? getsid(0) : apart.number("pid"));
    EXPECT_EQ(apart.number("pgid"), apart.number("pid"));
}

TEST_P(CreateProcess, PriorityClassesBecomeNiceValues)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "raising priorities needs privileges";
    struct {
        DWORD flags;
        int nice;
    } cases[] = {
        {IDLE_PRIORITY_CLASS, 19},
        {BELOW_NORMAL_PRIORITY_CLASS, 10},
        {NORMAL_PRIORITY_CLASS, 0},
        {ABOVE_NORMAL_PRIORITY_CLASS, -5},
        {HIGH_PRIORITY_CLASS, -10},
        {REALTIME_PRIORITY_CLASS, -20},
        // Several: the lowest priority wins.
        {IDLE_PRIORITY_CLASS | HIGH_PRIORITY_CLASS, 19},
        {NORMAL_PRIORITY_CLASS | REALTIME_PRIORITY_CLASS, 0},
        {BELOW_NORMAL_PRIORITY_CLASS | ABOVE_NORMAL_PRIORITY_CLASS, 10},
        {CREATE_NEW_CONSOLE | HIGH_PRIORITY_CLASS, -10},
    };
    for (const auto &c : cases) {
        options o;
        o.flags = c.flags;
        EXPECT_EQ(run_probe(u"p", o).number("nice"), c.nice) << std::hex << c.flags;
    }
}

TEST_P(CreateProcess, WithoutClassTheChildKeepsOurNiceAndARefusedRaiseGetsTheNearestAllowed)
{
    // In a process of its own, at nice 12 with RLIMIT_NICE at 15, so an
    // ordinary user may go down to nice 5 and no further; root takes any
    // nice value, so as root the process becomes nobody first.
    run::TempDir dir;
    unprivileged::Verdict v = unprivileged::in_child([&] {
        // Raising the hard limit needs CAP_SYS_RESOURCE.  Without it the
        // nearest allowed value is where the process already is, which
        // tells a partly refused raise from one ignored: that part is then
        // checked against the limit there is, and the test is skipped.
        struct rlimit rl = {15, 15};
        const bool limited = setrlimit(RLIMIT_NICE, &rl) == 0;
        const std::string refused = limited ? "" : strerror(errno);
        if (!limited)
            getrlimit(RLIMIT_NICE, &rl);
        if (setpriority(PRIO_PROCESS, 0, 12) != 0)
            return unprivileged::Verdict::fail(std::string("setpriority: ") + strerror(errno));
        if (geteuid() == 0) {
            std::string why = unprivileged::become_nobody({dir.path()}, {probe});
            if (!why.empty())
                return unprivileged::Verdict::cannot_check(why);
        }
        const int lowest = std::min(12, 20 - static_cast<int>(std::min<rlim_t>(rl.rlim_cur, 40)));
        struct {
            DWORD flags;
            int nice;
        } cases[] = {
            {0, 12},
            {IDLE_PRIORITY_CLASS, 19},
            {NORMAL_PRIORITY_CLASS, lowest},
            {HIGH_PRIORITY_CLASS, std::max(-10, lowest)},
        };
        std::string failures;
        int i = 0;
        for (const auto &c : cases) {
            std::string out = dir / ("report" + std::to_string(i++));
            setenv("PROBE_OUT", out.c_str(), 1);
            launch l;
            options o;
            o.flags = c.flags;
            start(l, u"p", o);
            const bool exited = l.ok && l.wait_exit_code() == 0;
            const long nice = probe_report(run::read_file(out)).number("nice");
            if (!exited || nice != c.nice)
                failures += "class " + std::to_string(c.flags) + ": started " + std::to_string(l.ok) + " (error " +
                            std::to_string(l.error) + "), nice " + std::to_string(nice) + ", expected " +
                            std::to_string(c.nice) + "\n";
        }
        if (!failures.empty())
            return unprivileged::Verdict::fail(failures);
        if (!limited)
            return unprivileged::Verdict::cannot_check(
                "RLIMIT_NICE cannot be raised to 15 (" + refused + "; it needs CAP_SYS_RESOURCE): a raise refused "
                "in part was checked only against the limit there is, " + std::to_string(rl.rlim_cur));
        return unprivileged::Verdict{};
    });
    if (v.kind == unprivileged::Verdict::cannot)
        GTEST_SKIP() << v.text;
    EXPECT_EQ(v.kind, unprivileged::Verdict::passed) << v.text;
}

TEST_P(CreateProcess, MachineAttributeMustMatchTheImage)
{
#if defined(__x86_64__)
    const USHORT native = IMAGE_FILE_MACHINE_AMD64, foreign[] = {IMAGE_FILE_MACHINE_I386, IMAGE_FILE_MACHINE_ARM64};
#elif defined(__aarch64__)
    const USHORT native = IMAGE_FILE_MACHINE_ARM64, foreign[] = {IMAGE_FILE_MACHINE_ARMNT, IMAGE_FILE_MACHINE_AMD64};
#else
    GTEST_SKIP() << "no machine table for this architecture";
    const USHORT native = 0, foreign[] = {0};
#endif
    options o;
    o.machine = native;
    EXPECT_EQ(run_probe(u"p", o).args().size(), 1u);

    run::TempDir dir;
    scoped_env env;
    env.set("PROBE_OUT", dir / "report");
    for (USHORT m : foreign) {
        o.machine = m;
        launch l;
        start(l, u"p", o);
        EXPECT_FALSE(l.ok) << std::hex << m;
        EXPECT_EQ(l.error, ERROR_BAD_EXE_FORMAT) << std::hex << m;
    }
    // A script's machine is its interpreter's.
    std::string script = dir.write("s.sh", "#!" + probe + "\n", 0755);
    o.application = dos(script);
    o.machine = native;
    EXPECT_EQ(run_probe(u"s", o).args(), (std::vector<std::string>{probe, script}));
    for (USHORT m : foreign) {
        o.machine = m;
        launch l;
        start(l, u"s", o);
        EXPECT_FALSE(l.ok) << std::hex << m;
        EXPECT_EQ(l.error, ERROR_BAD_EXE_FORMAT) << std::hex << m;
    }
    o.application = dos(dir.write("lost.sh", "#!/no/such/interpreter\n", 0755));
    launch lost;
    start(lost, u"s", o);
    EXPECT_FALSE(lost.ok);
    EXPECT_EQ(lost.error, ERROR_FILE_NOT_FOUND);
    // A mismatch starts nothing: no child of ours runs or waits to be
    // reaped, and the probe wrote no report.
    EXPECT_FALSE(has_children());
    EXPECT_EQ(access((dir / "report").c_str(), F_OK), -1) << "a mismatch must start nothing";
}

TEST_P(CreateProcess, ExecFailuresGiveTheMatchingError)
{
    run::TempDir dir;
    scoped_env env;
    env.set("PROBE_OUT", dir / "report");
    std::string image = run::read_file(probe);
    struct {
        std::string path;
        DWORD error;
    } cases[] = {
        // An image without execute permission: even root cannot exec it.
        {dir.write("noexec", image, 0644), ERROR_ACCESS_DENIED},
        {dir.write("noformat", "just text\n", 0755), ERROR_BAD_EXE_FORMAT},
        {dir / "missing", ERROR_FILE_NOT_FOUND},
        {dir.mkdir("folder"), ERROR_ACCESS_DENIED},
    };
    for (const auto &c : cases) {
        options o;
        o.application = dos(c.path);
        launch l;
        start(l, u"x", o);
        EXPECT_FALSE(l.ok) << c.path;
        EXPECT_EQ(l.error, c.error) << c.path;
    }
    // The child whose exec failed is reaped, and nothing ran.
    EXPECT_FALSE(has_children());
    EXPECT_EQ(access((dir / "report").c_str(), F_OK), -1) << "nothing started";
}

TEST_P(CreateProcess, ChildGetsOurMaskNotTheBlockedOneOfTheStart)
{
    sigset_t usr2, old;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    sigprocmask(SIG_BLOCK, &usr2, &old);
    struct sigaction handler {}, old_usr1, old_hup;
    handler.sa_handler = [](int) {};
    sigaction(SIGUSR1, &handler, &old_usr1);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGHUP, &ignore, &old_hup);

    // Our mask and what we ignore; a handler becomes the default.
    probe_report r = run_probe(u"p");
    EXPECT_EQ(r.signals("blocked"), std::set<int>{SIGUSR2});
    EXPECT_TRUE(r.signals("ignored").count(SIGHUP));
    EXPECT_FALSE(r.signals("ignored").count(SIGUSR1));

    sigprocmask(SIG_SETMASK, &old, nullptr);
    sigaction(SIGUSR1, &old_usr1, nullptr);
    sigaction(SIGHUP, &old_hup, nullptr);
}

TEST_P(Wait, ExitCodesAndTimeouts)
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
        scoped_env env;
        env.set(c.variable, c.value);
        launch l;
        start(l, u"p");
        ASSERT_TRUE(l.ok) << l.error;
        EXPECT_EQ(l.wait_exit_code(), c.code) << c.variable << "=" << c.value;
        // Reaped once; the code stays.
        DWORD again = 0;
        EXPECT_TRUE(GetExitCodeProcess(l.pi.hProcess, &again));
        EXPECT_EQ(again, c.code);
        EXPECT_EQ(WaitForSingleObject(l.pi.hProcess, 0), WAIT_OBJECT_0);
        siginfo_t info{};
        EXPECT_EQ(waitid(P_PID, static_cast<id_t>(l.pid()), &info, WEXITED | WNOHANG), -1) << "reaped";
    }
    // The starts went the strategy's way.
    EXPECT_EQ(vorn_process_fallback_engaged(), GetParam().forced_fallback || GetParam().forking_vfork);

    // Timeouts, on a probe that outlives every one of them (the test ends it).
    scoped_env env;
    env.set("PROBE_SLEEP", "30000");
    launch running;
    start(running, u"p");
    ASSERT_TRUE(running.ok);
    EXPECT_EQ(holds_pidfd(getpid(), running.pid()), GetParam().pidfd_handles())
        << "the handle holds a pidfd, or the pid alone";
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(running.pi.hProcess, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(running.pi.hProcess, 0), WAIT_TIMEOUT);
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(running.pi.hProcess, 50), WAIT_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(50));

    // A long timeout ends when the process does, not at the deadline.
    env.set("PROBE_SLEEP", "100");
    launch brief;
    start(brief, u"p");
    ASSERT_TRUE(brief.ok);
    begin = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(brief.pi.hProcess, 60000), WAIT_OBJECT_0);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20));
    EXPECT_EQ(brief.wait_exit_code(), 0u);

    launch forever;
    start(forever, u"p");
    ASSERT_TRUE(forever.ok);
    EXPECT_EQ(WaitForSingleObject(forever.pi.hProcess, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(forever.wait_exit_code(), 0u);

    EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(WaitForSingleObject(forever.pi.hThread, 0), WAIT_FAILED);
}

// An exit code is only ever what the program ended with.  A child whose
// status went to another wait has none to give: GetExitCodeProcess fails
// and writes nothing, rather than report a success.  A program that dumps
// core ends by its signal, as one killed without a core.
TEST_P(Wait, NoExitCodeIsMadeUp)
{
    scoped_env env;
    env.set("PROBE_QUIET", "1");
    launch reaped;
    start(reaped, u"p");
    ASSERT_TRUE(reaped.ok) << reaped.error;
    ASSERT_EQ(waitpid(reaped.pid(), nullptr, 0), reaped.pid());
    WaitForSingleObject(reaped.pi.hProcess, 10000);
    DWORD code = 0xdeadbeef;
    SetLastError(0);
    EXPECT_FALSE(GetExitCodeProcess(reaped.pi.hProcess, &code));
    EXPECT_EQ(code, 0xdeadbeefu);
    EXPECT_NE(GetLastError(), 0u);
    // Its pid is no longer its own: the handles go without the ending a
    // started process gets.
    CloseHandle(reaped.pi.hProcess);
    CloseHandle(reaped.pi.hThread);
    reaped.ok = FALSE;

    // A core only where the kernel writes it as a file in the current
    // directory (a temporary one here): a pattern that pipes it to a
    // handler or names another directory would reach beyond the test.
    const std::string pattern = run::read_file("/proc/sys/kernel/core_pattern");
    rlimit old_core{};
    getrlimit(RLIMIT_CORE, &old_core);
    const bool dumps = !pattern.empty() && pattern[0] != '|' && pattern.find('/') == std::string::npos &&
                       old_core.rlim_max == RLIM_INFINITY;
    if (dumps) {
        const rlimit core = {RLIM_INFINITY, RLIM_INFINITY};
        setrlimit(RLIMIT_CORE, &core);
    }
    env.set("PROBE_SIGNAL", "6");
    run::TempDir cwd;
    const std::u16string directory = dos(cwd.path());
    options in_cwd;
    in_cwd.directory = directory.c_str();
    launch dumped;
    start(dumped, u"p", in_cwd);
    ASSERT_TRUE(dumped.ok) << dumped.error;
    // (A sanitized probe turns its own core off.)
    EXPECT_EQ(dumped.wait_exit_code(), 128u + SIGABRT) << "core pattern " << pattern;
    setrlimit(RLIMIT_CORE, &old_core);
}

TEST_P(Wait, SignalsDoNotCutItShort)
{
    struct sigaction tick {}, old;
    tick.sa_handler = [](int) {};  // no SA_RESTART: every tick is an EINTR
    sigaction(SIGALRM, &tick, &old);
    struct itimerval every_10ms = {{0, 10000}, {0, 10000}}, off = {};
    setitimer(ITIMER_REAL, &every_10ms, nullptr);

    // A timeout that restarted at each interruption would never come: the
    // probe outlives the bound below by far.
    scoped_env env;
    env.set("PROBE_SLEEP", "30000");
    launch running;
    start(running, u"p");
    ASSERT_TRUE(running.ok);
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(running.pi.hProcess, 120), WAIT_TIMEOUT);
    auto spent = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(spent, std::chrono::milliseconds(120));
    // Nor does it run on long past its bound, as it would if each of the
    // dozen interruptions added some time back.
    EXPECT_LT(spent, std::chrono::milliseconds(290));

    // The interruptions do not end a wait without a timeout either.
    env.set("PROBE_SLEEP", "300");
    launch l;
    start(l, u"p");
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(WaitForSingleObject(l.pi.hProcess, INFINITE), WAIT_OBJECT_0);
    DWORD code = STILL_ACTIVE;
    EXPECT_TRUE(GetExitCodeProcess(l.pi.hProcess, &code));
    EXPECT_EQ(code, 0u);

    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
}

TEST_P(Wait, TerminateProcessGivesItsCode)
{
    scoped_env env;
    env.set("PROBE_SLEEP", "10000");
    launch l;
    start(l, u"p");
    ASSERT_TRUE(l.ok);
    EXPECT_TRUE(TerminateProcess(l.pi.hProcess, 7));
    EXPECT_EQ(l.wait_exit_code(), 7u);
    EXPECT_FALSE(TerminateProcess(l.pi.hProcess, 8)) << "reaped: its pid is no longer its own";
}

TEST_P(HandleFromPid, OfAForkedChild)
{
    // The child exits once we close our end of the pipe: it runs for
    // certain while the first wait looks.
    int gate[2];
    ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        char byte;
        close(gate[1]);
        while (read(gate[0], &byte, 1) < 0 && errno == EINTR) {
        }
        _exit(4);
    }
    close(gate[0]);
    HANDLE h = vorn_process_handle_from_pid(pid);
    EXPECT_NE(h, nullptr);
    if (h) {
        EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
    }
    close(gate[1]);
    if (!h) {
        waitpid(pid, nullptr, 0);
        return;
    }
    EXPECT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(h, &code));
    EXPECT_EQ(code, 4u);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_FALSE(has_children()) << "the wait reaped it";

    // A pid alone names a process only while it is our child to reap: of
    // another's, no handle.
    if (!GetParam().pidfd_handles()) {
        EXPECT_EQ(vorn_process_handle_from_pid(getppid()), nullptr);
        EXPECT_NE(GetLastError(), 0u);
    }
}

// Kill-on-close itself, on the kernel's hold and on the watchdog's, for each
// start strategy: job_test.cpp.  Here, what the watchdog holds.
TEST(Job, WatchdogHoldsNothingOfTheCommandAndLeavesWithTheProcess)
{
    const vorn_job_watchdog_forced watchdog_forced;
    scoped_env env;
    env.set("PROBE_SLEEP", "400");
    launch l;
    start(l, u"p");
    ASSERT_TRUE(l.ok);
    HANDLE job = CreateJobObjectA(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info);
    ASSERT_TRUE(AssignProcessToJobObject(job, l.pi.hProcess));

    pid_t watchdog = find_pidfd_holder(static_cast<pid_t>(l.pi.dwProcessId), getpid());
    ASSERT_GT(watchdog, 0);
    std::string base = "/proc/" + std::to_string(watchdog);
    std::vector<std::string> targets = descriptor_targets(watchdog);
    std::sort(targets.begin(), targets.end());
    ASSERT_EQ(targets.size(), 2u) << "only the pidfd and the job's pipe";
    EXPECT_EQ(targets[0], "anon_inode:[pidfd]");
    EXPECT_EQ(targets[1].compare(0, 5, "pipe:"), 0) << targets[1];
    // A session of its own (its launcher's, which ended), no controlling
    // terminal, not our child: all so from its start, which the assignment
    // does not wait for.
    probe_report stat(run::read_file(base + "/stat"));
    ASSERT_FALSE(stat.lines.empty());
    std::string after_name = stat.lines[0].substr(stat.lines[0].rfind(')') + 2);
    int ppid, pgrp, session, tty;
    char state;
    ASSERT_EQ(sscanf(after_name.c_str(), "%c %d %d %d %d", &state, &ppid, &pgrp, &session, &tty), 5);
    EXPECT_NE(session, getsid(0));
    EXPECT_EQ(pgrp, session);
    EXPECT_NE(session, watchdog);
    EXPECT_EQ(kill(session, 0), -1) << "the session's leader is gone";
    EXPECT_EQ(tty, 0);
    EXPECT_NE(ppid, getpid());

    EXPECT_EQ(l.wait_exit_code(), 0u);
    EXPECT_TRUE(ends_within(watchdog, 2000)) << "the watchdog leaves with its process";
    CloseHandle(job);
}

TEST(AttributeList, SizeQueryAndMachineType)
{
    SIZE_T size = 0;
    SetLastError(0);
    EXPECT_FALSE(InitializeProcThreadAttributeList(nullptr, 1, 0, &size));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    ASSERT_GT(size, 0u);
    EXPECT_LE(size, 1024u);
    std::vector<unsigned char> block(size);
    auto *list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(block.data());
    SIZE_T small = size - 1;
    EXPECT_FALSE(InitializeProcThreadAttributeList(list, 1, 0, &small));
    EXPECT_EQ(small, size);
    EXPECT_FALSE(InitializeProcThreadAttributeList(list, 1, 1, &size));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    ASSERT_TRUE(InitializeProcThreadAttributeList(list, 1, 0, &size));

    USHORT machine = IMAGE_FILE_MACHINE_AMD64;
    DWORD wide = 0;
    EXPECT_FALSE(UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_MACHINE_TYPE, &wide, sizeof wide, nullptr,
                                           nullptr));
    EXPECT_FALSE(UpdateProcThreadAttribute(list, 0, 0x00020000, &machine, sizeof machine, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_TRUE(UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_MACHINE_TYPE, &machine, sizeof machine,
                                          nullptr, nullptr));
    EXPECT_FALSE(UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_MACHINE_TYPE, &machine, sizeof machine,
                                           nullptr, nullptr));
    DeleteProcThreadAttributeList(list);
}

// The null handler: SIGINT never ends us from then on (a process's is
// passed on to a held program, job_test.cpp), until it is removed; one that
// our parent had us ignore stays ignored.
TEST(ConsoleControl, NullHandlerOutlivesSigintUntilRemoved)
{
    auto disposition = [] {
        struct sigaction sa;
        sigaction(SIGINT, nullptr, &sa);
        return sa.sa_handler;
    };
    ASSERT_EQ(disposition(), SIG_DFL);
    EXPECT_TRUE(SetConsoleCtrlHandler(nullptr, TRUE));
    EXPECT_NE(disposition(), SIG_DFL);
    raise(SIGINT);  // survives
    EXPECT_TRUE(SetConsoleCtrlHandler(nullptr, FALSE));
    EXPECT_EQ(disposition(), SIG_DFL);

    signal(SIGINT, SIG_IGN);
    EXPECT_TRUE(SetConsoleCtrlHandler(nullptr, TRUE));
    EXPECT_EQ(disposition(), SIG_IGN);
    EXPECT_TRUE(SetConsoleCtrlHandler(nullptr, FALSE));
    EXPECT_EQ(disposition(), SIG_IGN);
    signal(SIGINT, SIG_DFL);
    EXPECT_FALSE(SetConsoleCtrlHandler([](DWORD) { return TRUE; }, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}
