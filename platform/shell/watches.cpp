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
// the interface asks of exactly such callers), the watches that GIO made
// during this open end once the application is found; GIO takes it as the
// directories' going and looks at nothing more.  An instance that was there
// before the open (the caller's own, or GIO's from an earlier open) is
// left alone.  A caller that lives on keeps its watches, and with them an
// up-to-date view of the associations.
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "service.h"
#include "vorn/debug.h"

VORN_DEFAULT_DEBUG_CHANNEL(shell);

namespace shellsvc {

namespace {

// Calls `found(fd)` for each inotify instance among the process's
// descriptors; nothing when /proc is not there.
template <typename Found> void each_inotify_instance(Found found)
{
    DIR *fds = opendir("/proc/self/fd");
    if (!fds)
        return;
    const int dir = dirfd(fds);
    while (const struct dirent *entry = readdir(fds)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        std::array<char, 32> target;
        const ssize_t len = readlinkat(dir, entry->d_name, target.data(), target.size());
        constexpr char inotify[] = "anon_inode:inotify";
        if (len == sizeof inotify - 1 && memcmp(target.data(), inotify, sizeof inotify - 1) == 0)
            found(atoi(entry->d_name));
    }
    closedir(fds);
}

// Ends every watch of instance `fd`, as its fdinfo lists them ("inotify
// wd:<hex> ..." a line); how many.
int end_watches(int fd)
{
    std::array<char, 40> name;
    snprintf(name.data(), name.size(), "/proc/self/fdinfo/%d", fd);
    FILE *info = fopen(name.data(), "re");
    if (!info)
        return 0;
    int ended = 0;
    std::array<char, 512> line;
    while (fgets(line.data(), static_cast<int>(line.size()), info)) {
        unsigned wd;
        if (sscanf(line.data(), "inotify wd:%x", &wd) == 1 && inotify_rm_watch(fd, static_cast<int>(wd)) == 0)
            ++ended;
    }
    fclose(info);
    return ended;
}

} // namespace

void directory_watches::note_existing()
{
    noted_ = true;
    each_inotify_instance([this](int fd) {
        if (count_ < existing_.size())
            existing_[count_++] = fd;
        else
            noted_ = false; // too many to tell GIO's from the caller's
    });
}

void directory_watches::end_new()
{
    if (!noted_)
        return;
    noted_ = false;
    int ended = 0;
    each_inotify_instance([this, &ended](int fd) {
        for (size_t i = 0; i < count_; ++i)
            if (existing_[i] == fd)
                return;
        ended += end_watches(fd);
    });
    TRACE("ended GIO's %d directory watches: the caller ends after this open\n", ended);
}

} // namespace shellsvc
