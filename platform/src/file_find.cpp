// SPDX-License-Identifier: MIT
// Searches: FindFirstFileW and FindNextFileW, with the interface's wildcard
// rules matched without regard to case over the DOS names of a directory's
// entries.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "file_internal.h"
#include "vorn/debug.h"
#include "vorn/errors.h"
#include "vorn/file.h"
#include "vorn/runtime.h"

VORN_DEFAULT_DEBUG_CHANNEL(file);

using namespace vorn_file;

namespace {

FILETIME filetime_of(const struct timespec &ts)
{
    // 100-nanosecond ticks since 1601-01-01.
    constexpr ULONGLONG epoch_1970 = 116444736000000000ull;
    ULONGLONG t = epoch_1970 + static_cast<ULONGLONG>(ts.tv_sec) * 10000000ull +
                  static_cast<ULONGLONG>(ts.tv_nsec) / 100;
    return {static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
}

// First byte of a directory entry that cannot be the character `first` of
// an upper-cased pattern: only ASCII bytes are judged here, so the common
// entry is rejected without converting it.  Without this the search of
// bench_search (BM_search_path) takes about 1.6 times as long.
bool cannot_start_with(unsigned char b, WCHAR first)
{
    return b < 0x80 && first < 0x80 && vorn_ascii_upper(b) != first;
}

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
    // The literal head of the expression decides most names at once;
    // deciding them all by the table below makes the search of bench_search
    // (BM_search_path) take about 1.6 times as long.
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
    // A '.' token straight behind the head (the dot of "stem.*") takes a
    // dot or the name's end right there: a name that goes on otherwise
    // ("stem2", "stemma") is decided without the table, as every entry of
    // a directory of names that share the stem would be.
    if (!expr.empty() && expr[0] == u'"' && !name.empty() && name[0] != u'.')
        return false;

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

// A name of printable ASCII that may stand in a DOS name as it is, and
// does not end in a dot or space (the mapping changes those), widened into
// `out`: its DOS name.  False for any other name, which the mapping decides.
bool widen_plain(const char *name, std::array<WCHAR, 256> &out, size_t &len)
{
    size_t i = 0;
    for (; name[i]; ++i) {
        const auto b = static_cast<unsigned char>(name[i]);
        if (b >= 0x80 || i == out.size() || !dos_name_char(b))
            return false;
        out[i] = b;
    }
    if (i == 0 || name[i - 1] == '.' || name[i - 1] == ' ')
        return false;
    len = i;
    return true;
}

bool has_wildcards(std::u16string_view s)
{
    return s.find_first_of(u"*?") != std::u16string_view::npos;
}

struct find_object {
    vorn_object base;
    std::string dir;
    std::u16string mask;  // as dos_expression() gives it
    dir_reader scan;
    bool scanning = false;  // false: nothing more after the first result
    std::string skip;       // returned already from the exact probe
    bool is_root = false;
    int open_error = 0;  // errno of a directory that could not be read
    const char *hit = nullptr;  // the entry next_match() found last, while the scan is at it
    // The clock's tick when the scan began, and every name read so far
    // while they are few enough to keep (see note_listing).
    struct timespec started {};
    bool keep_names = true;
    std::string names;
};

// Where the scan of `f` begins.
void note_start(find_object &f)
{
    if (clock_gettime(CLOCK_REALTIME_COARSE, &f.started) != 0)
        f.keep_names = false;
}

// The directory of `f` as its scan read it, into `st`: what it is now, when
// its last change is older than the tick at which the scan began (a change
// during the scan would carry a later time).  Taken only when something is
// worth keeping, so that a scan that keeps nothing costs no stat.
bool state_as_read(find_object &f, struct stat &st)
{
    if (f.started.tv_sec == 0 || vorn_sys::stat_fd(f.scan.fd(), &st) != 0)
        return false;
    return st.st_ctim.tv_sec < f.started.tv_sec ||
           (st.st_ctim.tv_sec == f.started.tv_sec && st.st_ctim.tv_nsec < f.started.tv_nsec);
}

void close_find(vorn_object *self)
{
    delete reinterpret_cast<find_object *>(self);
}

bool fill_find_data(find_object &f, const std::string &name, const std::u16string &wide,
                    const struct stat *known, WIN32_FIND_DATAW *data)
{
    struct stat st;
    if (known) {
        st = *known;
    } else {
        int fd = f.scan.fd();
        if (vorn_sys::stat_at(fd, name.c_str(), &st, 0) != 0 &&
            vorn_sys::stat_at(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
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
    if (!f.scan.is_open()) {
        if (!f.scan.open(f.dir.c_str())) {
            f.open_error = errno;
            f.scanning = false;
            return false;
        }
        note_start(f);
    }
    WCHAR first = f.mask.empty() ? 0 : f.mask[0];
    bool can_reject = first && first != u'*' && first != u'<' && first != u'>' && first != u'"';
    while (const char *name = f.scan.next()) {
        if (f.keep_names) {
            const size_t len = std::strlen(name);
            f.keep_names = f.names.size() + len + 1 <= listing_bound;
            if (f.keep_names)
                f.names.append(name, len + 1);
            else
                std::string().swap(f.names);
        }
        if (can_reject && cannot_start_with(static_cast<unsigned char>(name[0]), first))
            continue;
        if (f.is_root && (!strcmp(name, ".") || !strcmp(name, "..")))
            continue;
        if (!f.skip.empty() && f.skip == name)
            continue;
        // A plain name is its own DOS name, widened on the stack; only any
        // other is converted and mapped.  No allocation for an entry that
        // does not match.
        std::array<WCHAR, 256> plain;
        size_t plain_len = 0;
        std::u16string wide;
        std::u16string_view dos;
        if (widen_plain(name, plain, plain_len)) {
            dos = std::u16string_view(plain.data(), plain_len);
        } else {
            if (!dos_component(vorn_utf16_from_bytes(name), wide))
                continue;
            dos = wide;
        }
        if (dos.size() >= MAX_PATH || !expression_match(f.mask, dos))
            continue;
        if (wide.empty())
            wide.assign(dos);
        if (fill_find_data(f, name, wide, nullptr, data)) {
            f.hit = name;
            return true;
        }
    }
    f.open_error = f.scan.error();
    f.scanning = false;
    // Read whole: the lookups that follow in the directory need not read
    // it.  An empty one (only "." and "..", as a launch's fresh working
    // directory often is) costs less to read again than to keep.
    struct stat st;
    if (f.keep_names && !f.open_error && f.names.size() > sizeof ".\0.." && state_as_read(f, st))
        note_listing(f.dir, st, std::move(f.names));
    return false;
}

// The probe of a name without wildcards (or of "stem.*"): whether `exact`,
// the stem's Unix name (empty when it has none), exists in the directory as
// written.  If so, `data` describes it, and a "stem.*" search goes on past
// it when asked for more.
bool exact_match(find_object &f, std::string &exact, const std::u16string &found_name, bool dot_star,
                 WIN32_FIND_DATAW *data)
{
    struct stat st;
    if (exact.empty() || vorn_sys::stat_path(child_path(f.dir, exact).c_str(), &st) != 0)
        return false;
    fill_find_data(f, exact, found_name, &st, data);
    f.skip = std::move(exact);
    if (!dot_star)
        f.scanning = false;
    return true;
}

}  // namespace

HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data)
{
    if (!pattern || !data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::u16string_view p(pattern);
    bool unix_name = is_unix_name(p);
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

    auto f = std::unique_ptr<find_object>(new (std::nothrow) find_object{});
    if (!f) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    f->base.type = vorn_object::kind::find;
    f->base.close = close_find;
    f->mask = dos_expression(mask);
    f->scanning = true;

    // A name without wildcards, or "stem.*" whose stem exists as it is
    // written, is answered by one stat; the directory is read only when
    // that finds nothing (or when FindNextFileW asks for more).
    std::u16string_view stem = mask;
    bool dot_star = stem.size() > 2 && stem.substr(stem.size() - 2) == u".*";
    if (dot_star)
        stem.remove_suffix(2);
    std::u16string unix_stem, found_name;
    std::string exact;
    if (!has_wildcards(stem) && stem.size() < MAX_PATH && unix_component(stem, unix_stem) &&
        dos_component(unix_stem, found_name))
        exact = vorn_bytes_from_utf16(unix_stem);

    // The directory as written first, as the lookup would take it: a stem
    // found in it says that it exists, and so does opening it for the scan.
    // Only a directory missing as written is looked up without regard to
    // case (the lookup's stat of it is then the one that fails).
    if (!unix_path_as_written(dir_name.c_str(), f->dir))
        return INVALID_HANDLE_VALUE;
    f->is_root = f->dir == "/";
    bool found = exact_match(*f, exact, found_name, dot_star, data);
    if (!found && f->scan.open(f->dir.c_str()))
        note_start(*f);
    else if (!found) {
        lookup dir;
        if (!resolve(dir_name.c_str(), dir))
            return INVALID_HANDLE_VALUE;
        if (!dir.exists || !S_ISDIR(dir.st.st_mode)) {
            SetLastError(dir.err == EACCES || dir.err == EPERM ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
        if (dir.path != f->dir) {
            f->dir = std::move(dir.path);
            f->is_root = f->dir == "/";
            found = exact_match(*f, exact, found_name, dot_star, data);
        }
    }
    if (found) {
        TRACE("%s: %s exists as written, no scan\n", vorn_dbgstr_wn(p.data(), static_cast<int>(p.size())),
              debugstr_a(f->skip.c_str()));
        return &f.release()->base;
    }
    TRACE("scanning %s for %s\n", debugstr_a(f->dir.c_str()), vorn_dbgstr_wn(mask.data(), static_cast<int>(mask.size())));
    if (!next_match(*f, data)) {
        if (f->open_error)
            vorn_set_last_errno(f->open_error);
        else
            SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // "stem.*" found the stem in another case, or another name: the first
    // entry equal to the stem ignoring case cannot come before the first
    // that matches, so the lookups of the same name that follow (a launch
    // asks for its attributes, its binary type, then starts it) take it
    // from here without reading the directory again.
    struct stat dir_st;
    if (state_as_read(*f, dir_st))
        note_entry(f->dir, dir_st, f->hit);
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
