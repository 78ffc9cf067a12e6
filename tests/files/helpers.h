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
// on its own here: every character a DOS name cannot hold, and each dot or
// space of the run that ends a component, becomes U+F000 plus its value.
// "." and ".." stay path syntax.
inline std::u16string mapped(const std::string &unix_path)
{
    const std::u16string u = vorn_utf16_from_bytes(unix_path);
    std::u16string d = u"Z:";
    for (size_t i = 0; i < u.size();) {
        if (u[i] == u'/') {
            d.push_back(u'\\');
            ++i;
            continue;
        }
        size_t end = u.find(u'/', i);
        if (end == std::u16string::npos)
            end = u.size();
        std::u16string comp = u.substr(i, end - i);
        if (comp != u"." && comp != u"..") {
            size_t run = comp.size();
            while (run > 0 && (comp[run - 1] == u'.' || comp[run - 1] == u' '))
                --run;
            for (size_t k = 0; k < comp.size(); ++k) {
                const char16_t c = comp[k];
                if (c < 0x20 || std::u16string_view(u"\\:*?\"<>|").find(c) != std::u16string_view::npos || k >= run)
                    comp[k] = static_cast<char16_t>(0xF000 + c);
            }
        }
        d += comp;
        i = end;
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
