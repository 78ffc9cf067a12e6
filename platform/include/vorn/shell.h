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

BOOL ShellExecuteExW(SHELLEXECUTEINFOW *info);
