// SPDX-License-Identifier: MIT
// Fuzz target: the command's argument quoting against the layer's splitting.
//
// Input: NUL-separated byte strings, the arguments behind the target; each
// becomes UTF-16 as the start-up code makes it.  build_command_line joins
// them, vorn_split_command_line must give back exactly the same arguments,
// both for the parameter string alone and for the whole command line that
// the creation road hands to CreateProcessW ("target" params).
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "programs/grelt/grelt.h"
#include "vorn/testing.h"

using namespace grelt;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::vector<std::u16string> args;
    if (size) {
        for (const std::string &piece : fuzz::split_arguments(data, size))
            args.push_back(fuzz::wide(piece));
    }
    std::vector<WCHAR *> argv;
    size_t capacity = 1;
    for (auto &a : args) {
        argv.push_back(a.data());
        capacity += 2 * a.size() + 3;
    }
    argv.push_back(nullptr);

    WCHAR *params = build_command_line(argv.data());
    FUZZ_CHECK(params != nullptr);
    const std::u16string joined(params);
    FUZZ_CHECK(joined.size() < capacity);
    if (args.empty())
        FUZZ_CHECK(joined.empty());

    FUZZ_CHECK(vorn_split_command_line(params) == args);

    // The creation road's command line: the quoted target, one space, the
    // parameter string.
    std::u16string line = u"\"Z:\\usr\\bin\\probe\" " + joined;
    std::vector<std::u16string> want = {u"Z:\\usr\\bin\\probe"};
    want.insert(want.end(), args.begin(), args.end());
    FUZZ_CHECK(vorn_split_command_line(line.c_str()) == want);

    HeapFree(GetProcessHeap(), 0, params);
    return 0;
}
