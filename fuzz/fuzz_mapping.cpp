// SPDX-License-Identifier: MIT
// Fuzz target: the name mapping between Unix names and DOS names, both ways.
//
// Input: one selector byte, then two names separated by a NUL (a NUL code
// unit on the DOS side).  Selector bit 0 clear: the names are Unix names,
// bytes, each behind a '/'.  Set: they are DOS names, little-endian UTF-16
// code units (so any unit can appear: lone surrogates, every private-use
// character), each behind "Z:\".
// Checked:
//  - Unix to DOS and back is the identity, or the name has no DOS name
//    (123) because it holds a private-use character where the way back
//    would read it as another character;
//  - DOS to Unix and back is the identity, or the name is invalid (123);
//  - one Unix component for each DOS component, and "." or ".." only where
//    the DOS name writes it as such: a mapped character never climbs or
//    crosses a directory;
//  - the two names of an input meet only when they are the same name.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "tests/files/mapping_rules.h"
#include "vorn/errors.h"
#include "vorn/testing.h"

namespace {

using mapping_rules::components;

bool has_empty_component(const std::vector<std::u16string> &comps)
{
    for (const auto &c : comps)
        if (c.empty())
            return true;
    return false;
}

// A Unix name; its DOS name, or empty when it has none.
std::u16string unix_to_dos(const std::string &unix_path)
{
    std::u16string dos;
    SetLastError(0);
    const bool ok = vorn_dos_name_from_unix(unix_path, dos);
    FUZZ_CHECK(ok == mapping_rules::has_dos_name(unix_path));
    if (!ok) {
        FUZZ_CHECK(GetLastError() == ERROR_INVALID_NAME);
        return u"";
    }
    FUZZ_CHECK(dos.rfind(u"Z:", 0) == 0);
    const std::vector<std::u16string> uc = components(fuzz::wide(unix_path), u'/');
    if (has_empty_component(uc))
        return dos;  // repeated slashes collapse: no way back to those
    std::string back;
    FUZZ_CHECK(vorn_unix_path_from_dos(dos, back));
    FUZZ_CHECK(back == unix_path);
    return dos;
}

// A DOS name; its Unix name, or empty when it is invalid.
std::string dos_to_unix(const std::u16string &dos)
{
    std::string unix_path;
    SetLastError(0);
    if (!vorn_unix_path_from_dos(dos, unix_path)) {
        FUZZ_CHECK(GetLastError() == ERROR_INVALID_NAME);
        return "";
    }
    FUZZ_CHECK(!unix_path.empty() && unix_path[0] == '/');
    const std::vector<std::u16string> dc = components(dos, u'\\');
    if (has_empty_component(dc))
        return unix_path;
    const std::vector<std::u16string> uc = components(fuzz::wide(unix_path), u'/');
    FUZZ_CHECK(uc.size() == dc.size());
    for (size_t i = 0; i < uc.size(); ++i)
        if (uc[i] == u"." || uc[i] == u"..")
            FUZZ_CHECK(dc[i] == uc[i]);
    std::u16string again;
    FUZZ_CHECK(vorn_dos_name_from_unix(unix_path, again));
    FUZZ_CHECK(again == dos);
    return unix_path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    const bool dos_side = data[0] & 1;
    ++data;
    --size;
    if (!dos_side) {
        const std::string_view all(reinterpret_cast<const char *>(data), size);
        const size_t nul = all.find('\0');
        // Appended rather than "/" + ...: GCC 12 at -O3 takes that operator's
        // copy for an overlapping one (-Wrestrict) and fails a Release build.
        const auto rooted = [](std::string_view rest) { return std::string("/").append(rest); };
        const std::string a = rooted(all.substr(0, nul));
        const std::string b = nul == all.npos ? a : rooted(all.substr(nul + 1));
        if (b.find('\0') != std::string::npos)
            return 0;
        const std::u16string da = unix_to_dos(a), db = unix_to_dos(b);
        if (!da.empty() && !has_empty_component(components(fuzz::wide(a), u'/')) &&
            !has_empty_component(components(fuzz::wide(b), u'/')))
            FUZZ_CHECK(da != db || a == b);
        return 0;
    }
    std::u16string units;
    for (size_t i = 0; i + 1 < size; i += 2)
        units.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    const size_t nul = units.find(u'\0');
    const std::u16string a = u"Z:\\" + units.substr(0, nul);
    const std::u16string b = nul == units.npos ? a : u"Z:\\" + units.substr(nul + 1);
    if (b.find(u'\0') != std::u16string::npos)
        return 0;
    const std::string ua = dos_to_unix(a), ub = dos_to_unix(b);
    if (!ua.empty() && !has_empty_component(components(a, u'\\')) && !has_empty_component(components(b, u'\\')))
        FUZZ_CHECK(ua != ub || a == b);
    return 0;
}
