// SPDX-License-Identifier: MIT
// Heap, identifiers, tick count, handle closing and the readability test for
// string pointers (the trace facility's own, which it needs first).
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

#include "internal.h"
#include "vorn/debug.h"
#include "vorn/errors.h"
#include "vorn/runtime.h"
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
    // A zeroed block stays calloc's: a fresh mapping is zero already, and
    // nothing needs to touch it.
    void *p = (flags & HEAP_ZERO_MEMORY) ? std::calloc(1, bytes ? bytes : 1) : vorn_malloc_filled(bytes ? bytes : 1);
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

BOOL IsBadStringPtrW(LPCWSTR str, ULONG_PTR max)
{
    return vorn_trace_string_unreadable(str, max) ? TRUE : FALSE;
}
