// SPDX-License-Identifier: MIT
// Processes, jobs, waits and console control.
#pragma once

#include "vorn/types.h"

// Lets a caller start a child process, tie it to a job, wait for it and collect its exit code,
// with the names and values of the Windows API. The usual path fills a STARTUPINFOW, passes it
// with creation flags to CreateProcessW, and hands the resulting hProcess to the job, wait and
// exit code calls. Each family of constants belongs to its own parameter or field and must not be
// mixed: 0x00000100 is REALTIME_PRIORITY_CLASS in one and STARTF_USESTDHANDLES in another.
inline constexpr DWORD DEBUG_PROCESS = 0x00000001;
inline constexpr DWORD CREATE_SUSPENDED = 0x00000004;
inline constexpr DWORD DETACHED_PROCESS = 0x00000008;
inline constexpr DWORD CREATE_NEW_CONSOLE = 0x00000010;
// Priority classes share creation_flags with the other bits, but they are alternatives: pass at
// most one.
inline constexpr DWORD NORMAL_PRIORITY_CLASS = 0x00000020;
inline constexpr DWORD IDLE_PRIORITY_CLASS = 0x00000040;
inline constexpr DWORD HIGH_PRIORITY_CLASS = 0x00000080;
inline constexpr DWORD REALTIME_PRIORITY_CLASS = 0x00000100;
inline constexpr DWORD CREATE_NEW_PROCESS_GROUP = 0x00000200;
inline constexpr DWORD CREATE_UNICODE_ENVIRONMENT = 0x00000400;
inline constexpr DWORD CREATE_SEPARATE_WOW_VDM = 0x00000800;
inline constexpr DWORD CREATE_SHARED_WOW_VDM = 0x00001000;
inline constexpr DWORD BELOW_NORMAL_PRIORITY_CLASS = 0x00004000;
inline constexpr DWORD ABOVE_NORMAL_PRIORITY_CLASS = 0x00008000;
inline constexpr DWORD EXTENDED_STARTUPINFO_PRESENT = 0x00080000;
inline constexpr DWORD CREATE_NO_WINDOW = 0x08000000;

// The STARTF bits go into dwFlags and say which fields count: this one wShowWindow, the next one
// the three standard handles.
inline constexpr DWORD STARTF_USESHOWWINDOW = 0x00000001;
inline constexpr DWORD STARTF_USESTDHANDLES = 0x00000100;

inline constexpr WORD SW_HIDE = 0;
inline constexpr WORD SW_SHOWNORMAL = 1;
inline constexpr WORD SW_SHOWMINIMIZED = 2;
inline constexpr WORD SW_SHOWMAXIMIZED = 3;

inline constexpr USHORT IMAGE_FILE_MACHINE_UNKNOWN = 0;
inline constexpr USHORT IMAGE_FILE_MACHINE_I386 = 0x014C;
inline constexpr USHORT IMAGE_FILE_MACHINE_ARMNT = 0x01C4;
inline constexpr USHORT IMAGE_FILE_MACHINE_AMD64 = 0x8664;
inline constexpr USHORT IMAGE_FILE_MACHINE_ARM64 = 0xAA64;

inline constexpr DWORD_PTR PROC_THREAD_ATTRIBUTE_MACHINE_TYPE = 0x00020019;

// Binary types.
inline constexpr DWORD SCS_32BIT_BINARY = 0;
inline constexpr DWORD SCS_DOS_BINARY = 1;
inline constexpr DWORD SCS_WOW_BINARY = 2;
inline constexpr DWORD SCS_PIF_BINARY = 3;
inline constexpr DWORD SCS_POSIX_BINARY = 4;
inline constexpr DWORD SCS_OS216_BINARY = 5;
inline constexpr DWORD SCS_64BIT_BINARY = 6;

inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_TIMEOUT = 258;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;

struct STARTUPINFOW {
    DWORD cb;
    LPWSTR lpReserved;
    LPWSTR lpDesktop;
    LPWSTR lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    BYTE *lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
};
using LPSTARTUPINFOW = STARTUPINFOW *;

// Opaque to callers; the layer keeps its attributes in it.
struct PROC_THREAD_ATTRIBUTE_LIST;
using LPPROC_THREAD_ATTRIBUTE_LIST = PROC_THREAD_ATTRIBUTE_LIST *;

// StartupInfo must stay first: CreateProcessW takes an LPSTARTUPINFOW, so the larger struct is
// passed through a pointer to its first member, with cb set to the full size and
// EXTENDED_STARTUPINFO_PRESENT among the flags.
struct STARTUPINFOEXW {
    STARTUPINFOW StartupInfo;
    LPPROC_THREAD_ATTRIBUTE_LIST lpAttributeList;
};

// The caller owns both handles after a successful start and closes each; closing them does not end
// the process.
struct PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
};
using LPPROCESS_INFORMATION = PROCESS_INFORMATION *;

// 0 is a real answer in *binary_type (SCS_32BIT_BINARY), so only the returned BOOL shows failure.
BOOL GetBinaryTypeW(LPCWSTR application, LPDWORD binary_type);

BOOL InitializeProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD count, DWORD flags,
                                       PSIZE_T size);
// By the Windows contract, what value points to must stay alive until the list is deleted.
BOOL UpdateProcThreadAttribute(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD flags, DWORD_PTR attribute,
                               LPVOID value, SIZE_T size, LPVOID previous, PSIZE_T return_size);
void DeleteProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST list);

// command_line is not const, so give it a writable buffer, not a string literal.
BOOL CreateProcessW(LPCWSTR application, LPWSTR command_line, LPSECURITY_ATTRIBUTES process_attributes,
                    LPSECURITY_ATTRIBUTES thread_attributes, BOOL inherit_handles, DWORD creation_flags,
                    LPVOID environment, LPCWSTR current_directory, LPSTARTUPINFOW startup_info,
                    LPPROCESS_INFORMATION process_information);

// Success is 0 (WAIT_OBJECT_0), the reverse of the BOOL calls, so compare with the constants
// instead of testing for nonzero.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exit_code);
BOOL TerminateProcess(HANDLE process, UINT exit_code);

// Jobs.
inline constexpr DWORD JOB_OBJECT_LIMIT_BREAKAWAY_OK = 0x00000800;
inline constexpr DWORD JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK = 0x00001000;
// With this limit the job handle must stay open for as long as the processes in the job should
// live.
inline constexpr DWORD JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE = 0x00002000;

enum JOBOBJECTINFOCLASS {
    JobObjectBasicLimitInformation = 2,
    JobObjectExtendedLimitInformation = 9,
};

struct JOBOBJECT_BASIC_LIMIT_INFORMATION {
    LARGE_INTEGER PerProcessUserTimeLimit;
    LARGE_INTEGER PerJobUserTimeLimit;
    DWORD LimitFlags;
    SIZE_T MinimumWorkingSetSize;
    SIZE_T MaximumWorkingSetSize;
    DWORD ActiveProcessLimit;
    ULONG_PTR Affinity;
    DWORD PriorityClass;
    DWORD SchedulingClass;
};

struct IO_COUNTERS {
    ULONGLONG ReadOperationCount;
    ULONGLONG WriteOperationCount;
    ULONGLONG OtherOperationCount;
    ULONGLONG ReadTransferCount;
    ULONGLONG WriteTransferCount;
    ULONGLONG OtherTransferCount;
};

struct JOBOBJECT_EXTENDED_LIMIT_INFORMATION {
    JOBOBJECT_BASIC_LIMIT_INFORMATION BasicLimitInformation;
    IO_COUNTERS IoInfo;
    SIZE_T ProcessMemoryLimit;
    SIZE_T JobMemoryLimit;
    SIZE_T PeakProcessMemoryUsed;
    SIZE_T PeakJobMemoryUsed;
};

HANDLE CreateJobObjectA(LPSECURITY_ATTRIBUTES attributes, LPCSTR name);
// info_class tells which struct the untyped info points to, and size must be that struct's size.
BOOL SetInformationJobObject(HANDLE job, JOBOBJECTINFOCLASS info_class, LPVOID info, DWORD size);
BOOL AssignProcessToJobObject(HANDLE job, HANDLE process);

// Console control.
using PHANDLER_ROUTINE = BOOL (*)(DWORD ctrl_type);
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add);
