// SPDX-License-Identifier: MIT
// grelt: start a program, or open a document, folder or URL in the program
// normally used for it; optionally wait for it and exit with its exit code.
//
// One request is read from the command line into `opts`, the target is found
// (current directory and PATH with the extensions of PATHEXT, or a Unix name
// translated to a DOS name) and launched on one of two roads: an executable
// image is created directly, everything else goes to the shell's execute
// service, with a retry that appends the extensions of PATHEXT.

#include <array>
#include <cstdlib>
#include <cstring>

#include "grelt.h"
#include "vorn/debug.h"
#include "vorn/platform.h"

VORN_DEFAULT_DEBUG_CHANNEL(grelt);

// Like its declarations, nothing of the command is exported: calls within it
// bind directly and inline freely.
#pragma GCC visibility push(hidden)

namespace grelt {

launch_options opts;

// --- what the user reads ----------------------------------------------------

// Writes `message` to standard output: wide on a console, in the OEM code page
// to a file or a pipe, with no byte-order mark and no line-ending change.
// TRUE when all of it was written, which only --help and --version ask.
BOOL output(const WCHAR *message)
{
    DWORD count;
    int wlen = static_cast<int>(wcslen(message));

    if (!wlen)
        return TRUE;
    if (WriteConsoleW(GetStdHandle(STD_OUTPUT_HANDLE), message, static_cast<DWORD>(wlen), &count, nullptr))
        return TRUE;

    int len = WideCharToMultiByte(GetOEMCP(), 0, message, wlen, nullptr, 0, nullptr, nullptr);
    if (len <= 0)
        return FALSE;
    char *mesA = static_cast<char *>(std::malloc(static_cast<size_t>(len)));
    if (!mesA)
        return FALSE;
    WideCharToMultiByte(GetOEMCP(), 0, message, wlen, mesA, len, nullptr, nullptr);
    BOOL written = WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), mesA, static_cast<DWORD>(len), &count, nullptr) &&
                   count == static_cast<DWORD>(len);
    std::free(mesA);
    return written;
}

// Loads a text of the string table into `msg`.  A text that does not load
// leaves `msg` empty, so nothing uninitialised is ever printed.
void load_message(UINT which, std::array<WCHAR, message_buffer_size> &msg, const char *caller)
{
    if (!LoadStringW(GetModuleHandleW(nullptr), which, msg.data(), static_cast<int>(msg.size()))) {
        msg[0] = 0;
        if (ERR_ON(grelt))
            vorn_dbg_log(__VORN_DBCL_ERR, __vorn_dbch___default, caller, "LoadString failed, error %ld\n",
                         static_cast<long>(GetLastError()));
    }
}

[[noreturn]] void fatal_string(UINT which)
{
    std::array<WCHAR, message_buffer_size> msg;

    load_message(which, msg, "fatal_string");
    output(msg.data());
    ExitProcess(1);
}

// The two questions every Linux command answers, each only as the whole
// command line: "grelt --help x" and "grelt ./--help" still name a file.
// Asked for, the answer is no failure: exit code 0, where "/?" keeps 1.
// An answer that could not be written (a full disk, a closed pipe) is a
// failure: exit code 1.
void gnu_options(int argc, WCHAR **argv)
{
    if (argc != 2)
        return;
    if (!wcscmp(argv[1], u"--help")) {
        std::array<WCHAR, message_buffer_size> msg;

        load_message(IDS_USAGE, msg, "gnu_options");
        ExitProcess(msg[0] && output(msg.data()) ? 0 : 1);
    }
    if (!wcscmp(argv[1], u"--version"))
        ExitProcess(output(u"grelt " GRELT_VERSION "\n") ? 0 : 1);
}

[[noreturn]] void fatal_error(const WCHAR *msg, DWORD error_code, const WCHAR *filename)
{
    DWORD_PTR args[1];
    WCHAR *lpMsgBuf = nullptr;

    output(msg);
    output(u": ");
    args[0] = reinterpret_cast<DWORD_PTR>(filename);
    DWORD status = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY,
                                  nullptr, error_code, 0, reinterpret_cast<LPWSTR>(&lpMsgBuf), 0,
                                  reinterpret_cast<va_list *>(args));
    if (!status) {
        ERR("FormatMessage failed\n");
    } else {
        output(lpMsgBuf);
        LocalFree(lpMsgBuf);
        output(u"\n");
    }
    ExitProcess(1);
}

[[noreturn]] void fatal_string_error(UINT which, DWORD error_code, const WCHAR *filename)
{
    std::array<WCHAR, message_buffer_size> msg;

    load_message(which, msg, "fatal_string_error");
    fatal_error(msg.data(), error_code, filename);
}

[[noreturn]] void usage()
{
    fatal_string(IDS_USAGE);
}

// Every allocation failure of the command ends the same way: the launch
// failed for lack of memory, naming what was being worked on.
[[noreturn]] void out_of_memory(const WCHAR *filename)
{
    fatal_string_error(IDS_LAUNCH_FAILED, ERROR_OUTOFMEMORY, filename);
}

// --- the parameter string ---------------------------------------------------

// What a unit asks of the quoting of its argument: quotes around it (a
// blank), a backslash before it (a double quote).
constexpr unsigned char needs_quotes = 1, holds_quote = 2;
constexpr struct quoting_classes {
    unsigned char of[128] = {};
    constexpr quoting_classes()
    {
        for (unsigned char c : {' ', '\t'})
            of[c] = needs_quotes;
        of[static_cast<unsigned char>('"')] = holds_quote;
    }
} quoting_class;

// The classes of the first units of `arg`, eight at a time, into `seen`;
// how many it looked at (a multiple of eight, the rest is the caller's).
// Arguments can be most of what the kernel lets a process pass.
size_t quoting_scan(const WCHAR *arg, size_t len, unsigned &seen)
{
    typedef unsigned short units8 __attribute__((vector_size(16)));
    constexpr unsigned short space = ' ', tab = '\t', quote = '"';
    units8 blanks{}, quotes{};
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        units8 v;
        std::memcpy(&v, arg + i, sizeof v);
        const auto blank = (v == space) | (v == tab);
        const auto q = v == quote;
        units8 b, qq;
        std::memcpy(&b, &blank, sizeof b);
        std::memcpy(&qq, &q, sizeof qq);
        blanks |= b;
        quotes |= qq;
    }
    unsigned long long half[2];
    std::memcpy(half, &blanks, sizeof half);
    if (half[0] | half[1])
        seen |= needs_quotes;
    std::memcpy(half, &quotes, sizeof half);
    if (half[0] | half[1])
        seen |= holds_quote;
    return i;
}

// Joins the arguments behind the target into one string that the platform's
// command-line splitting turns back into the same arguments, a block of the
// process heap.  Null only when the buffer cannot be allocated.
WCHAR *build_command_line(WCHAR **wargv)
{
    // Worst case per argument: a backslash before every unit, two quotes and
    // a separator; one more unit for the terminator.  Sized once, never grown.
    size_t len = 1;
    for (WCHAR **arg = wargv; *arg; arg++)
        len += 2 * wcslen(*arg) + 3;

    // From the process heap, which puts a block of megabytes on huge pages:
    // filling it page by page would cost more than the quoting.
    WCHAR *ret = static_cast<WCHAR *>(HeapAlloc(GetProcessHeap(), 0, len * sizeof(WCHAR)));
    if (!ret)
        return nullptr;

    WCHAR *p = ret;
    for (WCHAR **arg = wargv; *arg; arg++) {
        // One look at each unit for what needs quoting, eight at a time.
        unsigned seen = 0;
        const WCHAR *end = *arg + quoting_scan(*arg, wcslen(*arg), seen);
        for (; *end; end++)
            if (*end < 0x80)
                seen |= quoting_class.of[*end];
        BOOL has_space = !**arg || (seen & needs_quotes);
        BOOL has_quote = (seen & holds_quote) != 0;
        int bcount = 0;

        if (has_space)
            *p++ = u'"';
        if (has_quote || has_space) {
            for (const WCHAR *a = *arg; *a; a++) {
                if (*a == u'\\') {
                    bcount++;
                } else if (*a == u'"') {
                    for (int i = 0; i <= bcount; i++)
                        *p++ = u'\\';
                    bcount = 0;
                } else {
                    bcount = 0;
                }
                *p++ = *a;
            }
        } else {
            size_t n = static_cast<size_t>(end - *arg);
            std::memcpy(p, *arg, n * sizeof(WCHAR));
            p += n;
        }
        if (has_space) {
            for (int i = 0; i < bcount; i++)
                *p++ = u'\\';
            *p++ = u'"';
        }
        *p++ = u' ';
    }
    if (p > ret)
        p--;
    *p = 0;
    return ret;
}

// --- the executable search --------------------------------------------------

constexpr const WCHAR *unix_prefix = VORN_UNIX_PREFIX;
constexpr size_t unix_prefix_len = VORN_UNIX_PREFIX_LEN;

// A \\?\unix name: the prefix and an absolute Unix path, whose separator is
// the slash.  It is how the platform names a file that has no DOS name, and
// everything derived from such a name stays in that form.
BOOL is_unix_name(const WCHAR *name)
{
    return !wcsncmp(name, unix_prefix, unix_prefix_len) && name[unix_prefix_len] == u'/';
}

// The separator that ends the root of an absolute name (the backslash of
// Z:\ or \\?\Z:\, the slash of \\?\unix/), or null.
const WCHAR *root_separator(const WCHAR *name)
{
    if (is_unix_name(name))
        return name + unix_prefix_len;
    const WCHAR *drive = !wcsncmp(name, u"\\\\?\\", 4) ? name + 4 : name;
    if (drive[0] && drive[1] == u':' && drive[2] == u'\\')
        return drive + 2;
    return nullptr;
}

// Appends `src` at `dst[at]` when it fits with its terminator in `N` units.
template <size_t N>
bool append_bounded(std::array<WCHAR, N> &dst, size_t at, const WCHAR *src, size_t n)
{
    if (at + n >= N)
        return false;
    std::memcpy(dst.data() + at, src, n * sizeof(WCHAR));
    dst[at + n] = 0;
    return true;
}

// The search's failure, with the last error telling whether the whole of
// PATH was searched.
BOOL search_failed(BOOL cut_short)
{
    SetLastError(cut_short ? ERROR_FILENAME_EXCED_RANGE : ERROR_FILE_NOT_FOUND);
    return FALSE;
}

// Looks for `firstParam` as a command interpreter does: a bare name in the
// current directory (unless NoDefaultCurrentDirectoryInExePath is set) and
// then along PATH, a name with a directory part in that directory only; the
// name itself when it has an extension, then with each extension of
// PATHEXT.  Through an extension the user did not type only a program is a
// find: a document of the name is passed over (a text make.bat must not hide
// /usr/bin/make), while a name typed with its extension finds any file.  On
// success `*full_path` receives a new string.  On failure the last error is
// ERROR_FILENAME_EXCED_RANGE when part of PATH could not be searched (a
// list longer than the buffer, an entry or candidate longer than a name can
// be), ERROR_FILE_NOT_FOUND otherwise.
BOOL search_path(const WCHAR *firstParam, WCHAR **full_path)
{
    std::array<WCHAR, 8192> pathtosearch;
    std::array<WCHAR, 8192> pathext;
    std::array<WCHAR, MAX_PATH> stemofsearch;
    std::array<WCHAR, MAX_PATH> thisDir;
    std::array<WCHAR, MAX_PATH> temp;
    WIN32_FIND_DATAW finddata;
    BOOL extensionsupplied;
    DWORD binary_type;
    BOOL cut_short = FALSE;

    if (wcspbrk(firstParam, u"/\\:")) {
        // A name with a directory part is looked for in that directory only.
        DWORD len = GetFullPathNameW(firstParam, static_cast<DWORD>(pathtosearch.size()), pathtosearch.data(), nullptr);
        if (!len || len >= pathtosearch.size())
            return search_failed(FALSE);
        WCHAR *lastSlash = wcsrchr(pathtosearch.data(), is_unix_name(pathtosearch.data()) ? u'/' : u'\\');
        if (!lastSlash)
            return search_failed(FALSE);
        extensionsupplied = wcschr(lastSlash, u'.') != nullptr;
        size_t stem_len = wcslen(lastSlash + 1);
        if (!append_bounded(stemofsearch, 0, lastSlash + 1, stem_len))
            return search_failed(FALSE);
        lastSlash[1] = 0;
    } else {
        // The current directory comes before every PATH entry, as batch
        // files expect; the platform's switch takes it out, for scripts that
        // run in directories others can write.
        const BOOL current_first = !GetEnvironmentVariableW(u"NoDefaultCurrentDirectoryInExePath", nullptr, 0);
        const size_t at = current_first ? 2 : 0;
        pathtosearch[0] = u'.';
        pathtosearch[1] = u';';
        DWORD len = GetEnvironmentVariableW(u"PATH", pathtosearch.data() + at, static_cast<DWORD>(pathtosearch.size() - at));
        if (!len || len >= pathtosearch.size() - 2) {
            // A PATH that does not fit is not searched at all: a list cut
            // anywhere could end in half a directory name.
            cut_short = len != 0;
            if (!current_first)
                return search_failed(cut_short);
            pathtosearch[1] = 0;
        }
        extensionsupplied = wcschr(firstParam, u'.') != nullptr;
        // No file name on Linux is that long (NAME_MAX is 255 bytes), so
        // nothing of that name is left unsearched.
        if (!append_bounded(stemofsearch, 0, firstParam, wcslen(firstParam)))
            return search_failed(FALSE);
    }

    DWORD extlen = GetEnvironmentVariableW(u"PATHEXT", pathext.data(), static_cast<DWORD>(pathext.size()));
    if (!extlen || extlen >= pathext.size())
        wcscpy(pathext.data(), u".bat;.com;.cmd;.exe");

    TRACE("Searching in '%s' for '%s'\n", vorn_dbgstr_w(pathtosearch.data()), vorn_dbgstr_w(stemofsearch.data()));

    const size_t stem_len = wcslen(stemofsearch.data());
    WCHAR *pathposn = pathtosearch.data();
    while (pathposn) {
        // Split off one entry; a ';' inside double quotes does not end it.
        BOOL inside_quotes = FALSE;
        WCHAR *end = pathposn;
        while (*end && (*end != u';' || inside_quotes)) {
            if (*end == u'"')
                inside_quotes = !inside_quotes;
            end++;
        }
        const WCHAR *entry = pathposn;
        size_t entry_len = static_cast<size_t>(end - pathposn);
        pathposn = *end ? end + 1 : nullptr;
        // An entry that does not fit the working arrays cannot name a
        // directory the platform could open: skip it.
        if (!append_bounded(thisDir, 0, entry, entry_len)) {
            cut_short = TRUE;
            continue;
        }

        // Drop a closing and an opening quote, each on its own.
        if (entry_len && thisDir[entry_len - 1] == u'"')
            thisDir[--entry_len] = 0;
        BOOL opening_quote = thisDir[0] == u'"';
        wcscpy(temp.data(), thisDir.data() + (opening_quote ? 1 : 0));

        // An entry without a full path (an empty one, a lone quote) stays as
        // it is: an empty one then gives the stem in the root of the drive.
        GetFullPathNameW(temp.data(), MAX_PATH, thisDir.data(), nullptr);

        // The directory of a \\?\unix entry (one with no DOS name) is a Unix
        // path, joined with a slash.
        const WCHAR separator = is_unix_name(thisDir.data()) ? u'/' : u'\\';
        size_t len = wcslen(thisDir.data());
        if (!len || thisDir[len - 1] != separator) {
            if (!append_bounded(thisDir, len, &separator, 1)) {
                cut_short = TRUE;
                continue;
            }
            len++;
        }
        if (!append_bounded(thisDir, len, stemofsearch.data(), stem_len)) {
            cut_short = TRUE;
            continue;
        }
        const size_t pos = len + stem_len;

        BOOL found = FALSE;
        if (extensionsupplied && GetFileAttributesW(thisDir.data()) != INVALID_FILE_ATTRIBUTES)
            found = TRUE;

        if (!found) {
            // One probe decides whether any extension is worth trying here.
            if (!append_bounded(thisDir, pos, u".*", 2)) {
                cut_short = TRUE;
                continue;
            }
            HANDLE h = FindFirstFileW(thisDir.data(), &finddata);
            if (h == INVALID_HANDLE_VALUE)
                continue;
            FindClose(h);

            const WCHAR *thisExt = pathext.data();
            while (thisExt) {
                const WCHAR *nextExt = wcschr(thisExt, u';');
                size_t ext_len = nextExt ? static_cast<size_t>(nextExt - thisExt) : wcslen(thisExt);
                // Through an extension the user did not type, the empty one
                // included, only a program is a find: neither a directory
                // (`mkdir make`) nor a document (a text make.bat) may hide
                // the program further along PATH.  The binary-type query is
                // the existence test too: one open tells both, where a look
                // at the attributes first would cost a program found one
                // more call.
                if (append_bounded(thisDir, pos, thisExt, ext_len)) {
                    if (GetBinaryTypeW(thisDir.data(), &binary_type)) {
                        found = TRUE;
                        break;
                    }
                } else {
                    cut_short = TRUE;
                }
                thisExt = nextExt ? nextExt + 1 : nullptr;
            }
        }

        if (found) {
            WCHAR *copy = _wcsdup(thisDir.data());
            if (!copy)
                out_of_memory(firstParam);
            *full_path = copy;
            return TRUE;
        }
    }
    return search_failed(cut_short);
}

// --- parsing ----------------------------------------------------------------

BOOL is_option(const WCHAR *arg, const WCHAR *opt)
{
    return CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, arg, -1, opt, -1) == CSTR_EQUAL;
}

BOOL is_option_with_arg(WCHAR **argv, int *pos, const WCHAR *opt)
{
    if (!is_option(argv[*pos], opt))
        return FALSE;
    (*pos)++;
    if (!argv[*pos]) {
        ERR("missing argument for %s\n", debugstr_w(opt));
        usage();
    }
    return TRUE;
}

// The title without any of its double quotes.
WCHAR *parse_title(const WCHAR *arg)
{
    // The argument begins with a double quote, which is dropped, so its
    // length is room enough for the copy and its terminator.
    WCHAR *title = static_cast<WCHAR *>(std::malloc(wcslen(arg) * sizeof(WCHAR)));
    if (!title)
        out_of_memory(arg);
    WCHAR *p = title;
    for (; *arg; arg++)
        if (*arg != u'"')
            *p++ = *arg;
    *p = 0;
    return title;
}

// The DOS name of an existing Unix file or directory.
WCHAR *get_dos_filename(const WCHAR *unix_file)
{
    DWORD size = static_cast<DWORD>(wcslen(unix_file) + 9);
    WCHAR *path = static_cast<WCHAR *>(std::malloc(size * sizeof(WCHAR)));
    if (!path)
        out_of_memory(unix_file);
    wcscpy(path, unix_prefix);
    wcscat(path, unix_file);

    // The final-path query needs no right to read the file: an execute-only
    // program translates too.
    HANDLE handle = CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        fatal_string(IDS_UNIX_PATH_FAILED);

    DWORD len = GetFinalPathNameByHandleW(handle, path, size, 0);
    if (len > size) {
        // The final name is longer than the one given (a symbolic link to a
        // longer path): make room for it rather than keep a name whose parent
        // directory would be meaningless.
        WCHAR *larger = static_cast<WCHAR *>(std::malloc(len * sizeof(WCHAR)));
        if (!larger)
            out_of_memory(unix_file);
        size = len;
        path = larger;
        len = GetFinalPathNameByHandleW(handle, path, size, 0);
        if (len >= size)
            path[0] = 0;
    }
    CloseHandle(handle);

    if (len > 6 && len <= size && path[5] == u':')
        return path + 4;
    return path;
}

// `path` up to, not including, its last separator: the backslash of a DOS
// name, the slash of a \\?\unix name (a name that has no DOS name keeps that
// form, so its directory does too).  The root's separator stays: Z:\ and
// \\?\unix/ are the root, Z: alone would be the drive's current directory.
WCHAR *get_parent_dir(const WCHAR *path)
{
    const BOOL unix_name = is_unix_name(path);
    const WCHAR *last_slash = wcsrchr(path, unix_name ? u'/' : u'\\');
    size_t len = last_slash ? static_cast<size_t>(last_slash - path) + 1 : 1;
    if (last_slash && last_slash == root_separator(path))
        len++;
    WCHAR *result = static_cast<WCHAR *>(std::malloc(len * sizeof(WCHAR)));
    if (!result)
        out_of_memory(path);
    std::memcpy(result, path, (len - 1) * sizeof(WCHAR));
    result[len - 1] = 0;
    return result;
}

// A bare name the search did not find goes to the shell service, which may
// still find a program of that name along the Unix PATH and run it.  That
// road keeps the caller's job when no new console is wanted (/b), but it
// knows no priority, architecture or inherited handles: when the search
// could not look through all of PATH, a request that needs them fails here,
// saying why, rather than starting a program without them.
// Left as it is, the name is also relative to the current directory: with
// NoDefaultCurrentDirectoryInExePath set, a program there of that name must
// not run, on the creation road or any other.
void bare_name_not_found(const WCHAR *file, BOOL path_cut_short)
{
    constexpr DWORD priorities = IDLE_PRIORITY_CLASS | BELOW_NORMAL_PRIORITY_CLASS | NORMAL_PRIORITY_CLASS |
                                 ABOVE_NORMAL_PRIORITY_CLASS | HIGH_PRIORITY_CLASS | REALTIME_PRIORITY_CLASS;
    DWORD binary_type;

    if (!(opts.creation_flags & CREATE_NEW_CONSOLE))
        opts.sei.fMask |= SEE_MASK_NO_CONSOLE;
    if (path_cut_short && (opts.machine || opts.cp_inherit || (opts.creation_flags & priorities)))
        fatal_string_error(IDS_LAUNCH_FAILED, ERROR_BAD_ENVIRONMENT, file);
    if (GetEnvironmentVariableW(u"NoDefaultCurrentDirectoryInExePath", nullptr, 0) &&
        GetBinaryTypeW(file, &binary_type))
        fatal_string_error(IDS_LAUNCH_FAILED, path_cut_short ? ERROR_BAD_ENVIRONMENT : ERROR_FILE_NOT_FOUND, file);
}

void parse_command_line(int argc, WCHAR **argv)
{
    const WCHAR *file;
    BOOL unix_mode = FALSE;
    BOOL progid_open = FALSE;
    WCHAR *fullpath;
    int i;

    gnu_options(argc, argv);

    opts.sei.cbSize = sizeof(opts.sei);
    opts.sei.lpVerb = u"open";
    opts.sei.nShow = SW_SHOWNORMAL;
    opts.sei.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
    opts.creation_flags = CREATE_NEW_CONSOLE;
    opts.cp_inherit = FALSE;

    for (i = 1; i < argc; i++) {
        WCHAR *arg = argv[i];

        // An empty argument here is a title too: the quotes of `grelt "" prog`
        // were the Unix shell's, and no file has an empty name.
        if (!opts.title && (arg[0] == u'"' || !arg[0])) {
            opts.title = parse_title(arg[0] ? arg : u"\"");
            continue;
        }
        if (arg[0] != u'/')
            break;

        if (arg[1] == u'd' || arg[1] == u'D') {
            if (arg[2]) {
                opts.sei.lpDirectory = &arg[2];
            } else if (argv[++i]) {
                opts.sei.lpDirectory = argv[i];
            } else {
                ERR("you must specify a directory path for the /d option\n");
                usage();
            }
        } else if (is_option(arg, u"/b")) {
            opts.creation_flags &= ~CREATE_NEW_CONSOLE;
        } else if (arg[1] == u'i' || arg[1] == u'I') {
            TRACE("/i is ignored\n");
        } else if (is_option(arg, u"/min")) {
            opts.sei.nShow = SW_SHOWMINIMIZED;
        } else if (is_option(arg, u"/max")) {
            opts.sei.nShow = SW_SHOWMAXIMIZED;
        } else if (is_option(arg, u"/low")) {
            opts.creation_flags |= IDLE_PRIORITY_CLASS;
        } else if (is_option(arg, u"/normal")) {
            opts.creation_flags |= NORMAL_PRIORITY_CLASS;
        } else if (is_option(arg, u"/high")) {
            opts.creation_flags |= HIGH_PRIORITY_CLASS;
        } else if (is_option(arg, u"/realtime")) {
            opts.creation_flags |= REALTIME_PRIORITY_CLASS;
        } else if (is_option(arg, u"/abovenormal")) {
            opts.creation_flags |= ABOVE_NORMAL_PRIORITY_CLASS;
        } else if (is_option(arg, u"/belownormal")) {
            opts.creation_flags |= BELOW_NORMAL_PRIORITY_CLASS;
        } else if (is_option(arg, u"/separate")) {
            opts.creation_flags |= CREATE_SEPARATE_WOW_VDM;
        } else if (is_option(arg, u"/shared")) {
            opts.creation_flags |= CREATE_SHARED_WOW_VDM;
        } else if (is_option(arg, u"/w") || is_option(arg, u"/wait")) {
            opts.sei.fMask |= SEE_MASK_NOCLOSEPROCESS;
        } else if (is_option(arg, u"/?")) {
            usage();
        } else if (is_option_with_arg(argv, &i, u"/node")) {
            TRACE("/node is ignored\n");
        } else if (is_option_with_arg(argv, &i, u"/affinity")) {
            TRACE("/affinity is ignored\n");
        } else if (is_option_with_arg(argv, &i, u"/machine")) {
            if (is_option(argv[i], u"x86"))
                opts.machine = IMAGE_FILE_MACHINE_I386;
            else if (is_option(argv[i], u"amd64"))
                opts.machine = IMAGE_FILE_MACHINE_AMD64;
            else if (is_option(argv[i], u"arm"))
                opts.machine = IMAGE_FILE_MACHINE_ARMNT;
            else if (is_option(argv[i], u"arm64"))
                opts.machine = IMAGE_FILE_MACHINE_ARM64;
            else
                usage();
        } else if (is_option_with_arg(argv, &i, u"/unix")) {
            unix_mode = TRUE;
            break;
        } else if (is_option(arg, u"/exec")) {
            opts.creation_flags = 0;
            opts.sei.fMask = SEE_MASK_NO_CONSOLE | SEE_MASK_FLAG_NO_UI | SEE_MASK_NOCLOSEPROCESS;
            opts.cp_inherit = TRUE;
            i++;
            break;
        } else if (is_option_with_arg(argv, &i, u"/progIDOpen")) {
            progid_open = TRUE;
            opts.sei.lpClass = argv[i];
            opts.sei.fMask |= SEE_MASK_CLASSNAME;
            i++;
            break;
        } else {
            ERR("Unknown option '%s'\n", debugstr_w(arg));
            usage();
        }
    }

    if (i >= argc) {
        if (progid_open)
            usage();
        file = u"cmd.exe";
    } else {
        file = argv[i++];
    }
    opts.sei.lpParameters = build_command_line(&argv[i]);

    if ((unix_mode || progid_open) && file[0] == u'/') {
        opts.sei.lpFile = get_dos_filename(file);
        if (!opts.sei.lpDirectory)
            opts.sei.lpDirectory = get_parent_dir(opts.sei.lpFile);
        opts.sei.fMask &= ~SEE_MASK_FLAG_NO_UI;
    } else if (search_path(file, &fullpath)) {
        opts.sei.lpFile = fullpath;
    } else {
        if (!wcspbrk(file, u"/\\:"))
            bare_name_not_found(file, GetLastError() == ERROR_FILENAME_EXCED_RANGE);
        opts.sei.lpFile = file;
    }
}

// --- launching --------------------------------------------------------------

// Creates the process of an executable image with the settings of `opts`.
void create_process()
{
    STARTUPINFOEXW si{};
    PROCESS_INFORMATION process_information{};
    // A parameter string that could not be allocated counts as no arguments.
    const WCHAR *params = opts.sei.lpParameters ? opts.sei.lpParameters : u"";

    si.StartupInfo.cb = sizeof(STARTUPINFOW);
    const size_t file_len = wcslen(opts.sei.lpFile), params_len = wcslen(params);
    int len = static_cast<int>(file_len + params_len + 4);

    if (opts.machine) {
        SIZE_T size = 1024;
        auto *list = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(std::malloc(size));
        if (!list)
            out_of_memory(opts.sei.lpFile);
        InitializeProcThreadAttributeList(list, 1, 0, &size);
        UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_MACHINE_TYPE, &opts.machine, sizeof(opts.machine),
                                  nullptr, nullptr);
        si.StartupInfo.cb = sizeof(STARTUPINFOEXW);
        si.lpAttributeList = list;
        opts.creation_flags |= EXTENDED_STARTUPINFO_PRESENT;
    }

    // "FILE" PARAMS.  The parameters can be most of what the kernel lets a
    // process pass, so they move within their own block, which the command
    // line then is, rather than into a copy as large: a fresh copy is a
    // fresh page fault for every 4 KiB of it.
    WCHAR *commandline;
    if (opts.sei.lpParameters) {
        commandline = static_cast<WCHAR *>(HeapReAlloc(GetProcessHeap(), 0, const_cast<WCHAR *>(opts.sei.lpParameters),
                                                       static_cast<size_t>(len) * sizeof(WCHAR)));
        if (!commandline)
            out_of_memory(opts.sei.lpFile);
        std::memmove(commandline + file_len + 3, commandline, (params_len + 1) * sizeof(WCHAR));
        opts.sei.lpParameters = commandline + file_len + 3;
    } else {
        commandline = static_cast<WCHAR *>(HeapAlloc(GetProcessHeap(), 0, static_cast<size_t>(len) * sizeof(WCHAR)));
        if (!commandline)
            out_of_memory(opts.sei.lpFile);
        commandline[file_len + 3] = 0;
    }
    WCHAR *at = commandline;
    *at++ = u'"';
    std::memcpy(at, opts.sei.lpFile, file_len * sizeof(WCHAR));
    at += file_len;
    *at++ = u'"';
    *at = u' ';

    si.StartupInfo.wShowWindow = static_cast<WORD>(opts.sei.nShow);
    si.StartupInfo.dwFlags = STARTF_USESHOWWINDOW;
    si.StartupInfo.lpTitle = opts.title;

    // A console of its own that nobody waits for is also a process group of
    // its own, which the caller's Ctrl+C never reaches.  The start is the
    // only moment to say so: the group is settled before the program runs.
    if ((opts.creation_flags & CREATE_NEW_CONSOLE) && !(opts.sei.fMask & SEE_MASK_NOCLOSEPROCESS))
        opts.creation_flags |= CREATE_NEW_PROCESS_GROUP;

    if (!CreateProcessW(opts.sei.lpFile, commandline, nullptr, nullptr, opts.cp_inherit, opts.creation_flags, nullptr,
                        opts.sei.lpDirectory, &si.StartupInfo, &process_information))
        fatal_string_error(IDS_LAUNCH_FAILED, GetLastError(), opts.sei.lpFile);

    opts.sei.hProcess = process_information.hProcess;
}

// Opens the target through the shell's execute service; when that fails,
// tries the name again with each extension of PATHEXT that a ';' ends.
void shell_execute()
{
    if (ShellExecuteExW(&opts.sei))
        return;

    const WCHAR *filename = opts.sei.lpFile;
    DWORD open_error = GetLastError();

    DWORD size = GetEnvironmentVariableW(u"PATHEXT", nullptr, 0);
    if (!size)
        fatal_string_error(IDS_LAUNCH_FAILED, GetLastError(), filename);

    WCHAR *env = static_cast<WCHAR *>(std::malloc(size * sizeof(WCHAR)));
    if (!env)
        out_of_memory(opts.sei.lpFile);
    env[0] = 0;
    GetEnvironmentVariableW(u"PATHEXT", env, size);
    DWORD filename_len = static_cast<DWORD>(wcslen(filename));
    WCHAR *name = static_cast<WCHAR *>(std::malloc((filename_len + size) * sizeof(WCHAR)));
    if (!name)
        out_of_memory(opts.sei.lpFile);
    opts.sei.lpFile = name;

    // That a name with an extension appended does not exist says nothing
    // about the target; only another failure replaces the error of the first
    // open, so a document without an application is not reported missing.
    DWORD error = open_error;
    const WCHAR *segment = env;
    const WCHAR *ptr;
    while ((ptr = wcschr(segment, u';'))) {
        if (ptr != segment) {
            size_t ext_len = static_cast<size_t>(ptr - segment);
            std::memcpy(name, filename, filename_len * sizeof(WCHAR));
            std::memcpy(name + filename_len, segment, ext_len * sizeof(WCHAR));
            name[filename_len + ext_len] = 0;
            if (ShellExecuteExW(&opts.sei))
                return;
            DWORD retry_error = GetLastError();
            if (retry_error != ERROR_FILE_NOT_FOUND && retry_error != ERROR_PATH_NOT_FOUND)
                error = retry_error;
        }
        segment = ptr + 1;
    }
    fatal_string_error(IDS_LAUNCH_FAILED, error, filename);
}

[[noreturn]] void wait_and_exit()
{
    // The open succeeded without starting a process (an application reached
    // through activation): there is nothing to wait for.
    if (!opts.sei.hProcess)
        ExitProcess(0);

    SetConsoleCtrlHandler(nullptr, TRUE);

    HANDLE hJob = CreateJobObjectA(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;
    SetInformationJobObject(hJob, JobObjectExtendedLimitInformation, &info, sizeof(info));
    AssignProcessToJobObject(hJob, opts.sei.hProcess);

    WaitForSingleObject(opts.sei.hProcess, INFINITE);
    // Should the query fail, the program's result is unknown: never report
    // that as success.
    DWORD exitcode = 1;
    GetExitCodeProcess(opts.sei.hProcess, &exitcode);
    ExitProcess(exitcode);
}

}  // namespace grelt

#pragma GCC visibility pop

using namespace grelt;

int wmain(int argc, WCHAR **argv)
{
    DWORD binary_type;

    parse_command_line(argc, argv);

    if (GetBinaryTypeW(opts.sei.lpFile, &binary_type))
        create_process();
    else
        shell_execute();

    if (opts.sei.fMask & SEE_MASK_NOCLOSEPROCESS)
        wait_and_exit();
    ExitProcess(0);
}
