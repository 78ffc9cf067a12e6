// SPDX-License-Identifier: MIT
// Starting a new process, both ways.
//
// Children start with clone(CLONE_VM | CLONE_VFORK): no page tables are
// copied, the parent sleeps until the child has called exec (or given up),
// and the child reports a failure through the memory the two share.  Between
// clone and exec the child makes raw system calls only: it runs on a borrowed
// stack inside the parent's address space, where neither the C library's
// wrappers nor a sanitizer's interceptors may touch shared state.  A
// program's child first resets the parent's signal handlers, so that none
// runs on that stack: on x86-64 the kernel does it as it starts the child
// (clone3 with CLONE_CLEAR_SIGHAND), elsewhere the child from a list the
// parent reads in /proc.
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
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "process_objects.h"
#include "process_start.h"
#include "vorn/runtime.h"
#include "vorn/testing.h"
#include "vorn_sys/kernel.h"

#include "vorn/debug.h"

VORN_DEFAULT_DEBUG_CHANNEL(process);

namespace vorn_process {

std::atomic<bool> no_pidfds{false};

namespace {

// Set at the first refusal and never cleared (outside the tests' seams), as
// no_pidfds is: the question is settled once per process.  Relaxed atomics:
// any thread may meet the refusal, and a start that still tries the fast
// path copes with it.
// Children are forked copies: CLONE_VM | CLONE_VFORK does not share memory.
std::atomic<bool> forked_children{false};
// Tests only: the fast clone without CLONE_VM, as an emulator runs it.
std::atomic<bool> emulate_forking_vfork{false};
// The kernel does not reset a child's signal handlers as it starts it
// (clone3 or CLONE_CLEAR_SIGHAND refused: kernels before 5.5, valgrind, a
// system-call filter): the parent looks them up for the child to reset.
std::atomic<bool> no_clear_sighand{false};

}  // namespace

bool forked_children_in_use()
{
    return forked_children.load(std::memory_order_relaxed);
}

// Closes every descriptor from `first` to `last` (inclusive).
__attribute__((no_sanitize("address", "undefined"))) void close_fds(unsigned first, unsigned last)
{
    if (first > last)
        return;
    if (kcall(SYS_close_range, first, last, 0) == 0)
        return;
    // Kernels before 5.9: one close per possible descriptor, up to the
    // limit on descriptors, which only this path needs to know.
    struct {
        unsigned long long cur, max;
    } files{};
    unsigned limit = 65536;
    if (kcall(SYS_prlimit64, 0, RLIMIT_NOFILE, 0, reinterpret_cast<long>(&files)) == 0 && files.cur < limit)
        limit = static_cast<unsigned>(files.cur);
    for (unsigned fd = first; fd <= last && fd < limit; ++fd)
        kcall(SYS_close, fd);
}

bool read_proc_status(pid_t pid, char *buf, size_t size)
{
    char path[32] = "/proc/";
    size_t at = 6;
    if (pid == 0) {
        for (const char *self = "self"; *self;)
            path[at++] = *self++;
    } else {
        char digits[12];
        int n = 0;
        for (unsigned v = static_cast<unsigned>(pid); v; v /= 10)
            digits[n++] = static_cast<char>('0' + v % 10);
        while (n)
            path[at++] = digits[--n];
    }
    for (const char *tail = "/status"; *tail;)
        path[at++] = *tail++;
    path[at] = 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t got = read(fd, buf, size - 1);
    close(fd);
    if (got <= 0)
        return false;
    buf[got] = 0;
    return true;
}

unsigned long long proc_status_mask(const char *status, const char *key, unsigned long long missing)
{
    const char *line = std::strstr(status, key);
    if (!line)
        return missing;
    line += std::strlen(key);
    while (*line == '\t' || *line == ' ')
        ++line;
    unsigned long long mask = 0;
    for (; (*line >= '0' && *line <= '9') || (*line >= 'a' && *line <= 'f'); ++line)
        mask = mask * 16 + static_cast<unsigned>(*line <= '9' ? *line - '0' : *line - 'a' + 10);
    return mask;
}

namespace {

// The signals with a handler in this process, as the kernel lists them,
// when it has one thread (so that none can change before the child starts);
// every signal when that cannot be known.
unsigned long long caught_signals()
{
    char buf[8192];
    if (!read_proc_status(0, buf, sizeof buf))
        return ~0ULL;
    const char *threads = std::strstr(buf, "\nThreads:");
    if (!threads || std::strtol(threads + 9, nullptr, 10) != 1)
        return ~0ULL;
    return proc_status_mask(buf, "\nSigCgt:", ~0ULL);
}

}  // namespace

__attribute__((no_sanitize("address", "undefined"))) void arm_hold_in_child(const int ends[2])
{
    if (ends[0] < 0)
        return;
    const f_owner_ex self{F_OWNER_PID, static_cast<pid_t>(kcall(SYS_getpid))};
    for (int i = 0; i < 2; ++i)
        if (kcall(SYS_fcntl, ends[i], F_SETOWN_EX, reinterpret_cast<long>(&self)) != 0 ||
            kcall(SYS_fcntl, ends[i], F_SETSIG, SIGKILL) != 0)
            return;
    // Driven by signals last, so that nothing fires half set up.  A refusal
    // leaves the pair quiet (no end drives signals, or one alone, which no
    // close of the other fires): the job's assignment sees it and holds the
    // program its own way.
    for (int i = 0; i < 2; ++i)
        if (kcall(SYS_fcntl, ends[i], F_SETFL, O_ASYNC) != 0)
            return;
}

// `report_fd` is the pipe a forked child reports through (it must stay open
// until exec, which closes it); -1 in a child that shares our memory.
__attribute__((no_sanitize("address", "undefined"))) int child_main(void *arg, int report_fd)
{
    auto *r = static_cast<child_request *>(arg);
    // First of all: from here on the command's end is this process's end.
    arm_hold_in_child(r->hold);

    // Handlers of the parent must not run here (they would run on this
    // borrowed stack, on the parent's memory) when the mask opens below.
    for (int sig = 1; sig < 65; ++sig) {
        kernel_sigaction old{};
        if (!(r->caught >> (sig - 1) & 1) || sig == SIGKILL || sig == SIGSTOP ||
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
    for (int fd = 0; fd < 3; ++fd) {
        if (r->std_fds[fd] < 0)
            continue;
        if (long rc = kcall(SYS_dup3, r->std_fds[fd], fd, 0); rc < 0) {
            r->result.error = static_cast<int>(-rc);
            return 127;
        }
    }
    if (!r->inherit) {
        if (report_fd >= 3) {
            close_fds(3, static_cast<unsigned>(report_fd) - 1);
            close_fds(static_cast<unsigned>(report_fd) + 1, ~0U);
        } else {
            close_fds(3, ~0U);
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


static_assert(sizeof(child_result) <= max_result_size);

// --- starting processes ------------------------------------------------------

// Room for the child between clone and exec.  The child runs a few raw
// system calls, but an instrumented build needs more than a page.
constexpr size_t child_stack_size = 64 * 1024;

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
    // Where the signals with a handler go when the kernel cannot reset the
    // child's handlers itself; null: the child resets none.
    unsigned long long *caught;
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

// clone3 that runs `fn(arg)` in the child and ends the child with what
// `fn` returns.  The child starts on the stack that `args` names, straight
// from the system call, so it must never run the compiler's code of the
// calling frame: a few instructions do the call and the exit.  In the
// parent the pid, or -errno.  On other architectures there is none yet,
// and the start goes the way of clone.
#if defined(__x86_64__)
static_assert(SYS_clone3 == 435 && SYS_exit == 60);
extern "C" long vorn_clone3_run(const kernel_clone_args *args, size_t size, int (*fn)(void *), void *arg);
asm(R"(
    .pushsection .text
    .globl vorn_clone3_run
    .hidden vorn_clone3_run
    .type vorn_clone3_run, @function
    .p2align 4
vorn_clone3_run:
    .cfi_startproc
    # fn and arg wait in r8 and r9, which the system call keeps (it
    # clobbers rcx and r11) and the child gets as they were.
    movq %rdx, %r8
    movq %rcx, %r9
    movl $435, %eax
    syscall
    testq %rax, %rax
    jz 1f
    ret
1:
    # The child: rax 0, rsp at the top of its own stack, no frame above.
    .cfi_undefined %rip
    xorl %ebp, %ebp
    movq %r9, %rdi
    callq *%r8
    movl %eax, %edi
    movl $60, %eax
    syscall
    hlt
    .cfi_endproc
    .size vorn_clone3_run, .-vorn_clone3_run
    .popsection
)");
constexpr bool have_clone3_run = true;
#else
constexpr bool have_clone3_run = false;
static long vorn_clone3_run(const kernel_clone_args *, size_t, int (*)(void *), void *)
{
    return -ENOSYS;
}
#endif

// The fast way: clone(CLONE_VM | CLONE_VFORK).  Done with the pid (or -1
// and errno); again when the system refused and the flag that says so is
// set.  The child starts with every signal blocked; `mask`, when given,
// receives the caller's own mask, for the child to restore.  Where the
// kernel can, it resets the child's signal handlers (clone3 with
// CLONE_CLEAR_SIGHAND); elsewhere the caught signals go to the child.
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
    long rc = -ENOSYS;
    bool cleared_refused = false;
    if (s.caught && have_clone3_run && !no_clear_sighand.load(std::memory_order_relaxed)) {
        kernel_clone_args args{};
        args.flags = static_cast<unsigned>(flags & ~CSIGNAL) | CLONE_CLEAR_SIGHAND;
        if (want_pidfd)
            args.pidfd = reinterpret_cast<std::uintptr_t>(&note_fd);
        else
            args.parent_tid = reinterpret_cast<std::uintptr_t>(&note_pid);
        args.exit_signal = SIGCHLD;
        args.stack = reinterpret_cast<std::uintptr_t>(child_stack_top() - child_stack_size);
        args.stack_size = child_stack_size;
        *s.caught = 0;
        rc = vorn_clone3_run(&args, sizeof args, shared_entry, &s);
        cleared_refused = rc == -ENOSYS || rc == -EINVAL || rc == -EPERM;
    }
    int saved_errno;
    if (rc == -ENOSYS || cleared_refused) {
        if (s.caught)
            *s.caught = caught_signals();
        pid = clone(shared_entry, child_stack_top(), flags, &s, want_pidfd ? &note_fd : &note_pid);
        saved_errno = errno;
    } else {
        pid = rc < 0 ? -1 : static_cast<pid_t>(rc);
        saved_errno = rc < 0 ? static_cast<int>(-rc) : 0;
    }
    set_signal_mask(old_mask);
    if (cleared_refused) {
        no_clear_sighand.store(true, std::memory_order_relaxed);
        TRACE("clone3 refused (errno %ld): the child resets its signal handlers\n", -rc);
    }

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
    if (s.caught)
        *s.caught = caught_signals();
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
                    unsigned long long *caught, unsigned long *mask)
{
    if (!child_stack_top())
        return -1;
    start_request s{fn, arg, result, result_size, nullptr, 0, false, false, -1, caught};
    while (!forked_children.load(std::memory_order_relaxed)) {
        pid_t pid;
        if (start_shared(s, pidfd, mask, pid) == attempt::done)
            return pid;
    }
    return start_forked(s, pidfd, mask);
}

}  // namespace vorn_process

using namespace vorn_process;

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

