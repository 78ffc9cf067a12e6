// SPDX-License-Identifier: MIT
// Room for GIO before it starts.
//
// GLib aborts the process (a trap, no message) when it cannot make its
// wake-up pipe, start its worker thread or allocate memory, and an abort
// cannot be caught.  Under a low descriptor, process or address-space limit
// a user would see the command die without a word.  So before the service
// lets GIO run it takes what GIO will need at its peak, the same way GIO
// takes it, and gives it back: descriptors, address space for the threads'
// stacks and beyond, and the threads themselves (only starting one shows
// whether a limit on tasks leaves room for it: the process limit of the
// user, the pids controller of a control group, the system's own).
// Whatever cannot be had fails the open with its reason.
//
// The threads are tried as tasks that share the memory, run nothing on a
// small stack and end at once, so each costs little more than the kernel's
// creating it; a joined thread, by contrast, may still count against a
// limit for a while, and GLib's next thread could be refused for it.  On a
// busy machine what the service waits for is mostly another processor's
// room for them, so they are made on this processor: they run there as
// soon as the service waits.  Meanwhile the service does work of its own
// that starts no thread and needs little memory (reading a file's content
// type); they are waited for only before GIO's first step that may start
// one.
//
// The amounts are GIO's peak on the shell road, measured with the
// descriptor and address-space sweeps of the shell tests, with some margin;
// talking to a session bus takes a socket, another wake-up pipe and the
// bus's worker threads on top.  With a bus GLib runs four threads at once:
// its worker, the bus's, and for the asynchronous connecting a thread of its
// pool together with the thread that spawns the pool's threads.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "service.h"
#include "vorn/debug.h"
#include "vorn/errors.h"

VORN_DEFAULT_DEBUG_CHANNEL(shell);

namespace shellsvc {

namespace {

struct needs {
    int descriptors;
    int threads;
    size_t memory; // address space beyond the threads' stacks
};

constexpr needs without_bus = {6, 1, size_t(4) << 20};
constexpr needs with_bus = {12, 4, size_t(6) << 20};

constexpr int most_descriptors = 16;
static_assert(with_bus.threads <= room_for_gio::most_threads);

DWORD take_descriptors(int wanted)
{
    std::array<int, most_descriptors> fds;
    int got = 0;
    int err = 0;
    // The first one opened, the others duplicated from it: descriptors 0 to
    // 2 may be closed.
    fds[got] = open("/", O_PATH | O_CLOEXEC);
    if (fds[got] < 0)
        err = errno;
    else
        ++got;
    while (!err && got < wanted) {
        fds[got] = fcntl(fds[0], F_DUPFD_CLOEXEC, 0);
        if (fds[got] < 0)
            err = errno;
        else
            ++got;
    }
    for (int i = 0; i < got; ++i)
        close(fds[i]);
    if (err) {
        WARN("%d descriptors are free, GIO needs %d: %s\n", got, wanted, strerror(err));
        return host->error_from_errno(err);
    }
    return ERROR_SUCCESS;
}

// The threads' stacks and the memory beyond them, mapped as the C library
// maps a stack (private and writable, so that every limit on memory counts
// it: the address space, the data size, strict overcommit) and given back.
// GLib's threads then find their stacks' room.
DWORD take_memory(int threads, size_t beyond)
{
    size_t stack = 0;
    pthread_attr_t defaults;
    if (pthread_getattr_default_np(&defaults) == 0) {
        size_t guard = 0;
        pthread_attr_getstacksize(&defaults, &stack);
        pthread_attr_getguardsize(&defaults, &guard);
        stack += guard;
        pthread_attr_destroy(&defaults);
    }
    const size_t bytes = size_t(threads) * stack + beyond;
    void *room = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (room == MAP_FAILED) {
        const int err = errno;
        WARN("no room for the %zu KB GIO needs: %s\n", bytes >> 10, strerror(err));
        return host->error_from_errno(err);
    }
    munmap(room, bytes);
    return ERROR_SUCCESS;
}

// A trial task: it shares the memory, runs nothing and ends.  It touches
// nothing of the C library's, whose thread state it does not have.
int nothing(void *)
{
    return 0;
}

// Room for each trial task's stack: it calls nothing.
constexpr size_t trial_stack = 16 << 10;

} // namespace

DWORD room_for_gio::start(bool bus)
{
    const needs &n = bus ? with_bus : without_bus;
    DWORD error = take_descriptors(n.descriptors);
    if (error == ERROR_SUCCESS)
        error = take_memory(n.threads, n.memory);
    if (error != ERROR_SUCCESS)
        return error;
    // Tasks that count as GLib's threads count against every limit on
    // tasks, all at once, since GLib's live on beside each other.  They
    // are processes of ours rather than threads so that waiting for one
    // gives its task back before the wait returns.
    stacks_ = mmap(nullptr, most_threads * trial_stack, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stacks_ == MAP_FAILED) {
        stacks_ = nullptr;
        thread_error_ = host->error_from_errno(errno);
        return ERROR_SUCCESS;
    }
    int err = 0;
    // On this processor, queued behind the service; only the tasks keep
    // the narrowed affinity.
    cpu_set_t allowed, here;
    const int cpu = sched_getcpu();
    bool pinned = cpu >= 0 && sched_getaffinity(0, sizeof allowed, &allowed) == 0;
    if (pinned) {
        CPU_ZERO(&here);
        CPU_SET(cpu, &here);
        pinned = sched_setaffinity(0, sizeof here, &here) == 0;
    }
    while (started_ < n.threads) {
        char *top = static_cast<char *>(stacks_) + (started_ + 1) * trial_stack;
        const pid_t pid = clone(nothing, top, CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND, nullptr);
        if (pid < 0) {
            err = errno;
            break;
        }
        tasks_[started_++] = pid;
    }
    if (pinned)
        sched_setaffinity(0, sizeof allowed, &allowed);
    if (err) {
        WARN("cannot start the %d threads GIO needs: %s\n", n.threads, strerror(err));
        thread_error_ = host->error_from_errno(err);
    }
    return ERROR_SUCCESS;
}

DWORD room_for_gio::ready()
{
    // They share no signal that tells of their end: each is waited for
    // by its pid, as the kind of child that reports to nobody.
    for (int i = 0; i < started_; ++i)
        while (waitpid(tasks_[i], nullptr, __WCLONE) < 0 && errno == EINTR)
            ;
    started_ = 0;
    if (stacks_) {
        munmap(stacks_, most_threads * trial_stack);
        stacks_ = nullptr;
    }
    return thread_error_;
}

} // namespace shellsvc
