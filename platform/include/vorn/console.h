// Console output and code pages.
#pragma once

#include "vorn/types.h"

inline constexpr DWORD STD_INPUT_HANDLE = static_cast<DWORD>(-10);
inline constexpr DWORD STD_OUTPUT_HANDLE = static_cast<DWORD>(-11);
inline constexpr DWORD STD_ERROR_HANDLE = static_cast<DWORD>(-12);

inline constexpr UINT CP_ACP = 0;
inline constexpr UINT CP_OEMCP = 1;
inline constexpr UINT CP_UTF8 = 65001;

struct OVERLAPPED;
using LPOVERLAPPED = OVERLAPPED *;

HANDLE GetStdHandle(DWORD which);
// Succeeds only when the handle is a terminal.
BOOL WriteConsoleW(HANDLE console, const void *buffer, DWORD count, LPDWORD written, LPVOID reserved);
UINT GetOEMCP();
UINT GetACP();
int WideCharToMultiByte(UINT code_page, DWORD flags, LPCWSTR wide, int wide_len, LPSTR multi, int multi_size,
                        LPCSTR default_char, LPBOOL used_default);
int MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR multi, int multi_len, LPWSTR wide, int wide_size);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD count, LPDWORD written, LPOVERLAPPED overlapped);
