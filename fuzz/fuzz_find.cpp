// SPDX-License-Identifier: MIT
// Fuzz target: FindFirstFileW / FindNextFileW patterns in one directory of
// names chosen to sit on the edges of the wildcard rules (several dots, no
// extension, trailing dots, blanks, case, bytes that are not UTF-8, and
// Linux names that no DOS name can hold).
//
// Input: the pattern, bytes made UTF-16 (up to a NUL), without separators.
// Checked: the search ends and closes; every result is terminated inside
// cFileName, is a name "*" also finds (so it exists and can be a DOS name),
// comes once; a pattern with no wildcard, dot or blank finds only names
// equal to it without regard to case; a failure sets the last error.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <string>

#include "fuzz/fuzz_support.h"
#include "vorn/errors.h"
#include "vorn/file.h"

namespace {

const char *const names[] = {
    "a.b.c", "ABC", "abc.txt", "abc", "x", ".hidden", "file with space.doc", "caf\xc3\xa9.TXT", "no_ext",
    "long....dots", "tool.exe.bat", "TOOL.EXE", "ends.", "a", "aa", "aaa.a", "\xff\xfe", "star*", "back\\slash",
    "q?", "trailing ", ".", "..x", "x.y.", "UPPER.Ext",
};

const std::string &directory()
{
    static const std::string dir = [] {
        std::string d = fuzz::tree::get() / "find";
        ::mkdir(d.c_str(), 0755);
        for (const char *n : names) {
            if (std::string(n) == ".")
                continue;
            int fd = ::open((d + "/" + n).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd >= 0)
                ::close(fd);
        }
        ::mkdir((d + "/sub.dir").c_str(), 0755);
        return d;
    }();
    return dir;
}

std::set<std::u16string> find_all(const std::u16string &pattern, bool &ok)
{
    std::set<std::u16string> found;
    WIN32_FIND_DATAW data;
    SetLastError(0);
    HANDLE h = FindFirstFileW(pattern.c_str(), &data);
    ok = h != INVALID_HANDLE_VALUE;
    if (!ok) {
        FUZZ_CHECK(GetLastError() != 0);
        return found;
    }
    int n = 0;
    do {
        FUZZ_CHECK(std::find(std::begin(data.cFileName), std::end(data.cFileName), 0) != std::end(data.cFileName));
        const std::u16string name(data.cFileName);
        FUZZ_CHECK(!name.empty());
        FUZZ_CHECK(found.insert(name).second);
        FUZZ_CHECK(++n < 1000);
    } while (FindNextFileW(h, &data));
    FUZZ_CHECK(GetLastError() == ERROR_NO_MORE_FILES);
    FUZZ_CHECK(!FindNextFileW(h, &data));
    FUZZ_CHECK(FindClose(h));
    return found;
}

char16_t fold(char16_t c)
{
    return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::u16string base = fuzz::wide(directory()) + u"/";
    static const std::set<std::u16string> everything = [&] {
        bool ok;
        std::set<std::u16string> all = find_all(base + u"*", ok);
        FUZZ_CHECK(ok);
        return all;
    }();

    std::string bytes(reinterpret_cast<const char *>(data), size);
    bytes = bytes.substr(0, bytes.find('\0'));
    if (bytes.find_first_of("/\\") != std::string::npos)
        return 0;
    const std::u16string mask = fuzz::wide(bytes);
    bool ok;
    const std::set<std::u16string> found = find_all(base + mask, ok);
    for (const auto &name : found)
        FUZZ_CHECK(everything.count(name));

    bool literal = !mask.empty();
    for (char16_t c : mask)
        if (c == u'*' || c == u'?' || c == u'.' || c == u' ' || c >= 0x80)
            literal = false;
    if (literal) {
        for (const auto &name : found) {
            FUZZ_CHECK(name.size() == mask.size());
            for (size_t i = 0; i < name.size(); ++i)
                FUZZ_CHECK(fold(name[i]) == fold(mask[i]));
        }
    }
    return 0;
}
