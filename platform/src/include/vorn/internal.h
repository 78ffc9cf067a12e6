// SPDX-License-Identifier: MIT
// Cross-area pieces of the layer that are not part of the Vorn interface.
// Private to the layer: its directory is on the include path of the layer's
// own sources only.  The cross-area functions that tests reach too are in
// vorn/testing.h, included here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "vorn/testing.h"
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

// --- processes (process area) ----------------------------------------------
// The head of a file, as the kernel looks at it to run the file: the ELF
// magic or a #! line.  Both the process area (the kind and machine of an
// image, a script's interpreter) and the shell's choice of running a file
// directly read it here.
struct vorn_image_head {
    enum class kind { other, elf, script };
    kind type = kind::other;
    size_t size = 0;  // the bytes read
    // As much as the kernel reads of a #! line; an ELF header's machine is
    // within its first 20 bytes.
    unsigned char bytes[256] = {};
};
// Reads the head of the regular file `path`, without hanging on a FIFO.  0,
// or the errno of what failed: EISDIR for a directory, ENOEXEC for any other
// file that is not regular.
int vorn_read_image_head(const char *path, vorn_image_head &head);
// Lets through the polite signals that the start of a program held back.
void vorn_process_release_held_signals();
// Whether this process has a controlling terminal, which a program with a
// console of its own then shares (the shell's placement follows the same
// rule as CreateProcessW's).
bool vorn_has_controlling_terminal();
