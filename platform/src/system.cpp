// SPDX-License-Identifier: MIT
// Heap, identifiers, tick count, process exit, handle closing and the
// readability test for string pointers.
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vorn/errors.h"
#include "vorn/internal.h"
#include "vorn/system.h"

namespace {
// The process heap is the C run-time heap; its handle only has to be a
// stable, non-null value.
int process_heap_tag;
}  // namespace

HANDLE GetProcessHeap()
{
    return &process_heap_tag;
}

LPVOID HeapAlloc(HANDLE, DWORD flags, SIZE_T bytes)
{
    void *p = (flags & HEAP_ZERO_MEMORY) ? std::calloc(1, bytes ? bytes : 1) : std::malloc(bytes ? bytes : 1);
    if (!p)
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return p;
}

LPVOID HeapReAlloc(HANDLE, DWORD, LPVOID mem, SIZE_T bytes)
{
    void *p = std::realloc(mem, bytes ? bytes : 1);
    if (!p)
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return p;
}

BOOL HeapFree(HANDLE, DWORD, LPVOID mem)
{
    std::free(mem);
    return TRUE;
}

ULONGLONG GetTickCount64()
{
    struct timespec ts;
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<ULONGLONG>(ts.tv_sec) * 1000 + static_cast<ULONGLONG>(ts.tv_nsec) / 1000000;
}

DWORD GetTickCount()
{
    return static_cast<DWORD>(GetTickCount64());
}

DWORD GetCurrentThreadId()
{
    // The kernel's thread id: cheap, unique while the thread lives, and the
    // same number that tools such as ps and gdb show.
    thread_local DWORD tid = static_cast<DWORD>(syscall(SYS_gettid));
    return tid;
}

DWORD GetCurrentProcessId()
{
    return static_cast<DWORD>(getpid());
}

void ExitProcess(UINT code)
{
    // Programs no job took stay running; then a polite signal held while a
    // program started ends us as it would have.
    vorn_process_let_go_of_early_holds();
    vorn_process_release_held_signals();
    _exit(static_cast<int>(code));
}

vorn_object *vorn_handle_object(HANDLE handle, vorn_object::kind type)
{
    auto *obj = static_cast<vorn_object *>(handle);
    if (!obj || handle == INVALID_HANDLE_VALUE || obj->magic != vorn_object::live_magic || obj->type != type) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return obj;
}

BOOL CloseHandle(HANDLE handle)
{
    auto *obj = static_cast<vorn_object *>(handle);
    if (!obj || handle == INVALID_HANDLE_VALUE || obj->magic != vorn_object::live_magic || !obj->close) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    obj->magic = 0;  // a second close of the same handle is refused, not a double free
    obj->close(obj);
    return TRUE;
}

// --- readability of string pointers ----------------------------------------

// The stack pointer at the program's entry, above every frame of the main
// thread; the C library's loader provides it.  Weak, so that a C library
// without it only loses the shortcut below.
extern "C" void *__libc_stack_end __attribute__((weak));

namespace {

// Copies up to `len` bytes at `addr` through the kernel.  Returns the number
// of bytes that could be read; an unreadable address reads 0 bytes and never
// raises a signal.
ssize_t kernel_read(const void *addr, void *buf, size_t len)
{
    struct iovec local = {buf, len};
    struct iovec remote = {const_cast<void *>(addr), len};
    ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (n >= 0 || (errno != ENOSYS && errno != EPERM))
        return n < 0 ? 0 : n;
    // process_vm_readv refused (a seccomp filter, say): a write into a pipe
    // tells just as well whether the kernel can read the memory.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return static_cast<ssize_t>(len);  // cannot tell: assume readable
    ssize_t w = write(fds[1], addr, len);
    if (w > 0 && read(fds[0], buf, static_cast<size_t>(w)) != w)
        w = 0;
    close(fds[0]);
    close(fds[1]);
    return w < 0 ? 0 : w;
}

// How far below the top of the main thread's stack a frame may lie for the
// stack between it and the top to count as the live stack of that thread.
// Every other mapping (another thread's stack, an alternate signal stack)
// lies farther away: the kernel keeps at least 128 MiB free below the main
// stack's top.
constexpr std::uintptr_t live_stack_span = std::uintptr_t{64} << 20;

// Whether the string at `addr` is known readable without asking the kernel:
// it lies, up to its terminator or `limit` units, in the live stack of the
// calling thread, between this frame and the top of the main thread's stack.
// Trace lines mostly show the command's stack buffers, and the kernel's check
// costs a system call and a fresh page for each of them.  Anywhere else, or
// when the string runs past the top, the kernel decides.  A string without
// its terminator may lead the scan past the object it began in, which the
// address sanitizer would take for an overflow; the memory is readable all
// the same.
__attribute__((no_sanitize("address"))) bool on_live_stack(std::uintptr_t addr, size_t limit)
{
    if (!&__libc_stack_end || addr % alignof(WCHAR) != 0)
        return false;
    const auto top = reinterpret_cast<std::uintptr_t>(__libc_stack_end);
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    if (here >= top || top - here > live_stack_span || addr < here || addr >= top)
        return false;
    const size_t room = (top - addr) / sizeof(WCHAR);
    const WCHAR *s = reinterpret_cast<const WCHAR *>(addr);
    for (size_t i = 0; i < room; ++i)
        if (i == limit || !s[i])
            return true;
    return room == limit;
}

}  // namespace

BOOL IsBadStringPtrW(LPCWSTR str, ULONG_PTR max)
{
    if (!str)
        return TRUE;
    size_t limit = max > static_cast<ULONG_PTR>(INT_MAX) ? SIZE_MAX : static_cast<size_t>(max);
    auto addr = reinterpret_cast<std::uintptr_t>(str);
    if (on_live_stack(addr, limit))
        return FALSE;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t checked = 0;  // code units known readable
    WCHAR chunk[2048];
    while (checked < limit) {
        // Read up to the end of the current page (or the chunk), never past
        // the units that were asked for.
        std::uintptr_t at = addr + checked * sizeof(WCHAR);
        size_t bytes = page - (at % page);
        if (bytes < sizeof(WCHAR))
            bytes = sizeof(WCHAR) * 2;  // a unit that straddles two pages
        if (bytes > sizeof(chunk))
            bytes = sizeof(chunk);
        size_t units = bytes / sizeof(WCHAR);
        if (units > limit - checked)
            units = limit - checked;
        ssize_t got = kernel_read(reinterpret_cast<const void *>(at), chunk, units * sizeof(WCHAR));
        size_t got_units = got > 0 ? static_cast<size_t>(got) / sizeof(WCHAR) : 0;
        for (size_t i = 0; i < got_units; ++i)
            if (chunk[i] == 0)
                return FALSE;
        if (got_units < units)
            return TRUE;
        checked += units;
    }
    return FALSE;
}
