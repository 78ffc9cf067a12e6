// SPDX-License-Identifier: MIT
// The process environment as the Vorn interface shows it.
//
// Values are read from the live Unix environment (environ) at every call and
// never copied or changed, so children get the real environment untouched.
// Two variables are shown differently from their Unix value:
//  - PATH in DOS form, since the interface's programs split it at ';' and
//    read its entries as DOS names (an entry that holds a ';' in double
//    quotes, which their splitters honour); with no PATH at all, the
//    system's default path (confstr), which is what a shell searches then;
//  - PATHEXT, when the environment has none, as the interface's default list.
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>

#include "internal.h"
#include "vorn/environment.h"
#include "vorn/errors.h"
#include "vorn/runtime.h"

extern char **environ;

namespace {

// Linux programs have no extension: the leading empty entry lets a search
// find them as they are named.
constexpr std::u16string_view default_pathext = u";.COM;.EXE;.BAT;.CMD";

// The value of `name` in environ, compared exactly; null when not set.  A
// leading '=' belongs to the name, as in the interface's per-drive variables.
const char *find_variable(std::string_view name)
{
    // A name holding a '=' behind its first character is no name: the
    // entry's first '=' there ends it.
    if (name.empty() || !environ || name.find('=', 1) != std::string_view::npos)
        return nullptr;
    // Every launch reads two variables: the entries are compared in place,
    // without looking for each one's '=' first.
    const size_t n = name.size();
    for (char **e = environ; *e; ++e) {
        const char *entry = *e;
        if (entry[0] != name[0])
            continue;
        size_t i = 1;
        while (i < n && entry[i] == name[i])
            ++i;
        if (i == n && entry[n] == '=')
            return entry + n + 1;
    }
    return nullptr;
}

// One entry of a Unix PATH in DOS form, through the name mapping of the file
// area, so every directory has its entry: a directory that has no DOS name
// keeps its Unix name behind \\?\unix.  False only for a directory without
// a DOS name that no entry can hold: a relative one, or one with a double
// quote.
bool dos_entry(std::string_view entry, std::u16string &out)
{
    if (entry.empty()) {
        // An empty entry means the current directory to a Unix shell; an
        // empty DOS entry would mean nothing at all.
        out.push_back(u'.');
        return true;
    }
    std::u16string dos;
    if (entry[0] == '/') {
        if (vorn_dos_name_from_unix(std::string(entry), dos)) {
            out.append(dos);
            return true;
        }
        // A double quote would change where the list splits; only the
        // mapped form can hold one.
        if (entry.find('"') != std::string_view::npos)
            return false;
        out.append(u"\\\\?\\unix");
        out.append(vorn_utf16_from_bytes(entry));
        return true;
    }
    // A relative entry stays relative: the search resolves it against the
    // current directory, as a Unix shell does.  Its components map as those
    // of an absolute name do, "." and ".." staying what they are.
    std::string rooted(1, '/');
    rooted.append(entry);
    if (!vorn_dos_name_from_unix(rooted, dos))
        return false;
    out.append(dos, 3);  // without "Z:\"
    return true;
}

// The entry appended to `out`; one that holds a ';' in double quotes, so
// that it stays one entry.  The mapping leaves no double quote in a DOS
// name, and a \\?\unix name with one is refused, so the quotes are the
// entry's only ones.
bool append_dos_entry(std::string_view entry, std::u16string &out)
{
    const size_t mark = out.size();
    if (!dos_entry(entry, out))
        return false;
    if (out.find(u';', mark) != std::u16string::npos) {
        out.insert(mark, 1, u'"');
        out.push_back(u'"');
    }
    return true;
}

// A value written for the interface: one that holds a ';' or a backslash
// without beginning as a Unix path does.  A Unix list whose directories hold
// backslashes or semicolons in their names ("/opt/a\\b:/usr/bin",
// "/opt/semi;dir:/usr/bin") is still a Unix list.
bool dos_form(std::string_view value)
{
    return !value.empty() && value[0] != '/' &&
           (value.find(';') != std::string_view::npos || value.find('\\') != std::string_view::npos);
}

// PATH in DOS form: /usr/bin:/bin becomes Z:\usr\bin;Z:\bin.
std::u16string dos_path_list(std::string_view value)
{
    if (dos_form(value))
        return vorn_utf16_from_bytes(value);
    std::u16string out;
    bool first = true;
    size_t pos = 0;
    for (;;) {
        size_t colon = value.find(':', pos);
        std::string_view entry = value.substr(pos, colon == std::string_view::npos ? value.npos : colon - pos);
        size_t mark = out.size();
        if (!first)
            out.push_back(u';');
        if (append_dos_entry(entry, out))
            first = false;
        else
            out.resize(mark);
        if (colon == std::string_view::npos)
            break;
        pos = colon + 1;
    }
    return out;
}

// The system's default search path, as a shell uses it when PATH is unset.
std::string default_path()
{
    size_t n = confstr(_CS_PATH, nullptr, 0);
    if (!n)
        return "/bin:/usr/bin";
    std::string value(n, '\0');
    confstr(_CS_PATH, value.data(), n);
    value.resize(n - 1);
    return value;
}

}  // namespace

DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size)
{
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string key = vorn_bytes_from_utf16(name);
    const char *raw = find_variable(key);
    std::u16string value;
    if (!raw) {
        if (key == "PATHEXT") {
            value = default_pathext;
        } else if (key == "PATH") {
            value = dos_path_list(default_path());
        } else {
            SetLastError(ERROR_ENVVAR_NOT_FOUND);
            return 0;
        }
    } else if (key == "PATH") {
        value = dos_path_list(raw);
    } else {
        value = vorn_utf16_from_bytes(raw);
    }
    if (!buffer || size <= value.size())
        return static_cast<DWORD>(value.size() + 1);
    std::memcpy(buffer, value.data(), value.size() * sizeof(WCHAR));
    buffer[value.size()] = 0;
    if (value.empty())
        SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(value.size());
}
