// SPDX-License-Identifier: MIT
// Helpers of the name-space tests: DOS names of temporary paths, a working
// directory that is restored, and a way to run a piece of this program again
// in a fresh process (for trace output, or as an unprivileged user).
#pragma once

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "mapping_rules.h"
#include "run.h"
#include "support.h"
#include "unprivileged.h"
#include "vorn/runtime.h"

namespace files_test {

using support::dos;
using support::utf8;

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
// process is root (so permissions are enforced), who must be able to reach
// each of `reach`.  Returns the body's result (0 to 254), 254 too when the
// child died, or 255 when it could not become nobody, with the reason in
// `why`.
inline int in_unprivileged_child(const std::function<int()> &body, const std::vector<std::string> &reach = {},
                                 std::string *why = nullptr)
{
    const unprivileged::Verdict v = unprivileged::in_child([&] {
        if (geteuid() == 0) {
            if (std::string cannot = unprivileged::become_nobody({}, reach); !cannot.empty())
                return unprivileged::Verdict::cannot_check(cannot);
        }
        const int result = body();
        return result == 0 ? unprivileged::Verdict{} : unprivileged::Verdict::fail(std::to_string(result));
    });
    switch (v.kind) {
    case unprivileged::Verdict::passed: return 0;
    case unprivileged::Verdict::cannot:
        if (why)
            *why = v.text;
        return 255;
    case unprivileged::Verdict::failed: break;
    }
    // A result of the body, or what kept the child from giving one.
    const bool number = !v.text.empty() && v.text.find_first_not_of("0123456789") == std::string::npos;
    return number ? std::min(std::stoi(v.text), 254) : 254;
}

// The path of this program, to run it again with GRELT_TEST_CHILD set.
inline std::string self_path()
{
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

}  // namespace files_test
