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
// (also a full DOS path ending in one of them that names no file, as
// %COMSPEC% gives it) are $SHELL (else /bin/sh).  The interpreter's switches
// (/d /s /q /a /u /e: /v: /f: /t:) may come first and are taken, /s
// dropping a line's leading quote and its last one; an unknown one fails
// with ERROR_INVALID_PARAMETER.  Then /c or /C makes the rest of
// lpParameters one command line for -c: one argument is exactly that
// argument (a line that only names a program with a blank in it keeps that
// name one word); several are each one word of the shell that means itself,
// except a word that is exactly one of the interpreter's operators (& is
// "then").  /k or /K runs that line and then the same shell again, reading
// the same standard input.  explorer and explorer.exe open lpParameters as
// the target (a folder, file or URI, never a bare program name), or the
// user's home folder when there is none; /select,NAME shows NAME in the
// desktop's file manager (org.freedesktop.FileManager1 on the session bus)
// or opens its folder without one; /e, /root,FOLDER and /n open FOLDER.  A
// target explorer cannot open is reported on standard error, naming it.
//
// With SEE_MASK_NOCLOSEPROCESS, hProcess is the started process, or null
// when the application was reached without a new process.  hInstApp is above
// 32 on success and a small error value on failure; the last error tells why
// (2 or 3 missing, 5 denied, 267 no such lpDirectory, 1155 no application,
// 87 a switch of an alias that is not valid, 1157 no shell service library,
// 1460 a session bus or file manager that did not answer in time, or the
// application's launch error).
BOOL ShellExecuteExW(SHELLEXECUTEINFOW *info);
