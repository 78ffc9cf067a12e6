// SPDX-License-Identifier: MIT
// Fuzz target: the command's executable search over fuzzed PATH, PATHEXT and
// names, in the small fixed tree (see fuzz_support.h) with its cwd/ as the
// current directory.
//
// Input: PATH, PATHEXT and the name, separated by NUL bytes; a piece that is
// a lone '!' leaves the variable unset, and '~' stands for the tree's Unix
// root.  Checked: no write past the fixed arrays (sanitizers), a find is an
// existing object whose full path fits MAX_PATH and, for a bare name, holds
// a backslash followed by the name, and is no directory when it is that
// name alone without an extension; no find leaves the result alone.
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "programs/grelt/grelt.h"

using namespace grelt;

namespace {

void set_or_unset(const char *var, const std::vector<std::string> &pieces, size_t i, const std::string &root)
{
    if (i >= pieces.size() || pieces[i] == "!")
        unsetenv(var);
    else
        setenv(var, fuzz::expand_root(pieces[i], root).c_str(), 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The search's trace line is not what is fuzzed here.
    setenv("VORNDEBUG", "-all", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const fuzz::tree &tree = fuzz::tree::get();
    static const bool in_tree = chdir((tree / "cwd").c_str()) == 0;
    FUZZ_CHECK(in_tree);

    const std::vector<std::string> pieces = fuzz::split_pieces(data, size);
    set_or_unset("PATH", pieces, 0, tree.root());
    set_or_unset("PATHEXT", pieces, 1, tree.root());
    const std::u16string name =
        fuzz::wide(pieces.size() > 2 ? fuzz::expand_root(pieces[2], tree.root()) : std::string("tool"));

    WCHAR *const untouched = reinterpret_cast<WCHAR *>(0x1);
    WCHAR *found = untouched;
    if (search_path(name.c_str(), &found)) {
        FUZZ_CHECK(found != untouched && found != nullptr);
        const std::u16string result(found);
        FUZZ_CHECK(result.size() < MAX_PATH);
        const DWORD attributes = GetFileAttributesW(found);
        FUZZ_CHECK(attributes != INVALID_FILE_ATTRIBUTES);
        if (!wcspbrk(name.c_str(), u"/\\:")) {
            // Directory, backslash, the name, then an extension (which
            // may hold separators of its own).
            FUZZ_CHECK(result.find(u"\\" + name) != std::u16string::npos);
            // The name alone, without an extension of its own, was tested
            // through an empty segment (a segment without a backslash
            // cannot end the same way): that finds no directory.
            const std::u16string tail = u"\\" + name;
            const bool bare_stem = result.size() >= tail.size() &&
                                   result.compare(result.size() - tail.size(), tail.size(), tail) == 0;
            const char *pathext = getenv("PATHEXT");
            if (bare_stem && !name.empty() && !wcschr(name.c_str(), u'.') && !(pathext && strchr(pathext, '\\')))
                FUZZ_CHECK(!(attributes & FILE_ATTRIBUTE_DIRECTORY));
        }
        std::free(found);
    } else {
        FUZZ_CHECK(found == untouched);
    }
    return 0;
}
