// SPDX-License-Identifier: MIT
// What the files of the process area share: the handle objects and the one
// way a new process starts (the raw system calls of a child that runs in our
// memory are vorn/kernel.h's).  Only the process area includes this.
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
#include "vorn/kernel.h"
#include "vorn/process.h"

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
    };
    std::vector<member> members;
    std::vector<bool> watched;
};

process_object *as_process(HANDLE h);
job_object *as_job(HANDLE h);
void close_thread(vorn_object *self);
HANDLE new_process_handle(int pidfd, pid_t pid);

// --- what a child of ours runs with ---------------------------------------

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
