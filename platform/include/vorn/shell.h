// SPDX-License-Identifier: MIT
// The shell's execute service.
#pragma once

#include "vorn/types.h"

inline constexpr DWORD SEE_MASK_DEFAULT = 0x00000000;
inline constexpr DWORD SEE_MASK_CLASSNAME = 0x00000001;
inline constexpr DWORD SEE_MASK_CLASSKEY = 0x00000003;
inline constexpr DWORD SEE_MASK_IDLIST = 0x00000004;
inline constexpr DWORD SEE_MASK_NOCLOSEPROCESS = 0x00000040;
inline constexpr DWORD SEE_MASK_NOASYNC = 0x00000100;
inline constexpr DWORD SEE_MASK_FLAG_DDEWAIT = SEE_MASK_NOASYNC;
inline constexpr DWORD SEE_MASK_DOENVSUBST = 0x00000200;
inline constexpr DWORD SEE_MASK_FLAG_NO_UI = 0x00000400;
inline constexpr DWORD SEE_MASK_UNICODE = 0x00004000;
inline constexpr DWORD SEE_MASK_NO_CONSOLE = 0x00008000;

struct SHELLEXECUTEINFOW {
    DWORD cbSize;
    ULONG fMask;
    HWND hwnd;
    LPCWSTR lpVerb;
    LPCWSTR lpFile;
    LPCWSTR lpParameters;
    LPCWSTR lpDirectory;
    int nShow;
    HINSTANCE hInstApp;
    void *lpIDList;
    LPCWSTR lpClass;
    HKEY hkeyClass;
    DWORD dwHotKey;
    union {
        HANDLE hIcon;
        HANDLE hMonitor;
    } DUMMYUNIONNAME;
    HANDLE hProcess;
};
using LPSHELLEXECUTEINFOW = SHELLEXECUTEINFOW *;

// The verb open (a null verb is open; any other fails with
// ERROR_NO_ASSOCIATION).  An executable file (ELF image or #! script with
// execute permission), the command interpreter's alias or a bare name found
// along the Unix PATH runs through CreateProcessW with lpParameters, in
// lpDirectory, in a new session unless SEE_MASK_NO_CONSOLE.  Documents,
// folders, URIs and SEE_MASK_CLASSNAME prog IDs (a MIME type or a desktop
// application id) open in their desktop application through the shell
// service library, which gets lpParameters as extra arguments.  A relative
// lpFile is looked for in lpDirectory first.
//
// Application aliases, for a bare name that names no file: cmd and cmd.exe
// are $SHELL (else /bin/sh); a first parameter /c or /C makes the rest of
// lpParameters one command line for -c (one argument is exactly that
// argument, several stay as written; a line that only names a program with
// a blank in it keeps that name one word), and /k or /K runs that line and
// then the same shell again, reading the same standard input.  explorer
// and explorer.exe open lpParameters as the target (a folder, file or URI,
// never a bare program name), or the user's home folder when there is none.
//
// With SEE_MASK_NOCLOSEPROCESS, hProcess is the started process, or null
// when the application was reached without a new process.  hInstApp is above
// 32 on success and a small error value on failure; the last error tells why
// (2 or 3 missing, 5 denied, 267 no such lpDirectory, 1155 no application,
// 1157 no shell service library, or the application's launch error).
BOOL ShellExecuteExW(SHELLEXECUTEINFOW *info);
