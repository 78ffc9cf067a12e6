// SPDX-License-Identifier: MIT
// Process handles, waits and exit codes, and the command's own Ctrl+C.
//
// A process handle wraps a pidfd, or holds the pid alone where the system
// has no pidfds; either way the wait leaves the child for GetExitCodeProcess
// to reap.  Every wait of the process area is here, on one clock: the
// handles' waits and the reaping of the children that never get a handle.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <new>

#include "process_internal.h"
#include "vorn/kernel.h"
#include "vorn/errors.h"
#include "vorn/runtime.h"

#include "vorn/debug.h"

VORN_DEFAULT_DEBUG_CHANNEL(process);

namespace vorn_process {

std::atomic<bool> no_pidfds{false};

namespace {

// The one waitid of the layer: on our child through `pidfd`, or by `pid`
// where there is none (-1) or the kernel cannot wait on one; EINTR is
// retried.  0, or -1 with errno set.
int wait_for_child(int pidfd, pid_t pid, int options, siginfo_t *info)
{
    bool by_pid = pidfd < 0;
    for (;;) {
        int rc = by_pid ? waitid(P_PID, static_cast<id_t>(pid), info, options)
                        : waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), info, options);
        if (rc == 0 || errno != EINTR) {
            // Kernels 5.2 and 5.3 give pidfds but cannot wait on one; the
            // pid of a child not yet reaped is as good.
            if (rc < 0 && errno == EINVAL && !by_pid) {
                by_pid = true;
                continue;
            }
            return rc;
        }
    }
}

// The clock of every timed wait: the monotonic one, in nanoseconds.
long long now_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// When a wait of `milliseconds` (INFINITE: none) gives up.  An endless wait
// never reads the clock.
class wait_deadline {
public:
    explicit wait_deadline(DWORD milliseconds)
        : endless_(milliseconds == INFINITE), at_(endless_ ? 0 : now_ns() + milliseconds * 1000000LL)
    {
    }
    bool endless() const { return endless_; }
    // The time left in nanoseconds; 0 or less once it has passed.
    long long left_ns() const { return at_ - now_ns(); }
    // The time left as poll's timeout, -1 for an endless wait: rounded up
    // to whole milliseconds, so a wait cut into pieces by signals never
    // ends early.
    int poll_timeout() const
    {
        if (endless_)
            return -1;
        long long left = (left_ns() + 999999) / 1000000;
        return left <= 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
    }

private:
    bool endless_;
    long long at_;
};

}  // namespace

int reap(pid_t pid)
{
    siginfo_t info{};
    wait_for_child(-1, pid, WEXITED, &info);
    return info.si_code == CLD_EXITED ? info.si_status : -1;
}

process_object *as_process(HANDLE h)
{
    return reinterpret_cast<process_object *>(vorn_handle_object(h, vorn_object::kind::process));
}

void close_process(vorn_object *self)
{
    auto *p = reinterpret_cast<process_object *>(self);
    if (p->pidfd >= 0)
        close(p->pidfd);
    delete p;
}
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

// The wait of a handle without a pidfd: nothing to poll, so waitid on the
// pid, which leaves the child for GetExitCodeProcess to reap.
DWORD wait_by_pid(const process_object *p, const wait_deadline &deadline)
{
    siginfo_t info{};
    if (deadline.endless()) {
        if (wait_for_child(-1, p->pid, WEXITED | WNOWAIT, &info) < 0) {
            vorn_set_last_errno(errno);
            return WAIT_FAILED;
        }
        return WAIT_OBJECT_0;
    }
    // A look, then a nap a little longer each time (1 ms to 16 ms), never
    // past the deadline.  A signal only makes the next look come sooner.
    long long nap = 1000000;
    for (;;) {
        info.si_pid = 0;
        if (wait_for_child(-1, p->pid, WEXITED | WNOHANG | WNOWAIT, &info) < 0) {
            vorn_set_last_errno(errno);
            return WAIT_FAILED;
        }
        if (info.si_pid != 0)
            return WAIT_OBJECT_0;
        long long left = deadline.left_ns();
        if (left <= 0)
            return WAIT_TIMEOUT;
        long long ns = nap < left ? nap : left;
        struct timespec ts = {static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
        nanosleep(&ts, nullptr);
        if (nap < 16000000)
            nap *= 2;
    }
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
    const wait_deadline deadline(milliseconds);
    if (p->pidfd < 0)
        return wait_by_pid(p, deadline);
    for (;;) {
        const int timeout = deadline.poll_timeout();
        struct pollfd pfd = {p->pidfd, POLLIN, 0};
        int rc = poll(&pfd, 1, timeout);
        if (rc > 0)
            return WAIT_OBJECT_0;
        if (rc == 0) {
            if (timeout == 0)
                return WAIT_TIMEOUT;
            continue;
        }
        if (errno != EINTR) {
            vorn_set_last_errno(errno);
            return WAIT_FAILED;
        }
    }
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


// --- the command's own Ctrl+C ------------------------------------------------
// The program shares the command's terminal and job, so the terminal's Ctrl+C
// reaches it directly; the command only has to outlive it.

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
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        struct sigaction old;
        if (sigaction(SIGINT, &ignore, &old) < 0) {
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
