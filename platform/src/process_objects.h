// SPDX-License-Identifier: MIT
// The process area's objects: process, thread and job handles, and what the
// area's files ask of one another about them.  How a new process starts is
// process_start.h's; the raw system calls are vorn_sys/kernel.h's.  Only the
// process area includes this.
//
// The files call one another in one direction only, each only into those
// after it: process.cpp (creation), process_handle.cpp (the handle's
// calls), process_job.cpp, process_child.cpp (the start), process_wait.cpp.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <vector>

#include "internal.h"
#include "vorn/process.h"

namespace vorn_process {

// No pidfds: process handles hold the pid alone.  Set by the start
// (process_child.cpp) at the first refusal and never cleared (outside the
// tests' seams); a relaxed atomic, as any thread may meet the refusal.
extern std::atomic<bool> no_pidfds;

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
    // The kernel's hold that the child armed before its exec (a pipe whose
    // two ends kill it when the other goes), until a kill-on-close job takes
    // it over; -1 without one.  Closing the handle, or the caller's
    // ExitProcess, lets go of it quietly.
    int hold[2] = {-1, -1};
    // The handles whose hold ExitProcess lets go of (keep_early_hold).
    process_object *prev_held = nullptr, *next_held = nullptr;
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

inline process_object *as_process(HANDLE h)
{
    return reinterpret_cast<process_object *>(vorn_handle_object(h, vorn_object::kind::process));
}
job_object *as_job(HANDLE h);
void close_thread(vorn_object *self);

// --- process handles (process_handle.cpp) -----------------------------------

// A new handle of the process `pid` (its pidfd, or -1 for the pid alone);
// null with the last error set when there is no memory for it.
HANDLE new_process_handle(int pidfd, pid_t pid);

// --- waits (process_wait.cpp) ------------------------------------------------

// The one waitid of the layer, on our child through `pidfd`, or by `pid`
// where there is none (-1) or the kernel cannot wait on one; EINTR is
// retried.  0, or -1 with errno set.
int wait_for_child(int pidfd, pid_t pid, int options, siginfo_t *info);
// Waits until the process of `p` has ended or `milliseconds` (INFINITE:
// no limit) have passed, leaving it to be reaped: WAIT_OBJECT_0,
// WAIT_TIMEOUT, or WAIT_FAILED with the last error set.
DWORD wait_for_process(const process_object *p, DWORD milliseconds);
// Waits for our child `pid` and reaps it; its exit code, -1 when a signal
// ended it.
int reap(pid_t pid);

// --- the kernel's hold (process_job.cpp) ------------------------------------
// A pair for a child to arm before its exec (pipe2, close-on-exec both);
// false with errno set.
bool new_hold(int (&ends)[2]);
// Closes a pair without firing; one that cannot be quietened stays open.
void release_ends(int (&ends)[2], pid_t pid);
// `p` takes the pair `ends` its child armed (none when ends[0] is -1): from
// now on ExitProcess lets go of it unless a job takes it over or the handle
// closes first.
void keep_early_hold(process_object *p, const int (&ends)[2]);
// Lets go of the pair of `p` (its handle closes without a job).
void release_early_hold(process_object *p);

// --- signals the job passes on (process_job.cpp) ----------------------------
// Blocks the polite signals (and SIGINT, which a process may send too) that
// are not blocked yet, until release_polite_signals; the mask before, as the
// kernel keeps it.
unsigned long hold_polite_signals();
void release_polite_signals();
// The program `pid` has been reaped: nothing is passed on to its pid any more
// (it may name another process soon).
void forget_passed_signals(pid_t pid);

}  // namespace vorn_process
