// The process environment as the Vorn interface shows it.
//
// Values are read from the live Unix environment (environ) at every call and
// never copied or changed, so children get the real environment untouched.
// Two variables are shown differently from their Unix value:
//  - PATH in DOS form, since the interface's programs split it at ';' and
//    read its entries as DOS names;
//  - PATHEXT, when the environment has none, as the interface's default list.
#include <cstring>
#include <string>
#include <string_view>

#include "vorn/environment.h"
#include "vorn/errors.h"
#include "vorn/internal.h"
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
    if (name.empty() || !environ)
        return nullptr;
    for (char **e = environ; *e; ++e) {
        const char *entry = *e;
        if (!*entry)
            continue;
        const char *eq = std::strchr(entry + 1, '=');
        if (!eq)
            continue;
        if (static_cast<size_t>(eq - entry) == name.size() && std::memcmp(entry, name.data(), name.size()) == 0)
            return eq + 1;
    }
    return nullptr;
}

bool dos_path_char(char16_t c)
{
    if (c < 0x20)
        return false;
    switch (c) {
    case u'\\': case u':': case u'*': case u'?': case u'"': case u'<': case u'>': case u'|': case u';':
        return false;
    default:
        return true;
    }
}

// One entry of a Unix PATH in DOS form, appended to `out`; false when the
// entry cannot be a DOS name (it holds a backslash, a quote, a wildcard ...),
// and so cannot be searched through the DOS name space at all.
bool append_dos_entry(std::string_view entry, std::u16string &out)
{
    if (entry.empty()) {
        // An empty entry means the current directory to a Unix shell; an
        // empty DOS entry would mean the root of the drive instead.
        out.push_back(u'.');
        return true;
    }
    if (entry[0] == '/') {
        std::u16string dos;
        if (!vorn_dos_name_from_unix(std::string(entry), dos))
            return false;
        out.append(dos);
        return true;
    }
    // A relative entry stays relative: the search resolves it against the
    // current directory, as a Unix shell does.
    std::u16string wide = vorn_utf16_from_bytes(entry);
    for (char16_t &c : wide) {
        if (c == u'/')
            c = u'\\';
        else if (!dos_path_char(c))
            return false;
    }
    out.append(wide);
    return true;
}

// PATH in DOS form: /usr/bin:/bin becomes Z:\usr\bin;Z:\bin.  A value that
// already holds ';' or '\' was written for the interface and stays as it is.
std::u16string dos_path_list(std::string_view value)
{
    if (value.find_first_of(";\\") != std::string_view::npos)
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
        if (key != "PATHEXT") {
            SetLastError(ERROR_ENVVAR_NOT_FOUND);
            return 0;
        }
        value = default_pathext;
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
