// SPDX-License-Identifier: MIT
// How the process area starts a new process (process_child.cpp): the one
// way to start one, what a program's child is given and what it reports
// back, and what a child learns from this process before it runs.  Only the
// process area includes this.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace vorn_process {

// --- the start ---------------------------------------------------------------

// The most a child reports back (child_result, launcher_result).
constexpr size_t max_result_size = 32;

// Starts `fn(arg)` in a new process, the fast way where this system allows
// it.  Returns the pid and stores a pidfd (close-on-exec) in `pidfd` when
// asked, -1 where there is none; -1 with errno when no process started.
// `result` is the part of `arg` that `fn` writes for us: it holds what the
// child wrote once this returns.  `caught`, for a child that resets the
// signal handlers of its parent (a program's, child_request::caught), gets
// the signals to reset before the child runs: none where the kernel resets
// them itself as it starts the child.
pid_t start_process(int (*fn)(void *, int), void *arg, void *result, size_t result_size, int *pidfd,
                    unsigned long long *caught = nullptr, unsigned long *mask = nullptr);

// Whether children are forked copies (the fallback): then nothing else may
// share our memory either.
bool forked_children_in_use();

// --- a program's child -------------------------------------------------------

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
    unsigned long parent_mask;
    // A pair of the parent's (close-on-exec) that the child arms, before
    // anything else, to kill itself when the parent's ends go; -1: none.
    int hold[2];
    // The signals that may have a handler here (bit N-1 for signal N); the
    // child resets those to the default.  start_process fills it in.
    unsigned long long caught;
    child_result result;
};

// The `fn` of start_process for a program: `arg` is its child_request.
// `report_fd` is the pipe a forked child reports through (it must stay open
// until exec, which closes it); -1 in a child that shares our memory.
int child_main(void *arg, int report_fd);

// --- what a child is given ---------------------------------------------------

// Arms the kernel's hold on this process: both ends of the pair send it
// SIGKILL once the other end's last descriptor is gone.  The file
// descriptions are the parent's too, so whichever of the two holds the last
// copies decides; a child whose parent is gone already kills itself as its
// exec closes its own copies.  Raw system calls only, for a child before
// exec.
void arm_hold_in_child(const int ends[2]);

// Closes every descriptor from `first` to `last` (inclusive); raw system
// calls only, for a child before exec.
void close_fds(unsigned first, unsigned last);

// /proc/PID/status (PID 0: this process) into `buf`, terminated; false when
// it cannot be read.  Only what a signal handler may call, as is
// proc_status_mask.
bool read_proc_status(pid_t pid, char *buf, size_t size);
// The hexadecimal mask on the line `key` ("\nSigCgt:") of a status text;
// `missing` when the text has no such line.
unsigned long long proc_status_mask(const char *status, const char *key, unsigned long long missing);

}  // namespace vorn_process
