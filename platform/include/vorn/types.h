// SPDX-License-Identifier: MIT
// Basic types and constants of the Vorn programming interface, declared for
// the POSIX layer.  Values are those the interface documents.
#pragma once

#include <cstddef>
#include <cstdint>

using WCHAR = char16_t;
using CHAR = char;
using BYTE = std::uint8_t;
using BOOL = int;
using BOOLEAN = std::uint8_t;
using WORD = std::uint16_t;
using USHORT = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = unsigned int;
using ULONG = std::uint32_t;
using LONG = std::int32_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using SIZE_T = std::size_t;
using ULONG_PTR = std::uintptr_t;
using DWORD_PTR = std::uintptr_t;
using INT_PTR = std::intptr_t;
using LCID = DWORD;

using LPVOID = void *;
using LPCVOID = const void *;
using LPSTR = char *;
using LPCSTR = const char *;
using LPWSTR = WCHAR *;
using LPCWSTR = const WCHAR *;
using LPDWORD = DWORD *;
using PSIZE_T = SIZE_T *;
using LPBOOL = BOOL *;

using HANDLE = void *;
using HWND = struct vorn_hwnd *;
using HKEY = struct vorn_hkey *;
using HINSTANCE = struct vorn_module *;
using HMODULE = HINSTANCE;
using HLOCAL = void *;
using FARPROC = void (*)();

// Both views share the same eight bytes, with LowPart as the low half on a little-endian machine:
// a QuadPart of 0x100000002 reads as HighPart 1 and LowPart 2. HighPart is signed because it
// carries the sign.
union LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};

struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES *;

// Two DWORDs need only 4-byte alignment, so build the 64-bit value by shifting dwHighDateTime left
// by 32 and adding the low half, not by casting the pointer.
struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// Not null, so a null test misses it. A macro, since reinterpret_cast cannot appear in a constant
// expression.
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)))

inline constexpr DWORD MAX_PATH = 260;
inline constexpr DWORD INFINITE = 0xFFFFFFFFu;
// An ordinary DWORD: a process that exits with 259 looks as if it were still running.
inline constexpr DWORD STILL_ACTIVE = 259;
