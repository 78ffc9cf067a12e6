// Cross-area pieces of the layer that are not part of the Vorn interface.
// Only the layer and its tests include this.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "vorn/types.h"

// Every handle is a pointer to one of these, first member of the area's own
// object.  CloseHandle checks `magic` and calls `close`, which frees the object.
struct vorn_object {
    static constexpr std::uint32_t live_magic = 0x4e524f56;  // "VORN"
    std::uint32_t magic = live_magic;
    enum class kind : std::uint32_t { process, thread, job, file, find } type;
    void (*close)(vorn_object *self);
};
// The object behind a handle if it is a live object of `type`, else null with
// ERROR_INVALID_HANDLE set.
vorn_object *vorn_handle_object(HANDLE handle, vorn_object::kind type);

// Every handle of kind file, a standard handle or a file that CreateFileW
// opened, is this: the console area writes to what the file area opens.
struct vorn_file_object {
    vorn_object base;
    int fd;
};

// --- names (file area) -----------------------------------------------------
// DOS name (Z:\..., relative, \\?\ or \\?\unix/...) to the Unix path it names,
// after GetFullPathNameW and the case-insensitive lookup of every component.
// True when the directory part exists; the last component need not (the
// path is then the one a new file would get).  False with the last error set
// (3, 123, 206 ...) when it names nothing that can exist on Linux: another
// drive, a missing directory, a character no DOS name may hold.
bool vorn_unix_name_from_dos(const WCHAR *dos, std::string &unix_path);
// Absolute Unix path to its DOS name "Z:\..." (no \\?\ prefix).  False with
// ERROR_INVALID_NAME when the name holds characters a DOS name cannot hold.
bool vorn_dos_name_from_unix(const std::string &unix_path, std::u16string &dos);

// --- command lines (runtime area) ------------------------------------------
// The platform's splitting of a command line into arguments: the exact
// inverse of the command's argument quoting.
std::vector<std::u16string> vorn_split_command_line(const WCHAR *command_line);

// --- processes (process area) ----------------------------------------------
// A process handle for a child of this process that nobody has reaped yet;
// the handle wraps a pidfd (or the pid, where the system has no pidfds) and
// its wait reaps the child.  Null when neither can be had.
HANDLE vorn_process_handle_from_pid(pid_t pid);
