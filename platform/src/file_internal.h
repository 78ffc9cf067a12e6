// SPDX-License-Identifier: MIT
// What the files of the file area share: the prefixes of the name syntax,
// the name mapping one component at a time, the case-insensitive lookup
// that every file interface starts from, and what a stat says of a file.
// Only the file area includes this.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal.h"
#include "vorn/file.h"
#include "vorn_sys/dir_reader.h"
#include "vorn_sys/file_calls.h"

namespace vorn_file {

inline constexpr std::u16string_view verbatim_prefix = u"\\\\?\\";
inline constexpr std::u16string_view unix_prefix{VORN_UNIX_PREFIX, VORN_UNIX_PREFIX_LEN};

// Whether `name` is a \\?\unix name: the prefix and an absolute Unix path.
inline bool is_unix_name(std::u16string_view name)
{
    return name.size() > unix_prefix.size() && name.substr(0, unix_prefix.size()) == unix_prefix &&
           name[unix_prefix.size()] == u'/';
}

// --- path syntax (file_path.cpp) ---------------------------------------------

// GetFullPathNameW's work: the absolute form of `name`, or false with the
// last error set.
bool full_path(const WCHAR *name, std::u16string &out);
// Whether `name` is its own full path: "Z:\\" and components without "."
// or "..", empty ones, slashes or a last one ending in a dot or space.  Most
// names a program passes on are (the search's candidates, its result), and
// they need no work.
bool is_full_path(std::u16string_view name);

// --- the name mapping (file_mapping.cpp) -------------------------------------

// A character that may stand in a component of a DOS name.  Asked of every
// character of every name, so it is inline.
inline bool dos_name_char(WCHAR c)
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
// The DOS form of one component of a Unix name (as UTF-16), appended to
// `out`; false when the component has no DOS name: one that holds a
// private-use character where the way back would read it as another
// character (a file named "p\uF03Aq" would come back as "p:q").  "." and
// ".." are path syntax in both name spaces and stay as they are.
bool dos_component(std::u16string_view unix_name, std::u16string &out);
// The Unix form (as UTF-16) of one component of a DOS name; false for an
// invalid name.  "." and ".." written as such stay path syntax.  Only the
// DOS name of a Unix name has a Unix form, so no two DOS names meet at one
// Unix file: not a component that would come back as "." or ".." (a mapped
// character never climbs), nor one whose Unix form has another DOS name
// (dots and spaces ending a component are trimmed by the DOS rules, so only
// their mapped form names the Unix ones), nor one whose escaped bytes would
// read as other characters.
bool unix_component(std::u16string_view dos_name, std::u16string &out);
// The components of the Unix path that a full DOS name (Z:\..., perhaps
// behind \\?\) stands for, in their Unix form; nothing is looked up.
bool unix_components(std::u16string_view full, std::vector<std::u16string> &wide, std::vector<std::string> &bytes);
// The Unix path of the first `count` components: "/" for none.
std::string join_unix(const std::vector<std::string> &comps, size_t count);
// The Unix path that a full DOS name stands for, nothing looked up; as
// unix_components and join_unix give it, but straight from the name when
// every component is plain (printable ASCII that both directions leave as
// it is), as nearly every name is.
bool unix_path_of(std::u16string_view full, std::string &path);

// --- lookup (file_lookup.cpp) ------------------------------------------------

// Names compare as the interface compares them: code unit by code unit after
// mapping each to upper case.  Surrogates are compared as they are.
WCHAR upcase(WCHAR c);
std::u16string upcase(std::u16string_view s);

// `name` in the directory `dir`.
std::string child_path(const std::string &dir, const std::string &name);

struct lookup {
    std::string path;  // the Unix path, case corrected as far as it exists
    bool exists = false;
    int err = 0;  // errno of the failed look-up of the last component
    struct stat st {};
};
// The Unix path that a DOS name stands for as it is written, nothing looked
// up: what resolve() gives whenever that path exists.  False with the last
// error set for a name that stands for none.
bool unix_path_as_written(const WCHAR *name, std::string &path);
// Notes that directory `dir`, as `dir_st` describes it, holds entry `name`
// (seen by a scan), so that a lookup of the same name ignoring case while
// the directory stays as it was takes it without reading the directory.
void note_entry(const std::string &dir, const struct stat &dir_st, const char *name);
// Notes every name of directory `dir`, as `dir_st` describes it, read whole
// by a search that found nothing (`names`: each terminated), so that the
// lookups that follow in the directory while it stays as it was do not
// read it again.
void note_listing(const std::string &dir, const struct stat &dir_st, std::string names);
// The most bytes of names note_listing keeps.
inline constexpr size_t listing_bound = 64 << 10;
// Resolves a DOS name to the Unix object it names.  True when the directory
// part exists (r.exists tells whether the last component does, r.err why
// not); false with the last error set otherwise.
bool resolve(const WCHAR *name, lookup &r);

// --- files (file.cpp) --------------------------------------------------------

// The interface's attributes of a file that `st` describes and `name` names.
DWORD attributes_of(const struct stat &st, std::string_view name);

}  // namespace vorn_file
