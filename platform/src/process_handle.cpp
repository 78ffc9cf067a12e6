// SPDX-License-Identifier: MIT
// Process handles: making one, and what the interface does with one (waits
// for it, reads its exit code, ends it).
//
// A process handle wraps a pidfd, or holds the pid alone where the system
// has no pidfds; either way the wait leaves the child for GetExitCodeProcess
// to reap.  Reaping lets the job's passed-on signals forget the program.
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "process_objects.h"
#include "vorn/errors.h"
#include "vorn/runtime.h"
#include "vorn_sys/kernel.h"

#include "vorn/debug.h"

VORN_DEFAULT_DEBUG_CHANNEL(process);

namespace vorn_process {

namespace {

void close_process(vorn_object *self)
{
    auto *p = reinterpret_cast<process_object *>(self);
    release_early_hold(p);
    if (p->pidfd >= 0)
        close(p->pidfd);
    delete p;
}

}  // namespace

HANDLE new_process_handle(int pidfd, pid_t pid)
{
    auto *p = new (std::nothrow) process_object{{vorn_object::live_magic, vorn_object::kind::process, close_process},
                                                pidfd, pid};
    if (!p)
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return p;
}

}  // namespace vorn_process

using namespace vorn_process;

HANDLE vorn_process_handle_from_held_pid(pid_t pid, int *hold)
{
    int ends[2] = {hold[0], hold[1]};
    hold[0] = hold[1] = -1;
    HANDLE h = vorn_process_handle_from_pid(pid);
    if (!h) {
        release_ends(ends, pid);
        return nullptr;
    }
    keep_early_hold(as_process(h), ends);
    return h;
}

HANDLE vorn_process_handle_from_pid(pid_t pid)
{
    long fd = no_pidfds.load(std::memory_order_relaxed) ? -ENOSYS : kcall(SYS_pidfd_open, pid, 0);
    if (fd == -ENOSYS) {
        // The pid alone (an old kernel, valgrind): it names this child until
        // we reap it, so it must be our child.
        siginfo_t info{};
        if (wait_for_child(-1, pid, WEXITED | WNOHANG | WNOWAIT, &info) < 0) {
            vorn_set_last_errno(errno);
            return nullptr;
        }
        return new_process_handle(-1, pid);
    }
    if (fd < 0) {
        vorn_set_last_errno(static_cast<int>(-fd));
        return nullptr;
    }
    return new_process_handle(static_cast<int>(fd), pid);
}

// --- waits and exit codes --------------------------------------------------------------

namespace {

enum class state { ended, running, unknown };

// Reaps the child once it has ended and keeps its exit code.  `unknown` (with
// the last error set) when it is not this process's child to reap.
state collect(process_object *p)
{
    if (p->reaped)
        return state::ended;
    siginfo_t info{};
    if (wait_for_child(p->pidfd, p->pid, WEXITED | WNOHANG, &info) < 0) {
        // ECHILD: someone else reaped it (the kernel, for a SIGCHLD that is
        // ignored): its code is lost, and the caller must not take a guess
        // for it silently.
        WARN("waitid for pid %d: %s (errno %d)\n", p->pid, strerror(errno), errno);
        vorn_set_last_errno(errno);
        return state::unknown;
    }
    if (info.si_pid == 0)
        return state::running;
    p->reaped = true;
    forget_passed_signals(p->pid);
    if (info.si_code == CLD_EXITED)
        p->exit_code = static_cast<DWORD>(info.si_status);
    else if (p->terminated && info.si_status == SIGKILL)
        p->exit_code = p->terminate_code;
    else
        p->exit_code = 128 + static_cast<DWORD>(info.si_status);
    return state::ended;
}

}  // namespace

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds)
{
    auto *p = as_process(handle);
    if (!p)
        return WAIT_FAILED;
    if (p->reaped)
        return WAIT_OBJECT_0;
    // Waited for without a job: polite signals end the caller as ever.
    release_polite_signals();
    const DWORD result = wait_for_process(p, milliseconds);
    if (result == WAIT_FAILED)
        WARN("the wait for pid %d failed: error %u\n", p->pid, GetLastError());
    return result;
}

BOOL GetExitCodeProcess(HANDLE process, LPDWORD exit_code)
{
    auto *p = as_process(process);
    if (!p)
        return FALSE;
    if (!exit_code) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    switch (collect(p)) {
    case state::ended:
        *exit_code = p->exit_code;
        return TRUE;
    case state::running:
        *exit_code = STILL_ACTIVE;
        return TRUE;
    case state::unknown:
        break;
    }
    return FALSE;
}

BOOL TerminateProcess(HANDLE process, UINT exit_code)
{
    auto *p = as_process(process);
    if (!p)
        return FALSE;
    long rc = p->reaped ? -ESRCH : p->pidfd >= 0 ? kcall(SYS_pidfd_send_signal, p->pidfd, SIGKILL, 0, 0) : -ENOSYS;
    // By pid where there is no pidfd or no call for it (valgrind): the
    // process is our child, not reaped yet, so the pid is still its own.
    if (rc == -ENOSYS)
        rc = kill(p->pid, SIGKILL) == 0 ? 0 : -errno;
    if (rc < 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    p->terminated = true;
    p->terminate_code = exit_code;
    return TRUE;
}

