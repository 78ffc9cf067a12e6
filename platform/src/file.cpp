// SPDX-License-Identifier: MIT
// Files: opening one (CreateFileW), the attributes of one (GetFileAttributesW)
// and the name of an open one (GetFinalPathNameByHandleW).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "file_internal.h"
#include "vorn/debug.h"
#include "vorn/errors.h"
#include "vorn/file.h"
#include "vorn/runtime.h"

// Turns Unix files into the handles and attribute bits of the file interface. Names go through
// resolve() first, which yields a Unix path with its case corrected and a stat of it; the
// attributes come straight from that result, while an open adds its own flags and wraps the
// descriptor in a vorn_file_object. The handle is the address of that object's base, whose close
// callback gives back both descriptor and memory. The name query runs the other way, from the
// descriptor through /proc to a DOS name.
VORN_DEFAULT_DEBUG_CHANNEL(file);

using namespace vorn_file;

namespace {

using file_object = vorn_file_object;

void close_file(vorn_object *self)
{
    auto *f = reinterpret_cast<file_object *>(self);
    // The object owns its descriptor, so both go together and no copy of the handle may be used
    // afterwards.
    close(f->fd);
    delete f;
}

}  // namespace

namespace vorn_file {

DWORD attributes_of(const struct stat &st, std::string_view name)
{
    DWORD a = 0;
    if (S_ISDIR(st.st_mode))
        a |= FILE_ATTRIBUTE_DIRECTORY;
    else if (S_ISREG(st.st_mode))
        a |= FILE_ATTRIBUTE_ARCHIVE;
    // Judged by the mode bits alone, not by what the caller may do: one write bit for owner, group
    // or others is enough to clear read-only.
    if (!(st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)))
        a |= FILE_ATTRIBUTE_READONLY;
    size_t slash = name.rfind('/');
    std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    // The size test keeps "." and an empty last part (a path ending in a slash) from counting as
    // hidden. A regular ".profile" of mode 0644 gives ARCHIVE | HIDDEN.
    if (last.size() > 1 && last[0] == '.' && last != "..")
        a |= FILE_ATTRIBUTE_HIDDEN;
    // NORMAL stands only alone: a writable FIFO without a leading dot sets no bit above and gets
    // it.
    return a ? a : FILE_ATTRIBUTE_NORMAL;
}

}  // namespace vorn_file

DWORD GetFileAttributesW(LPCWSTR name)
{
    lookup r;
    if (!resolve(name, r))
        return INVALID_FILE_ATTRIBUTES;
    // A true resolve() does not mean that the file exists; r.err holds the reason.
    if (!r.exists) {
        vorn_set_last_errno(r.err);
        return INVALID_FILE_ATTRIBUTES;
    }
    return attributes_of(r.st, r.path);
}

HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD creation, DWORD flags,
                   HANDLE template_file)
{
    (void)share;  // Linux has no share modes to enforce; every open shares all.
    (void)sa;     // the layer's descriptors are never inherited
    (void)template_file;
    // Attribute bits only matter when a file is made, and Linux files have
    // none of them; other flags (overlapped, no buffering, delete on close)
    // have no meaning here.
    constexpr DWORD attribute_bits = 0xFFFF;
    if (flags & ~(attribute_bits | FILE_FLAG_BACKUP_SEMANTICS))
        WARN("flags %#x ignored for %s\n", static_cast<unsigned>(flags), debugstr_w(name));
    int oflags = O_CLOEXEC | O_NOCTTY;
    bool read = access & GENERIC_READ, write = access & GENERIC_WRITE;
    if (read && write)
        oflags |= O_RDWR;
    else if (write)
        oflags |= O_WRONLY;
    else if (read)
        oflags |= O_RDONLY;
    else
        oflags |= O_PATH;
    switch (creation) {
    // If "foo" exists and "FOO" is asked for, r.path is already "foo", so O_EXCL fails on it
    // instead of making a second file.
    case CREATE_NEW: oflags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: oflags |= O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: oflags |= O_CREAT; break;
    case TRUNCATE_EXISTING: oflags |= O_TRUNC; break;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // With O_PATH, open ignores O_CREAT and O_TRUNC, so a call without read or write access that
    // creates or truncates needs a real access mode.
    if ((oflags & O_PATH) && (oflags & (O_CREAT | O_TRUNC))) {
        oflags &= ~O_PATH;
        oflags |= O_RDONLY;
    }

    lookup r;
    if (!resolve(name, r))
        return INVALID_HANDLE_VALUE;
    // Only OPEN_EXISTING and TRUNCATE_EXISTING need the file to be there already.
    if (!r.exists && creation != CREATE_NEW && creation != CREATE_ALWAYS && creation != OPEN_ALWAYS) {
        vorn_set_last_errno(r.err);
        return INVALID_HANDLE_VALUE;
    }
    if (r.exists && S_ISDIR(r.st.st_mode) && !(flags & FILE_FLAG_BACKUP_SEMANTICS)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    // Opening a FIFO (or a device that waits for a peer) must not block the
    // caller: open without waiting, then give the descriptor its ordinary
    // blocking reads and writes back.
    int fd = open(r.path.c_str(), oflags | O_NONBLOCK, 0666);
    if (fd < 0) {
        vorn_set_last_errno(errno);
        return INVALID_HANDLE_VALUE;
    }
    // F_SETFL replaces the whole set of status flags, hence the read first. An O_PATH descriptor
    // does no I/O and refuses F_SETFL.
    if (!(oflags & O_PATH)) {
        int fl = fcntl(fd, F_GETFL);
        if (fl >= 0)
            fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    }
    struct stat st;
    // The earlier test used the lookup's stat; this one asks the descriptor itself, in case the
    // name came to mean a directory in between.
    if (!(flags & FILE_FLAG_BACKUP_SEMANTICS) && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    auto *f = new (std::nothrow) file_object{};
    if (!f) {
        // No object owns the descriptor yet, so it is closed by hand.
        close(fd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    f->base.type = vorn_object::kind::file;
    f->base.close = close_file;
    f->fd = fd;
    TRACE("%s opened as %s, fd %d\n", debugstr_w(name), debugstr_a(r.path.c_str()), fd);
    return &f->base;
}

DWORD GetFinalPathNameByHandleW(HANDLE file, LPWSTR buffer, DWORD size, DWORD flags)
{
    vorn_object *o = vorn_handle_object(file, vorn_object::kind::file);
    if (!o)
        return 0;
    constexpr DWORD volume_name_none = 0x4, file_name_opened = 0x8;
    if (flags & ~(volume_name_none | file_name_opened)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string link = "/proc/self/fd/" + std::to_string(reinterpret_cast<file_object *>(o)->fd);
    std::string target(PATH_MAX, '\0');
    for (;;) {
        ssize_t n = readlink(link.c_str(), target.data(), target.size());
        if (n < 0) {
            vorn_set_last_errno(errno);
            return 0;
        }
        // readlink cuts a long target silently and adds no terminator, so a completely filled
        // buffer may be a cut one: it is doubled and read again.
        if (static_cast<size_t>(n) < target.size()) {
            target.resize(static_cast<size_t>(n));
            break;
        }
        target.resize(target.size() * 2);
    }
    std::u16string dos;
    if (!vorn_dos_name_from_unix(target, dos)) {
        // Sockets, pipes, and names holding a character of the mapping's own.
        TRACE("%s has no DOS name\n", debugstr_a(target.c_str()));
        SetLastError(ERROR_INVALID_NAME);
        return 0;
    }
    std::u16string out;
    // Dropping two characters removes the drive: "Z:\tmp\a" becomes "\tmp\a".
    if (flags & volume_name_none)
        out = dos.substr(2);
    else
        out = std::u16string(verbatim_prefix) + dos;
    // Sizes count characters, not bytes. For "\tmp\a" (6), a size of 6 returns 7, the room needed
    // with the terminator, and writes nothing; a size of 7 writes the name and returns 6.
    if (!buffer || size <= out.size())
        return static_cast<DWORD>(out.size() + 1);
    std::memcpy(buffer, out.data(), out.size() * sizeof(WCHAR));
    buffer[out.size()] = 0;
    return static_cast<DWORD>(out.size());
}
