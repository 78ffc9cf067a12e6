// Processes, jobs, waits and console control on Linux.
//
// A process handle wraps a pidfd.  Children start with clone(CLONE_VM |
// CLONE_VFORK): no page tables are copied, the parent sleeps until the child
// has called exec (or given up), and the child reports a failure through the
// memory the two share.  Between clone and exec the child makes raw system
// calls only: it runs on a borrowed stack inside the parent's address space,
// where neither the C library's wrappers nor a sanitizer's interceptors may
// touch shared state.
//
// Linux has no job object.  A kill-on-close job is a pipe whose write end only
// the job handle holds, and one small watchdog process per assigned process
// that holds the read end and a pidfd of that process.  When the pipe reaches
// end of file (the job was closed, or the command ended in any way, SIGKILL
// included) and the process still runs, the watchdog kills it.
//
// Not every system runs this.  Kernels before 5.3 have no pidfds, and an
// instrumenting emulator such as valgrind turns CLONE_VM | CLONE_VFORK into a
// fork (the child works on a copy of our memory, so its report never reaches
// us), refuses CLONE_VM without CLONE_VFORK outright (it ends the process),
// and knows neither pidfd_open nor pidfd_send_signal.  The first start that
// meets such a refusal switches the process, once and for good, to the
// fallback: forked children that report a failed exec through a close-on-exec
// pipe, handles that hold the pid alone, watchdogs that are forked copies.
// Where the fast path works, the fallback never engages and costs nothing.
#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "vorn/errors.h"
#include "vorn/internal.h"
#include "vorn/process.h"
#include "vorn/runtime.h"

#include "vorn/debug.h"

VORN_DEFAULT_DEBUG_CHANNEL(process);

#ifndef CLONE_PIDFD
#define CLONE_PIDFD 0x00001000
#endif
#ifndef P_PIDFD
#define P_PIDFD 3
#endif

extern char **environ;

namespace {

// --- what this system allows ------------------------------------------------

// Set at the first refusal and never cleared (outside the tests' seams): the
// question is settled once per process.  Relaxed atomics: any thread may meet
// the refusal, and a start that still tries the fast path copes with it.
// Children are forked copies: CLONE_VM | CLONE_VFORK does not share memory.
std::atomic<bool> forked_children{false};
// No pidfds: process handles hold the pid alone.
std::atomic<bool> no_pidfds{false};
// Tests only: the fast clone without CLONE_VM, as an emulator runs it.
std::atomic<bool> emulate_forking_vfork{false};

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

process_object *as_process(HANDLE h)
{
    return reinterpret_cast<process_object *>(vorn_handle_object(h, vorn_object::kind::process));
}

job_object *as_job(HANDLE h)
{
    return reinterpret_cast<job_object *>(vorn_handle_object(h, vorn_object::kind::job));
}

void close_process(vorn_object *self)
{
    auto *p = reinterpret_cast<process_object *>(self);
    if (p->pidfd >= 0)
        close(p->pidfd);
    delete p;
}

void close_thread(vorn_object *self)
{
    delete reinterpret_cast<thread_object *>(self);
}

HANDLE new_process_handle(int pidfd, pid_t pid)
{
    auto *p = new (std::nothrow) process_object{{vorn_object::live_magic, vorn_object::kind::process, close_process},
                                                pidfd, pid};
    if (!p)
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return p;
}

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

void block_all_signals(unsigned long &old)
{
    unsigned long all = ~0UL;
    kcall(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&all), reinterpret_cast<long>(&old),
        kernel_sigset_size);
}

void set_signal_mask(const unsigned long &mask)
{
    kcall(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&mask), 0, kernel_sigset_size);
}

// Closes every descriptor from `first` to `last` (inclusive).
__attribute__((no_sanitize("address", "undefined"))) void close_fds(unsigned first, unsigned last, unsigned limit)
{
    if (first > last)
        return;
    if (kcall(SYS_close_range, first, last, 0) == 0)
        return;
    // Kernels before 5.9: one close per possible descriptor.
    for (unsigned fd = first; fd <= last && fd < limit; ++fd)
        kcall(SYS_close, fd);
}

// --- images ------------------------------------------------------------------

struct elf_info {
    bool is_elf = false;
    unsigned char elf_class = 0;
    USHORT machine = IMAGE_FILE_MACHINE_UNKNOWN;  // as the interface names it
};

constexpr struct {
    unsigned elf;
    USHORT image;
} machine_map[] = {
    {EM_386, IMAGE_FILE_MACHINE_I386},
    {EM_X86_64, IMAGE_FILE_MACHINE_AMD64},
    {EM_ARM, IMAGE_FILE_MACHINE_ARMNT},
    {EM_AARCH64, IMAGE_FILE_MACHINE_ARM64},
};

// Reads the identification and machine of an image.  False with the last
// error set when the file cannot be read or is not a regular file.
bool read_image(const std::string &path, elf_info &info)
{
    // O_NONBLOCK: a FIFO must not hang the query.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        vorn_set_last_errno(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) < 0) {
        vorn_set_last_errno(errno);
        close(fd);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        SetLastError(ERROR_BAD_EXE_FORMAT);
        return false;
    }
    // e_ident (16 bytes), e_type (2), e_machine (2): the same place in
    // both classes.
    unsigned char head[20] = {};
    ssize_t got;
    do
        got = pread(fd, head, sizeof head, 0);
    while (got < 0 && errno == EINTR);
    int err = errno;
    close(fd);
    if (got < 0) {
        vorn_set_last_errno(err);
        return false;
    }
    info = {};
    if (got < static_cast<ssize_t>(sizeof head) || std::memcmp(head, ELFMAG, SELFMAG) != 0)
        return true;
    info.is_elf = true;
    info.elf_class = head[EI_CLASS];
    unsigned m = head[EI_DATA] == ELFDATA2MSB ? (head[18] << 8 | head[19]) : (head[19] << 8 | head[18]);
    for (const auto &e : machine_map)
        if (e.elf == m)
            info.machine = e.image;
    return true;
}

// --- nice values -------------------------------------------------------------

constexpr struct {
    DWORD flag;
    int nice;
} priority_classes[] = {
    // From the lowest priority to the highest: the first set flag wins.
    {IDLE_PRIORITY_CLASS, 19},        {BELOW_NORMAL_PRIORITY_CLASS, 10}, {NORMAL_PRIORITY_CLASS, 0},
    {ABOVE_NORMAL_PRIORITY_CLASS, -5}, {HIGH_PRIORITY_CLASS, -10},        {REALTIME_PRIORITY_CLASS, -20},
};

// --- the child ---------------------------------------------------------------

// The highest descriptor number worth closing one by one, for kernels
// without close_range.
unsigned descriptor_limit()
{
    struct rlimit files;
    return getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 65536 ? static_cast<unsigned>(files.rlim_cur)
                                                                            : 65536;
}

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
    bool set_nice;
    int nice;           // wanted
    int nice_fallback;  // the nearest allowed when `nice` is refused
    unsigned fd_limit;
    unsigned long parent_mask;
    child_result result;
};

// `report_fd` is the pipe a forked child reports through (it must stay open
// until exec, which closes it); -1 in a child that shares our memory.
__attribute__((no_sanitize("address", "undefined"))) int child_main(void *arg, int report_fd)
{
    auto *r = static_cast<child_request *>(arg);

    // Handlers of the parent must not run here (they would run on this
    // borrowed stack, on the parent's memory) when the mask opens below.
    for (int sig = 1; sig < 65; ++sig) {
        kernel_sigaction old{};
        if (sig == SIGKILL || sig == SIGSTOP ||
            kcall(SYS_rt_sigaction, sig, 0, reinterpret_cast<long>(&old), kernel_sigset_size) != 0)
            continue;
        if (old.handler != SIG_DFL && old.handler != SIG_IGN) {
            kernel_sigaction dfl{};
            dfl.handler = SIG_DFL;
            kcall(SYS_rt_sigaction, sig, reinterpret_cast<long>(&dfl), 0, kernel_sigset_size);
        }
    }
    if (r->new_session)
        kcall(SYS_setsid);
    else if (r->new_group)
        kcall(SYS_setpgid, 0, 0);
    if (r->set_nice && kcall(SYS_setpriority, PRIO_PROCESS, 0, r->nice) != 0 && r->nice_fallback != r->nice)
        kcall(SYS_setpriority, PRIO_PROCESS, 0, r->nice_fallback);
    if (r->cwd) {
        if (long rc = kcall(SYS_chdir, reinterpret_cast<long>(r->cwd)); rc != 0) {
            r->result.error = static_cast<int>(-rc);
            r->result.error_in_chdir = true;
            return 127;
        }
    }
    if (!r->inherit) {
        if (report_fd >= 3) {
            close_fds(3, static_cast<unsigned>(report_fd) - 1, r->fd_limit);
            close_fds(static_cast<unsigned>(report_fd) + 1, ~0U, r->fd_limit);
        } else {
            close_fds(3, ~0U, r->fd_limit);
        }
    }
    set_signal_mask(r->parent_mask);
    // What the layer changed for the command (SIGPIPE, SIGINT) goes back
    // to what the command inherited.
    vorn_child_restore_signals();
    long rc = kcall(SYS_execve, reinterpret_cast<long>(r->path), reinterpret_cast<long>(r->argv),
                    reinterpret_cast<long>(r->envp));
    r->result.error = static_cast<int>(-rc);
    return 127;
}

// --- starting processes ------------------------------------------------------

// Room for the child between clone and exec.  The child runs a few raw
// system calls, but an instrumented build needs more than a page.
constexpr size_t child_stack_size = 64 * 1024;

// The most a child reports back (child_result, launcher_result).
constexpr size_t max_result_size = 32;

// What a new process runs: `fn` with its argument, and the part of the
// argument (`result`) that `fn` fills in for the parent.
struct start_request {
    int (*fn)(void *arg, int report_fd);
    void *arg;
    void *result;
    size_t result_size;
    // Shared clone: where the kernel notes the new process for us (its
    // pidfd or its pid) before the child first runs, and what was there
    // before.
    const volatile int *note;
    int note_before;
    bool entered;       // the child runs `fn` in our memory
    bool note_missing;  // it runs in our memory, but the kernel left no note
    // Forked clone: the write end of the report pipe.
    int report_fd;
};

// The exit code of a child that found itself on a copy of our memory and
// stopped before doing anything.
constexpr int copy_exit_code = 0x5a;

__attribute__((no_sanitize("address", "undefined"))) int shared_entry(void *arg)
{
    auto *s = static_cast<start_request *>(arg);
    // The kernel wrote its note into our memory before this child first
    // ran.  If this child cannot see it, it runs on a copy (an emulator's
    // vfork): nothing it wrote would reach the parent, so it stops at once
    // and the parent starts again the forked way.
    if (*s->note == s->note_before) {
        s->note_missing = true;  // reaches the parent only if the memory is shared
        return copy_exit_code;
    }
    s->entered = true;
    return s->fn(s->arg, -1);
}

__attribute__((no_sanitize("address", "undefined"))) int forked_entry(void *arg)
{
    auto *s = static_cast<start_request *>(arg);
    int rc = s->fn(s->arg, s->report_fd);
    // `fn` came back (it did not exec): what it wrote goes to the parent,
    // which reads end of file instead when exec closes the pipe.
    auto *bytes = static_cast<const char *>(s->result);
    for (size_t done = 0; done < s->result_size;) {
        long n = kcall(SYS_write, s->report_fd, reinterpret_cast<long>(bytes + done),
                       static_cast<long>(s->result_size - done));
        if (n == -EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    return rc;
}

// Waits for our child `pid` and reaps it; its exit code, -1 when a signal
// ended it.
int reap(pid_t pid)
{
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) < 0 && errno == EINTR) {
    }
    return info.si_code == CLD_EXITED ? info.si_status : -1;
}

// One stack per thread, reused: with a shared clone the thread sleeps until
// its child has exec'd or exited, so nothing else uses the stack meanwhile;
// a forked child has its own copy of it.
unsigned char *child_stack_top()
{
    static thread_local unsigned char *stack = nullptr;
    if (!stack) {
        void *m = mmap(nullptr, child_stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                       -1, 0);
        if (m == MAP_FAILED)
            return nullptr;
        stack = static_cast<unsigned char *>(m);
    }
    return stack + child_stack_size;
}

enum class attempt { done, again };

// Marks the refusal of what `pidfd_refused` names and tells the caller to
// try again without it.
attempt refused(bool pidfd_refused, const char *what)
{
    if (pidfd_refused) {
        no_pidfds.store(true, std::memory_order_relaxed);
        TRACE("%s: no pidfds, process handles hold pids\n", what);
    } else {
        forked_children.store(true, std::memory_order_relaxed);
        TRACE("%s: children are forked copies\n", what);
    }
    return attempt::again;
}

// The fast way: clone(CLONE_VM | CLONE_VFORK).  Done with the pid (or -1
// and errno); again when the system refused and the flag that says so is
// set.  The child starts with every signal blocked; `mask`, when given,
// receives the caller's own mask, for the child to restore.
attempt start_shared(start_request &s, int *pidfd, unsigned long *mask, pid_t &pid)
{
    const bool want_pidfd = pidfd && !no_pidfds.load(std::memory_order_relaxed);
    int note_fd = -1, note_pid = 0;
    s.note = want_pidfd ? &note_fd : &note_pid;
    s.note_before = *s.note;
    s.entered = s.note_missing = false;
    s.report_fd = -1;
    int flags = CLONE_VM | CLONE_VFORK | SIGCHLD | (want_pidfd ? CLONE_PIDFD : CLONE_PARENT_SETTID);
    if (emulate_forking_vfork.load(std::memory_order_relaxed))
        flags &= ~CLONE_VM;

    unsigned long old_mask;
    // All signals stay blocked until the child has reset its handlers.
    block_all_signals(old_mask);
    if (mask)
        *mask = old_mask;
    pid = clone(shared_entry, child_stack_top(), flags, &s, want_pidfd ? &note_fd : &note_pid);
    int saved_errno = errno;
    set_signal_mask(old_mask);

    if (pid < 0) {
        errno = saved_errno;
        if (errno != EINVAL && errno != ENOSYS)
            return attempt::done;
        return refused(want_pidfd, "clone refused");
    }
    if (s.entered) {
        if (pidfd)
            *pidfd = note_fd;
        return attempt::done;
    }
    // The child ran nothing of ours, and has ended: the parent of a
    // vfork sleeps until then.
    int code = reap(pid);
    if (note_fd >= 0)
        close(note_fd);
    if (s.note_missing)  // our memory, but no pidfd: a kernel before 5.2 ignores CLONE_PIDFD
        return refused(want_pidfd, "clone left no note");
    if (code == copy_exit_code)
        return refused(false, "vfork runs on a copy");
    // Killed before it ran a single instruction of ours.
    pid = -1;
    errno = EINTR;
    return attempt::done;
}

// The fallback: a fork-style clone (its own copy of our memory) that
// reports through a close-on-exec pipe.
pid_t start_forked(start_request &s, int *pidfd, unsigned long *mask)
{
    int report[2];
    if (pipe2(report, O_CLOEXEC) < 0)
        return -1;
    s.report_fd = report[1];
    bool want_pidfd = pidfd && !no_pidfds.load(std::memory_order_relaxed);
    int fd = -1;

    unsigned long old_mask;
    block_all_signals(old_mask);
    if (mask)
        *mask = old_mask;
    pid_t pid = clone(forked_entry, child_stack_top(), SIGCHLD | (want_pidfd ? CLONE_PIDFD : 0), &s, &fd);
    if (pid < 0 && want_pidfd && (errno == EINVAL || errno == ENOSYS)) {
        refused(true, "clone refused");
        pid = clone(forked_entry, child_stack_top(), SIGCHLD, &s, nullptr);
    }
    int saved_errno = errno;
    set_signal_mask(old_mask);

    close(report[1]);
    if (pid >= 0) {
        std::array<unsigned char, max_result_size> got_bytes;
        size_t got = 0;
        while (got < s.result_size) {
            ssize_t n = read(report[0], got_bytes.data() + got, s.result_size - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        // Nothing: exec closed the pipe.
        if (got == s.result_size)
            std::memcpy(s.result, got_bytes.data(), got);
        if (pidfd)
            *pidfd = fd;
    }
    close(report[0]);
    errno = saved_errno;
    return pid;
}

// Starts `fn(arg)` in a new process, the fast way where this system allows
// it.  Returns the pid and stores a pidfd (close-on-exec) in `pidfd` when
// asked, -1 where there is none; -1 with errno when no process started.
// `result` is the part of `arg` that `fn` writes for us: it holds what the
// child wrote once this returns.
pid_t start_process(int (*fn)(void *, int), void *arg, void *result, size_t result_size, int *pidfd,
                    unsigned long *mask = nullptr)
{
    if (!child_stack_top())
        return -1;
    start_request s{fn, arg, result, result_size, nullptr, 0, false, false, -1};
    while (!forked_children.load(std::memory_order_relaxed)) {
        pid_t pid;
        if (start_shared(s, pidfd, mask, pid) == attempt::done)
            return pid;
    }
    return start_forked(s, pidfd, mask);
}

// --- watchdogs ---------------------------------------------------------------

struct watchdog_request {
    int pidfd;  // -1: the process is watched by pid
    pid_t pid;
    // The process's start time (/proc/PID/stat), which tells it from a
    // later process that gets the same pid; 0 when unknown.
    unsigned long long start_time;
    std::array<char, 32> stat_path;
    int pipe_read;
    unsigned fd_limit;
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

__attribute__((no_sanitize("address", "undefined"))) int watchdog_main(void *arg)
{
    // The request lives at the bottom of this watchdog's own stack region
    // (or of its copy), which nobody else writes.
    const watchdog_request &w = *static_cast<watchdog_request *>(arg);
    const int pidfd = w.pidfd, rd = w.pipe_read;
    // Keep nothing of the command: not its terminal, not its files.
    const unsigned a = static_cast<unsigned>(rd), b = pidfd < 0 ? a : static_cast<unsigned>(pidfd);
    const unsigned lo = a < b ? a : b, hi = a < b ? b : a;
    if (lo > 0)
        close_fds(0, lo - 1, w.fd_limit);
    if (hi > lo + 1)
        close_fds(lo + 1, hi - 1, w.fd_limit);
    close_fds(hi + 1, ~0U, w.fd_limit);
    kcall(SYS_setsid);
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
    // The start time is read here, where the process cannot be gone: it is
    // our parent's child, and our parent waits for us, not for it.
    // CLONE_VM: no copy of the command's memory; the watchdog only ever
    // touches its own stack and the kernel.  A launcher that is a forked
    // copy itself cannot share (valgrind would end it for trying), and one
    // that meets a refusal makes a copy too.
    if (report_fd < 0) {
        if (w->pidfd < 0)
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
    w->start_time = read_start_time(w->stat_path.data());
    if (clone(watchdog_main, r->stack_top, SIGCHLD, w) < 0)
        r->result.error = errno;
    return 0;
}

static_assert(sizeof(child_result) <= max_result_size && sizeof(launcher_result) <= max_result_size);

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
    *watch = {member.pidfd, member.pid, 0, {}, job->pipe_read, descriptor_limit()};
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
    TRACE("job %p: watchdog for pid %d%s%s\n", static_cast<void *>(job), member.pid,
          member.pidfd < 0 ? " by pid" : "", req.result.copied ? " (a copy)" : "");
    return true;
}

// Sends every watchdog of `job` away without killing anything.
void disarm_watchdogs(job_object *job)
{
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
    job->watched.assign(job->watched.size(), false);
}

void close_job(vorn_object *self)
{
    auto *job = reinterpret_cast<job_object *>(self);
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

// --- console control -----------------------------------------------------------

bool sigint_saved = false;
struct sigaction saved_sigint;

// --- command-line pieces ---------------------------------------------------------

// The environment block of CreateProcessW: NAME=value strings, each ended by
// a NUL, the block by a second NUL.
std::vector<std::string> environment_from_block(const void *block, bool unicode)
{
    std::vector<std::string> env;
    if (unicode) {
        for (auto *p = static_cast<const WCHAR *>(block); *p; p += wcslen(p) + 1)
            env.push_back(vorn_bytes_from_utf16(p));
    } else {
        for (auto *p = static_cast<const char *>(block); *p; p += std::strlen(p) + 1)
            env.emplace_back(p);
    }
    return env;
}

std::vector<char *> pointers(std::vector<std::string> &strings)
{
    std::vector<char *> v;
    v.reserve(strings.size() + 1);
    for (auto &s : strings)
        v.push_back(s.data());
    v.push_back(nullptr);
    return v;
}

}  // namespace

// --- attribute lists ---------------------------------------------------------------

// The caller's block holds this header and then `capacity` entries.
struct PROC_THREAD_ATTRIBUTE_LIST {
    struct entry {
        DWORD_PTR attribute;
        SIZE_T size;
        void *value;
    };
    DWORD capacity;
    DWORD count;
    alignas(entry) unsigned char entries_start[1];

    entry *entries() { return reinterpret_cast<entry *>(reinterpret_cast<char *>(this) + offsetof(PROC_THREAD_ATTRIBUTE_LIST, entries_start)); }
    const entry *entries() const
    {
        return reinterpret_cast<const entry *>(reinterpret_cast<const char *>(this) + offsetof(PROC_THREAD_ATTRIBUTE_LIST, entries_start));
    }
};

namespace {

constexpr SIZE_T attribute_list_size(DWORD count)
{
    return offsetof(PROC_THREAD_ATTRIBUTE_LIST, entries_start) + SIZE_T(count) * sizeof(PROC_THREAD_ATTRIBUTE_LIST::entry);
}

const PROC_THREAD_ATTRIBUTE_LIST::entry *find_attribute(const PROC_THREAD_ATTRIBUTE_LIST *list, DWORD_PTR attribute)
{
    if (!list)
        return nullptr;
    for (DWORD i = 0; i < list->count; ++i)
        if (list->entries()[i].attribute == attribute)
            return &list->entries()[i];
    return nullptr;
}

}  // namespace

BOOL InitializeProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD count, DWORD flags, PSIZE_T size)
{
    if (flags || !size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    SIZE_T needed = attribute_list_size(count);
    if (needed < sizeof(PROC_THREAD_ATTRIBUTE_LIST))
        needed = sizeof(PROC_THREAD_ATTRIBUTE_LIST);
    if (!list || *size < needed) {
        // The size query: the caller asks with no list (or too small a
        // one) and gets the size to allocate.
        *size = needed;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    list->capacity = count;
    list->count = 0;
    *size = needed;
    return TRUE;
}

BOOL UpdateProcThreadAttribute(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD flags, DWORD_PTR attribute, LPVOID value,
                               SIZE_T size, LPVOID previous, PSIZE_T return_size)
{
    (void)return_size;
    if (!list || flags || previous) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (attribute != PROC_THREAD_ATTRIBUTE_MACHINE_TYPE) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (!value || size != sizeof(USHORT)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (find_attribute(list, attribute)) {
        SetLastError(ERROR_ALREADY_EXISTS);
        return FALSE;
    }
    if (list->count >= list->capacity) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // The value is kept by address, as the interface documents: the
    // caller keeps it alive until the list is deleted.
    list->entries()[list->count++] = {attribute, size, value};
    return TRUE;
}

void DeleteProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST list)
{
    if (list)
        list->count = 0;
}

// --- binary type ---------------------------------------------------------------------

BOOL GetBinaryTypeW(LPCWSTR application, LPDWORD binary_type)
{
    if (!application || !binary_type) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string path;
    if (!vorn_unix_name_from_dos(application, path))
        return FALSE;
    elf_info info;
    if (!read_image(path, info))
        return FALSE;
    if (!info.is_elf || (info.elf_class != ELFCLASS32 && info.elf_class != ELFCLASS64)) {
        // Scripts and documents: not an image Linux runs directly.
        SetLastError(ERROR_BAD_EXE_FORMAT);
        return FALSE;
    }
    *binary_type = info.elf_class == ELFCLASS64 ? SCS_64BIT_BINARY : SCS_32BIT_BINARY;
    return TRUE;
}

// --- process creation ----------------------------------------------------------------

BOOL CreateProcessW(LPCWSTR application, LPWSTR command_line, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES,
                    BOOL inherit_handles, DWORD creation_flags, LPVOID environment, LPCWSTR current_directory,
                    LPSTARTUPINFOW startup_info, LPPROCESS_INFORMATION process_information)
{
    if ((!application && !command_line) || !startup_info || !process_information) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }

    std::vector<std::u16string> split;
    if (command_line)
        split = vorn_split_process_command_line(application, command_line);
    // Without an application name the program is the first word of the
    // command line (no search: the caller names the image).
    std::u16string image_name = application ? std::u16string(application) : split.empty() ? u"" : split[0];
    if (image_name.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    std::string path;
    if (!vorn_unix_name_from_dos(image_name.c_str(), path))
        return FALSE;

    std::vector<std::string> args;
    args.reserve(split.size() + 1);
    args.push_back(path);
    for (size_t i = 1; i < split.size(); ++i)
        args.push_back(vorn_bytes_from_utf16(split[i]));
    std::vector<char *> argv = pointers(args);

    std::vector<std::string> env_strings;
    std::vector<char *> envp;
    if (environment) {
        env_strings = environment_from_block(environment, creation_flags & CREATE_UNICODE_ENVIRONMENT);
        envp = pointers(env_strings);
    }

    std::string cwd;
    if (current_directory) {
        struct stat st;
        if (!vorn_unix_name_from_dos(current_directory, cwd) || stat(cwd.c_str(), &st) < 0 || !S_ISDIR(st.st_mode)) {
            SetLastError(ERROR_DIRECTORY);
            return FALSE;
        }
    }

    // The machine the caller asked for must be the image's.
    const PROC_THREAD_ATTRIBUTE_LIST *attributes = nullptr;
    if ((creation_flags & EXTENDED_STARTUPINFO_PRESENT) && startup_info->cb >= sizeof(STARTUPINFOEXW))
        attributes = reinterpret_cast<STARTUPINFOEXW *>(startup_info)->lpAttributeList;
    USHORT machine = IMAGE_FILE_MACHINE_UNKNOWN;
    if (auto *e = find_attribute(attributes, PROC_THREAD_ATTRIBUTE_MACHINE_TYPE))
        machine = *static_cast<const USHORT *>(e->value);
    if (machine != IMAGE_FILE_MACHINE_UNKNOWN) {
        elf_info info;
        if (!read_image(path, info))
            return FALSE;
        if (!info.is_elf || info.machine != machine) {
            TRACE("%s is for machine 0x%04x, not 0x%04x\n", debugstr_w(image_name.c_str()), info.machine, machine);
            SetLastError(ERROR_BAD_EXE_FORMAT);
            return FALSE;
        }
    }

    if (creation_flags & CREATE_SUSPENDED)
        WARN("CREATE_SUSPENDED is not supported; %s starts at once\n", debugstr_w(image_name.c_str()));
    if (creation_flags & DEBUG_PROCESS)
        WARN("DEBUG_PROCESS is not supported\n");

    child_request req{};
    req.path = path.c_str();
    req.argv = argv.data();
    req.envp = environment ? envp.data() : environ;
    req.cwd = current_directory ? cwd.c_str() : nullptr;
    req.new_session = creation_flags & (CREATE_NEW_CONSOLE | DETACHED_PROCESS);
    req.new_group = creation_flags & CREATE_NEW_PROCESS_GROUP;
    req.inherit = inherit_handles;
    for (const auto &c : priority_classes) {
        if (creation_flags & c.flag) {
            req.set_nice = true;
            req.nice = c.nice;
            break;
        }
    }
    if (req.set_nice) {
        // Raising the priority may be refused; then the child gets as
        // close as RLIMIT_NICE allows, and at worst keeps ours.
        errno = 0;
        int current = getpriority(PRIO_PROCESS, 0);
        if (errno)
            current = 0;
        req.nice_fallback = current;
        struct rlimit rl;
        if (req.nice < current && getrlimit(RLIMIT_NICE, &rl) == 0) {
            long lowest = 20 - static_cast<long>(rl.rlim_cur == RLIM_INFINITY ? 40 : rl.rlim_cur);
            if (lowest < current)
                req.nice_fallback = static_cast<int>(lowest > req.nice ? lowest : req.nice);
        }
    }
    req.fd_limit = descriptor_limit();

    int pidfd = -1;
    pid_t pid = start_process(child_main, &req, &req.result, sizeof req.result, &pidfd, &req.parent_mask);
    if (pid < 0) {
        vorn_set_last_errno(errno);
        return FALSE;
    }
    if (req.result.error) {
        reap(pid);
        if (pidfd >= 0)
            close(pidfd);
        TRACE("%s did not start: errno %d\n", debugstr_w(image_name.c_str()), req.result.error);
        if (req.result.error_in_chdir)
            SetLastError(ERROR_DIRECTORY);
        else
            vorn_set_last_errno(req.result.error);
        return FALSE;
    }

    const bool show = startup_info->dwFlags & STARTF_USESHOWWINDOW;
    TRACE("pid %d %s flags 0x%08x show %d title %s inherit %d directory %s\n", pid, debugstr_w(image_name.c_str()),
          creation_flags, show ? startup_info->wShowWindow : -1, debugstr_w(startup_info->lpTitle),
          inherit_handles ? 1 : 0, debugstr_w(current_directory));

    HANDLE process = new_process_handle(pidfd, pid);
    auto *thread = new (std::nothrow) thread_object{{vorn_object::live_magic, vorn_object::kind::thread, close_thread},
                                                    pid};
    if (!process || !thread) {
        // The child runs already; it is simply not ours to wait for.
        if (process)
            CloseHandle(process);
        else if (pidfd >= 0)
            close(pidfd);
        delete thread;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    process_information->hProcess = process;
    process_information->hThread = thread;
    process_information->dwProcessId = static_cast<DWORD>(pid);
    process_information->dwThreadId = static_cast<DWORD>(pid);
    return TRUE;
}

HANDLE vorn_process_handle_from_pid(pid_t pid)
{
    long fd = no_pidfds.load(std::memory_order_relaxed) ? -ENOSYS : kcall(SYS_pidfd_open, pid, 0);
    if (fd == -ENOSYS) {
        // The pid alone (an old kernel, valgrind): it names this child until
        // we reap it, so it must be our child.
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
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
    bool by_pid = p->pidfd < 0;
    for (;;) {
        int rc = by_pid ? waitid(P_PID, static_cast<id_t>(p->pid), &info, WEXITED | WNOHANG)
                        : waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(p->pidfd), &info,
                                 WEXITED | WNOHANG);
        if (rc == 0)
            break;
        if (errno == EINTR)
            continue;
        // Kernels 5.2 and 5.3 give pidfds but cannot wait on one; the pid
        // of a child not yet reaped is as good.
        if (errno == EINVAL && !by_pid) {
            by_pid = true;
            continue;
        }
        vorn_set_last_errno(errno);
        return state::unknown;
    }
    if (info.si_pid == 0)
        return state::running;
    p->reaped = true;
    if (info.si_code == CLD_EXITED)
        p->exit_code = static_cast<DWORD>(info.si_status);
    else if (p->terminated && info.si_status == SIGKILL)
        p->exit_code = p->terminate_code;
    else
        p->exit_code = 128 + static_cast<DWORD>(info.si_status);
    return state::ended;
}

long long now_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The wait of a handle without a pidfd: nothing to poll, so waitid on the
// pid, which leaves the child for GetExitCodeProcess to reap.
DWORD wait_by_pid(const process_object *p, DWORD milliseconds)
{
    siginfo_t info{};
    if (milliseconds == INFINITE) {
        while (waitid(P_PID, static_cast<id_t>(p->pid), &info, WEXITED | WNOWAIT) < 0) {
            if (errno != EINTR) {
                vorn_set_last_errno(errno);
                return WAIT_FAILED;
            }
        }
        return WAIT_OBJECT_0;
    }
    // A look, then a nap a little longer each time (1 ms to 16 ms), never
    // past the deadline.  A signal only makes the next look come sooner.
    const long long deadline = now_ns() + milliseconds * 1000000LL;
    long long nap = 1000000;
    for (;;) {
        info.si_pid = 0;
        if (waitid(P_PID, static_cast<id_t>(p->pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
            if (errno == EINTR)
                continue;
            vorn_set_last_errno(errno);
            return WAIT_FAILED;
        }
        if (info.si_pid != 0)
            return WAIT_OBJECT_0;
        long long left = deadline - now_ns();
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
    if (p->pidfd < 0)
        return wait_by_pid(p, milliseconds);
    // The deadline in nanoseconds; the time left is rounded up, so a wait
    // cut into pieces by signals never ends early.
    const long long deadline = milliseconds == INFINITE ? 0 : now_ns() + milliseconds * 1000000LL;
    for (;;) {
        int timeout = -1;
        if (milliseconds != INFINITE) {
            long long left = (deadline - now_ns() + 999999) / 1000000;
            timeout = left <= 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
        }
        struct pollfd pfd = {p->pidfd, POLLIN, 0};
        int rc = poll(&pfd, 1, timeout);
        if (rc > 0)
            return WAIT_OBJECT_0;
        if (rc == 0) {
            if (milliseconds != INFINITE && timeout == 0)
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

// --- jobs ---------------------------------------------------------------------------------

HANDLE CreateJobObjectA(LPSECURITY_ATTRIBUTES, LPCSTR name)
{
    if (name)
        WARN("named jobs are not supported; %s is a new unnamed job\n", name);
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
        for (size_t i = 0; i < job->members.size(); ++i)
            if (!job->watched[i] && start_watchdog(job, job->members[i]))
                job->watched[i] = true;
    } else {
        disarm_watchdogs(job);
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
    job->watched.push_back(false);
    TRACE("job %p gets pid %d\n", static_cast<void *>(job), p->pid);
    if (job->limit_flags & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) {
        if (!start_watchdog(job, job->members.back()))
            return FALSE;
        job->watched.back() = true;
    }
    return TRUE;
}

// --- console control -----------------------------------------------------------------------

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

// --- seams for the tests ---------------------------------------------------------------------
// Declared by the tests that use them; the command never calls them.

// On: the fallback from now on, as if the system had refused the fast path.
// Off: back to the state at start, where the first refusal decides.
void vorn_process_force_fallback(bool on)
{
    forked_children.store(on, std::memory_order_relaxed);
    no_pidfds.store(on, std::memory_order_relaxed);
}

// On: the fast clone goes without CLONE_VM, as valgrind runs it: the child
// works on a copy while the layer still expects shared memory.
void vorn_process_emulate_forking_vfork(bool on)
{
    emulate_forking_vfork.store(on, std::memory_order_relaxed);
}

// Whether any part of the fallback is in use.
bool vorn_process_fallback_engaged()
{
    return forked_children.load(std::memory_order_relaxed) || no_pidfds.load(std::memory_order_relaxed);
}
