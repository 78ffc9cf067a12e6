// SPDX-License-Identifier: MIT
// The console: the standard handles, writes to a terminal (text made safe to
// show, in the terminal's charset) and writes to files and pipes.
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <string_view>

#include "internal.h"
#include "vorn/console.h"
#include "vorn/debug.h"
#include "vorn/errors.h"
#include "vorn/runtime.h"

VORN_DEFAULT_DEBUG_CHANNEL(console);

namespace {

// --- standard handles -------------------------------------------------------

// The three standard handles are static objects around descriptors 0, 1 and
// 2.  CloseHandle of one marks it closed (later writes through it fail with
// ERROR_INVALID_HANDLE, as on the platform) but keeps the descriptor open:
// a freed 0, 1 or 2 would be handed to the next file the process opens, and
// text meant for the user would land in it.
using std_handle = vorn_file_object;

void close_std_handle(vorn_object *)
{
}

std::array<std_handle, 3> std_handles = {{
    {{vorn_object::live_magic, vorn_object::kind::file, close_std_handle}, 0},
    {{vorn_object::live_magic, vorn_object::kind::file, close_std_handle}, 1},
    {{vorn_object::live_magic, vorn_object::kind::file, close_std_handle}, 2},
}};

// The descriptor behind a file handle, or -1 with ERROR_INVALID_HANDLE set.
int handle_fd(HANDLE handle)
{
    vorn_object *obj = vorn_handle_object(handle, vorn_object::kind::file);
    if (!obj)
        return -1;
    return reinterpret_cast<vorn_file_object *>(obj)->fd;
}

// Writes all of `data`, going on after partial writes, EINTR and, on a
// non-blocking descriptor, EAGAIN.  False with errno set on failure;
// `done` tells how much went out.
bool write_all(int fd, const char *data, size_t size, size_t &done)
{
    done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p = {fd, POLLOUT, 0};
            if (poll(&p, 1, -1) >= 0 || errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            errno = EIO;
        return false;
    }
    return true;
}
// --- terminal output --------------------------------------------------------

// The text as a terminal may safely show it, so nothing in a file name can
// move the cursor, rewrite the line the user reads or reorder it: every C0
// control but tab and line feed (carriage return, backspace and bell too)
// becomes its control picture (U+2400 + c), DEL becomes U+2421, and the C1
// controls (with the undecodable bytes 0x80..0x9F, which a terminal would
// take as C1 controls) and the bidirectional embeddings, overrides and
// isolates become U+FFFD.
std::u16string terminal_safe(std::u16string_view text)
{
    std::u16string out(text);
    for (auto &c : out) {
        if (c < 0x20) {
            if (c != u'\t' && c != u'\n')
                c = static_cast<char16_t>(0x2400 + c);
        } else if (c == 0x7F) {
            c = 0x2421;
        } else if ((c >= 0x80 && c <= 0x9F) || (c >= 0xDC80 && c <= 0xDC9F) || (c >= 0x202A && c <= 0x202E) ||
                   (c >= 0x2066 && c <= 0x2069)) {
            c = 0xFFFD;
        }
    }
    return out;
}

}  // namespace

HANDLE GetStdHandle(DWORD which)
{
    switch (which) {
    case STD_INPUT_HANDLE:
        return &std_handles[0];
    case STD_OUTPUT_HANDLE:
        return &std_handles[1];
    case STD_ERROR_HANDLE:
        return &std_handles[2];
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return INVALID_HANDLE_VALUE;
}

BOOL WriteConsoleW(HANDLE console, const void *buffer, DWORD count, LPDWORD written, LPVOID)
{
    if (written)
        *written = 0;
    int fd = handle_fd(console);
    if (fd < 0)
        return FALSE;
    if (!isatty(fd)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!count)
        return TRUE;
    if (!buffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::u16string text = terminal_safe({static_cast<const WCHAR *>(buffer), count});
    std::string charset = vorn_terminal_charset();
    std::string bytes;
    if (charset == "UTF-8") {
        bytes = vorn_utf8_from(text);
    } else {
        if (!vorn_encode_for_terminal(charset.c_str(), text, bytes)) {
            WARN("no converter for the terminal's charset %s; writing UTF-8\n", debugstr_a(charset.c_str()));
            bytes = vorn_utf8_from(text);
        }
    }
    // One write of the whole text, so that it is not torn apart by other
    // writers on the same terminal.
    size_t done;
    if (!write_all(fd, bytes.data(), bytes.size(), done)) {
        vorn_set_last_errno(errno);
        return FALSE;
    }
    if (written)
        *written = count;
    TRACE("%u code units to the terminal on fd %d as %s\n", count, fd, debugstr_a(charset.c_str()));
    return TRUE;
}
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD count, LPDWORD written, LPOVERLAPPED overlapped)
{
    if (written)
        *written = 0;
    if (overlapped) {
        WARN("overlapped writes are not supported\n");
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    int fd = handle_fd(file);
    if (fd < 0)
        return FALSE;
    if (!count)
        return TRUE;
    if (!buffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    size_t done;
    bool ok = write_all(fd, static_cast<const char *>(buffer), count, done);
    int err = errno;
    if (written)
        *written = static_cast<DWORD>(done);
    if (!ok) {
        // A closed pipe (EPIPE) is ERROR_NO_DATA: the caller sees a failed
        // write; the process ignores SIGPIPE, so it lives on.
        vorn_set_last_errno(err);
        return FALSE;
    }
    return TRUE;
}
