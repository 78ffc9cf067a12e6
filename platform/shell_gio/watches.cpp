// SPDX-License-Identifier: MIT
// GIO's watches on the application directories, for a caller that ends.
//
// Once GIO has read the desktop's application directories and
// mimeapps.list files, it watches them (one inotify instance for the
// process) so that a program that lives on sees an association change.
// A caller that ends after the open sees none.  But the kernel ends an
// inotify instance that still has watches only after a grace period of its
// own (0.5 to 4 ms on a quiet machine), and the process's end waits for
// that: on an open that takes 7 ms it is the largest single cost after the
// launch itself.  Watches ended while the application starts have their
// grace period behind them by then, and the instance then goes at once.
//
// So when the caller says it ends after the open (SEE_MASK_NOASYNC, which
// the interface asks of exactly such callers), the watches of the inotify
// instances opened during this open (descriptors that were not open when it
// began) end once the application is found; GIO takes it as the
// directories' going and looks at nothing more.  An instance that was there
// before (the caller's own, or GIO's from an earlier open) is left alone.
// A caller that lives on keeps its watches, and with them an up-to-date
// view of the associations.
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "service.h"
#include "vorn/debug.h"
#include "vorn_sys/dir_reader.h"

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
    for (size_t i = 0; i < open; ++i) {
        const int fd = now[i];
        if (std::find(existing_.begin(), existing_.begin() + count_, fd) == existing_.begin() + count_ &&
            is_inotify_instance(fd))
            ended += end_watches(fd);
    }
    TRACE("ended GIO's %d directory watches: the caller ends after this open\n", ended);
}

} // namespace shellsvc
