// SPDX-License-Identifier: MIT
// Waiting for our children: every waitid of the layer and every timed wait,
// on one clock.  (The command's own Ctrl+C, which it passes on while it
// waits, is process_job.cpp's, beside the other signals it passes on.)
//
// A wait leaves the child for GetExitCodeProcess to reap
// (process_handle.cpp); the children that never get a handle are reaped
// here.  Nothing here calls back into the files that wait.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "process_objects.h"
#include "vorn/errors.h"
#include "vorn_sys/kernel.h"

#include "vorn/debug.h"

VORN_DEFAULT_DEBUG_CHANNEL(process);

namespace vorn_process {

// The one waitid of the layer.  On our child through `pidfd`, or by `pid`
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

namespace {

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

int reap(pid_t pid)
{
    siginfo_t info{};
    wait_for_child(-1, pid, WEXITED, &info);
    return info.si_code == CLD_EXITED ? info.si_status : -1;
}

DWORD wait_for_process(const process_object *p, DWORD milliseconds)
{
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

}  // namespace vorn_process
