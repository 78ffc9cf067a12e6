// SPDX-License-Identifier: MIT
// The file calls that every launch makes, straight to the kernel.
//
// The search, the binary-type query and the process creation look at a few
// files on every launch.  Through the C library each of those functions
// costs a lookup by name at its first call (some 800 instructions, and a
// fresh page of stack for the registers the lookup saves, deep below the
// search's buffers); these make the same system calls without it.  Each
// returns what the call returns, or -errno, and leaves errno alone.
//
// Only where that shows: measured one call at a time in a launch
// (bench/launch.sh's pairs, each build in both places of the pair), the C
// library's stat, pread, getdents64 and getcwd each cost 0.3 to 1 % of a
// launch more than the system call, and its open and close nothing
// measurable: those two go through the C library, on every processor.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "vorn_sys/kernel.h"

namespace vorn_sys {

#if defined(__x86_64__) || defined(__aarch64__)
// On these the C library's struct stat is the kernel's.
inline long stat_path(const char *path, struct stat *st)
{
    return kcall(SYS_newfstatat, AT_FDCWD, reinterpret_cast<long>(path), reinterpret_cast<long>(st), 0);
}
inline long stat_at(int dir, const char *name, struct stat *st, int flags)
{
    return kcall(SYS_newfstatat, dir, reinterpret_cast<long>(name), reinterpret_cast<long>(st), flags);
}
inline long stat_fd(int fd, struct stat *st)
{
    return kcall(SYS_newfstatat, fd, reinterpret_cast<long>(""), reinterpret_cast<long>(st), AT_EMPTY_PATH);
}
inline long pread_fd(int fd, void *buf, size_t n, off_t at)
{
    return kcall(SYS_pread64, fd, reinterpret_cast<long>(buf), static_cast<long>(n), static_cast<long>(at));
}
inline long read_dir(int fd, void *buf, size_t n)
{
    return kcall(SYS_getdents64, fd, reinterpret_cast<long>(buf), static_cast<long>(n));
}
// The working directory into `buf`: its length without the terminator.  A
// directory outside our root (the kernel writes "(unreachable)" before it)
// is gone for us, as the C library's getcwd says.
inline long current_dir(char *buf, size_t n)
{
    long r = kcall(SYS_getcwd, reinterpret_cast<long>(buf), static_cast<long>(n));
    if (r < 0)
        return r;
    if (r == 0 || buf[0] != '/')
        return -ENOENT;
    return r - 1;
}
#else
inline long result_of(long r)
{
    return r < 0 ? -errno : r;
}
inline long stat_path(const char *path, struct stat *st)
{
    int saved = errno;
    long r = result_of(stat(path, st));
    errno = saved;
    return r;
}
inline long stat_at(int dir, const char *name, struct stat *st, int flags)
{
    int saved = errno;
    long r = result_of(fstatat(dir, name, st, flags));
    errno = saved;
    return r;
}
inline long stat_fd(int fd, struct stat *st)
{
    int saved = errno;
    long r = result_of(fstat(fd, st));
    errno = saved;
    return r;
}
inline long pread_fd(int fd, void *buf, size_t n, off_t at)
{
    int saved = errno;
    long r = result_of(pread(fd, buf, n, at));
    errno = saved;
    return r;
}
inline long read_dir(int fd, void *buf, size_t n)
{
    int saved = errno;
    long r = result_of(getdents64(fd, buf, n));
    errno = saved;
    return r;
}
inline long current_dir(char *buf, size_t n)
{
    int saved = errno;
    long r = getcwd(buf, n) ? static_cast<long>(__builtin_strlen(buf)) : -errno;
    errno = saved;
    return r;
}
#endif

inline long open_path(const char *path, int flags, mode_t mode = 0)
{
    int saved = errno;
    int fd = open(path, flags, mode);
    long r = fd < 0 ? -errno : fd;
    errno = saved;
    return r;
}
inline long close_fd(int fd)
{
    int saved = errno;
    long r = close(fd) < 0 ? -errno : 0;
    errno = saved;
    return r;
}

}  // namespace vorn_sys
