// SPDX-License-Identifier: MIT
// Helpers of the name-space tests: DOS names of temporary paths, a working
// directory that is restored, and a way to run a piece of this program again
// in a fresh process (for trace output, or as an unprivileged user).
#pragma once

#include <grp.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <string_view>

#include "mapping_rules.h"
#include "run.h"
#include "vorn/runtime.h"

namespace files_test {

// "Z:" and the Unix path with backslashes.
inline std::u16string dos(const std::string &unix_path)
{
    std::u16string d = u"Z:" + vorn_utf16_from_bytes(unix_path);
    for (auto &c : d)
        if (c == u'/')
            c = u'\\';
    return d;
}

// The DOS name of an absolute Unix path as the layer maps it, written out
// on its own here: every character a DOS name cannot hold, and a dot or a
// space that ends a component, becomes U+F000 plus its value.
inline std::u16string mapped(const std::string &unix_path)
{
    const std::u16string u = vorn_utf16_from_bytes(unix_path);
    std::u16string d = u"Z:";
    for (size_t i = 0; i < u.size(); ++i) {
        char16_t c = u[i];
        if (c == u'/') {
            d.push_back(u'\\');
            continue;
        }
        const bool ends = i + 1 == u.size() || u[i + 1] == u'/';
        const bool dots_only = (c == u'.' && (i == 0 || u[i - 1] == u'/')) ||
                               (c == u'.' && i >= 1 && u[i - 1] == u'.' && (i == 1 || u[i - 2] == u'/'));
        const bool special = c < 0x20 || std::u16string_view(u"\\:*?\"<>|").find(c) != std::u16string_view::npos;
        if (special || (ends && (c == u'.' || c == u' ') && !dots_only))
            c = static_cast<char16_t>(0xF000 + c);
        d.push_back(c);
    }
    return d;
}

using mapping_rules::has_dos_name;

inline std::string utf8(const std::u16string &s)
{
    return vorn_bytes_from_utf16(s);
}

// Changes the working directory for the life of the object.
class Cwd {
public:
    explicit Cwd(const std::string &dir)
    {
        char buf[PATH_MAX];
        if (getcwd(buf, sizeof buf))
            old_ = buf;
        if (chdir(dir.c_str()) != 0)
            throw std::runtime_error("chdir " + dir);
    }
    ~Cwd()
    {
        if (!old_.empty())
            (void)!chdir(old_.c_str());
    }

private:
    std::string old_;
};

// Runs `body` in a forked child, as the unprivileged user nobody when this
// process is root (so permissions are enforced), and returns its exit
// status: the body's result, or 255 when it could not drop privileges.
inline int in_unprivileged_child(const std::function<int()> &body)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                               setresuid(65534, 65534, 65534) != 0))
            _exit(255);
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 254;
}

// The path of this program, to run it again with GRELT_TEST_CHILD set.
inline std::string self_path()
{
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

}  // namespace files_test
