// SPDX-License-Identifier: MIT
// GIO's watches on the application directories, for a caller that ends.
//
// Once GIO has read the desktop's application directories and
// mimeapps.list files, it watches them (one inotify instance for the
// process) so that a program that lives on sees an association change.
// A caller that ends after the open sees none, and the instance costs it at
// its end: releasing an inotify instance waits for the kernel's reaper of
// ended watches, one work item for the whole system, and that item waits
// for a grace period of the kernel's (0.5 to 4 ms on a quiet machine).
// The release happens in whichever task drops the process's descriptor
// table last, mostly GIO's worker thread, and the process's end waits for
// every thread.  Under load the wait is longest: every process ending an
// instance, or only ending watches, queues the same item again, so a
// release may wait for another's grace period before its own (tens of
// milliseconds with fifteen opens at once).
//
// So when the caller says it ends after the open (SEE_MASK_NOASYNC, which
// the interface asks of exactly such callers), the inotify instances opened
// during this open (descriptors that were not open when it began) are
// handled once the application is found:
// - their watches end, which GIO takes as the directories' going (it looks
//   at nothing more);
// - a keeper takes the last reference to them: a task that shares the
//   caller's memory but has a descriptor table of its own, closes in it
//   everything but the instances, and waits for the caller's end.  The
//   caller's end then releases nothing, and the keeper's end, which nobody
//   waits for, pays the grace period (and the teardown of the memory, which
//   it shares until then).
// An instance that was there before (the caller's own, or GIO's from an
// earlier open) is left alone.  A caller that lives on keeps its watches,
// and with them an up-to-date view of the associations.
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "service.h"
#include "vorn/debug.h"
#include "vorn_sys/dir_reader.h"
#include "vorn_sys/kernel.h"

VORN_DEFAULT_DEBUG_CHANNEL(shell);

namespace shellsvc {

namespace {

// The process's open descriptors, in `fds`, from /proc; false when they
// cannot be listed or are more than `fds` holds.
bool list_descriptors(directory_watches::descriptors &fds, size_t &count)
{
    count = 0;
    vorn_file::dir_reader dir;
    if (!dir.open("/proc/self/fd"))
        return false;
    while (const char *name = dir.next()) {
        if (*name < '0' || *name > '9')
            continue;
        int fd = 0;
        for (const char *c = name; *c >= '0' && *c <= '9'; ++c)
            fd = fd * 10 + (*c - '0');
        if (fd == dir.fd())
            continue;
        if (count == fds.size())
            return false;
        fds[count++] = fd;
    }
    return dir.error() == 0;
}

bool is_inotify_instance(int fd)
{
    std::array<char, 40> link;
    snprintf(link.data(), link.size(), "/proc/self/fd/%d", fd);
    std::array<char, 32> target;
    const ssize_t len = readlink(link.data(), target.data(), target.size());
    constexpr char inotify[] = "anon_inode:inotify";
    return len == sizeof inotify - 1 && memcmp(target.data(), inotify, sizeof inotify - 1) == 0;
}

// Ends every watch of instance `fd`, made during this open: the kernel
// numbers an instance's watches from 1 up, and GIO ends few of its own, so
// the numbers are tried in turn until several in a row are not there.
// How many were ended.
int end_watches(int fd)
{
    constexpr int gap = 8;
    int ended = 0;
    for (int wd = 1, missing = 0; missing < gap; ++wd) {
        if (inotify_rm_watch(fd, wd) == 0) {
            ++ended;
            missing = 0;
        } else {
            ++missing;
        }
    }
    return ended;
}

// What the keeper holds: the caller's process, as a pidfd, and the
// instances, in ascending order.  On the keeper's own stack.
struct keeper_hold {
    int caller;
    int count;
    int instances[8];
};

// The keeper: a task that shares the caller's memory but has a copy of its
// descriptor table.  It closes every descriptor of its copy but the
// instances and the caller's pidfd, waits for the caller's end, and ends:
// the instances' last reference is then its own, and the kernel's ending
// them, grace period and all, happens in its end, which nobody waits for.
// So does the teardown of the memory it shares.  Raw system calls only: it
// has no thread state of the C library's (it runs on the caller's thread's
// one).
int keeper(void *arg)
{
    const keeper_hold &h = *static_cast<const keeper_hold *>(arg);
    // Keep the pidfd and the instances; everything between them goes.
    int keep[10];
    int n = 0;
    for (int i = 0; i < h.count; ++i)
        keep[n++] = h.instances[i];
    keep[n++] = h.caller;
    // Sorted, few: an insertion sort.
    for (int i = 1; i < n; ++i)
        for (int j = i; j > 0 && keep[j - 1] > keep[j]; --j) {
            const int t = keep[j];
            keep[j] = keep[j - 1];
            keep[j - 1] = t;
        }
    // A kernel without close_range: the keeper would hold all of the
    // caller's descriptors past its end, so it keeps nothing.
    long from = 0;
    for (int i = 0; i < n; ++i) {
        if (keep[i] > from && kcall(SYS_close_range, from, keep[i] - 1, 0) < 0)
            kcall(SYS_exit, 0);
        from = keep[i] + 1;
    }
    if (kcall(SYS_close_range, from, ~0U, 0) < 0)
        kcall(SYS_exit, 0);
    pollfd p{h.caller, POLLIN, 0};
    while (kcall(SYS_poll, reinterpret_cast<long>(&p), 1, -1) == -EINTR)
        ;
    kcall(SYS_exit, 0);
    return 0;
}

// Room for the keeper's stack: it calls nothing of the C library's.
constexpr size_t keeper_stack = 16 << 10;

// Hands `count` instances to a keeper; false when none could start (the
// instances then end with the caller, as GIO's do).
bool hand_over(const int *instances, int count)
{
    const long caller = kcall(SYS_pidfd_open, getpid(), 0);
    if (caller < 0)
        return false;
    // The stack stays mapped for the keeper: it outlives the open, and the
    // caller ends after the open.
    void *stack = mmap(nullptr, keeper_stack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    bool started = false;
    if (stack != MAP_FAILED) {
        auto *hold = static_cast<keeper_hold *>(stack);
        hold->caller = static_cast<int>(caller);
        hold->count = count;
        for (int i = 0; i < count; ++i)
            hold->instances[i] = instances[i];
        char *top = static_cast<char *>(stack) + keeper_stack;
        // No signal at its end: the caller is never told of it, and one
        // that waits for any child does not see it.  It starts with every
        // signal blocked and never unblocks one: a handler of the caller's
        // must not run on it.
        unsigned long mask;
        block_all_signals(mask);
        started = clone(keeper, top, CLONE_VM, hold) > 0;
        set_signal_mask(mask);
        if (!started)
            munmap(stack, keeper_stack);
    }
    close(static_cast<int>(caller));
    return started;
}

} // namespace

void directory_watches::note_existing()
{
    noted_ = list_descriptors(existing_, count_);
}

void directory_watches::end_new()
{
    if (!noted_)
        return;
    noted_ = false;
    descriptors now;
    size_t open = 0;
    if (!list_descriptors(now, open))
        return;
    int ended = 0;
    int instances[8];
    int count = 0;
    for (size_t i = 0; i < open; ++i) {
        const int fd = now[i];
        if (std::find(existing_.begin(), existing_.begin() + count_, fd) == existing_.begin() + count_ &&
            is_inotify_instance(fd)) {
            ended += end_watches(fd);
            if (count < 8)
                instances[count++] = fd;
        }
    }
    const bool kept = count && hand_over(instances, count);
    TRACE("ended GIO's %d directory watches: the caller ends after this open%s\n", ended,
          kept ? "; its instances end with a keeper" : "");
}

} // namespace shellsvc
