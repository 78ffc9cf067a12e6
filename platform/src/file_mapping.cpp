// SPDX-License-Identifier: MIT
// The name mapping between Unix names and DOS names.
//
// Every Unix name has a DOS name.  A character that a DOS name cannot hold
// (a backslash, one of : * ? " < > |, or a control character), and each dot
// or space of the run that ends a component (which the DOS rules would
// trim), stands in the DOS name as the private-use character U+F000 plus its
// value: a working directory /srv/run-10:00 is Z:\srv\run-10<U+F03A>00, and
// a file q"x.. is q<U+F022>x<U+F02E><U+F02E>.
//
// The mapping is exact both ways.  The way back to Unix undoes only what the
// way to DOS writes, where it writes it: U+F02E and U+F020 only in the run
// that ends a component, the others anywhere; every other private-use
// character stands for itself.  A DOS component that is not the DOS name of
// its Unix form is an invalid name: one that would come back as "." or ".."
// (so a mapped character never climbs), one ending in a dot or space the
// DOS rules trim, one whose escaped bytes spell other characters.  A Unix
// name that holds a private-use character where the way back would read it
// as another character has no DOS name and is reached through its \\?\unix
// name only.  Bytes that are not valid UTF-8 travel as lone surrogates.
//
// The two directions are vorn_dos_name_from_unix and vorn_unix_path_from_dos
// (dos_component and unix_component, one component at a time); every call
// that turns a name either way goes through them.
#include <string>
#include <string_view>
#include <vector>

#include "file_internal.h"
#include "vorn/debug.h"
#include "vorn/errors.h"
#include "vorn/runtime.h"
#include "vorn/testing.h"

VORN_DEFAULT_DEBUG_CHANNEL(file);

using namespace vorn_file;

namespace {

bool dos_name_ok(std::u16string_view component)
{
    for (WCHAR c : component)
        if (!dos_name_char(c))
            return false;
    return true;
}

constexpr WCHAR mapped_base = 0xF000;

WCHAR mapped_form(WCHAR c)
{
    return static_cast<WCHAR>(mapped_base + c);
}

// A character that the conversion to DOS writes wherever it stands: those a
// DOS name cannot hold.  A dot or a space is written only in the run that
// ends a component; every other private-use character stands for itself.
bool mapped_anywhere(WCHAR c)
{
    return c > mapped_base && c < mapped_base + 0x80 && !dos_name_char(static_cast<WCHAR>(c - mapped_base)) &&
           c != mapped_form(u'/');
}

bool mapped_at_end(WCHAR c)
{
    return c == mapped_form(u'.') || c == mapped_form(u' ');
}

bool dot_or_space(WCHAR c)
{
    return c == u'.' || c == u' ';
}

// A component that both directions leave as it is: printable ASCII that a
// DOS name can hold, not ending in a dot or space (so neither "." nor "..").
// Nearly every name is made of such components; they skip the conversions
// and the check that the two invert each other.
bool plain_component(std::u16string_view c)
{
    if (c.empty() || dot_or_space(c.back()))
        return false;
    for (WCHAR ch : c)
        if (ch >= 0x7F || !dos_name_char(ch))
            return false;
    return true;
}

// A Unix path whose every component is plain, or "." or "..": its DOS name
// is the path itself with backslashes.
bool plain_unix_path(std::string_view path)
{
    size_t start = 0;  // where the current component begins
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            const std::string_view c = path.substr(start, i - start);
            if (!c.empty() && dot_or_space(c.back()) && c != "." && c != "..")
                return false;
            start = i + 1;
            continue;
        }
        const unsigned char b = static_cast<unsigned char>(path[i]);
        if (b >= 0x7F || !dos_name_char(b))
            return false;
    }
    return true;
}

// Where the run of characters that `in_run` accepts begins at the end of `s`.
template <typename Pred>
size_t final_run(std::u16string_view s, Pred in_run)
{
    size_t k = s.size();
    while (k > 0 && in_run(s[k - 1]))
        --k;
    return k;
}

// The two directions for one component, each writing exactly what the other
// reads: a character a DOS name cannot hold anywhere, and the dots and
// spaces that end a component (which the DOS rules would trim) there only.
std::u16string dos_form_of(std::u16string_view unix_name)
{
    std::u16string out(unix_name);
    const size_t run = final_run(unix_name, dot_or_space);
    for (size_t i = 0; i < out.size(); ++i)
        if (!dos_name_char(out[i]) || i >= run)
            out[i] = mapped_form(out[i]);
    return out;
}

std::u16string unix_form_of(std::u16string_view dos_name)
{
    std::u16string out(dos_name);
    const size_t run = final_run(dos_name, mapped_at_end);
    for (size_t i = 0; i < out.size(); ++i)
        if (mapped_anywhere(out[i]) || i >= run)
            out[i] = static_cast<WCHAR>(out[i] - mapped_base);
    return out;
}

// The part of a full DOS name behind "Z:\" (perhaps behind \\?\); false
// with the last error set for a name on no drive of ours.
bool below_drive(std::u16string_view full, std::u16string_view &rest)
{
    rest = full;
    if (rest.substr(0, verbatim_prefix.size()) == verbatim_prefix)
        rest.remove_prefix(verbatim_prefix.size());
    if (rest.size() < 2 || vorn_ascii_upper(rest[0]) != u'Z' || rest[1] != u':' ||
        (rest.size() > 2 && rest[2] != u'\\')) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    rest.remove_prefix(rest.size() > 2 ? 3 : 2);
    return true;
}

// Calls `each` with every component of `rest` (the part of a DOS name
// behind "Z:\"), the empty ones between two backslashes left out, until it
// returns false; false then.
template <typename Each>
bool each_component(std::u16string_view rest, Each &&each)
{
    size_t i = 0;
    while (i < rest.size()) {
        size_t j = i;
        while (j < rest.size() && rest[j] != u'\\')
            ++j;
        if (j > i && !each(rest.substr(i, j - i)))
            return false;
        i = j + 1;
    }
    return true;
}

// Splits the part of an absolute DOS name behind "Z:\" into components,
// checking that each can be a DOS name, and gives each in its Unix form.
bool split_components(std::u16string_view rest, std::vector<std::u16string> &wide, std::vector<std::string> &bytes)
{
    std::u16string_view bad;
    if (each_component(rest, [&](std::u16string_view c) {
            std::u16string unix_name;
            if (!unix_component(c, unix_name)) {
                bad = c;
                return false;
            }
            bytes.push_back(vorn_bytes_from_utf16(unix_name));
            wide.push_back(std::move(unix_name));
            return true;
        }))
        return true;
    TRACE("%s is not the DOS name of any Unix name\n", vorn_dbgstr_wn(bad.data(), static_cast<int>(bad.size())));
    SetLastError(ERROR_INVALID_NAME);
    return false;
}

}  // namespace

namespace vorn_file {

bool dos_component(std::u16string_view unix_name, std::u16string &out)
{
    if (plain_component(unix_name) || unix_name == u"." || unix_name == u"..") {
        out.append(unix_name);
        return true;
    }
    std::u16string dos = dos_form_of(unix_name);
    if (unix_form_of(dos) != unix_name)
        return false;
    out.append(dos);
    return true;
}

bool unix_component(std::u16string_view dos_name, std::u16string &out)
{
    if (plain_component(dos_name) || dos_name == u"." || dos_name == u"..") {
        out.assign(dos_name);
        return true;
    }
    if (!dos_name_ok(dos_name))
        return false;
    out = unix_form_of(dos_name);
    if (out == u"." || out == u"..")
        return false;
    if (dos_form_of(out) != dos_name)
        return false;
    return vorn_utf16_from_bytes(vorn_bytes_from_utf16(out)) == out;
}

bool unix_components(std::u16string_view full, std::vector<std::u16string> &wide, std::vector<std::string> &bytes)
{
    std::u16string_view rest;
    if (!below_drive(full, rest))
        return false;
    return split_components(rest, wide, bytes);
}

bool unix_path_of(std::u16string_view full, std::string &path)
{
    std::u16string_view rest;
    if (!below_drive(full, rest))
        return false;
    // Straight from the name while every component is plain; the first that
    // is not sends the whole name through the mapping.
    path.clear();
    path.reserve(rest.size() + 1);
    const bool plain = each_component(rest, [&](std::u16string_view c) {
        if (!plain_component(c))
            return false;
        path.push_back('/');
        for (WCHAR ch : c)
            path.push_back(static_cast<char>(ch));
        return true;
    });
    if (!plain) {
        std::vector<std::u16string> wide;
        std::vector<std::string> comps;
        if (!split_components(rest, wide, comps))
            return false;
        path = join_unix(comps, comps.size());
    } else if (path.empty()) {
        path.push_back('/');
    }
    return true;
}

std::string join_unix(const std::vector<std::string> &comps, size_t count)
{
    if (count == 0)
        return "/";
    std::string p;
    for (size_t i = 0; i < count; ++i) {
        p.push_back('/');
        p.append(comps[i]);
    }
    return p;
}

}  // namespace vorn_file

bool vorn_dos_name_from_unix(const std::string &unix_path, std::u16string &dos)
{
    if (unix_path.empty() || unix_path[0] != '/') {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    if (plain_unix_path(unix_path)) {
        // Straight across, backslashes for slashes, no two in a row.
        std::u16string out = u"Z:";
        out.reserve(unix_path.size() + 2);
        for (char c : unix_path) {
            if (c != '/')
                out.push_back(static_cast<WCHAR>(c));
            else if (out.back() != u'\\')
                out.push_back(u'\\');
        }
        dos = std::move(out);
        return true;
    }
    const std::u16string wide = vorn_utf16_from_bytes(unix_path);
    std::u16string out = u"Z:";
    out.reserve(wide.size() + 2);
    const size_t n = wide.size();
    size_t i = 0;
    while (i < n) {
        if (wide[i] == u'/') {
            if (out.back() != u'\\')
                out.push_back(u'\\');
            ++i;
            continue;
        }
        size_t j = wide.find(u'/', i);
        if (j == std::u16string::npos)
            j = n;
        if (!dos_component(std::u16string_view(wide).substr(i, j - i), out)) {
            SetLastError(ERROR_INVALID_NAME);
            return false;
        }
        i = j;
    }
    dos = std::move(out);
    return true;
}

bool vorn_unix_path_from_dos(std::u16string_view full, std::string &unix_path)
{
    std::vector<std::u16string> wide;
    std::vector<std::string> comps;
    if (!unix_components(full, wide, comps))
        return false;
    unix_path = join_unix(comps, comps.size());
    return true;
}
