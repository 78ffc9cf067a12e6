// SPDX-License-Identifier: MIT
// Fuzz target: GetFullPathNameW and the mapping between DOS and Unix names.
//
// Input: two bytes of buffer size, then the name (bytes, made UTF-16 as the
// start-up code does; the byte '~' stands for the fixed tree's Unix root).
// Checked:
//  - the return-value rules: 0 with a last error on failure; on success the
//    length without terminator, the text terminated there and the file part
//    inside it; when the buffer is too small the size needed with the
//    terminator, which a second call with that size then fills;
//  - results stay bounded (32767 units) and absolute, and a full path is its
//    own full path;
//  - the lookup of the Unix name behind a DOS name (case-insensitive, through
//    the real file system) never fails in any way but with a last error;
//  - the name mapping: every Unix name without the mapping's own characters
//    has a DOS name that is its own full path and comes back unchanged, both
//    as a name in the tree and as a Unix path of its own.
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "tests/files/mapping_rules.h"
#include "vorn/errors.h"
#include "vorn/file.h"
#include "vorn/testing.h"

namespace {

constexpr size_t max_full = 32767;

bool absolute_form(const std::u16string &s)
{
    if (s.rfind(u"\\\\", 0) == 0)
        return true;  // \\?\ and UNC names
    return s.size() >= 3 && s[0] >= u'A' && s[0] <= u'Z' && s[1] == u':' && s[2] == u'\\';
}

std::u16string full_of(const std::u16string &name)
{
    DWORD need = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
    if (!need)
        return u"";
    std::u16string out(need, u'\0');
    DWORD got = GetFullPathNameW(name.c_str(), need, out.data(), nullptr);
    FUZZ_CHECK(got == need - 1);
    out.resize(got);
    return out;
}

// A Unix path without empty, "." or ".." components: the one kind whose DOS
// name must be its own full path and come back byte for byte.
bool plain_path(const std::string &p)
{
    if (p.empty() || p[0] != '/' || p.back() == '/')
        return false;
    for (size_t i = 1; i <= p.size();) {
        size_t j = p.find('/', i);
        if (j == std::string::npos)
            j = p.size();
        std::string_view c(p.data() + i, j - i);
        if (c.empty() || c == "." || c == "..")
            return false;
        i = j + 1;
    }
    return true;
}

void check_mapping(const std::string &unix_name, bool exists_parent)
{
    std::u16string dos;
    SetLastError(0);
    const bool ok = vorn_dos_name_from_unix(unix_name, dos);
    FUZZ_CHECK(ok == mapping_rules::has_dos_name(unix_name));
    if (!ok) {
        FUZZ_CHECK(GetLastError() == ERROR_INVALID_NAME);
        return;
    }
    FUZZ_CHECK(dos.rfind(u"Z:\\", 0) == 0);
    if (!plain_path(unix_name) || dos.size() >= max_full)
        return;
    FUZZ_CHECK(full_of(dos) == dos);
    std::string back;
    FUZZ_CHECK(vorn_unix_path_from_dos(dos, back));
    FUZZ_CHECK(back == unix_name);
    if (exists_parent) {
        FUZZ_CHECK(vorn_unix_name_from_dos(dos.c_str(), back));
        FUZZ_CHECK(back == unix_name);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const fuzz::tree &tree = fuzz::tree::get();
    static const bool in_tree = chdir((tree / "cwd").c_str()) == 0;
    (void)in_tree;
    if (size < 2)
        return 0;
    const DWORD bufsize = static_cast<DWORD>(data[0] | (data[1] << 8));
    const std::string bytes = fuzz::expand_root(std::string(reinterpret_cast<const char *>(data + 2), size - 2),
                                                tree.root());
    // A NUL ends the name, as it would in any caller.
    const std::u16string name = fuzz::wide(bytes.substr(0, bytes.find('\0')));

    // Exactly `bufsize` units on the heap: writing past them is a report.
    auto *buf = static_cast<WCHAR *>(std::malloc(bufsize ? bufsize * sizeof(WCHAR) : 1));
    WCHAR *part = reinterpret_cast<WCHAR *>(1);
    SetLastError(0);
    const DWORD ret = GetFullPathNameW(name.c_str(), bufsize, bufsize ? buf : nullptr, &part);
    if (ret == 0) {
        FUZZ_CHECK(GetLastError() != 0);
    } else if (ret < bufsize) {
        FUZZ_CHECK(buf[ret] == 0);
        const std::u16string full(buf, ret);
        FUZZ_CHECK(full.find(u'\0') == std::u16string::npos);
        FUZZ_CHECK(full.size() < max_full);
        FUZZ_CHECK(absolute_form(full));
        FUZZ_CHECK(part != reinterpret_cast<WCHAR *>(1));
        FUZZ_CHECK(part == nullptr || (part > buf && part < buf + ret));
        if (part)
            FUZZ_CHECK(part[-1] == u'\\');
        // What a full path names, it names fully.  (GRELT_FUZZ_SKIP_IDEMPOTENCE
        // set lets a run look past a fault of this kind that is already known.)
        static const bool skip_idempotence = getenv("GRELT_FUZZ_SKIP_IDEMPOTENCE") != nullptr;
        if (!skip_idempotence)
            FUZZ_CHECK(full_of(full) == full);
        // The size rule agrees with the text.
        FUZZ_CHECK(GetFullPathNameW(name.c_str(), 0, nullptr, nullptr) == ret + 1);
    } else {
        FUZZ_CHECK(ret <= max_full);
        const std::u16string again = full_of(name);
        FUZZ_CHECK(again.size() + 1 == ret);
    }
    std::free(buf);

    // The Unix name behind the DOS name, and its attributes.
    std::string unix_path;
    SetLastError(0);
    if (vorn_unix_name_from_dos(name.c_str(), unix_path)) {
        FUZZ_CHECK(!unix_path.empty() && unix_path[0] == '/');
        FUZZ_CHECK(unix_path.find('\0') == std::string::npos);
    } else {
        FUZZ_CHECK(GetLastError() != 0);
    }
    SetLastError(0);
    if (GetFileAttributesW(name.c_str()) == INVALID_FILE_ATTRIBUTES)
        FUZZ_CHECK(GetLastError() != 0);

    // The name mapping.  The input's bytes as a Unix name in the tree's empty
    // directory, and as an absolute Unix path of their own: the DOS name
    // exists exactly when no character of the mapping's own is in it, it is
    // its own full path, and it comes back as the same Unix name, through
    // the real look-up as well as without it.
    std::string last = bytes.substr(0, bytes.find('\0'));
    if (!last.empty() && last.find('/') == std::string::npos && last != "." && last != ".." && last.size() < 200)
        check_mapping(tree / "empty" + "/" + last, true);
    if (!last.empty() && last[0] == '/')
        check_mapping(last, false);
    return 0;
}
