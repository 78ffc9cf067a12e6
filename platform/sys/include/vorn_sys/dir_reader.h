// SPDX-License-Identifier: MIT
// A directory read straight through getdents64.  The file area's search and
// lookup read directories on every launch, and the shell service lists its
// own descriptors; header-only, so that the service, which links none of
// the layer's code, reads them the same way.
#pragma once

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <memory>

#include "vorn_sys/file_calls.h"

namespace vorn_file {

// A directory read straight through getdents64, into a buffer of its own.
// A search reads the current directory and each PATH entry that lacks the
// name, on every launch; opendir's 32 KiB buffer and the three C library
// entries bound at their first call cost more than the few entries such a
// directory mostly has.  The first read goes into a small buffer of the
// reader's own, left as it comes (no page of it is touched for nothing); a
// directory that fills it is read on into a page-sized one taken then.
class dir_reader {
public:
    dir_reader() {}  // provided, so the buffer is never cleared
    dir_reader(const dir_reader &) = delete;
    dir_reader &operator=(const dir_reader &) = delete;
    ~dir_reader()
    {
        if (fd_ >= 0)
            vorn_sys::close_fd(fd_);
    }
    // False with errno set when the directory cannot be opened.
    bool open(const char *path)
    {
        long fd = vorn_sys::open_path(path, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            errno = static_cast<int>(-fd);
            return false;
        }
        fd_ = static_cast<int>(fd);
        return true;
    }
    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Why next() stopped early: ENOMEM when there was no memory for the
    // buffer, otherwise 0.
    int error() const { return error_; }
    // The next entry's name; null at the end, or when the directory cannot
    // be read further.  Deleted entries are skipped, as the C library's
    // reader skips them.
    const char *next()
    {
        for (;;) {
            if (pos_ >= len_) {
                if (!large_ && len_ + sizeof(dirent64) > sizeof small_) {
                    large_.reset(static_cast<char *>(malloc(large_size)));
                    if (!large_) {
                        error_ = ENOMEM;
                        return nullptr;
                    }
                }
                cur_ = large_ ? large_.get() : small_;
                long n = vorn_sys::read_dir(fd_, cur_, large_ ? large_size : sizeof small_);
                if (n <= 0)
                    return nullptr;
                len_ = static_cast<size_t>(n);
                pos_ = 0;
            }
            auto *e = reinterpret_cast<const dirent64 *>(cur_ + pos_);
            pos_ += e->d_reclen;
            if (e->d_ino)
                return e->d_name;
        }
    }

private:
    int fd_ = -1;
    int error_ = 0;
    size_t pos_ = 0, len_ = 0;
    char *cur_ = nullptr;  // the buffer that holds the entries read last
    static constexpr size_t large_size = 4096;
    // From malloc, which aligns it for any entry, and not new: the shell
    // service, which reads its descriptors with this, links no C++ run-time.
    struct release {
        void operator()(char *p) const { free(p); }
    };
    std::unique_ptr<char, release> large_;
    alignas(dirent64) char small_[1024];
};

}  // namespace vorn_file
