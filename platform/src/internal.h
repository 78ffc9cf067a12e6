// SPDX-License-Identifier: MIT
// Cross-area pieces of the layer that are not part of the Vorn interface.
// Private to the layer: it sits beside the layer's own sources.  The
// cross-area functions that the shell service and tests reach too are in
// vorn/extensions.h, included here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "vorn/extensions.h"
#include "vorn/types.h"

// The layer's one ASCII case rule, for names the platform compares without
// regard to case in ASCII only (drive letters, code-set and module names,
// language tags): the letters A to Z and a to z, whatever the character
// type, so no locale can change what matches.
template <typename C>
constexpr C vorn_ascii_lower(C c)
{
    return c >= C('A') && c <= C('Z') ? static_cast<C>(c + ('a' - 'A')) : c;
}
template <typename C>
constexpr C vorn_ascii_upper(C c)
{
    return c >= C('a') && c <= C('z') ? static_cast<C>(c - ('a' - 'A')) : c;
}
template <typename C>
constexpr bool vorn_ascii_iequal(std::basic_string_view<C> a, std::basic_string_view<C> b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (vorn_ascii_lower(a[i]) != vorn_ascii_lower(b[i]))
            return false;
    return true;
}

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
// The shell service's side of the kernel's hold on a program from before its
// exec (vorn_shellsvc_host): a process handle for a child that armed the
// hold on the pair `hold` before its exec, which takes the pair over (both
// set to -1) as CreateProcessW's does, or lets go of it on failure; the
// arming itself, between fork and exec; and a pair let go of quietly (both
// set to -1) when its child never ran.
HANDLE vorn_process_handle_from_held_pid(pid_t pid, int *hold);
void vorn_process_child_arm_hold(const int *ends);
void vorn_process_release_hold(int *ends);
// Whether this process has a controlling terminal, which a program with a
// console of its own then shares (the shell's placement follows the same
// rule as CreateProcessW's).
bool vorn_has_controlling_terminal();
