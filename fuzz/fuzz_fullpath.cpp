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
//    the real file system) never fails in any way but with a last error, and
//    a Unix name inside the tree comes back unchanged from its DOS name.
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "vorn/errors.h"
#include "vorn/file.h"
#include "vorn/internal.h"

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

    // A Unix name in the tree's empty directory survives the trip to its DOS
    // name and back, whatever bytes it holds, unless it cannot be a DOS name
    // or it is one the DOS rules read differently (dots and trailing blanks).
    std::string last = bytes.substr(0, bytes.find('\0'));
    if (!last.empty() && last.find('/') == std::string::npos && last != "." && last != ".." &&
        last.back() != '.' && last.back() != ' ' && last.size() < 200) {
        const std::string unix_name = tree / "empty" + "/" + last;
        std::u16string dos;
        if (vorn_dos_name_from_unix(unix_name, dos)) {
            FUZZ_CHECK(dos.rfind(u"Z:\\", 0) == 0);
            std::string back;
            FUZZ_CHECK(vorn_unix_name_from_dos(dos.c_str(), back));
            FUZZ_CHECK(back == unix_name);
        }
    }
    return 0;
}
