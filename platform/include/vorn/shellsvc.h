// SPDX-License-Identifier: MIT
// The interface between the static part of ShellExecuteExW and the shell
// service library (libvorn-shell.so), which alone links GIO.
//
// The static part decides what the request is (an existing file, a folder or
// a URI, optionally with a prog ID), resolves every DOS name to its Unix path
// and splits the parameters; the library only finds the desktop association
// and launches it.  Everything crosses as plain C data: Unix names and
// arguments as NUL-terminated byte strings, exactly as the kernel takes them.
//
// The library cannot reach the command's own functions (an executable exports
// nothing), so the command hands it a table of callbacks.  Trace lines of the
// library go through the command's trace entry points, so VORNDEBUG and the
// platform's own trace services govern them like every other line.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "vorn/debug.h"
#include "vorn/types.h"

extern "C" {

inline constexpr std::uint32_t VORN_SHELLSVC_VERSION = 3;

// Callbacks into the command, passed with every call (the library keeps the
// table of the first call).  All of them are safe to call from the library's
// own code; child_restore_signals and child_arm_hold are also safe between
// fork and exec.
struct vorn_shellsvc_host {
    std::uint32_t version; // VORN_SHELLSVC_VERSION
    std::uint32_t size;    // sizeof(vorn_shellsvc_host)
    void (*set_last_error)(DWORD error);
    // Wraps an unreaped child of this process in a waitable process handle;
    // null when that is impossible.
    HANDLE (*process_handle_from_pid)(pid_t pid);
    // The command's trace entry points.
    unsigned char (*dbg_get_channel_flags)(__vorn_debug_channel *channel);
    int (*dbg_header)(enum __vorn_debug_class cls, __vorn_debug_channel *channel, const char *function);
    int (*dbg_output)(const char *text);
    const char *(*dbg_strdup)(const char *text);
    // Gives a child the signal state the command inherited.
    void (*child_restore_signals)();
    // The layer's one errno-to-error table, so a Linux failure shows as the
    // same error code on every road.
    DWORD (*error_from_errno)(int err);
    // The kernel's hold on a started application, from before its exec: the
    // library makes a close-on-exec pipe, the child arms it between fork and
    // exec (safe there), and the handle takes it over, as CreateProcessW's
    // does; a pair whose child never ran is let go of quietly.  Each takes
    // the two descriptors and sets them to -1.
    void (*child_arm_hold)(const int *ends);
    HANDLE (*process_handle_from_held_pid)(pid_t pid, int *ends);
    void (*release_hold)(int *ends);
};

enum vorn_shellsvc_kind : std::uint32_t {
    VORN_SHELLSVC_FILE = 0,      // an existing file that is not run directly
    VORN_SHELLSVC_DIRECTORY = 1, // an existing directory
    VORN_SHELLSVC_URI = 2,       // a URI with a scheme of two or more characters
    // An existing file or folder to show selected in the desktop's file
    // manager; its folder opens where no file manager takes the request.
    VORN_SHELLSVC_SELECT = 3,
};

inline constexpr std::uint32_t VORN_SHELLSVC_WANT_PROCESS = 0x1; // a waitable process handle
inline constexpr std::uint32_t VORN_SHELLSVC_NEW_SESSION = 0x2;  // start the application in a new session
// The caller ends after this open (SEE_MASK_NOASYNC): nothing in the
// process will look at the desktop's associations again.
inline constexpr std::uint32_t VORN_SHELLSVC_CALLER_ENDS = 0x4;
// Start the application in a new process group of the caller's session (a
// background job on the caller's terminal).
inline constexpr std::uint32_t VORN_SHELLSVC_NEW_GROUP = 0x8;

struct vorn_shellsvc_request {
    std::uint32_t size; // sizeof(vorn_shellsvc_request)
    std::uint32_t kind; // vorn_shellsvc_kind
    // Unix path (absolute) of the file or directory, or the URI's text.
    const char *target;
    // The prog ID (a MIME type or a desktop application id), or null for
    // the default application.
    const char *prog_id;
    // The parameters, already split, ending with a null pointer; given to
    // the application after the arguments its desktop entry makes.
    const char *const *params;
    // Unix working directory (an existing directory), or null for the
    // command's own.
    const char *directory;
    std::uint32_t flags; // VORN_SHELLSVC_*
};

// The library's one exported entry.  TRUE on success, with *process the
// started process's handle when VORN_SHELLSVC_WANT_PROCESS was asked for and
// a process was started (null when the application was activated without a
// new process).  FALSE with the last error set through the host.
using vorn_shellsvc_open_fn = BOOL (*)(const vorn_shellsvc_host *host, const vorn_shellsvc_request *request,
                                       HANDLE *process);
#define VORN_SHELLSVC_ENTRY "vorn_shellsvc_open"

} // extern "C"
