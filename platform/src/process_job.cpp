// SPDX-License-Identifier: MIT
// Job objects: the hold of kill-on-close (the kernel's, or a watchdog's) and
// the signals a job passes on.
//
// Linux has no job object.  A kill-on-close job holds each assigned process
// by a pipe of its own whose two ends only the job holds, both driven by
// signals (O_ASYNC) with the process as their owner and SIGKILL as their
// signal.  When one end goes (the job was closed, or the command ended in any
// way, SIGKILL included, and the kernel closed its files), the pipe tells the
// owner of the other end that its peer is gone: the kernel kills the process,
// with nothing of the command left to run.  Both ends are armed because the
// kernel releases a dying process's files in an order it does not promise:
// whichever goes first, the other one fires, and the last fires nothing.  The
// kernel keeps the owner as its reference to the process, not as a number: a
// process that has been reaped gets nothing, nor does a later one that gets
// its pid.
//
// Where the kernel refuses those calls (an emulator, a system call filter),
// the job falls back to a pipe whose write end only the job handle holds, and
// one small watchdog process per assigned process that holds the read end and
// a pidfd of that process.  When the pipe reaches end of file and the process
// still runs, the watchdog kills it.
//
// The hold is armed from before the program's exec: the child itself arms a
// pair the command made (process_child.cpp), on the file descriptions the two
// share, and the job's assignment takes that pair over.  Until then the
// program's handle keeps it, and closing the handle (or the caller's
// ExitProcess) lets go of it quietly.
//
// Only SIGKILL, which nothing can catch, ends the command that way.  A polite
// signal (SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, and SIGINT when a
// process sent it) that would end it is passed on to the program instead:
// the program may save its work and end as it chooses, and the command goes
// on waiting for it and ends with its code.  Each reaches the program once:
// what the terminal or a kill of the whole group delivered to it already is
// not passed again (the witness below tells a group kill from a kill of the
// command alone).
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "process_objects.h"
#include "process_start.h"
#include "vorn/errors.h"
#include "vorn/runtime.h"
#include "vorn/testing.h"
#include "vorn_sys/kernel.h"

#include "vorn/debug.h"

VORN_DEFAULT_DEBUG_CHANNEL(process);

namespace vorn_process {

job_object *as_job(HANDLE h)
{
    return reinterpret_cast<job_object *>(vorn_handle_object(h, vorn_object::kind::job));
}

namespace {

// --- watchdogs ---------------------------------------------------------------

struct watchdog_request {
    int pidfd;  // -1: the process is watched by pid
    pid_t pid;
    // The process's start time (/proc/PID/stat), which tells it from a
    // later process that gets the same pid; 0 when unknown.
    unsigned long long start_time;
    std::array<char, 32> stat_path;
    int pipe_read;
};

constexpr size_t watchdog_stack_size = 16 * 1024;

// The start time in a /proc/PID/stat file, 0 when it cannot be read.  Raw
// system calls: the watchdog calls it too.
__attribute__((no_sanitize("address", "undefined"))) unsigned long long read_start_time(const char *stat_path)
{
    long fd = kcall(SYS_openat, AT_FDCWD, reinterpret_cast<long>(stat_path), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char buf[1024];
    long n = kcall(SYS_read, fd, reinterpret_cast<long>(buf), sizeof buf);
    kcall(SYS_close, fd);
    if (n <= 0)
        return 0;
    // The name in parentheses may hold anything, ')' included: the fields
    // start after the last one.  The start time is the 22nd field, the 20th
    // after the name.
    long i = n;
    while (i > 0 && buf[i - 1] != ')')
        --i;
    if (i == 0)
        return 0;
    int spaces = 0;
    for (; i < n && spaces < 20; ++i)
        spaces += buf[i] == ' ';
    unsigned long long value = 0;
    for (; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i)
        value = value * 10 + static_cast<unsigned>(buf[i] - '0');
    return spaces == 20 ? value : 0;
}

unsigned long long start_time_of(pid_t pid)
{
    std::array<char, 32> stat_path;
    snprintf(stat_path.data(), stat_path.size(), "/proc/%d/stat", static_cast<int>(pid));
    return read_start_time(stat_path.data());
}

// Whether the watched pid still names the process it was given for.
__attribute__((no_sanitize("address", "undefined"))) bool same_process(const watchdog_request &w)
{
    if (w.start_time == 0)
        return kcall(SYS_kill, w.pid, 0) == 0;
    return read_start_time(w.stat_path.data()) == w.start_time;
}

__attribute__((no_sanitize("address", "undefined"))) void kill_watched(const watchdog_request &w)
{
    // A watchdog that is valgrind's copy has a pidfd but cannot signal
    // through it.
    if (w.pidfd >= 0 && kcall(SYS_pidfd_send_signal, w.pidfd, SIGKILL, 0, 0) != -ENOSYS)
        return;
    // By pid, only where there is no other way: should the process end and
    // its pid go to a new one between the look and the kill, the kill hits
    // the newcomer.  The start time narrows that to a few microseconds.
    if (same_process(w))
        kcall(SYS_kill, w.pid, SIGKILL);
}

// Closes every descriptor but `a`, `b` and `c` (-1: none).  Raw system
// calls: the launcher and the watchdog call it.
__attribute__((no_sanitize("address", "undefined"))) void close_all_but(int a, int b, int c)
{
    int keep[3] = {a, b, c};
    for (int i = 1; i < 3; ++i)
        for (int j = i; j > 0 && keep[j - 1] > keep[j]; --j) {
            const int t = keep[j];
            keep[j] = keep[j - 1];
            keep[j - 1] = t;
        }
    unsigned from = 0;
    for (int fd : keep) {
        if (fd < 0 || static_cast<unsigned>(fd) < from)
            continue;
        if (static_cast<unsigned>(fd) > from)
            close_fds(from, static_cast<unsigned>(fd) - 1);
        from = static_cast<unsigned>(fd) + 1;
    }
    close_fds(from, ~0U);
}

__attribute__((no_sanitize("address", "undefined"))) int watchdog_main(void *arg)
{
    // The request lives at the bottom of this watchdog's own stack region
    // (or of its copy), which nobody else writes.
    const watchdog_request &w = *static_cast<watchdog_request *>(arg);
    const int pidfd = w.pidfd, rd = w.pipe_read;
    // The launcher left it nothing of the command but the report pipe of
    // a launcher that is a copy.
    close_all_but(rd, pidfd, -1);
    // Signals stay blocked (as the parent left them): none of the
    // command's handlers may run here.
    for (;;) {
        struct pollfd fds[2] = {{rd, POLLIN, 0}, {pidfd, POLLIN, 0}};
        // Without a pidfd nothing says when the process ends: look every
        // half second.
        struct timespec tick = {0, 500000000};
        long rc = kcall(SYS_ppoll, reinterpret_cast<long>(fds), pidfd >= 0 ? 2 : 1,
                        pidfd >= 0 ? 0 : reinterpret_cast<long>(&tick), 0, 0);
        if (rc < 0)
            continue;  // EINTR (a stop and continue)
        if (rc == 0) {
            if (!same_process(w))
                return 0;  // the process ended
            continue;
        }
        if (pidfd >= 0 && fds[1].revents)
            return 0;  // the process ended
        if (fds[0].revents) {
            char c;
            long n = kcall(SYS_read, rd, reinterpret_cast<long>(&c), 1);
            if (n < 0)
                continue;
            if (n == 0)  // the job is gone
                kill_watched(w);
            // One byte: the limit was lifted.
            return 0;
        }
    }
}

struct launcher_result {
    int error;
    bool copied;  // the watchdog runs on a copy of the memory, not in the region
};

struct launcher_request {
    void *stack_top;
    watchdog_request *watch;
    launcher_result result;
};

// Runs in a child of the command: starts the watchdog and ends at once, so
// the watchdog is nobody's child once it runs, and the command never waits
// for it.
__attribute__((no_sanitize("address", "undefined"))) int launcher_main(void *arg, int report_fd)
{
    auto *r = static_cast<launcher_request *>(arg);
    watchdog_request *w = r->watch;
    // Keep nothing of the command: not its terminal, not its files.  Done
    // here rather than in the watchdog, so that once the assignment returns
    // (it waits for us) the watchdog holds nothing else and is out of the
    // terminal's reach, even should it not have run yet: it is born into
    // the session this makes, without a terminal and never a leader that
    // could gain one.
    close_all_but(w->pipe_read, w->pidfd, report_fd);
    kcall(SYS_setsid);
    // The start time, where the assignment did not take it, is read here,
    // where the process cannot be gone: it is our parent's child, and our
    // parent waits for us, not for it.
    // CLONE_VM: no copy of the command's memory; the watchdog only ever
    // touches its own stack and the kernel.  A launcher that is a forked
    // copy itself cannot share (valgrind would end it for trying), and one
    // that meets a refusal makes a copy too.
    if (report_fd < 0) {
        if (w->pidfd < 0 && !w->start_time)
            w->start_time = read_start_time(w->stat_path.data());
        if (clone(watchdog_main, r->stack_top, CLONE_VM | SIGCHLD, w) >= 0)
            return 0;
        if (errno != EINVAL && errno != ENOSYS) {
            r->result.error = errno;
            return 0;
        }
    }
    // A copy may be denied the pidfd's calls (valgrind's is): it may have
    // to go by pid.
    r->result.copied = true;
    if (!w->start_time)
        w->start_time = read_start_time(w->stat_path.data());
    if (clone(watchdog_main, r->stack_top, SIGCHLD, w) < 0)
        r->result.error = errno;
    return 0;
}

static_assert(sizeof(launcher_result) <= max_result_size);

// Starts the watchdog of one process of `job`.  The watchdog's stack (with
// its request at the bottom) is never unmapped while the watchdog runs on
// it: it lives as long as the watchdog, which the command cannot know.
bool start_watchdog(job_object *job, const job_object::member &member)
{
    if (job->pipe_write < 0) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) < 0) {
            vorn_set_last_errno(errno);
            return false;
        }
        job->pipe_read = p[0];
        job->pipe_write = p[1];
    }
    void *m = mmap(nullptr, watchdog_stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                   -1, 0);
    if (m == MAP_FAILED) {
        vorn_set_last_errno(errno);
        return false;
    }
    auto *watch = static_cast<watchdog_request *>(m);
    *watch = {member.pidfd, member.pid, member.start_time, {}, job->pipe_read};
    snprintf(watch->stat_path.data(), watch->stat_path.size(), "/proc/%d/stat", static_cast<int>(member.pid));
    launcher_request req{static_cast<char *>(m) + watchdog_stack_size, watch, {}};
    pid_t pid = start_process(launcher_main, &req, &req.result, sizeof req.result, nullptr);
    if (pid < 0) {
        vorn_set_last_errno(errno);
        munmap(m, watchdog_stack_size);
        return false;
    }
    reap(pid);
    if (req.result.error || req.result.copied)
        munmap(m, watchdog_stack_size);
    if (req.result.error) {
        vorn_set_last_errno(req.result.error);
        return false;
    }
    ++job->armed_watchdogs;
    TRACE("job %p: pid %d held by a watchdog%s%s\n", static_cast<void *>(job), member.pid,
          member.pidfd < 0 ? " by pid" : "", req.result.copied ? " (a copy)" : "");
    return true;
}

// --- the kernel's hold ---------------------------------------------------------

// Tests only: every kill-on-close assignment takes a watchdog.
std::atomic<bool> watchdog_forced{false};

// Makes both ends of a pipe send SIGKILL to `pid` when the other end goes.
// False with errno set when the kernel refuses one of the calls.
bool arm_ends(const int (&ends)[2], pid_t pid)
{
    const f_owner_ex owner{F_OWNER_PID, pid};
    for (int fd : ends)
        if (fcntl(fd, F_SETOWN_EX, &owner) < 0 || fcntl(fd, F_SETSIG, SIGKILL) < 0)
            return false;
    // Driven by signals last, so that nothing fires half set up.
    for (int fd : ends)
        if (fcntl(fd, F_SETFL, O_ASYNC) < 0)
            return false;
    return true;
}

}  // namespace

// Whether both ends of a pair drive signals: the child that armed it got
// that far only once the owner and the signal were set.
bool armed(const int (&ends)[2])
{
    for (int fd : ends) {
        const int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || !(flags & O_ASYNC))
            return false;
    }
    return true;
}

// Closes a pair without firing: first neither end has an owner or drives
// signals, then they close.  A pair that cannot be quietened stays open
// (and kills when the command ends): closing one end of it would kill now.
void release_ends(int (&ends)[2], pid_t pid)
{
    if (ends[0] < 0)
        return;
    const f_owner_ex nobody{F_OWNER_PID, 0};
    bool quiet = true;
    for (int fd : ends) {
        const bool no_owner = fcntl(fd, F_SETOWN_EX, &nobody) == 0;
        const bool no_signals = fcntl(fd, F_SETFL, 0) == 0;
        quiet &= no_owner || no_signals;
    }
    if (!quiet) {
        WARN("pid %d stays in the kernel's hold until the command ends: %s\n", pid, strerror(errno));
        return;
    }
    for (int &fd : ends) {
        close(fd);
        fd = -1;
    }
}

bool new_hold(int (&ends)[2])
{
    return pipe2(ends, O_CLOEXEC) == 0;
}

// --- holds armed before the exec -------------------------------------------------

namespace {

// The handles that hold a pair their child armed, which no job has taken
// over: ExitProcess lets go of them, so that a caller that ends without
// waiting leaves its programs running.  A list through the handles
// themselves, so that keeping one never fails.
process_object *early_holds = nullptr;

}  // namespace

void keep_early_hold(process_object *p, const int (&ends)[2])
{
    if (ends[0] < 0)
        return;
    p->hold[0] = ends[0];
    p->hold[1] = ends[1];
    p->prev_held = nullptr;
    p->next_held = early_holds;
    if (early_holds)
        early_holds->prev_held = p;
    early_holds = p;
}

namespace {

// `p` leaves the list; its pair is the caller's to take or to let go of.
void unlist_early_hold(process_object *p)
{
    if (p->prev_held)
        p->prev_held->next_held = p->next_held;
    else if (early_holds == p)
        early_holds = p->next_held;
    if (p->next_held)
        p->next_held->prev_held = p->prev_held;
    p->prev_held = p->next_held = nullptr;
}

}  // namespace

void release_early_hold(process_object *p)
{
    if (p->hold[0] < 0)
        return;
    unlist_early_hold(p);
    release_ends(p->hold, p->pid);
}

namespace {

// The kernel holds `member` of `job`; false with errno set when it cannot:
// no pipe (the descriptor limit), or the kernel refused (EINVAL, ENOSYS).
bool hold_by_kernel(const job_object *job, job_object::member &member)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) < 0)
        return false;
    if (!arm_ends(ends, member.pid)) {
        const int error = errno;
        release_ends(ends, member.pid);
        errno = error;
        return false;
    }
    // The owner is whatever process had the pid when the ends got it: one
    // that has ended may have been reaped already (a limit set after a
    // wait), and the pid may be another's by now.  Nothing is left to hold.
    struct pollfd ended = {member.pidfd, POLLIN, 0};
    if (member.pidfd >= 0 ? poll(&ended, 1, 0) == 1
                          : member.start_time && start_time_of(member.pid) != member.start_time) {
        release_ends(ends, member.pid);
        TRACE("job %p: pid %d has ended\n", static_cast<const void *>(job), member.pid);
        return true;
    }
    member.held_by_kernel[0] = ends[0];
    member.held_by_kernel[1] = ends[1];
    TRACE("job %p: pid %d held by the kernel\n", static_cast<const void *>(job), member.pid);
    return true;
}

// Kill-on-close for `member` of `job`: the kernel's hold, or a watchdog
// where the kernel refuses it.  False with the last error set.
bool hold(job_object *job, job_object::member &member)
{
    bool refused = true;
    if (!watchdog_forced.load(std::memory_order_relaxed)) {
        if (hold_by_kernel(job, member))
            return true;
        // Without descriptors a watchdog cannot be had either.
        refused = errno != EMFILE && errno != ENFILE;
        if (refused)
            TRACE("job %p: the kernel does not hold pid %d (errno %d)\n", static_cast<void *>(job), member.pid, errno);
        else
            vorn_set_last_errno(errno);
    }
    if (refused && start_watchdog(job, member)) {
        member.watched = true;
        return true;
    }
    WARN("job %p: pid %d is not held (error %u)\n", static_cast<void *>(job), member.pid, GetLastError());
    return false;
}

// --- signals passed on ---------------------------------------------------------

constexpr int polite_signals[] = {SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};

// The signals held while a program starts and passed on by pass_on: the
// polite ones, and SIGINT, which a process may send as well (the terminal's
// Ctrl+C reaches a program of our job itself).  SIGINT's handler is
// SetConsoleCtrlHandler's.
constexpr unsigned long passed_mask = (1UL << (SIGTERM - 1)) | (1UL << (SIGHUP - 1)) | (1UL << (SIGQUIT - 1)) |
                                      (1UL << (SIGUSR1 - 1)) | (1UL << (SIGUSR2 - 1)) | (1UL << (SIGINT - 1));

// The programs of kill-on-close jobs, as the signal handler reads them: a
// fixed table, since the handler may neither allocate nor lock.  `pid` 0: a
// free entry; -1: the program has been reaped, and the entry stays its job's
// until the job lets go.
struct passing_entry {
    std::atomic<pid_t> pid{0};
    std::atomic<int> pidfd{-1};
    std::atomic<const job_object *> job{nullptr};
};
constexpr size_t max_passing = 64;
passing_entry passing[max_passing];

// The signals that hold_polite_signals blocked.
unsigned long held_polite = 0;

struct sigaction saved_polite[std::size(polite_signals)];
bool polite_installed[std::size(polite_signals)];

// The signals pending for `pid` (bit N-1 for signal N), in its own set and
// in its thread group's: what /proc/PID/status lists.  Only what a signal
// handler may call.
unsigned long long pending_in(pid_t pid)
{
    char buf[2048];
    if (!read_proc_status(pid, buf, sizeof buf))
        return 0;
    return proc_status_mask(buf, "\nSigPnd:", 0) | proc_status_mask(buf, "\nShdPnd:", 0);
}

// --- the witness ---------------------------------------------------------------
// A signal sent to our whole process group (kill %1, kill -- -PGID, timeout's
// kill of its group, kill 0) reaches a program that shares the group
// already; one sent to the command alone does not.  The two arrive with the
// same siginfo.  The witness tells them apart: a small process in our group
// that blocks every signal, so that what reached the group waits in its
// pending set, which the handler reads and then has the witness take back.
// It is started only for a program that shares our group, and lives as long
// as the command: it ends at the end of file of its socket.

struct witness_state {
    pid_t pid = 0;  // 0: none yet; -1: none can be had
    int socket = -1;
} witness;

constexpr size_t witness_stack_size = 16 * 1024;
alignas(64) unsigned char witness_stack[witness_stack_size];

__attribute__((no_sanitize("address", "undefined"))) int witness_main(void *arg)
{
    const int sock = static_cast<int>(reinterpret_cast<long>(arg));
    close_all_but(sock, -1, -1);
    for (;;) {
        unsigned char sig;
        long n = kcall(SYS_read, sock, reinterpret_cast<long>(&sig), 1);
        if (n == 0)
            return 0;  // the command has ended
        if (n < 0)
            continue;  // a stop and continue
        unsigned long one = 1UL << (sig - 1);
        struct timespec now = {0, 0};
        kcall(SYS_rt_sigtimedwait, reinterpret_cast<long>(&one), 0, reinterpret_cast<long>(&now), kernel_sigset_size);
        kcall(SYS_write, sock, reinterpret_cast<long>(&sig), 1);
    }
}

// Starts the witness once.  With CLONE_VM where the system allows it (no
// copy of our memory); a copy where children are forked copies anyway (an
// emulator would end us for CLONE_VM alone).  No exit signal: nobody waits
// for it, and no wait for "any child" of ours ever sees it.
void start_witness()
{
    if (witness.pid != 0)
        return;
    witness.pid = -1;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0) {
        TRACE("no witness: errno %d\n", errno);
        return;
    }
    unsigned long old_mask;
    block_all_signals(old_mask);
    const int flags = forked_children_in_use() ? 0 : CLONE_VM;
    pid_t pid = clone(witness_main, witness_stack + witness_stack_size, flags, reinterpret_cast<void *>(long{pair[1]}));
    const int error = errno;
    set_signal_mask(old_mask);
    close(pair[1]);
    if (pid < 0) {
        close(pair[0]);
        TRACE("no witness: errno %d\n", error);
        return;
    }
    witness.socket = pair[0];
    witness.pid = pid;
    TRACE("pid %d witnesses the signals of our group\n", pid);
}

// A kill of a whole group reaches its members one after another while the
// sender holds the kernel's lock on the process tree, which setpgid takes
// too: once the call returns, a group kill that has reached us has reached
// the witness as well.  (Our own group asked for: a change of nothing.)
void barrier()
{
    kcall(SYS_setpgid, 0, getpgrp());
}

// Whether `sig` reached the whole group: it waits in the witness.  If so the
// witness takes it back, and so do we where it waits here a second time (a
// sender that signalled us alone and then the group), so that the next one
// is judged afresh.
bool witness_saw(int sig)
{
    barrier();
    if (!(pending_in(witness.pid) & (1ULL << (sig - 1))))
        return false;
    unsigned char c = static_cast<unsigned char>(sig);
    if (send(witness.socket, &c, 1, MSG_NOSIGNAL) == 1) {
        // Bounded: a witness stopped with its group answers late.
        struct pollfd answer = {witness.socket, POLLIN, 0};
        if (poll(&answer, 1, 200) == 1)
            while (recv(witness.socket, &c, 1, MSG_DONTWAIT) < 0 && errno == EINTR) {
            }
    }
    unsigned long one = 1UL << (sig - 1);
    struct timespec now = {0, 0};
    kcall(SYS_rt_sigtimedwait, reinterpret_cast<long>(&one), 0, reinterpret_cast<long>(&now), kernel_sigset_size);
    return true;
}

// Whether `pid` is running (or waits for a processor), as the State line of
// /proc/PID/status says.  Only what a signal handler may call.
bool running(pid_t pid)
{
    char buf[2048];
    if (!read_proc_status(pid, buf, sizeof buf))
        return false;
    const char *state = std::strstr(buf, "\nState:");
    if (!state)
        return false;
    state += 7;
    while (*state == '\t' || *state == ' ')
        ++state;
    return *state == 'R';
}

// A sender of our own group may be about to signal the whole group after
// us alone (timeout does: its child first, then its group): its signal is
// judged once it has stopped running, at most a few milliseconds on.
bool sender_signals_the_group(int sig, pid_t sender)
{
    for (int i = 0; i < 100 && running(sender); ++i) {
        struct timespec nap = {0, 100000};
        nanosleep(&nap, nullptr);
    }
    return witness_saw(sig);
}

// The handler of a passed signal while a kill-on-close job holds a program.
// What the terminal sent (Ctrl+C, Ctrl+\, a hangup: si_code SI_KERNEL) went
// to the whole foreground group, the program's too when it shares ours; what
// a process sent (kill, sigqueue: si_code SI_USER and below) to our whole
// group reached the program as well, which the witness tells.  Only what
// reached the command alone goes on, so that no program gets one signal
// twice; and never what the program itself sent us.
void pass_on(int sig, siginfo_t *info, void *)
{
    const int saved_errno = errno;
    const bool by_process = info->si_code <= 0;
    const pid_t own_group = getpgrp();
    // The terminal's hangup reaches a session leader alone.
    const bool leader_alone = sig == SIGHUP && getsid(0) == getpid();
    bool shares_group = false, from_program = false;
    for (auto &e : passing) {
        const pid_t pid = e.pid.load(std::memory_order_acquire);
        if (pid <= 0)
            continue;
        from_program |= by_process && info->si_pid == pid;
        shares_group |= getpgid(pid) == own_group;
    }
    // Asked whatever the sender and wherever the programs are, so that the
    // witness's set stays clear for the next one.
    bool to_group = witness.pid > 0 && witness_saw(sig);
    if (shares_group && witness.pid > 0 && !to_group && by_process && !from_program && info->si_pid != getpid() &&
        getpgid(info->si_pid) == own_group)
        to_group = sender_signals_the_group(sig, info->si_pid);
    for (auto &e : passing) {
        const pid_t pid = e.pid.load(std::memory_order_acquire);
        if (pid <= 0)
            continue;
        if (by_process && info->si_pid == pid)
            continue;  // the program's own word to the command
        if (getpgid(pid) == own_group) {
            if (!by_process && !leader_alone)
                continue;
            if (by_process && to_group)
                continue;
            // Without a witness, the next best: it still waits there.
            if (by_process && witness.pid <= 0 && (pending_in(pid) & (1ULL << (sig - 1))))
                continue;
        }
        const int pidfd = e.pidfd.load(std::memory_order_relaxed);
        if (pidfd < 0 || kcall(SYS_pidfd_send_signal, pidfd, sig, 0, 0) == -ENOSYS)
            kill(pid, sig);
    }
    errno = saved_errno;
}

// The handler's record: blocks every passed signal while it runs.
struct sigaction passing_action()
{
    struct sigaction act {};
    act.sa_sigaction = pass_on;
    act.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&act.sa_mask);
    for (int sig = 1; sig < 64; ++sig)
        if (passed_mask >> (sig - 1) & 1)
            sigaddset(&act.sa_mask, sig);
    return act;
}

// The command stops ending of polite signals: each that ends it by default
// (one ignored stays ignored, a caller's own handler stays).
void install_passing()
{
    const struct sigaction act = passing_action();
    for (size_t i = 0; i < std::size(polite_signals); ++i) {
        if (polite_installed[i] || sigaction(polite_signals[i], &act, &saved_polite[i]) < 0)
            continue;
        // One call in the usual case; what was not the default goes back.
        if ((saved_polite[i].sa_flags & SA_SIGINFO) || saved_polite[i].sa_handler != SIG_DFL)
            sigaction(polite_signals[i], &saved_polite[i], nullptr);
        else
            polite_installed[i] = true;
    }
}

void restore_polite_signals()
{
    for (size_t i = 0; i < std::size(polite_signals); ++i) {
        if (polite_installed[i] && sigaction(polite_signals[i], &saved_polite[i], nullptr) == 0)
            polite_installed[i] = false;
    }
}

// From now on polite signals to the command reach `member` of `job`.  A
// program that shares our group gets the witness first, so that a signal
// held meanwhile is judged with it.
void pass_signals_to(const job_object *job, const job_object::member &member)
{
    if (witness.pid == 0 && getpgid(member.pid) == getpgrp())
        start_witness();
    for (auto &e : passing) {
        pid_t free_entry = 0;
        if (e.pid.load(std::memory_order_relaxed) != 0)
            continue;
        e.pidfd.store(member.pidfd, std::memory_order_relaxed);
        e.job.store(job, std::memory_order_relaxed);
        if (!e.pid.compare_exchange_strong(free_entry, member.pid, std::memory_order_release))
            continue;
        install_passing();
        release_polite_signals();
        return;
    }
    release_polite_signals();
    WARN("more than %zu programs: signals to the command do not reach pid %d\n", max_passing, member.pid);
}

// `job` lets go of its programs; with none left the command's signals are
// as they were.
void stop_passing(const job_object *job)
{
    bool any = false;
    for (auto &e : passing) {
        if (e.pid.load(std::memory_order_relaxed) == 0)
            continue;
        if (e.job.load(std::memory_order_relaxed) == job) {
            e.pid.store(0, std::memory_order_release);
            e.job.store(nullptr, std::memory_order_relaxed);
            e.pidfd.store(-1, std::memory_order_relaxed);
        } else {
            any = true;
        }
    }
    if (!any)
        restore_polite_signals();
}

// Lets go of every process of `job` without killing anything: the kernel's
// pairs close quietly, the watchdogs are sent away.
void let_go(job_object *job)
{
    stop_passing(job);
    for (auto &m : job->members) {
        release_ends(m.held_by_kernel, m.pid);
        m.watched = false;
    }
    if (job->pipe_write < 0)
        return;
    for (int i = 0; i < job->armed_watchdogs; ++i) {
        char c = 0;
        while (write(job->pipe_write, &c, 1) < 0 && errno == EINTR) {
        }
    }
    // The read end's bytes belong to the departing watchdogs: a fresh pipe
    // for any later ones.
    close(job->pipe_write);
    close(job->pipe_read);
    job->pipe_write = job->pipe_read = -1;
    job->armed_watchdogs = 0;
}

void close_job(vorn_object *self)
{
    auto *job = reinterpret_cast<job_object *>(self);
    stop_passing(job);
    // The first end of each pair kills its process through the other.
    for (const auto &m : job->members)
        for (int fd : m.held_by_kernel)
            if (fd >= 0)
                close(fd);
    // End of file on the pipe: every watchdog kills its process.
    if (job->pipe_write >= 0)
        close(job->pipe_write);
    if (job->pipe_read >= 0)
        close(job->pipe_read);
    for (const auto &m : job->members)
        if (m.pidfd >= 0)
            close(m.pidfd);
    delete job;
}

}  // namespace

unsigned long hold_polite_signals()
{
    unsigned long polite = passed_mask, before = 0;
    kcall(SYS_rt_sigprocmask, SIG_BLOCK, reinterpret_cast<long>(&polite), reinterpret_cast<long>(&before),
          kernel_sigset_size);
    held_polite |= polite & ~before;
    return before & ~held_polite;
}

void release_polite_signals()
{
    if (!held_polite)
        return;
    unsigned long held = held_polite;
    held_polite = 0;
    kcall(SYS_rt_sigprocmask, SIG_UNBLOCK, reinterpret_cast<long>(&held), 0, kernel_sigset_size);
}

void forget_passed_signals(pid_t pid)
{
    for (auto &e : passing) {
        pid_t was = pid;
        e.pid.compare_exchange_strong(was, -1, std::memory_order_release);
    }
}

}  // namespace vorn_process

using namespace vorn_process;

void ExitProcess(UINT code)
{
    // Programs no job took stay running; then a polite signal held while a
    // program started ends us as it would have.
    while (process_object *p = early_holds)
        release_early_hold(p);
    release_polite_signals();
    _exit(static_cast<int>(code));
}

void vorn_process_hold_signals()
{
    hold_polite_signals();
}

void vorn_process_child_arm_hold(const int *ends)
{
    arm_hold_in_child(ends);
}

void vorn_process_release_hold(int *ends)
{
    int pair[2] = {ends[0], ends[1]};
    ends[0] = ends[1] = -1;
    release_ends(pair, 0);
}

// --- the command's own Ctrl+C ------------------------------------------------
// A program that shares the command's terminal and job gets the terminal's
// Ctrl+C directly; the command only has to outlive it.  A SIGINT that a
// process sent to the command alone is passed on like the polite signals.

namespace {

bool sigint_saved = false;
struct sigaction saved_sigint;

}  // namespace

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add)
{
    if (handler) {
        WARN("handler routines are not supported (%p)\n", reinterpret_cast<void *>(handler));
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (add) {
        struct sigaction old;
        if (sigaction(SIGINT, nullptr, &old) < 0) {
            vorn_set_last_errno(errno);
            return FALSE;
        }
        // Ignored by the command's parent: it stays ignored, in the
        // program too.
        struct sigaction act = passing_action();
        if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN)
            act = old;
        if (sigaction(SIGINT, &act, nullptr) < 0) {
            vorn_set_last_errno(errno);
            return FALSE;
        }
        if (!sigint_saved) {
            saved_sigint = old;
            sigint_saved = true;
        }
    } else if (sigint_saved) {
        if (sigaction(SIGINT, &saved_sigint, nullptr) < 0) {
            vorn_set_last_errno(errno);
            return FALSE;
        }
        sigint_saved = false;
    }
    return TRUE;
}

void vorn_job_force_watchdog(bool on)
{
    watchdog_forced.store(on, std::memory_order_relaxed);
}

// --- jobs ---------------------------------------------------------------------------------

HANDLE CreateJobObjectA(LPSECURITY_ATTRIBUTES, LPCSTR name)
{
    if (name)
        WARN("named jobs are not supported; %s is a new unnamed job\n", debugstr_a(name));
    auto *job = new (std::nothrow) job_object{};
    if (!job) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    job->base = {vorn_object::live_magic, vorn_object::kind::job, close_job};
    return job;
}

BOOL SetInformationJobObject(HANDLE handle, JOBOBJECTINFOCLASS info_class, LPVOID info, DWORD size)
{
    auto *job = as_job(handle);
    if (!job)
        return FALSE;
    DWORD flags;
    if (info_class == JobObjectExtendedLimitInformation && info && size >= sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION)) {
        flags = static_cast<JOBOBJECT_EXTENDED_LIMIT_INFORMATION *>(info)->BasicLimitInformation.LimitFlags;
    } else if (info_class == JobObjectBasicLimitInformation && info &&
               size >= sizeof(JOBOBJECT_BASIC_LIMIT_INFORMATION)) {
        flags = static_cast<JOBOBJECT_BASIC_LIMIT_INFORMATION *>(info)->LimitFlags;
        // Kill-on-close is an extended limit.
        flags &= ~JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    } else {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    constexpr DWORD honoured =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;
    if (flags & ~honoured)
        WARN("job limits 0x%08x are not supported\n", flags & ~honoured);
    job->limit_flags = flags;
    TRACE("job %p limits 0x%08x\n", static_cast<void *>(job), flags);
    if (flags & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) {
        for (auto &m : job->members) {
            if (m.watched || m.held_by_kernel[0] >= 0)
                continue;
            hold(job, m);
            pass_signals_to(job, m);
        }
    } else {
        let_go(job);
    }
    return TRUE;
}

BOOL AssignProcessToJobObject(HANDLE handle, HANDLE process)
{
    auto *job = as_job(handle);
    if (!job)
        return FALSE;
    auto *p = as_process(process);
    if (!p)
        return FALSE;
    int fd = -1;
    if (p->pidfd >= 0 && (fd = fcntl(p->pidfd, F_DUPFD_CLOEXEC, 0)) < 0) {
        vorn_set_last_errno(errno);
        return FALSE;
    }
    job->members.push_back({fd, p->pid});
    if (fd < 0)
        job->members.back().start_time = start_time_of(p->pid);
    TRACE("job %p gets pid %d\n", static_cast<void *>(job), p->pid);
    // The job decides from now on: the hold the child armed is the job's
    // when it kills on close, and goes otherwise (a watchdog of the tests'
    // seam, a child that could not arm it, a job that holds nothing).
    const bool kill_on_close = job->limit_flags & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (p->hold[0] >= 0 && (!kill_on_close || watchdog_forced.load(std::memory_order_relaxed) || !armed(p->hold))) {
        if (kill_on_close)
            TRACE("job %p: pid %d is not held since its start\n", static_cast<void *>(job), p->pid);
        release_early_hold(p);
    }
    if (kill_on_close && p->hold[0] >= 0) {
        // The hold the child armed before its exec becomes the job's: the
        // program has been held at every moment.
        unlist_early_hold(p);
        job_object::member &m = job->members.back();
        m.held_by_kernel[0] = p->hold[0];
        m.held_by_kernel[1] = p->hold[1];
        p->hold[0] = p->hold[1] = -1;
        TRACE("job %p: pid %d held by the kernel since its start\n", static_cast<void *>(job), p->pid);
        pass_signals_to(job, m);
    } else if (kill_on_close) {
        // The hold first: once the command passes signals on, SIGKILL of
        // it ends the program too.
        const bool held = hold(job, job->members.back());
        pass_signals_to(job, job->members.back());
        if (!held)
            return FALSE;
    }
    return TRUE;
}

