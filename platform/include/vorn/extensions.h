// SPDX-License-Identifier: MIT
// The layer's own calls beyond the Vorn interface: the name mapping behind
// every file call, the platform's splitting of command lines and process
// handles for children this process started itself.  The layer uses them
// across its areas and hands them to the shell service; tests and fuzzers
// call them to reach one rule directly.  The command never includes this.
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/types.h"

// --- names (file area) -----------------------------------------------------
// The mapping and the lookup behind every file interface, each tested on its
// own (tests/files, tests/search, the fullpath fuzzer) rather than only
// through CreateFileW and the search.
//
// The two directions of the name mapping, each the exact inverse of the
// other: a character that a DOS name cannot hold, or a dot or space that ends
// a component, stands in the DOS name as U+F000 plus its value, and the way
// back undoes exactly that, where the way there writes it.
//
// Absolute Unix path to its DOS name "Z:\..." (no \\?\ prefix); repeated
// slashes collapse, "." and ".." stay.  False with ERROR_INVALID_NAME for a
// relative path and for a name that has no DOS name: one holding a
// private-use character that the way back would read as another character.
bool vorn_dos_name_from_unix(const std::string &unix_path, std::u16string &dos);
// DOS name (Z:\..., relative, \\?\ or \\?\unix/...) to the Unix path it names,
// after GetFullPathNameW and the case-insensitive lookup of every component.
// True when the directory part exists; the last component need not (the
// path is then the one a new file would get).  False with the last error set
// (3, 123, 206 ...) when it names nothing that can exist on Linux: another
// drive, a missing directory, a character no DOS name may hold.
bool vorn_unix_name_from_dos(const WCHAR *dos, std::string &unix_path);
// The Unix path that a DOS name (as above) stands for as it is written,
// nothing looked up: what vorn_unix_name_from_dos gives whenever that path
// exists, so a caller that opens the file anyway tries it first.  False with
// the last error set for a name that stands for no Unix path.
bool vorn_unix_name_as_written(const WCHAR *dos, std::string &unix_path);

// --- command lines (runtime area) ------------------------------------------
// The command's quoting is tested and fuzzed against these splits.
//
// The platform's splitting of a command line into arguments: the exact
// inverse of the command's argument quoting.
std::vector<std::u16string> vorn_split_command_line(const WCHAR *command_line);
// The split of a CreateProcessW command line (the program's token first, by
// the platform's program-name rule: when the line begins with `application`
// in double quotes, exactly that; otherwise up to the next space or tab
// outside double quotes, with backslashes literal), as the Unix bytes of each
// argument (vorn_bytes_from_utf16 of each), terminated, in one block sized once: what a new process's argv
// points into.  Linear in the line's length, one allocation for the bytes.
// With `program`, the program's token also as it is in UTF-16.  False when
// the block cannot be allocated.
struct vorn_argument_block {
    struct free_bytes {
        void operator()(char *p) const { std::free(p); }
    };
    std::unique_ptr<char, free_bytes> bytes;  // from vorn_malloc_filled
    std::vector<size_t> offsets;  // where each argument begins in `bytes`
    size_t size() const { return offsets.size(); }
    char *operator[](size_t i) const { return bytes.get() + offsets[i]; }
};
bool vorn_split_process_command_line_bytes(const WCHAR *application, const WCHAR *command_line,
                                           vorn_argument_block &block, std::u16string *program = nullptr);

// --- processes (process area) ----------------------------------------------
// The shell part hands its children to the caller through this; the process
// tests wrap children they start themselves.
//
// A process handle for a child of this process that nobody has reaped yet;
// the handle wraps a pidfd (or the pid, where the system has no pidfds) and
// its wait reaps the child.  Null when neither can be had.
HANDLE vorn_process_handle_from_pid(pid_t pid);
