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
// Starting and ending a task costs a round trip through the scheduler,
// which on a busy machine is most of the open's own cost beside GIO's.  So
// the limits on tasks are read first: the user's process limit against the
// number of tasks the whole system has, every pids controller above the
// process, the system's own maxima.  Only where one of them is near, or
// cannot be read, are GIO's threads tried, as tasks that share the memory
// and end at once; they run while the service does work of its own that
// starts no thread and needs little memory (reading a file's content type),
// and are waited for only before GIO's first step that may start one.
//
// The amounts are GIO's peak on the shell road, measured with the
// descriptor and address-space sweeps of the shell tests, with some margin;
// talking to a session bus takes a socket, another wake-up pipe and the
// bus's worker threads on top.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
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
constexpr needs with_bus = {12, 3, size_t(6) << 20};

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

// Tasks beyond GIO's own that may start between the reading of the limits
// and GIO's threads, in this process's user or control group.
constexpr long task_margin = 32;

// A small file of the kernel's, as a string in `text`; false when it cannot
// be read whole.
template <size_t N> bool read_small(const char *path, std::array<char, N> &text)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return false;
    ssize_t got;
    do
        got = read(fd, text.data(), N - 1);
    while (got < 0 && errno == EINTR);
    close(fd);
    if (got <= 0 || got == static_cast<ssize_t>(N - 1))
        return false;
    text[static_cast<size_t>(got)] = '\0';
    return true;
}

// The count at the start of `text`: -1 for "max" or no number.
long count_at(const char *text)
{
    char *end = nullptr;
    errno = 0;
    const long n = strtol(text, &end, 10);
    return end == text || errno || n < 0 ? -1 : n;
}

long count_in(const char *path)
{
    std::array<char, 64> text;
    return read_small(path, text) ? count_at(text.data()) : -1;
}

// Whether every pids controller from the control group `path` (of `length`
// bytes) of the hierarchy mounted at `mount` up to its root leaves room for
// `wanted` more tasks.  False when that cannot be told.
bool pids_controllers_have_room(const char *mount, const char *path, size_t length, long wanted)
{
    std::array<char, PATH_MAX> dir;
    while (length > 1) {
        const int n = snprintf(dir.data(), dir.size(), "%s%.*s/pids.max", mount, static_cast<int>(length), path);
        if (n < 0 || static_cast<size_t>(n) + strlen("current") >= dir.size())
            return false;
        std::array<char, 64> max;
        if (!read_small(dir.data(), max)) {
            // No controller at this level, or a hierarchy we cannot see.
            dir[static_cast<size_t>(n) - strlen("/pids.max")] = '\0';
            struct stat st;
            if (stat(dir.data(), &st) != 0 || !S_ISDIR(st.st_mode))
                return false;
        } else if (strncmp(max.data(), "max", 3) != 0) {
            strcpy(dir.data() + n - strlen("max"), "current");
            const long limit = count_at(max.data()), current = count_in(dir.data());
            if (limit < 0 || current < 0 || limit - current < wanted)
                return false;
        }
        while (length > 1 && path[--length] != '/')
            ;
    }
    return true;
}

// Whether no limit on tasks can keep `threads` more from starting: what the
// trial threads would show, read from the limits instead.  False whenever
// one of them cannot be told.
bool tasks_have_room(int threads)
{
    // The fourth field: running tasks "/" all tasks on the system.
    std::array<char, 128> load;
    const char *slash = read_small("/proc/loadavg", load) ? strchr(load.data(), '/') : nullptr;
    const long tasks = slash ? count_at(slash + 1) : -1;
    if (tasks < 0)
        return false;
    const long wanted = threads + task_margin;
    // The system's own maxima.
    for (const char *file : {"/proc/sys/kernel/threads-max", "/proc/sys/kernel/pid_max"}) {
        const long most = count_in(file);
        if (most < 0 || most - tasks < wanted)
            return false;
    }
    // The user's process limit counts the user's tasks, which the system's
    // are more than.
    struct rlimit nproc;
    if (getrlimit(RLIMIT_NPROC, &nproc) != 0)
        return false;
    if (nproc.rlim_cur != RLIM_INFINITY && nproc.rlim_cur < static_cast<rlim_t>(tasks + wanted))
        return false;
    // Every pids controller above the process: the unified hierarchy's
    // line "0::PATH", or the line of a separate hierarchy with pids.
    std::array<char, 4096> groups;
    if (!read_small("/proc/self/cgroup", groups))
        return false;
    for (char *line = groups.data(), *next; *line; line = next) {
        char *end = strchrnul(line, '\n');
        next = *end ? end + 1 : end;
        *end = '\0';
        char *first = strchr(line, ':');
        char *second = first ? strchr(first + 1, ':') : nullptr;
        if (!second)
            continue;
        *second = '\0';
        const char *controllers = first + 1, *path = second + 1;
        const bool unified = first == line + 1 && line[0] == '0' && !*controllers;
        bool pids = false;
        for (const char *c = controllers; *c; c += strcspn(c, ","), c += *c == ',')
            pids = pids || (strncmp(c, "pids", 4) == 0 && (c[4] == ',' || !c[4]));
        if (unified && !pids_controllers_have_room("/sys/fs/cgroup", path, strlen(path), wanted))
            return false;
        if (pids && !pids_controllers_have_room("/sys/fs/cgroup/pids", path, strlen(path), wanted))
            return false;
    }
    return true;
}

} // namespace

DWORD room_for_gio::start(bool bus)
{
    const needs &n = bus ? with_bus : without_bus;
    DWORD error = take_descriptors(n.descriptors);
    if (error == ERROR_SUCCESS)
        error = take_memory(n.threads, n.memory);
    if (error != ERROR_SUCCESS)
        return error;
    if (tasks_have_room(n.threads)) {
        TRACE("room for %d more tasks: no trial threads\n", n.threads);
        return ERROR_SUCCESS;
    }
    // Tasks that count as GLib's threads count against every limit on
    // tasks, all at once, since GLib's live on beside each other.  They
    // are processes of ours rather than threads so that waiting for one
    // gives its task back at once: a thread that has been joined may still
    // count for a while, and GLib's next thread could be refused for it.
    stacks_ = mmap(nullptr, most_threads * trial_stack, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stacks_ == MAP_FAILED) {
        stacks_ = nullptr;
        thread_error_ = host->error_from_errno(errno);
        return ERROR_SUCCESS;
    }
    int err = 0;
    while (started_ < n.threads) {
        char *top = static_cast<char *>(stacks_) + (started_ + 1) * trial_stack;
        const pid_t pid = clone(nothing, top, CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND, nullptr);
        if (pid < 0) {
            err = errno;
            break;
        }
        tasks_[started_++] = pid;
    }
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
