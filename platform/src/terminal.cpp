// SPDX-License-Identifier: MIT
// The terminal: a console of its own as a job of its own, and the command's
// own Ctrl+C.
//
// Linux has no second console to give a program.  The nearest thing is a job
// of its own, as an interactive shell makes one: a process group of the
// command's session.  A program that is waited for is the terminal's
// foreground for the wait, so it reads the terminal and gets Ctrl+C and Ctrl+Z
// itself; when it stops, the command takes the terminal back and stops with
// it, and when the command is continued it hands the terminal back and
// continues the program.  A program nobody waits for stays in the background,
// where the terminal stops it (or, once the command has ended, fails it) when
// it reads: two programs never read one terminal at once.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "process_internal.h"
#include "vorn/errors.h"
#include "vorn/process.h"
#include "vorn/runtime.h"

#include "vorn/debug.h"

VORN_DEFAULT_DEBUG_CHANNEL(process);

namespace {

bool sigint_saved = false;
struct sigaction saved_sigint;

}  // namespace

namespace {

using vorn_process::process_object;

// Makes `group` the terminal's foreground.  SIGTTOU is held off: the
// command may no longer be in the foreground itself (the program has it),
// and a background process may move the foreground only so.
bool set_foreground(int terminal, pid_t group)
{
    sigset_t ttou, old;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    pthread_sigmask(SIG_BLOCK, &ttou, &old);
    int rc;
    do
        rc = tcsetpgrp(terminal, group);
    while (rc < 0 && errno == EINTR);
    int err = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc < 0)
        TRACE("foreground to group %d: errno %d\n", group, err);
    return rc == 0;
}

bool in_foreground(int terminal)
{
    return tcgetpgrp(terminal) == getpgrp();
}

// The terminal goes to the program's group if it is ours to give.
void hand_over(const process_object *p)
{
    if (in_foreground(p->terminal))
        set_foreground(p->terminal, p->pid);
}

// And comes back to the command's group if the program's group has it.
void take_back(const process_object *p)
{
    if (tcgetpgrp(p->terminal) == p->pid)
        set_foreground(p->terminal, getpgrp());
}

// Whether our parent can continue us: it is in our session, in a group of
// its own, so our group is not orphaned and a stop is safe.
bool parent_continues_us()
{
    const pid_t parent = getppid();
    return getsid(parent) == getsid(0) && getpgid(parent) != getpgrp();
}

// Stops the command as the program was stopped, and returns once the
// command is continued.  A job-control stop that the command's parent
// ignores (a shell without job control would never continue it) is not
// taken; in an orphaned group the kernel drops it.  Everything else stops
// with SIGSTOP.
void stop_self(int sig)
{
    if (sig != SIGTSTP && sig != SIGTTIN && sig != SIGTTOU) {
        kill(getpid(), SIGSTOP);
        return;
    }
    // An emulator that runs our children as forked copies (valgrind) also
    // keeps a job-control signal from stopping us; SIGSTOP still does.
    if (vorn_process::forked_children.load(std::memory_order_relaxed) && parent_continues_us()) {
        struct sigaction current;
        if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
            kill(getpid(), SIGSTOP);
        return;
    }
    struct sigaction dfl {}, old;
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    if (sigaction(sig, &dfl, &old) < 0)
        return;
    if (old.sa_handler != SIG_IGN) {
        sigset_t one, mask;
        sigemptyset(&one);
        sigaddset(&one, sig);
        pthread_sigmask(SIG_UNBLOCK, &one, &mask);
        // Delivered, and the command stopped, before kill returns.
        kill(getpid(), sig);
        pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    }
    sigaction(sig, &old, nullptr);
}

// The program stopped with `sig`.
void follow_stop(const process_object *p, int sig)
{
    TRACE("pid %d stopped by signal %d\n", p->pid, sig);
    // It touched the terminal from the background, and the terminal is its
    // own now or ours to give: it stopped before the wait handed it over, or
    // the command was continued in the background and is in the foreground
    // again.  It goes on with the terminal; nobody else needs to stop.
    if (sig == SIGTTIN || sig == SIGTTOU) {
        const pid_t foreground = tcgetpgrp(p->terminal);
        if (foreground == p->pid || (foreground == getpgrp() && set_foreground(p->terminal, p->pid))) {
            kill(-p->pid, SIGCONT);
            return;
        }
    }
    take_back(p);
    stop_self(sig);
    // Continued: in the foreground (fg) the terminal is the program's again;
    // in the background (bg) the program runs on there too.
    TRACE("continuing pid %d\n", p->pid);
    hand_over(p);
    kill(-p->pid, SIGCONT);
}

long long now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000LL + ts.tv_nsec / 1000000;
}

enum class event { ended, stopped, timeout, failed };

// The next change of the program: its end (left for GetExitCodeProcess to
// reap) or a stop (taken, so that it is reported once).  `deadline` in
// milliseconds, or -1 for none.
event next_event(const process_object *p, long long deadline, int &stop_signal)
{
    const int nohang = deadline < 0 ? 0 : WNOHANG;
    // A timed wait looks, then naps a little longer each time (1 ms to
    // 16 ms): nothing can be polled for a stop.
    long nap_ms = 1;
    for (;;) {
        siginfo_t info{};
        if (vorn_process::wait_for_change(p, WEXITED | WSTOPPED | WNOWAIT | nohang, &info) < 0) {
            vorn_set_last_errno(errno);
            return event::failed;
        }
        if (info.si_pid != 0) {
            if (info.si_code != CLD_STOPPED)
                return event::ended;
            stop_signal = info.si_status;
            // Take the stop, so that the next look sees what comes after it.
            siginfo_t taken{};
            while (waitid(P_PID, static_cast<id_t>(p->pid), &taken, WSTOPPED | WNOHANG) < 0 && errno == EINTR) {
            }
            return event::stopped;
        }
        long long left = deadline - now_ms();
        if (left <= 0)
            return event::timeout;
        struct timespec ts = {0, (nap_ms < left ? nap_ms : left) * 1000000L};
        nanosleep(&ts, nullptr);
        if (nap_ms < 16)
            nap_ms *= 2;
    }
}

}  // namespace

namespace vorn_process {

int open_foreground_terminal()
{
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;  // ENXIO: no controlling terminal
    if (!in_foreground(fd)) {
        close(fd);
        return -1;
    }
    return fd;
}

DWORD wait_in_foreground(process_object *p, DWORD milliseconds)
{
    const long long deadline = milliseconds == INFINITE ? -1 : now_ms() + milliseconds;
    hand_over(p);
    DWORD result;
    for (;;) {
        int sig = 0;
        event e = next_event(p, deadline, sig);
        if (e == event::stopped) {
            follow_stop(p, sig);
            continue;
        }
        result = e == event::ended ? WAIT_OBJECT_0 : e == event::timeout ? WAIT_TIMEOUT : WAIT_FAILED;
        break;
    }
    take_back(p);
    return result;
}

}  // namespace vorn_process

// --- the command's own Ctrl+C ------------------------------------------------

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

