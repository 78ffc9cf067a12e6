// SPDX-License-Identifier: MIT
// Cross-area pieces of the layer that are not part of the Vorn interface.
// Only the layer and its tests include this.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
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

// --- code pages (code page area) --------------------------------------------
// What the console takes from the code pages to write to a terminal.
//
// UTF-16 to UTF-8 with the layer's lossless rule for escaped bytes.
std::string vorn_utf8_from(std::u16string_view in);
// The terminal's character set as the user's locale names it: "UTF-8" under
// a UTF-8 locale; the locale's own codeset when it names one or when the
// locale is installed; "ASCII" for the C and POSIX locales.
std::string vorn_terminal_charset();
// `text`, already safe as characters, appended to `out` in the terminal's
// charset `charset`, where no character becomes a control byte: one that
// would is shown as its best fit, else the replacement character, else '?'.
// False when iconv has no converter.
bool vorn_encode_for_terminal(const char *charset, std::u16string_view text, std::string &out);

// --- names (file area) -----------------------------------------------------
// The two directions of the name mapping: a character that a DOS name cannot
// hold, or a dot or space that ends a component, stands in the DOS name as
// U+F000 plus its value, and U+F001 to U+F07F (U+F02F excepted) map back.
//
// Absolute Unix path to its DOS name "Z:\..." (no \\?\ prefix); repeated
// slashes collapse, "." and ".." stay.  False with ERROR_INVALID_NAME for a
// relative path and for a name that itself holds a character that maps back.
bool vorn_dos_name_from_unix(const std::string &unix_path, std::u16string &dos);
// The way back, without looking anything up: the Unix path that a full DOS
// name (Z:\..., as GetFullPathNameW gives it, \\?\Z:\... too) stands for.
// False with the last error set for another drive (3) or a character that no
// DOS name may hold (123: a user's ':' or '*'; the mapped forms name those).
bool vorn_unix_path_from_dos(std::u16string_view full, std::string &unix_path);
// DOS name (Z:\..., relative, \\?\ or \\?\unix/...) to the Unix path it names,
// after GetFullPathNameW and the case-insensitive lookup of every component.
// True when the directory part exists; the last component need not (the
// path is then the one a new file would get).  False with the last error set
// (3, 123, 206 ...) when it names nothing that can exist on Linux: another
// drive, a missing directory, a character no DOS name may hold.
bool vorn_unix_name_from_dos(const WCHAR *dos, std::string &unix_path);

// --- command lines (runtime area) ------------------------------------------
// The platform's splitting of a command line into arguments: the exact
// inverse of the command's argument quoting.
std::vector<std::u16string> vorn_split_command_line(const WCHAR *command_line);
// A CreateProcessW command line: the program's token first, then the split
// arguments behind it; empty for a line of blanks only.  The token is the
// platform's program-name rule: when the line begins with `application` in
// double quotes, exactly that; otherwise up to the next space or tab outside
// double quotes, with backslashes literal (and the quotes dropped).
std::vector<std::u16string> vorn_split_process_command_line(const WCHAR *application, const WCHAR *command_line);

// --- processes (process area) ----------------------------------------------
// A process handle for a child of this process that nobody has reaped yet;
// the handle wraps a pidfd (or the pid, where the system has no pidfds) and
// its wait reaps the child.  Null when neither can be had.
HANDLE vorn_process_handle_from_pid(pid_t pid);
