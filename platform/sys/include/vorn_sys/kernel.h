// SPDX-License-Identifier: MIT
// System calls made straight to the kernel, past the C library.
//
// Code that runs between clone and exec in a child that shares our memory,
// or in a watchdog beside the command, is on a borrowed stack with the
// parent thread's thread pointer: errno there would be the parent thread's,
// and the C library's wrappers (and a sanitizer's interceptors) would touch
// shared state.  What such code calls is here: the kernel's own records and
// a call that returns -errno and never writes errno.
#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#ifndef CLONE_PIDFD
#define CLONE_PIDFD 0x00001000
#endif
#ifndef P_PIDFD
#define P_PIDFD 3
#endif
#ifndef CLONE_CLEAR_SIGHAND
#define CLONE_CLEAR_SIGHAND 0x100000000ULL
#endif

// The kernel's sigaction record (the C library's differs in layout).
struct kernel_sigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
};
constexpr size_t kernel_sigset_size = sizeof(unsigned long);

// The kernel's clone3 record in its first version (kernels 5.3 and later).
struct kernel_clone_args {
    unsigned long long flags;
    unsigned long long pidfd;  // where the kernel stores the pidfd (CLONE_PIDFD)
    unsigned long long child_tid;
    unsigned long long parent_tid;  // where it stores the pid (CLONE_PARENT_SETTID)
    unsigned long long exit_signal;
    unsigned long long stack;  // the lowest address of the child's stack
    unsigned long long stack_size;
    unsigned long long tls;
};

// A system call that returns -errno and never touches errno.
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

// The signal mask as the kernel keeps it: every signal blocked, the mask
// before in `old`; and a mask put back.
inline void block_all_signals(unsigned long &old)
{
    unsigned long all = ~0UL;
    kcall(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&all), reinterpret_cast<long>(&old),
        kernel_sigset_size);
}

inline void set_signal_mask(const unsigned long &mask)
{
    kcall(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&mask), 0, kernel_sigset_size);
}
