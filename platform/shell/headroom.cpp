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
// A thread that is started and joined costs a round trip through the
// scheduler, which on a busy machine is most of what this check costs.  So
// the trial threads run while the service does work of its own that starts
// no thread and needs little memory (reading a file's content type), and
// are joined only before GIO's first step that may start one.
//
// The amounts are GIO's peak on the shell road, measured with the
// descriptor and address-space sweeps of the shell tests, with some margin;
// talking to a session bus takes a socket, another wake-up pipe and the
// bus's worker threads on top.
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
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
// The trial threads then find their stacks' room, and so do GLib's threads
// after them, in the stacks the trial threads leave in the C library's
// cache.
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

void *nothing(void *)
{
    return nullptr;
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
    // Threads as GLib starts them (default attributes, so the default
    // stack), all at once, since GLib's live on beside each other.
    int err = 0;
    while (started_ < n.threads && !(err = pthread_create(&threads_[started_], nullptr, nothing, nullptr)))
        ++started_;
    if (err) {
        WARN("cannot start the %d threads GIO needs: %s\n", n.threads, strerror(err));
        thread_error_ = host->error_from_errno(err);
    }
    return ERROR_SUCCESS;
}

DWORD room_for_gio::ready()
{
    for (int i = 0; i < started_; ++i)
        pthread_join(threads_[i], nullptr);
    started_ = 0;
    return thread_error_;
}

} // namespace shellsvc
