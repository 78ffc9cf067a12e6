// SPDX-License-Identifier: MIT
// Path syntax: the full path of a DOS name (GetFullPathNameW).
//
// Drive Z: is the Unix root and no other drive exists; the current directory
// is "Z:" and the Unix working directory.  Names are made absolute with the
// interface's rules: both slashes separate, "." and ".." are resolved, and
// the dots and spaces ending the last component are trimmed.  \\?\ names
// are taken as they are.  Nothing is looked up here.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "file_internal.h"
#include "vorn/errors.h"
#include "vorn/file.h"

using namespace vorn_file;

namespace {

// The interface's limit for a full path, \\?\ names included.
constexpr size_t max_full_path = 32767;

bool is_sep(WCHAR c)
{
    return c == u'\\' || c == u'/';
}

// The current directory as a DOS name: "Z:" and the Unix working directory
// with backslashes.  Fails when the working directory is gone or cannot be a
// DOS name.
bool current_directory(std::u16string &dir)
{
    // Most working directories fit the small buffer; a longer one is read
    // again into one that grows.
    char small[256];
    long n = vorn_sys::current_dir(small, sizeof small);
    std::string cwd;
    if (n >= 0) {
        cwd.assign(small, static_cast<size_t>(n));
    } else {
        cwd.resize(PATH_MAX);
        while ((n = vorn_sys::current_dir(cwd.data(), cwd.size())) == -ERANGE)
            cwd.resize(cwd.size() * 2);
        if (n < 0) {
            vorn_set_last_errno(static_cast<int>(-n));
            return false;
        }
        cwd.resize(static_cast<size_t>(n));
    }
    return vorn_dos_name_from_unix(cwd, dir);
}

// A name relative to the current directory: the root "Z:\", and as the rest
// the current directory below it with `relative`, when there is one, behind.
bool below_current_directory(std::u16string_view relative, std::u16string &root, std::u16string &rest)
{
    std::u16string cwd;
    if (!current_directory(cwd))
        return false;
    root = u"Z:\\";
    rest = cwd.substr(3);
    if (!relative.empty()) {
        rest.push_back(u'\\');
        rest.append(relative);
    }
    return true;
}

bool strip_component_tail(std::u16string &c)
{
    while (!c.empty() && (c.back() == u'.' || c.back() == u' '))
        c.pop_back();
    return !c.empty();
}

// The root of DOS name `n` and the rest below it, as `n` names them: `root`
// ends in a backslash, except a bare UNC root; `rest` is relative to it,
// separators still mixed.  Fails only when the current directory is needed
// and cannot be had.
bool split_root(std::u16string_view n, std::u16string &root, std::u16string &rest)
{
    if (n.size() >= 2 && is_sep(n[0]) && is_sep(n[1])) {
        // \\server\share\rest: the root is the share, never climbed above.
        size_t pos = 2;
        size_t server_end = pos;
        while (server_end < n.size() && !is_sep(n[server_end]))
            ++server_end;
        size_t share_end = server_end < n.size() ? server_end + 1 : server_end;
        while (share_end < n.size() && !is_sep(n[share_end]))
            ++share_end;
        root = u"\\\\";
        root.append(n.substr(2, share_end - 2));
        for (auto &c : root)
            if (c == u'/')
                c = u'\\';
        if (share_end < n.size()) {
            root.push_back(u'\\');
            rest.assign(n.substr(share_end + 1));
        }
    } else if (n.size() >= 2 && n[1] == u':' && vorn_ascii_upper(n[0]) >= u'A' && vorn_ascii_upper(n[0]) <= u'Z') {
        WCHAR drive = vorn_ascii_upper(n[0]);
        if (n.size() >= 3 && is_sep(n[2])) {
            root = {drive, u':', u'\\'};
            rest.assign(n.substr(3));
        } else if (drive == u'Z') {
            // "Z:rel" is relative to the current directory of drive Z.
            if (!below_current_directory(n.substr(2), root, rest))
                return false;
        } else {
            // Other drives have no current directory: their root stands in.
            root = {drive, u':', u'\\'};
            rest.assign(n.substr(2));
        }
    } else if (is_sep(n[0])) {
        root = u"Z:\\";
        rest.assign(n.substr(1));
    } else {
        if (!below_current_directory(n, root, rest))
            return false;
    }
    return true;
}

// The components of `rest` with "." and ".." resolved, in `parts`; whether
// the result ends in a separator, in `dir_form`.
void resolve_components(const std::u16string &rest, std::vector<std::u16string> &parts, bool &dir_form)
{
    dir_form = false;
    // Resolve "." and "..", collapse repeated separators, and strip the
    // trailing dots and spaces of the last component as the interface does.
    const size_t n_rest = rest.size();
    size_t i = 0;
    while (i < n_rest) {
        size_t j = i;
        while (j < n_rest && !is_sep(rest[j]))
            ++j;
        std::u16string comp = rest.substr(i, j - i);
        bool final = true;
        for (size_t k = j; k < n_rest; ++k)
            if (!is_sep(rest[k])) {
                final = false;
                break;
            }
        bool sep_after = j < n_rest;
        if (comp == u"..") {
            if (!parts.empty())
                parts.pop_back();
            dir_form = final && sep_after;
        } else if (comp == u".") {
            dir_form = final && sep_after;
        } else if (!comp.empty()) {
            if (final && !sep_after && !strip_component_tail(comp)) {
                // A last component of dots and spaces only names its directory.
                dir_form = true;
            } else {
                parts.push_back(std::move(comp));
                dir_form = final && sep_after;
            }
        }
        if (final)
            break;
        i = j + 1;
    }
    // The trimming applies to whatever ends the name once "." and ".." are
    // resolved, so that a full path is its own full path.
    if (!dir_form && !parts.empty() && !strip_component_tail(parts.back())) {
        parts.pop_back();
        dir_form = true;
    }
}

// `root` and `parts` joined with backslashes into `out`, with one behind
// them in `dir_form`.
void join_components(const std::u16string &root, const std::vector<std::u16string> &parts, bool dir_form,
                     std::u16string &out)
{
    out = root;
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k)
            out.push_back(u'\\');
        out.append(parts[k]);
    }
    if (dir_form && !parts.empty())
        out.push_back(u'\\');
}

}  // namespace

namespace vorn_file {

bool is_full_path(std::u16string_view name)
{
    if (name.size() < 3 || name.size() >= max_full_path || name[0] != u'Z' || name[1] != u':' || name[2] != u'\\')
        return false;
    // Component by component from behind the root: none empty, "." or
    // "..", no slash; the last one, unless a backslash ends the name, not
    // ending in a dot or space.
    size_t i = 3;
    while (i < name.size()) {
        size_t j = i;
        while (j < name.size() && name[j] != u'\\') {
            if (name[j] == u'/')
                return false;
            ++j;
        }
        const std::u16string_view c = name.substr(i, j - i);
        if (c.empty() || c == u"." || c == u"..")
            return false;
        if (j == name.size() && (c.back() == u'.' || c.back() == u' '))
            return false;
        i = j + 1;
    }
    return true;
}

bool full_path(const WCHAR *name, std::u16string &out)
{
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::u16string_view n(name);
    if (n.empty()) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    if (n.size() >= max_full_path) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    // \\?\ names are taken as they are: no separator, dot or case handling.
    // Neither needs a name that is its own full path already.
    if (n.substr(0, verbatim_prefix.size()) == verbatim_prefix || is_full_path(n)) {
        out.assign(n);
        return true;
    }

    std::u16string root;  // ends in a backslash, except a bare UNC root
    std::u16string rest;  // relative to root, separators still mixed
    if (!split_root(n, root, rest))
        return false;
    std::vector<std::u16string> parts;
    bool dir_form = false;  // the result ends in a separator
    resolve_components(rest, parts, dir_form);
    join_components(root, parts, dir_form, out);
    if (out.size() >= max_full_path) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    return true;
}

}  // namespace vorn_file

DWORD GetFullPathNameW(LPCWSTR name, DWORD size, LPWSTR buffer, LPWSTR *file_part)
{
    std::u16string full;
    if (!full_path(name, full))
        return 0;
    if (!buffer || size <= full.size())
        return static_cast<DWORD>(full.size() + 1);
    std::memcpy(buffer, full.data(), full.size() * sizeof(WCHAR));
    buffer[full.size()] = 0;
    if (file_part) {
        size_t slash = full.rfind(u'\\');
        *file_part = (slash == std::u16string::npos || slash + 1 == full.size()) ? nullptr : buffer + slash + 1;
    }
    return static_cast<DWORD>(full.size());
}
