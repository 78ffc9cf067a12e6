// SPDX-License-Identifier: MIT
// Files and the DOS name space.
//
// Drive Z: is the Unix root and no other drive exists.  DOS names are made
// absolute with the interface's rules (GetFullPathNameW), then every
// component is looked up case-insensitively: the exact name first with one
// stat, and a directory scan only when that fails.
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
#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/debug.h"
#include "vorn/errors.h"
#include "vorn/file.h"
#include "vorn/internal.h"
#include "vorn/runtime.h"

VORN_DEFAULT_DEBUG_CHANNEL(file);

namespace {

// The interface's limit for a full path, \\?\ names included.
constexpr size_t max_full_path = 32767;

constexpr std::u16string_view verbatim_prefix = u"\\\\?\\";
constexpr std::u16string_view unix_prefix = u"\\\\?\\unix";

bool is_sep(WCHAR c)
{
    return c == u'\\' || c == u'/';
}

WCHAR ascii_upper(WCHAR c)
{
    return (c >= u'a' && c <= u'z') ? static_cast<WCHAR>(c - 32) : c;
}

// Names compare as the interface compares them: code unit by code unit after
// mapping each to upper case.  Surrogates are compared as they are.
WCHAR upcase(WCHAR c)
{
    if (c < 0x80)
        return ascii_upper(c);
    if (c >= 0xD800 && c <= 0xDFFF)
        return c;
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (!utf8)
        return c;
    wint_t u = towupper_l(static_cast<wint_t>(c), utf8);
    return u <= 0xFFFF ? static_cast<WCHAR>(u) : c;
}

std::u16string upcase(std::u16string_view s)
{
    std::u16string r(s);
    for (auto &c : r)
        c = upcase(c);
    return r;
}

// A character that may stand in a component of a DOS name.
bool dos_name_char(WCHAR c)
{
    if (c < 0x20)
        return false;
    switch (c) {
    case u'\\': case u'/': case u':': case u'*': case u'?': case u'"':
    case u'<': case u'>': case u'|':
        return false;
    default:
        return true;
    }
}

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

// The DOS form of one component of a Unix name (as UTF-16), appended to
// `out`; false when the component has no DOS name: one that holds a
// private-use character where the way back would read it as another
// character (a file named "p\uF03Aq" would come back as "p:q").  "." and
// ".." are path syntax in both name spaces and stay as they are.
bool dos_component(std::u16string_view unix_name, std::u16string &out)
{
    if (unix_name == u"." || unix_name == u"..") {
        out.append(unix_name);
        return true;
    }
    std::u16string dos = dos_form_of(unix_name);
    if (unix_form_of(dos) != unix_name)
        return false;
    out.append(dos);
    return true;
}

// The Unix form (as UTF-16) of one component of a DOS name; false for an
// invalid name.  "." and ".." written as such stay path syntax.  Only the
// DOS name of a Unix name has a Unix form, so no two DOS names meet at one
// Unix file: not a component that would come back as "." or ".." (a mapped
// character never climbs), nor one whose Unix form has another DOS name
// (dots and spaces ending a component are trimmed by the DOS rules, so only
// their mapped form names the Unix ones), nor one whose escaped bytes would
// read as other characters.
bool unix_component(std::u16string_view dos_name, std::u16string &out)
{
    if (dos_name == u"." || dos_name == u"..") {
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

// The current directory as a DOS name: "Z:" and the Unix working directory
// with backslashes.  Fails when the working directory is gone or cannot be a
// DOS name.
bool current_directory(std::u16string &dir)
{
    std::string cwd(PATH_MAX, '\0');
    for (;;) {
        if (getcwd(cwd.data(), cwd.size()))
            break;
        if (errno != ERANGE) {
            vorn_set_last_errno(errno);
            return false;
        }
        cwd.resize(cwd.size() * 2);
    }
    cwd.resize(strlen(cwd.c_str()));
    return vorn_dos_name_from_unix(cwd, dir);
}

bool strip_component_tail(std::u16string &c)
{
    while (!c.empty() && (c.back() == u'.' || c.back() == u' '))
        c.pop_back();
    return !c.empty();
}

// GetFullPathNameW's work: the absolute form of `name`, or false with the
// last error set.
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
    if (n.substr(0, verbatim_prefix.size()) == verbatim_prefix) {
        out.assign(n);
        return true;
    }

    std::u16string root;  // ends in a backslash, except a bare UNC root
    std::u16string rest;  // relative to root, separators still mixed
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
    } else if (n.size() >= 2 && n[1] == u':' && ascii_upper(n[0]) >= u'A' && ascii_upper(n[0]) <= u'Z') {
        WCHAR drive = ascii_upper(n[0]);
        if (n.size() >= 3 && is_sep(n[2])) {
            root = {drive, u':', u'\\'};
            rest.assign(n.substr(3));
        } else if (drive == u'Z') {
            // "Z:rel" is relative to the current directory of drive Z.
            std::u16string cwd;
            if (!current_directory(cwd))
                return false;
            root = u"Z:\\";
            rest = cwd.substr(3);
            if (n.size() > 2) {
                rest.push_back(u'\\');
                rest.append(n.substr(2));
            }
        } else {
            // Other drives have no current directory: their root stands in.
            root = {drive, u':', u'\\'};
            rest.assign(n.substr(2));
        }
    } else if (is_sep(n[0])) {
        root = u"Z:\\";
        rest.assign(n.substr(1));
    } else {
        std::u16string cwd;
        if (!current_directory(cwd))
            return false;
        root = u"Z:\\";
        rest = cwd.substr(3);
        rest.push_back(u'\\');
        rest.append(n);
    }

    // Resolve "." and "..", collapse repeated separators, and strip the
    // trailing dots and spaces of the last component as the interface does.
    std::vector<std::u16string> parts;
    bool dir_form = false;  // the result ends in a separator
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
    out = root;
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k)
            out.push_back(u'\\');
        out.append(parts[k]);
    }
    if (dir_form && !parts.empty())
        out.push_back(u'\\');
    if (out.size() >= max_full_path) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Case-insensitive lookup.

struct lookup {
    std::string path;  // the Unix path, case corrected as far as it exists
    bool exists = false;
    int err = 0;  // errno of the failed look-up of the last component
    struct stat st {};
};

// Closes a DIR* on scope exit.
struct dir_closer {
    void operator()(DIR *d) const { closedir(d); }
};
using dir_ptr = std::unique_ptr<DIR, dir_closer>;

// First byte of a directory entry that cannot be the character `first` of
// an upper-cased pattern: only ASCII bytes are judged here, so the common
// entry is rejected without converting it.
bool cannot_start_with(unsigned char b, WCHAR first)
{
    return b < 0x80 && first < 0x80 && ascii_upper(b) != first;
}

// Scans `dir` for an entry equal to `want_upper` without regard to case.
bool scan_for(const std::string &dir, const std::u16string &want_upper, std::string &found)
{
    dir_ptr d(opendir(dir.c_str()));
    if (!d)
        return false;
    TRACE("scanning %s for %s\n", debugstr_a(dir.c_str()), debugstr_w(want_upper.c_str()));
    while (dirent *e = readdir(d.get())) {
        if (!want_upper.empty() && cannot_start_with(static_cast<unsigned char>(e->d_name[0]), want_upper[0]))
            continue;
        std::u16string name = vorn_utf16_from_bytes(e->d_name);
        if (name.size() != want_upper.size() || upcase(name) != want_upper)
            continue;
        found = e->d_name;
        return true;
    }
    return false;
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

std::string child_path(const std::string &dir, const std::string &name)
{
    return dir == "/" ? "/" + name : dir + "/" + name;
}

// Looks up the first `count` components without regard to case: the name as
// written with one stat, and only when nothing has that name, its parent the
// same way, the component as written below the parent (one stat), then a
// scan of the parent for an entry equal to it ignoring case.  With
// `directory`, only a directory counts as found.  True when the parent
// exists (r.exists tells whether the component does, r.err why not); false
// with the last error set when the parent is missing or cannot be searched,
// or when the name is too long.
bool look_up(const std::vector<std::string> &comps, const std::vector<std::u16string> &wide, size_t count,
             bool directory, lookup &r)
{
    r.path = join_unix(comps, count);
    r.exists = false;
    if (stat(r.path.c_str(), &r.st) == 0) {
        r.exists = !directory || S_ISDIR(r.st.st_mode);
        r.err = r.exists ? 0 : ENOTDIR;
        return true;
    }
    r.err = errno;
    // A name too long, a directory we may not search ...: no case
    // correction can help.
    if (r.err == ENAMETOOLONG) {
        vorn_set_last_errno(r.err);
        return false;
    }
    if (r.err != ENOENT && r.err != ENOTDIR)
        return true;
    if (count == 0) {
        r.err = ENOENT;
        return true;
    }
    lookup parent;
    if (!look_up(comps, wide, count - 1, true, parent))
        return false;
    if (!parent.exists) {
        if (parent.err == ENOENT || parent.err == ENOTDIR)
            SetLastError(ERROR_PATH_NOT_FOUND);
        else
            vorn_set_last_errno(parent.err);
        return false;
    }
    auto found = [&](std::string path) {
        if (stat(path.c_str(), &r.st) != 0 || (directory && !S_ISDIR(r.st.st_mode)))
            return false;
        r.path = std::move(path);
        r.exists = true;
        r.err = 0;
        return true;
    };
    std::string exact = child_path(parent.path, comps[count - 1]);
    if (exact != r.path && found(exact))
        return true;
    std::string match;
    if (scan_for(parent.path, upcase(wide[count - 1]), match)) {
        const std::string written = std::move(r.path);
        if (found(child_path(parent.path, match))) {
            TRACE("%s found as %s\n", debugstr_a(written.c_str()), debugstr_a(r.path.c_str()));
            return true;
        }
    }
    r.path = std::move(exact);
    r.err = ENOENT;
    return true;
}

// Splits the part of an absolute DOS name behind "Z:\" into components,
// checking that each can be a DOS name, and gives each in its Unix form.
bool split_components(std::u16string_view rest, std::vector<std::u16string> &wide, std::vector<std::string> &bytes)
{
    size_t i = 0;
    while (i < rest.size()) {
        size_t j = i;
        while (j < rest.size() && rest[j] != u'\\')
            ++j;
        if (j > i) {
            std::u16string unix_name;
            const std::u16string_view c = rest.substr(i, j - i);
            if (!unix_component(c, unix_name)) {
                TRACE("%s is not the DOS name of any Unix name\n", vorn_dbgstr_wn(c.data(), static_cast<int>(c.size())));
                SetLastError(ERROR_INVALID_NAME);
                return false;
            }
            bytes.push_back(vorn_bytes_from_utf16(unix_name));
            wide.push_back(std::move(unix_name));
        }
        i = j + 1;
    }
    return true;
}

// The components of the Unix path that a full DOS name (Z:\..., perhaps
// behind \\?\) stands for, in their Unix form; nothing is looked up.
bool unix_components(std::u16string_view full, std::vector<std::u16string> &wide, std::vector<std::string> &bytes)
{
    std::u16string_view rest = full;
    if (rest.substr(0, verbatim_prefix.size()) == verbatim_prefix)
        rest.remove_prefix(verbatim_prefix.size());
    if (rest.size() < 2 || ascii_upper(rest[0]) != u'Z' || rest[1] != u':' ||
        (rest.size() > 2 && rest[2] != u'\\')) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    rest.remove_prefix(rest.size() > 2 ? 3 : 2);
    return split_components(rest, wide, bytes);
}

// Resolves a DOS name to the Unix object it names.  True when the directory
// part exists (r.exists tells whether the last component does, r.err why
// not); false with the last error set otherwise.
bool resolve(const WCHAR *name, lookup &r)
{
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::u16string_view n(name);
    if (n.size() > unix_prefix.size() && n.substr(0, unix_prefix.size()) == unix_prefix &&
        n[unix_prefix.size()] == u'/') {
        // A Unix name as it is: no case or dot handling.
        r.path = vorn_bytes_from_utf16(n.substr(unix_prefix.size()));
        if (r.path.find('\0') != std::string::npos) {
            SetLastError(ERROR_INVALID_NAME);
            return false;
        }
        r.exists = stat(r.path.c_str(), &r.st) == 0;
        r.err = r.exists ? 0 : errno;
        return true;
    }

    std::u16string full;
    if (!full_path(name, full))
        return false;
    std::vector<std::u16string> wide;
    std::vector<std::string> comps;
    if (!unix_components(full, wide, comps))
        return false;

    return look_up(comps, wide, comps.size(), false, r);
}

DWORD attributes_of(const struct stat &st, std::string_view name)
{
    DWORD a = 0;
    if (S_ISDIR(st.st_mode))
        a |= FILE_ATTRIBUTE_DIRECTORY;
    else if (S_ISREG(st.st_mode))
        a |= FILE_ATTRIBUTE_ARCHIVE;
    if (!(st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)))
        a |= FILE_ATTRIBUTE_READONLY;
    size_t slash = name.rfind('/');
    std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    if (last.size() > 1 && last[0] == '.' && last != "..")
        a |= FILE_ATTRIBUTE_HIDDEN;
    return a ? a : FILE_ATTRIBUTE_NORMAL;
}

FILETIME filetime_of(const struct timespec &ts)
{
    // 100-nanosecond ticks since 1601-01-01.
    constexpr ULONGLONG epoch_1970 = 116444736000000000ull;
    ULONGLONG t = epoch_1970 + static_cast<ULONGLONG>(ts.tv_sec) * 10000000ull +
                  static_cast<ULONGLONG>(ts.tv_nsec) / 100;
    return {static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
}

// ---------------------------------------------------------------------------
// Searches.

// The interface's wildcard rules.  A pattern is first turned into the
// expression its file systems match, with three tokens that no DOS name can
// hold:
//   '>'  from '?': one character, or none at a '.' or at the end of the name;
//   '"'  from a '.' before '?', '*' or the end: a '.', or nothing at the end
//        of the name (so "tool.*" also matches "tool");
//   '<'  from a '*' before a '.': any run that does not take the name's last
//        '.' (so "*.txt" looks at the last extension only).
// Everything else is upper-cased so that matching ignores case.
std::u16string dos_expression(std::u16string_view pattern)
{
    if (pattern == u"*.*")
        return u"*";
    std::u16string e;
    for (size_t i = 0; i < pattern.size(); ++i) {
        WCHAR c = pattern[i], next = i + 1 < pattern.size() ? pattern[i + 1] : 0;
        if (c == u'?')
            e.push_back(u'>');
        else if (c == u'*')
            e.push_back(next == u'.' ? u'<' : u'*');
        else if (c == u'.')
            e.push_back(next == u'?' || next == u'*' || next == 0 ? u'"' : u'.');
        else
            e.push_back(upcase(c));
    }
    return e;
}

// Whether `name` matches the expression: a table of which suffix of the
// expression matches which suffix of the name, one row at a time.  Linux
// names have at most 255 bytes, so they fit the rows.
bool expression_match(std::u16string_view expr, std::u16string_view name)
{
    // The literal head of the expression decides most names at once.
    size_t head = 0;
    for (; head < expr.size(); ++head) {
        WCHAR t = expr[head];
        if (t == u'*' || t == u'<' || t == u'>' || t == u'"')
            break;
        if (head >= name.size() || upcase(name[head]) != t)
            return false;
    }
    expr.remove_prefix(head);
    name.remove_prefix(head);

    constexpr size_t max_name = 256;
    const size_t n = name.size();
    if (n > max_name)
        return false;
    std::array<WCHAR, max_name> up;
    for (size_t j = 0; j < n; ++j)
        up[j] = upcase(name[j]);
    const size_t last_dot = name.rfind(u'.');
    std::array<bool, max_name + 1> next{}, cur{};
    next[n] = true;  // the empty expression matches the empty rest
    for (size_t i = expr.size(); i-- > 0;) {
        const WCHAR t = expr[i];
        for (size_t j = n + 1; j-- > 0;) {
            const bool end = j == n;
            bool r;
            switch (t) {
            case u'*': r = next[j] || (!end && cur[j + 1]); break;
            case u'<': r = next[j] || (!end && j != last_dot && cur[j + 1]); break;
            case u'>': r = (!end && up[j] != u'.') ? next[j + 1] : next[j]; break;
            case u'"': r = end ? next[j] : (up[j] == u'.' && next[j + 1]); break;
            default: r = !end && up[j] == t && next[j + 1]; break;
            }
            cur[j] = r;
        }
        std::swap(cur, next);
    }
    return next[0];
}

bool has_wildcards(std::u16string_view s)
{
    return s.find_first_of(u"*?") != std::u16string_view::npos;
}

struct find_object {
    vorn_object base;
    std::string dir;
    std::u16string mask;  // as dos_expression() gives it
    dir_ptr scan;
    bool scanning = false;  // false: nothing more after the first result
    std::string skip;       // returned already from the exact probe
    bool is_root = false;
    int open_error = 0;  // errno of a directory that could not be read
};

void close_find(vorn_object *self)
{
    delete reinterpret_cast<find_object *>(self);
}

bool fill_find_data(find_object &f, const std::string &name, const std::u16string &wide, const struct stat *known,
                    WIN32_FIND_DATAW *data)
{
    struct stat st;
    if (known) {
        st = *known;
    } else {
        int fd = dirfd(f.scan.get());
        if (fstatat(fd, name.c_str(), &st, 0) != 0 && fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return false;
    }
    std::memset(data, 0, sizeof *data);
    data->dwFileAttributes = attributes_of(st, name);
    data->ftCreationTime = filetime_of(st.st_ctim);
    data->ftLastAccessTime = filetime_of(st.st_atim);
    data->ftLastWriteTime = filetime_of(st.st_mtim);
    ULONGLONG size = S_ISDIR(st.st_mode) ? 0 : static_cast<ULONGLONG>(st.st_size);
    data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    data->nFileSizeLow = static_cast<DWORD>(size);
    std::memcpy(data->cFileName, wide.data(), wide.size() * sizeof(WCHAR));
    data->cFileName[wide.size()] = 0;
    return true;
}

// The next entry of the directory scan that matches; false at the end.
bool next_match(find_object &f, WIN32_FIND_DATAW *data)
{
    if (!f.scanning)
        return false;
    if (!f.scan) {
        f.scan.reset(opendir(f.dir.c_str()));
        if (!f.scan) {
            f.open_error = errno;
            f.scanning = false;
            return false;
        }
    }
    WCHAR first = f.mask.empty() ? 0 : f.mask[0];
    bool can_reject = first && first != u'*' && first != u'<' && first != u'>' && first != u'"';
    while (dirent *e = readdir(f.scan.get())) {
        if (can_reject && cannot_start_with(static_cast<unsigned char>(e->d_name[0]), first))
            continue;
        if (f.is_root && (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")))
            continue;
        if (!f.skip.empty() && f.skip == e->d_name)
            continue;
        std::u16string wide;
        if (!dos_component(vorn_utf16_from_bytes(e->d_name), wide) || wide.size() >= MAX_PATH ||
            !expression_match(f.mask, wide))
            continue;
        if (fill_find_data(f, e->d_name, wide, nullptr, data))
            return true;
    }
    f.scanning = false;
    return false;
}

// ---------------------------------------------------------------------------
// Files.

using file_object = vorn_file_object;

void close_file(vorn_object *self)
{
    auto *f = reinterpret_cast<file_object *>(self);
    close(f->fd);
    delete f;
}

}  // namespace

bool vorn_dos_name_from_unix(const std::string &unix_path, std::u16string &dos)
{
    if (unix_path.empty() || unix_path[0] != '/') {
        SetLastError(ERROR_INVALID_NAME);
        return false;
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

bool vorn_unix_name_from_dos(const WCHAR *dos, std::string &unix_path)
{
    lookup r;
    if (!resolve(dos, r))
        return false;
    unix_path = std::move(r.path);
    return true;
}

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

DWORD GetFileAttributesW(LPCWSTR name)
{
    lookup r;
    if (!resolve(name, r))
        return INVALID_FILE_ATTRIBUTES;
    if (!r.exists) {
        vorn_set_last_errno(r.err);
        return INVALID_FILE_ATTRIBUTES;
    }
    return attributes_of(r.st, r.path);
}

HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data)
{
    if (!pattern || !data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::u16string_view p(pattern);
    bool unix_name = p.size() > unix_prefix.size() && p.substr(0, unix_prefix.size()) == unix_prefix &&
                     p[unix_prefix.size()] == u'/';
    size_t sep = unix_name ? p.rfind(u'/') : p.find_last_of(u"\\/");
    std::u16string dir_name;
    std::u16string_view mask;
    if (sep != std::u16string_view::npos) {
        dir_name.assign(p.substr(0, sep + 1));
        mask = p.substr(sep + 1);
    } else if (p.size() >= 2 && p[1] == u':') {
        dir_name.assign(p.substr(0, 2));
        mask = p.substr(2);
    } else {
        dir_name = u".";
        mask = p;
    }
    if (mask.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    for (WCHAR c : mask)
        if (c != u'*' && c != u'?' && !dos_name_char(c)) {
            SetLastError(ERROR_INVALID_NAME);
            return INVALID_HANDLE_VALUE;
        }

    lookup dir;
    if (!resolve(dir_name.c_str(), dir))
        return INVALID_HANDLE_VALUE;
    if (!dir.exists || !S_ISDIR(dir.st.st_mode)) {
        SetLastError(dir.err == EACCES || dir.err == EPERM ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }

    auto f = std::unique_ptr<find_object>(new (std::nothrow) find_object{});
    if (!f) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    f->base.type = vorn_object::kind::find;
    f->base.close = close_find;
    f->dir = dir.path;
    f->is_root = dir.path == "/";
    f->mask = dos_expression(mask);
    f->scanning = true;

    // A name without wildcards, or "stem.*" whose stem exists as it is
    // written, is answered by one stat; the directory is read only when
    // that finds nothing (or when FindNextFileW asks for more).
    std::u16string_view stem = mask;
    bool dot_star = stem.size() > 2 && stem.substr(stem.size() - 2) == u".*";
    if (dot_star)
        stem.remove_suffix(2);
    std::u16string found_name;
    if (!has_wildcards(stem) && stem.size() < MAX_PATH) {
        std::u16string unix_stem;
        std::string exact;
        struct stat st;
        if (unix_component(stem, unix_stem) && dos_component(unix_stem, found_name) &&
            stat(child_path(f->dir, exact = vorn_bytes_from_utf16(unix_stem)).c_str(), &st) == 0) {
            fill_find_data(*f, exact, found_name, &st, data);
            f->skip = std::move(exact);
            if (!dot_star)
                f->scanning = false;
            TRACE("%s: %s exists as written, no scan\n", vorn_dbgstr_wn(p.data(), static_cast<int>(p.size())),
                  debugstr_a(f->skip.c_str()));
            return &f.release()->base;
        }
    }
    TRACE("scanning %s for %s\n", debugstr_a(f->dir.c_str()), vorn_dbgstr_wn(mask.data(), static_cast<int>(mask.size())));
    if (!next_match(*f, data)) {
        if (f->open_error)
            vorn_set_last_errno(f->open_error);
        else
            SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    return &f.release()->base;
}

BOOL FindNextFileW(HANDLE find, LPWIN32_FIND_DATAW data)
{
    vorn_object *o = vorn_handle_object(find, vorn_object::kind::find);
    if (!o)
        return FALSE;
    if (!data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!next_match(*reinterpret_cast<find_object *>(o), data)) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    return TRUE;
}

BOOL FindClose(HANDLE find)
{
    vorn_object *o = vorn_handle_object(find, vorn_object::kind::find);
    if (!o)
        return FALSE;
    o->magic = 0;
    o->close(o);
    return TRUE;
}

HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD creation, DWORD flags,
                   HANDLE template_file)
{
    (void)share;  // Linux has no share modes to enforce; every open shares all.
    (void)sa;     // the layer's descriptors are never inherited
    (void)template_file;
    // Attribute bits only matter when a file is made, and Linux files have
    // none of them; other flags (overlapped, no buffering, delete on close)
    // have no meaning here.
    constexpr DWORD attribute_bits = 0xFFFF;
    if (flags & ~(attribute_bits | FILE_FLAG_BACKUP_SEMANTICS))
        WARN("flags %#x ignored for %s\n", static_cast<unsigned>(flags), debugstr_w(name));
    int oflags = O_CLOEXEC | O_NOCTTY;
    bool read = access & GENERIC_READ, write = access & GENERIC_WRITE;
    if (read && write)
        oflags |= O_RDWR;
    else if (write)
        oflags |= O_WRONLY;
    else if (read)
        oflags |= O_RDONLY;
    else
        oflags |= O_PATH;
    switch (creation) {
    case CREATE_NEW: oflags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: oflags |= O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: oflags |= O_CREAT; break;
    case TRUNCATE_EXISTING: oflags |= O_TRUNC; break;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if ((oflags & O_PATH) && (oflags & (O_CREAT | O_TRUNC))) {
        oflags &= ~O_PATH;
        oflags |= O_RDONLY;
    }

    lookup r;
    if (!resolve(name, r))
        return INVALID_HANDLE_VALUE;
    if (!r.exists && creation != CREATE_NEW && creation != CREATE_ALWAYS && creation != OPEN_ALWAYS) {
        vorn_set_last_errno(r.err);
        return INVALID_HANDLE_VALUE;
    }
    if (r.exists && S_ISDIR(r.st.st_mode) && !(flags & FILE_FLAG_BACKUP_SEMANTICS)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    // Opening a FIFO (or a device that waits for a peer) must not block the
    // caller: open without waiting, then give the descriptor its ordinary
    // blocking reads and writes back.
    int fd = open(r.path.c_str(), oflags | O_NONBLOCK, 0666);
    if (fd < 0) {
        vorn_set_last_errno(errno);
        return INVALID_HANDLE_VALUE;
    }
    if (!(oflags & O_PATH)) {
        int fl = fcntl(fd, F_GETFL);
        if (fl >= 0)
            fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    }
    struct stat st;
    if (!(flags & FILE_FLAG_BACKUP_SEMANTICS) && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    auto *f = new (std::nothrow) file_object{};
    if (!f) {
        close(fd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    f->base.type = vorn_object::kind::file;
    f->base.close = close_file;
    f->fd = fd;
    TRACE("%s opened as %s, fd %d\n", debugstr_w(name), debugstr_a(r.path.c_str()), fd);
    return &f->base;
}

DWORD GetFinalPathNameByHandleW(HANDLE file, LPWSTR buffer, DWORD size, DWORD flags)
{
    vorn_object *o = vorn_handle_object(file, vorn_object::kind::file);
    if (!o)
        return 0;
    constexpr DWORD volume_name_none = 0x4, file_name_opened = 0x8;
    if (flags & ~(volume_name_none | file_name_opened)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string link = "/proc/self/fd/" + std::to_string(reinterpret_cast<file_object *>(o)->fd);
    std::string target(PATH_MAX, '\0');
    for (;;) {
        ssize_t n = readlink(link.c_str(), target.data(), target.size());
        if (n < 0) {
            vorn_set_last_errno(errno);
            return 0;
        }
        if (static_cast<size_t>(n) < target.size()) {
            target.resize(static_cast<size_t>(n));
            break;
        }
        target.resize(target.size() * 2);
    }
    std::u16string dos;
    if (!vorn_dos_name_from_unix(target, dos)) {
        // Sockets, pipes, and names holding a character of the mapping's own.
        TRACE("%s has no DOS name\n", debugstr_a(target.c_str()));
        SetLastError(ERROR_INVALID_NAME);
        return 0;
    }
    std::u16string out;
    if (flags & volume_name_none)
        out = dos.substr(2);
    else
        out = std::u16string(verbatim_prefix) + dos;
    if (!buffer || size <= out.size())
        return static_cast<DWORD>(out.size() + 1);
    std::memcpy(buffer, out.data(), out.size() * sizeof(WCHAR));
    buffer[out.size()] = 0;
    return static_cast<DWORD>(out.size());
}
