// SPDX-License-Identifier: MIT
// Process-wide services: heap, identifiers, tick count, process exit and the
// string-pointer readability test.
#pragma once

#include "vorn/types.h"

inline constexpr DWORD HEAP_ZERO_MEMORY = 0x00000008;

HANDLE GetProcessHeap();
LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes);
LPVOID HeapReAlloc(HANDLE heap, DWORD flags, LPVOID mem, SIZE_T bytes);
BOOL HeapFree(HANDLE heap, DWORD flags, LPVOID mem);

// Milliseconds since the system was booted (CLOCK_BOOTTIME), wrapping at 2^32.
DWORD GetTickCount();
ULONGLONG GetTickCount64();
DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId();

[[noreturn]] void ExitProcess(UINT code);

// TRUE when the memory at `str` cannot be read as a wide string of up to
// `max` code units (max == (UINT_PTR)-1 or any value above INT_MAX: up to the
// terminator).  It asks the kernel to copy the memory (process_vm_readv), so
// an unmapped page is reported, never touched: no signal handler is involved
// and no real fault elsewhere can be masked.
BOOL IsBadStringPtrW(LPCWSTR str, ULONG_PTR max);

// Closes any handle of the layer (process, thread, job, file, find).
BOOL CloseHandle(HANDLE handle);
