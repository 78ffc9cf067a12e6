// SPDX-License-Identifier: MIT
// What the files of the process area share: the handle objects, the raw
// system calls of a child that runs in our memory, and the one way a new
// process starts.  Only the process area includes this.
#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <vector>

#include "vorn/internal.h"
#include "vorn/process.h"

#ifndef CLONE_PIDFD
#define CLONE_PIDFD 0x00001000
#endif
#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace vorn_process {

// --- what this system allows ------------------------------------------------

// Set at the first refusal and never cleared (outside the tests' seams): the
// question is settled once per process.  Relaxed atomics: any thread may meet
// the refusal, and a start that still tries the fast path copes with it.
// Children are forked copies: CLONE_VM | CLONE_VFORK does not share memory.
extern std::atomic<bool> forked_children;
// No pidfds: process handles hold the pid alone.
extern std::atomic<bool> no_pidfds;
// Tests only: the fast clone without CLONE_VM, as an emulator runs it.
extern std::atomic<bool> emulate_forking_vfork;

// --- objects -----------------------------------------------------------------

struct process_object {
    vorn_object base;
    int pidfd;  // -1: the handle holds the pid alone
    pid_t pid;
    bool reaped = false;
    DWORD exit_code = STILL_ACTIVE;
    // TerminateProcess's code: the kernel only knows "killed by SIGKILL".
    bool terminated = false;
    UINT terminate_code = 0;
};

struct thread_object {
    vorn_object base;
    pid_t tid;
};

struct job_object {
    vorn_object base;
    DWORD limit_flags = 0;
    // The end of the watchdogs' pipe; -1 while no watchdog runs.  Closing it
    // makes every watchdog of the job kill its process.
    int pipe_write = -1;
    int pipe_read = -1;
    int armed_watchdogs = 0;
    // The assigned processes (duplicated pidfds, -1 without), for a limit
    // set after the assignment.
    struct member {
        int pidfd;
        pid_t pid;
        // A pipe of the job's alone whose two ends signal the process with
        // SIGKILL when the other end goes: the kernel holds the process.
        // -1 while it does not.
        int held_by_kernel[2] = {-1, -1};
        bool watched = false;  // a watchdog holds the process
        // Without a pidfd: the start time that tells the process from a
        // later one with its pid (0 when unknown).
        unsigned long long start_time = 0;
    };
    std::vector<member> members;
};

process_object *as_process(HANDLE h);
job_object *as_job(HANDLE h);
void close_thread(vorn_object *self);
HANDLE new_process_handle(int pidfd, pid_t pid);
// waitid on the program of `p` with `options`: through its pidfd, or its pid
// where there is none or the kernel cannot wait on one; EINTR is retried.
// 0, or -1 with errno set.
int wait_for_change(const process_object *p, int options, siginfo_t *info);

// --- raw system calls for the child side -------------------------------------

// The kernel's sigaction record (the C library's differs in layout).
struct kernel_sigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
};
constexpr size_t kernel_sigset_size = sizeof(unsigned long);

// A system call that returns -errno and never touches errno.  The child and
// the watchdog share the parent's memory and thread pointer, so errno there
// would be the parent thread's errno; the watchdog runs alongside the
// command and must never write it.
__attribute__((always_inline)) inline long kcall(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0)
{
#if defined(__x86_64__)
    register long r10 asm("r10") = d;
    register long r8 asm("r8") = e;
    long ret;
    asm volatile("syscall"
                 : "=a"(ret)
                 : "a"(nr), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8)
                 : "rcx", "r11", "memory");
    return ret;
#elif defined(__aarch64__)
    register long x8 asm("x8") = nr;
    register long x0 asm("x0") = a;
    register long x1 asm("x1") = b;
    register long x2 asm("x2") = c;
    register long x3 asm("x3") = d;
    register long x4 asm("x4") = e;
    asm volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4) : "memory");
    return x0;
#else
    int saved = errno;
    long ret = syscall(nr, a, b, c, d, e);
    if (ret < 0)
        ret = -errno;
    errno = saved;
    return ret;
#endif
}

inline void block_all_signals(unsigned long &old)
{
    unsigned long all = ~0UL;
    kcall(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&all), reinterpret_cast<long>(&old),
        kernel_sigset_size);
}

inline void set_signal_mask(const unsigned long &mask)
{
    kcall(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&mask), 0, kernel_sigset_size);
}

// Closes every descriptor from `first` to `last` (inclusive).
void close_fds(unsigned first, unsigned last, unsigned limit);

// /proc/PID/status (PID 0: this process) into `buf`, terminated; false when
// it cannot be read.  Only what a signal handler may call, as is
// proc_status_mask.
bool read_proc_status(pid_t pid, char *buf, size_t size);
// The hexadecimal mask on the line `key` ("\nSigCgt:") of a status text;
// `missing` when the text has no such line.
unsigned long long proc_status_mask(const char *status, const char *key, unsigned long long missing);

// The signals with a handler in this process, as the kernel lists them,
// when it has one thread (so that none can change before the child starts);
// every signal when that cannot be known.
unsigned long long caught_signals();

// The highest descriptor number worth closing one by one, for kernels
// without close_range.
unsigned descriptor_limit();

// What the child tells the parent once it has exec'd or ended.
struct child_result {
    int error;  // the errno of the step that failed; 0: exec was reached
    bool error_in_chdir;
};

struct child_request {
    const char *path;
    char *const *argv;
    char *const *envp;
    const char *cwd;  // null: the parent's
    bool new_session;
    bool new_group;
    bool inherit;
    // Descriptors (close-on-exec copies, or -1 to keep ours) that become
    // the child's 0, 1 and 2.
    int std_fds[3];
    bool set_nice;
    int nice;           // wanted
    int nice_fallback;  // the nearest allowed when `nice` is refused
    unsigned fd_limit;
    unsigned long parent_mask;
    // The signals that may have a handler here (bit N-1 for signal N); the
    // child resets those to the default.
    unsigned long long caught;
    child_result result;
};

// `report_fd` is the pipe a forked child reports through (it must stay open
// until exec, which closes it); -1 in a child that shares our memory.
int child_main(void *arg, int report_fd);

// The most a child reports back (child_result, launcher_result).
constexpr size_t max_result_size = 32;

// Starts `fn(arg)` in a new process, the fast way where this system allows
// it.  Returns the pid and stores a pidfd (close-on-exec) in `pidfd` when
// asked, -1 where there is none; -1 with errno when no process started.
// `result` is the part of `arg` that `fn` writes for us: it holds what the
// child wrote once this returns.
pid_t start_process(int (*fn)(void *, int), void *arg, void *result, size_t result_size, int *pidfd,
                    unsigned long *mask = nullptr);

// --- signals the job passes on (process_job.cpp) ----------------------------
// Blocks the polite signals that are not blocked yet, until
// release_polite_signals; the mask before, as the kernel keeps it.
unsigned long hold_polite_signals();
void release_polite_signals();
// The program `pid` has been reaped: nothing is passed on to its pid any more
// (it may name another process soon).
void forget_passed_signals(pid_t pid);

// Waits for our child `pid` and reaps it; its exit code, -1 when a signal
// ended it.
int reap(pid_t pid);

}  // namespace vorn_process
