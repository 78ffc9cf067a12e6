// SPDX-License-Identifier: MIT
// The case-insensitive lookup: the Unix path that a DOS name names.
//
// Every file interface starts here.  A DOS name is made absolute and turned
// into Unix components by the mapping; then each component is looked up
// without regard to case: the name as written first with one stat, and a
// directory scan only when that fails.  Names compare as the interface
// compares them, one code unit at a time after mapping each to upper case.
#include <dirent.h>
#include <locale.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <wctype.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "file_internal.h"
#include "vorn/debug.h"
#include "vorn/errors.h"
#include "vorn/runtime.h"

VORN_DEFAULT_DEBUG_CHANNEL(file);

using namespace vorn_file;

namespace {

// Whether directory entry `entry` equals `want_upper` without regard to
// case.  While the entry's bytes are ASCII each is one code unit, compared
// as it is; only an entry whose ASCII head matches and that goes on past it
// is converted, and then only once.  A scan of a large directory compares
// nearly every entry at its first byte, without converting or allocating.
bool entry_matches(const char *entry, std::u16string_view want_upper)
{
    const auto *b = reinterpret_cast<const unsigned char *>(entry);
    size_t i = 0;
    for (; b[i] && b[i] < 0x80; ++i)
        if (i == want_upper.size() || vorn_ascii_upper(b[i]) != want_upper[i])
            return false;
    if (!b[i])
        return i == want_upper.size();
    // Every code unit comes from at least one byte: an entry with fewer
    // bytes than the name has units cannot equal it.
    const std::string_view rest(entry + i);
    if (rest.size() < want_upper.size() - i)
        return false;
    const std::u16string wide = vorn_utf16_from_bytes(rest);
    if (wide.size() != want_upper.size() - i)
        return false;
    for (size_t k = 0; k < wide.size(); ++k)
        if (upcase(wide[k]) != want_upper[i + k])
            return false;
    return true;
}

// A directory as it was when it was read: its device, inode and change
// time.  Any change to its entries changes the change time, so a directory
// with the same three still has the entries it had; but a file system
// stamps changes with the clock's last tick, so two changes within one
// tick can have the same time.  A state whose time is not older than the
// current tick is not kept: any later change is then stamped later.
struct directory_state {
    std::string dir;
    dev_t dev = 0;
    ino_t ino = 0;
    struct timespec ctime {};

    void note(const std::string &path, const struct stat &st)
    {
        struct timespec tick;
        if (clock_gettime(CLOCK_REALTIME_COARSE, &tick) != 0 || st.st_ctim.tv_sec > tick.tv_sec ||
            (st.st_ctim.tv_sec == tick.tv_sec && st.st_ctim.tv_nsec >= tick.tv_nsec)) {
            dir.clear();
            return;
        }
        dir = path;
        dev = st.st_dev;
        ino = st.st_ino;
        ctime = st.st_ctim;
    }
    bool same(const std::string &path, const struct stat &st) const
    {
        return !dir.empty() && st.st_dev == dev && st.st_ino == ino && st.st_ctim.tv_sec == ctime.tv_sec &&
               st.st_ctim.tv_nsec == ctime.tv_nsec && path == dir;
    }
};

// The entry that a scan found last, or that a search saw, in the directory
// it was in.  A launch asks for the same name several times (the search,
// the binary type, the process creation): while the directory is as it
// was, each takes the entry without reading the directory again; a stat of
// the entry itself still decides that it exists.  One entry.
struct seen_entry {
    directory_state where;
    std::string name;
};

// Every name of the directories that a search or a scan read whole last,
// terminated one after the other, when they are few enough to keep: a
// failing launch asks for the name in the current directory and along
// PATH, and then with each extension, and each would be a whole read.
// Bounded: a few directories, the oldest making room, and a larger
// directory is read again when asked.
struct listing {
    directory_state where;
    std::string names;
};
constexpr size_t listings_kept = 8;
struct listings {
    listing slot[listings_kept];
    size_t next = 0;

    const listing *find(const std::string &dir, const struct stat &st) const
    {
        for (const listing &l : slot)
            if (l.where.same(dir, st))
                return &l;
        return nullptr;
    }
};

// What the lookups keep, for the process and every thread of it: made at
// the first note and never given back (it is bounded), behind a lock.  Not
// an object of each thread's: one with a destructor costs its registration
// at a thread's first use, about 1 % of a launch.
struct kept_state {
    seen_entry seen;
    listings listed;
};
kept_state *kept = nullptr;

// The lock is the C library's: std::mutex reports a failed lock by throwing
// std::system_error, which links the run-time's error categories, their
// tables of addresses and their initializer into every start.
pthread_mutex_t kept_lock = PTHREAD_MUTEX_INITIALIZER;
struct kept_hold {
    kept_hold() { pthread_mutex_lock(&kept_lock); }
    ~kept_hold() { pthread_mutex_unlock(&kept_lock); }
    kept_hold(const kept_hold &) = delete;
    kept_hold &operator=(const kept_hold &) = delete;
};

kept_state &kept_here()
{
    if (!kept)
        kept = new kept_state;
    return *kept;
}

// Scans `dir`, which `st` describes, for an entry equal to `want_upper`
// without regard to case: in the names kept of it when it is as it was
// then, else by reading it (and keeping its names when it has no match and
// they are few).
bool scan_for(const std::string &dir, const struct stat &st, const std::u16string &want_upper, std::string &found)
{
    {
        kept_hold hold;
        if (const listing *l = kept ? kept->listed.find(dir, st) : nullptr) {
            for (const char *name = l->names.data(); name < l->names.data() + l->names.size();
                 name += std::strlen(name) + 1)
                if (entry_matches(name, want_upper)) {
                    found = name;
                    return true;
                }
            return false;
        }
    }
    dir_reader d;
    if (!d.open(dir.c_str()))
        return false;
    TRACE("scanning %s for %s\n", debugstr_a(dir.c_str()), debugstr_w(want_upper.c_str()));
    std::string names;
    bool keep = true;
    while (const char *entry = d.next()) {
        if (entry_matches(entry, want_upper)) {
            found = entry;
            return true;
        }
        if (keep) {
            const size_t len = std::strlen(entry);
            keep = names.size() + len + 1 <= listing_bound;
            if (keep)
                names.append(entry, len + 1);
        }
    }
    if (keep && d.error() == 0)
        note_listing(dir, st, std::move(names));
    return false;
}

// Looks up the first `count` components without regard to case: the name as
// written with one stat, and only when nothing has that name, its parent the
// same way, the component as written below the parent (one stat), then a
// scan of the parent for an entry equal to it ignoring case.  With
// `directory`, only a directory counts as found.  True when the parent
// exists (r.exists tells whether the component does, r.err why not); false
// with the last error set when the parent is missing or cannot be searched,
// or when the name is too long.
//
// `as_written_err`, when not 0, is what the stat of the name as written gave
// already (the caller's r.path).
bool look_up(const std::vector<std::string> &comps, const std::vector<std::u16string> &wide, size_t count,
             bool directory, lookup &r, int as_written_err = 0)
{
    r.exists = false;
    if (as_written_err) {
        r.err = as_written_err;
    } else {
        r.path = join_unix(comps, count);
        long rc = vorn_sys::stat_path(r.path.c_str(), &r.st);
        if (rc == 0) {
            r.exists = !directory || S_ISDIR(r.st.st_mode);
            r.err = r.exists ? 0 : ENOTDIR;
            return true;
        }
        r.err = static_cast<int>(-rc);
    }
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
        if (vorn_sys::stat_path(path.c_str(), &r.st) != 0 || (directory && !S_ISDIR(r.st.st_mode)))
            return false;
        r.path = std::move(path);
        r.exists = true;
        r.err = 0;
        return true;
    };
    std::string exact = child_path(parent.path, comps[count - 1]);
    if (exact != r.path && found(exact))
        return true;
    const std::u16string want_upper = upcase(wide[count - 1]);
    std::string seen_name;
    {
        kept_hold hold;
        if (kept && kept->seen.where.same(parent.path, parent.st) && entry_matches(kept->seen.name.c_str(), want_upper))
            seen_name = kept->seen.name;
    }
    if (!seen_name.empty() && found(child_path(parent.path, seen_name))) {
        TRACE("%s found as %s, the directory unchanged since it was read\n", debugstr_a(exact.c_str()),
              debugstr_a(r.path.c_str()));
        return true;
    }
    std::string match;
    if (scan_for(parent.path, parent.st, want_upper, match)) {
        note_entry(parent.path, parent.st, match.c_str());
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

}  // namespace

namespace vorn_file {

void note_entry(const std::string &dir, const struct stat &dir_st, const char *name)
{
    kept_hold hold;
    seen_entry &seen = kept_here().seen;
    seen.where.note(dir, dir_st);
    seen.name = name;
}

void note_listing(const std::string &dir, const struct stat &dir_st, std::string names)
{
    kept_hold hold;
    listings &listed = kept_here().listed;
    // The directory's earlier listing, if any, makes room first.
    listing *l = nullptr;
    for (listing &kept : listed.slot)
        if (kept.where.dir == dir)
            l = &kept;
    if (!l) {
        l = &listed.slot[listed.next];
        listed.next = (listed.next + 1) % listings_kept;
    }
    l->where.note(dir, dir_st);
    l->names = std::move(names);
}

WCHAR upcase(WCHAR c)
{
    if (c < 0x80)
        return vorn_ascii_upper(c);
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

std::string child_path(const std::string &dir, const std::string &name)
{
    return dir == "/" ? "/" + name : dir + "/" + name;
}

bool unix_path_as_written(const WCHAR *name, std::string &path)
{
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::u16string_view n(name);
    if (is_unix_name(n)) {
        path = vorn_bytes_from_utf16(n.substr(unix_prefix.size()));
        if (path.find('\0') != std::string::npos) {
            SetLastError(ERROR_INVALID_NAME);
            return false;
        }
        return true;
    }
    if (is_full_path(n))
        return unix_path_of(n, path);
    std::u16string full;
    return full_path(name, full) && unix_path_of(full, path);
}

bool resolve(const WCHAR *name, lookup &r)
{
    // The name as written first: one stat, and most names are found so.
    if (!unix_path_as_written(name, r.path))
        return false;
    long rc = vorn_sys::stat_path(r.path.c_str(), &r.st);
    r.exists = rc == 0;
    r.err = static_cast<int>(-rc);
    // A Unix name as it is: no case or dot handling.
    if (r.exists || is_unix_name(name))
        return true;

    // Only what does not exist as written is looked up without regard to
    // case, component by component.
    std::u16string full;
    if (!full_path(name, full))
        return false;
    std::vector<std::u16string> wide;
    std::vector<std::string> comps;
    if (!unix_components(full, wide, comps))
        return false;
    return look_up(comps, wide, comps.size(), false, r, r.err);
}

}  // namespace vorn_file

bool vorn_unix_name_from_dos(const WCHAR *dos, std::string &unix_path)
{
    lookup r;
    if (!resolve(dos, r))
        return false;
    unix_path = std::move(r.path);
    return true;
}

bool vorn_unix_name_as_written(const WCHAR *dos, std::string &unix_path)
{
    std::string path;
    if (!unix_path_as_written(dos, path))
        return false;
    unix_path = std::move(path);
    return true;
}
