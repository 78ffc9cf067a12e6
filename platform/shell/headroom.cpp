// SPDX-License-Identifier: MIT
// Room for GIO before it starts.
//
// GLib aborts the process (a trap, no message) when it cannot make its
// wake-up pipe, start its worker thread or allocate memory, and an abort
// cannot be caught.  Under a low descriptor or address-space limit a user
// would see the command die without a word.  So before the service lets GIO
// run it takes what GIO will need at its peak, the same way GIO takes it,
// and gives it back: descriptors, threads with the default stack, and
// address space.  Whatever cannot be had fails the open with its reason.
//
// The amounts are GIO's peak on the shell road, measured with the
// descriptor and address-space sweeps of the shell tests, with some margin;
// talking to a session bus takes a socket, another wake-up pipe and the
// bus's worker threads on top.
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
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

void *nothing(void *)
{
    return nullptr;
}

// Threads as GLib starts them (default attributes, so the default stack).
// Their stacks stay in the C library's cache once joined, where GLib's own
// threads find them.
DWORD take_threads(int wanted)
{
    std::array<pthread_t, 4> threads;
    int started = 0, err = 0;
    while (started < wanted && !(err = pthread_create(&threads[started], nullptr, nothing, nullptr)))
        ++started;
    for (int i = 0; i < started; ++i)
        pthread_join(threads[i], nullptr);
    if (err) {
        WARN("cannot start the %d threads GIO needs: %s\n", wanted, strerror(err));
        return host->error_from_errno(err);
    }
    return ERROR_SUCCESS;
}

// Only a limit on the address space makes a mapping fail before memory is
// really short, and only then is a trial mapping worth its two calls.
DWORD take_memory(size_t bytes)
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return ERROR_SUCCESS;
    void *room = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (room == MAP_FAILED) {
        const int err = errno;
        WARN("no room for the %zu KB GIO needs: %s\n", bytes >> 10, strerror(err));
        return host->error_from_errno(err);
    }
    munmap(room, bytes);
    return ERROR_SUCCESS;
}

} // namespace

DWORD make_room_for_gio(bool bus)
{
    const needs &n = bus ? with_bus : without_bus;
    DWORD error = take_descriptors(n.descriptors);
    if (error == ERROR_SUCCESS)
        error = take_threads(n.threads);
    if (error == ERROR_SUCCESS)
        error = take_memory(n.memory);
    return error;
}

} // namespace shellsvc
