// SPDX-License-Identifier: MIT
// Console output and code pages.
#pragma once

#include "vorn/types.h"

inline constexpr DWORD STD_INPUT_HANDLE = static_cast<DWORD>(-10);
inline constexpr DWORD STD_OUTPUT_HANDLE = static_cast<DWORD>(-11);
inline constexpr DWORD STD_ERROR_HANDLE = static_cast<DWORD>(-12);

inline constexpr UINT CP_ACP = 0;
inline constexpr UINT CP_OEMCP = 1;
inline constexpr UINT CP_THREAD_ACP = 3;
inline constexpr UINT CP_UTF8 = 65001;

// WideCharToMultiByte: fail on a lone surrogate (UTF-8 only); use the default
// character instead of a plain look-alike for what the code page lacks.
inline constexpr DWORD WC_ERR_INVALID_CHARS = 0x00000080;
inline constexpr DWORD WC_NO_BEST_FIT_CHARS = 0x00000400;
// MultiByteToWideChar: fail on bytes that do not decode.
inline constexpr DWORD MB_PRECOMPOSED = 0x00000001;
inline constexpr DWORD MB_ERR_INVALID_CHARS = 0x00000008;

struct OVERLAPPED;
using LPOVERLAPPED = OVERLAPPED *;

// Handles for descriptors 0, 1 and 2.  Closing one marks the handle closed
// but never closes the descriptor.
HANDLE GetStdHandle(DWORD which);
// Succeeds only when the handle is a terminal.
BOOL WriteConsoleW(HANDLE console, const void *buffer, DWORD count, LPDWORD written, LPVOID reserved);
// 65001 under a UTF-8 locale (LC_ALL, LC_CTYPE, LANG, judged from their
// text), otherwise the code page of the locale's language.
UINT GetOEMCP();
UINT GetACP();
int WideCharToMultiByte(UINT code_page, DWORD flags, LPCWSTR wide, int wide_len, LPSTR multi, int multi_size,
                        LPCSTR default_char, LPBOOL used_default);
// The command never reads text in a code page; only the conversion tests call
// this.  It stays as their way back: every code page is checked both ways,
// and undecodable bytes must come back as the very bytes they were.
int MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR multi, int multi_len, LPWSTR wide, int wide_size);
// Writes everything, going on after partial writes and EINTR; a closed pipe
// fails with ERROR_NO_DATA.
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD count, LPDWORD written, LPOVERLAPPED overlapped);
