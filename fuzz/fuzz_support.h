// SPDX-License-Identifier: MIT
// Shared pieces of the fuzz targets: cutting an input into strings, turning
// bytes into UTF-16 the way the start-up code turns argv, a check that traps,
// and the small fixed tree of files that the name-handling targets work in.
//
// An input is read as a list of byte strings separated by NUL bytes, so a
// corpus file can be written with printf and every piece reaches the code as
// an argument or environment value would (bytes that are not UTF-8 become
// lone surrogates, exactly as at start-up).
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/runtime.h"

namespace fuzz {

// A broken property is a crash: the fuzzer keeps the input, the corpus
// replay fails.  The message says which property broke.
[[noreturn]] inline void fail(const char *what)
{
    fprintf(stderr, "fuzz property broken: %s\n", what);
    fflush(stderr);
    __builtin_trap();
}

#define FUZZ_CHECK(cond)                   \
    do {                                   \
        if (!(cond))                       \
            ::fuzz::fail(#cond);           \
    } while (0)

inline std::vector<std::string> split_pieces(const std::uint8_t *data, std::size_t size)
{
    std::vector<std::string> pieces;
    std::string cur;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            pieces.push_back(std::move(cur));
            cur.clear();
        } else {
            cur.push_back(static_cast<char>(data[i]));
        }
    }
    pieces.push_back(std::move(cur));
    return pieces;
}

// Arguments: the pieces of a non-empty input, where a NUL at the very end
// closes the last argument instead of starting an empty one ("\0" is one
// empty argument, "a\0\0" the arguments a and the empty one).
inline std::vector<std::string> split_arguments(const std::uint8_t *data, std::size_t size)
{
    std::vector<std::string> pieces = split_pieces(data, size);
    if (size && data[size - 1] == 0)
        pieces.pop_back();
    return pieces;
}

inline std::u16string wide(std::string_view bytes)
{
    return vorn_utf16_from_bytes(bytes);
}

// Replaces every '~' with `root`, so corpus entries can name the tree
// without knowing where the temporary directory went.
inline std::string expand_root(std::string s, const std::string &root)
{
    std::string out;
    for (char c : s) {
        if (c == '~')
            out += root;
        else
            out.push_back(c);
    }
    return out;
}

// The tree, made once per process under $TMPDIR and removed at exit (a
// crash leaves it behind):
//   cwd/        the current directory of the targets that search
//     tool.bat  readme.txt  sub/app.exe
//   bin/        tool.exe  tool.com  prog  prog.exe.cmd  "sp ace.exe"  .bat
//   apps/       Tool.EXE  x.y.z  dir.exe/
//   a;b/        tool.cmd
//   empty/
class tree {
public:
    static const tree &get()
    {
        static tree t;
        return t;
    }
    const std::string &root() const { return root_; }
    std::string operator/(const char *name) const { return root_ + "/" + name; }

private:
    tree()
    {
        const char *base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/grelt-fuzz-XXXXXX";
        if (!mkdtemp(tmpl.data()))
            fail("mkdtemp");
        root_ = tmpl;
        for (const char *d : {"cwd", "cwd/sub", "bin", "apps", "apps/dir.exe", "a;b", "empty"})
            ::mkdir((*this / d).c_str(), 0755);
        for (const char *f : {"cwd/tool.bat", "cwd/readme.txt", "cwd/sub/app.exe", "bin/tool.exe", "bin/tool.com",
                              "bin/prog", "bin/prog.exe.cmd", "bin/sp ace.exe", "bin/.bat", "apps/Tool.EXE",
                              "apps/x.y.z", "a;b/tool.cmd"}) {
            int fd = ::open((*this / f).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
            if (fd >= 0)
                ::close(fd);
        }
    }
    ~tree()
    {
        // Everything under the root, whatever a target added, deepest first.
        nftw(root_.c_str(), [](const char *p, const struct stat *, int, FTW *) { return ::remove(p), 0; }, 16,
             FTW_DEPTH | FTW_PHYS);
    }
    std::string root_;
};

}  // namespace fuzz
