// SPDX-License-Identifier: MIT
// ShellExecuteExW, the static part.
//
// Executable files and bare program names are run here, through
// CreateProcessW, without ever touching GIO.  Documents, folders, URIs and
// prog IDs need the desktop's associations; those requests go to the shell
// service library, loaded at the first request that needs it from the
// program's own installation (the build's library directory, relative to
// the executable's).
#include "vorn/shell.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/console.h"
#include "vorn/debug.h"
#include "vorn/errors.h"
#include "vorn/internal.h"
#include "vorn/process.h"
#include "vorn/runtime.h"
#include "vorn/shellsvc.h"
#include "vorn/system.h"

VORN_DEFAULT_DEBUG_CHANNEL(shell);

namespace {

// hInstApp values of the interface: above 32 on success, one of these small
// codes on failure.
constexpr ULONG_PTR success_instance = 42;
constexpr ULONG_PTR SE_ERR_FNF = 2;
constexpr ULONG_PTR SE_ERR_PNF = 3;
constexpr ULONG_PTR SE_ERR_ACCESSDENIED = 5;
constexpr ULONG_PTR SE_ERR_OOM = 8;
constexpr ULONG_PTR SE_ERR_BAD_FORMAT = 11;
constexpr ULONG_PTR SE_ERR_ASSOCINCOMPLETE = 27;
constexpr ULONG_PTR SE_ERR_NOASSOC = 31;
constexpr ULONG_PTR SE_ERR_DLLNOTFOUND = 32;

ULONG_PTR instance_for_error(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
        return SE_ERR_FNF;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DIRECTORY:
        return SE_ERR_PNF;
    case ERROR_ACCESS_DENIED:
        return SE_ERR_ACCESSDENIED;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return SE_ERR_OOM;
    case ERROR_BAD_EXE_FORMAT:
        return SE_ERR_BAD_FORMAT;
    case ERROR_NO_ASSOCIATION:
        return SE_ERR_NOASSOC;
    case ERROR_DLL_NOT_FOUND:
        return SE_ERR_DLLNOTFOUND;
    default:
        return SE_ERR_ASSOCINCOMPLETE;
    }
}

BOOL fail(SHELLEXECUTEINFOW *info, DWORD error)
{
    info->hInstApp = reinterpret_cast<HINSTANCE>(instance_for_error(error));
    SetLastError(error);
    return FALSE;
}

bool ascii_iequal(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        if (x >= u'A' && x <= u'Z')
            x = char16_t(x - u'A' + u'a');
        if (y >= u'A' && y <= u'Z')
            y = char16_t(y - u'A' + u'a');
        if (x != y)
            return false;
    }
    return true;
}

bool is_ascii_letter(WCHAR c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

// A URI has a scheme of two or more characters (a letter, then letters,
// digits, '+', '-' or '.') and a colon.  One letter and a colon is a drive.
bool is_uri(const WCHAR *name)
{
    if (!is_ascii_letter(name[0]))
        return false;
    size_t i = 1;
    while (is_ascii_letter(name[i]) || (name[i] >= u'0' && name[i] <= u'9') || name[i] == u'+' ||
           name[i] == u'-' || name[i] == u'.')
        ++i;
    return i >= 2 && name[i] == u':';
}

// No directory part and no drive: a name the platform looks up as a program.
bool is_bare_name(const WCHAR *name)
{
    for (const WCHAR *p = name; *p; ++p)
        if (*p == u'\\' || *p == u'/' || *p == u':')
            return false;
    return true;
}

bool is_relative(const WCHAR *name)
{
    if (name[0] == u'\\' || name[0] == u'/')
        return false;
    return !(name[0] && name[1] == u':');
}

// What the kernel runs directly: an executable regular file that is an ELF
// image or a #! script.  A file we may execute but not read is left to the
// kernel, which can run an unreadable image.
bool is_direct_executable(const std::string &path, const struct stat &st)
{
    if (!S_ISREG(st.st_mode) || access(path.c_str(), X_OK) != 0)
        return false;
    vorn_image_head head;
    if (int err = vorn_read_image_head(path.c_str(), head))
        return err == EACCES;
    return head.type != vorn_image_head::kind::other;
}

// A bare name along the Unix PATH, as a shell would find it.
bool search_unix_path(const std::string &name, std::string &program)
{
    const char *path = getenv("PATH");
    if (!path || name.empty())
        return false;
    std::string_view list(path);
    while (true) {
        size_t colon = list.find(':');
        std::string_view dir = list.substr(0, colon);
        if (!dir.empty()) {
            std::string candidate(dir);
            candidate += '/';
            candidate += name;
            struct stat st;
            if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0) {
                program = std::move(candidate);
                return true;
            }
        }
        if (colon == std::string_view::npos)
            return false;
        list.remove_prefix(colon + 1);
    }
}

// Runs `program` (a Unix path) with the parameters, as CreateProcessW does
// for the command itself: the command line is the quoted program name and
// the parameter string.  CreateProcessW reads the quoted name by the
// program-name rule, exactly as given, so nothing a name holds can turn into
// an argument.
BOOL run_program(SHELLEXECUTEINFOW *info, const std::string &program, const char *why,
                 bool reads_commands = false)
{
    std::u16string name;
    if (!vorn_dos_name_from_unix(program, name)) {
        // A name that holds the mapping's own characters: name the Unix
        // file directly.
        name = u"\\\\?\\unix" + vorn_utf16_from_bytes(program);
    }
    std::u16string command_line = u"\"" + name + u"\" ";
    if (info->lpParameters)
        command_line += info->lpParameters;

    DWORD flags = (info->fMask & SEE_MASK_NO_CONSOLE) ? 0 : CREATE_NEW_CONSOLE;
    // Nobody waits for it: a console of its own is a process group of its
    // own too, out of reach of the caller's Ctrl+C.
    if (flags && !(info->fMask & SEE_MASK_NOCLOSEPROCESS))
        flags |= CREATE_NEW_PROCESS_GROUP;
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = static_cast<WORD>(info->nShow);
    // An interpreter that reads commands and that nobody waits for would be
    // left reading a terminal it can no longer have (dash retries such a
    // read for ever): it reads no terminal at all.  Commands from a pipe or
    // a file still reach it.
    if (reads_commands && !(info->fMask & SEE_MASK_NOCLOSEPROCESS) && isatty(STDIN_FILENO)) {
        si.dwFlags |= STARTF_USESTDHANDLES;
        si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
        si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    }
    PROCESS_INFORMATION pi{};
    TRACE("running %s (%s) with %s in %s, flags %#x\n", debugstr_w(name.c_str()), why,
          debugstr_w(info->lpParameters), debugstr_w(info->lpDirectory), flags);
    if (!CreateProcessW(name.c_str(), command_line.data(), nullptr, nullptr, FALSE, flags, nullptr,
                        info->lpDirectory, &si, &pi)) {
        DWORD error = GetLastError();
        TRACE("starting %s failed, error %u\n", debugstr_w(name.c_str()), error);
        return fail(info, error);
    }
    if (pi.hThread)
        CloseHandle(pi.hThread);
    if (info->fMask & SEE_MASK_NOCLOSEPROCESS) {
        info->hProcess = pi.hProcess;
    } else if (pi.hProcess) {
        CloseHandle(pi.hProcess);
    }
    info->hInstApp = reinterpret_cast<HINSTANCE>(success_instance);
    return TRUE;
}

// --- the shell service library ---------------------------------------------

void host_set_last_error(DWORD error)
{
    SetLastError(error);
}

const vorn_shellsvc_host host_table = {
    VORN_SHELLSVC_VERSION,
    sizeof(vorn_shellsvc_host),
    host_set_last_error,
    vorn_process_handle_from_pid,
    __vorn_dbg_get_channel_flags,
    __vorn_dbg_header,
    __vorn_dbg_output,
    __vorn_dbg_strdup,
    vorn_child_restore_signals,
    vorn_error_from_errno,
};

// The library beside the program: <dir of the real executable>/<the build's
// library directory relative to it>.
// Never through the current directory or LD_LIBRARY_PATH, so what opens a
// user's documents is always the command's own.  The kernel's link names the
// executable with every symbolic link already resolved, so one readlink
// gives what realpath would find by reading each component.
std::string service_library_path()
{
    std::array<char, PATH_MAX> exe;
    ssize_t len = readlink("/proc/self/exe", exe.data(), exe.size());
    if (len <= 0 || static_cast<size_t>(len) >= exe.size())
        return {};
    std::string path(exe.data(), static_cast<size_t>(len));
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return {};
    path.resize(slash);
    path += "/" GRELT_SHELL_LIBRARY_DIR "/" GRELT_SHELL_LIBRARY_NAME;
    return path;
}

vorn_shellsvc_open_fn load_service_library()
{
    std::string path = service_library_path();
    void *library = path.empty() ? nullptr : dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char *why = dlerror();
        ERR("cannot load the shell service %s: %s\n", debugstr_a(path.c_str()), debugstr_a(why ? why : "unknown error"));
        return nullptr;
    }
    auto entry = reinterpret_cast<vorn_shellsvc_open_fn>(dlsym(library, VORN_SHELLSVC_ENTRY));
    if (!entry)
        ERR("%s has no entry %s\n", debugstr_a(path.c_str()), VORN_SHELLSVC_ENTRY);
    return entry;
}

// Under a limit on the address space, whether the library with GIO still
// fits: dlopen maps it all and then runs GLib's constructors, which end the
// whole process when an allocation fails, so the room is tried before the
// load and not only after a load failed.  The loaded library takes about
// 6.2 MiB of address space, constructors included.
bool room_for_service()
{
    constexpr size_t service_footprint = size_t(8) << 20;
    struct rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return true;
    void *room = mmap(nullptr, service_footprint, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (room == MAP_FAILED)
        return false;
    munmap(room, service_footprint);
    return true;
}

// Loaded once, at the first request that needs it; a library that cannot be
// loaded is not tried again.  Without room for it nothing is loaded, and a
// later request tries again.
vorn_shellsvc_open_fn load_service(DWORD *error)
{
    static std::atomic<bool> attempted{false};
    if (!attempted.load(std::memory_order_acquire) && !room_for_service()) {
        *error = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    static const vorn_shellsvc_open_fn entry = load_service_library();
    attempted.store(true, std::memory_order_release);
    // Out of address space, the dynamic loader says only that it failed to
    // map a segment, without an errno: the trial tells the two apart.
    if (!entry)
        *error = room_for_service() ? ERROR_DLL_NOT_FOUND : ERROR_NOT_ENOUGH_MEMORY;
    return entry;
}

BOOL open_with_service(SHELLEXECUTEINFOW *info, std::uint32_t kind, const std::string &target,
                       const std::string *directory)
{
    DWORD load_error = ERROR_SUCCESS;
    vorn_shellsvc_open_fn entry = load_service(&load_error);
    if (!entry)
        return fail(info, load_error);

    // The parameters split as CreateProcessW would split them behind a
    // program name.
    std::vector<std::string> params;
    for (const auto &param : vorn_split_command_line(info->lpParameters))
        params.push_back(vorn_bytes_from_utf16(param));
    std::vector<const char *> param_ptrs;
    for (const auto &p : params)
        param_ptrs.push_back(p.c_str());
    param_ptrs.push_back(nullptr);

    std::string prog_id;
    bool has_class = (info->fMask & SEE_MASK_CLASSNAME) == SEE_MASK_CLASSNAME && info->lpClass && info->lpClass[0];
    if (has_class)
        prog_id = vorn_bytes_from_utf16(info->lpClass);

    vorn_shellsvc_request request{};
    request.size = sizeof(request);
    request.kind = kind;
    request.target = target.c_str();
    request.prog_id = has_class ? prog_id.c_str() : nullptr;
    request.params = param_ptrs.data();
    request.directory = directory ? directory->c_str() : nullptr;
    // The application is placed as CreateProcessW places a program with a
    // console of its own: on our terminal in our job when the caller waits
    // for it (so that the terminal's Ctrl+C reaches it), else in a job of
    // its own; without a terminal in a session of its own.
    const bool waits = info->fMask & SEE_MASK_NOCLOSEPROCESS;
    std::uint32_t placement = 0;
    if (!(info->fMask & SEE_MASK_NO_CONSOLE))
        placement = !vorn_has_controlling_terminal() ? VORN_SHELLSVC_NEW_SESSION
                    : waits                          ? 0
                                                     : VORN_SHELLSVC_NEW_GROUP;
    request.flags = (waits ? VORN_SHELLSVC_WANT_PROCESS : 0) | placement |
                    ((info->fMask & SEE_MASK_NOASYNC) ? VORN_SHELLSVC_CALLER_ENDS : 0);
    HANDLE process = nullptr;
    if (!entry(&host_table, &request, &process))
        return fail(info, GetLastError());
    if (info->fMask & SEE_MASK_NOCLOSEPROCESS) {
        info->hProcess = process;
    } else if (process) {
        CloseHandle(process);
    }
    info->hInstApp = reinterpret_cast<HINSTANCE>(success_instance);
    return TRUE;
}

// The target's Unix path.  A relative name is first looked for in the
// working directory the caller gave, as the platform's shell does, then in
// the caller's own directory.
bool resolve_target(const WCHAR *file, const WCHAR *directory, std::string &path, struct stat &st, int &stat_errno)
{
    if (directory && directory[0] && is_relative(file)) {
        std::u16string joined = directory;
        if (joined.back() != u'\\' && joined.back() != u'/')
            joined += u'\\';
        joined += file;
        std::string candidate;
        if (vorn_unix_name_from_dos(joined.c_str(), candidate) && stat(candidate.c_str(), &st) == 0) {
            path = std::move(candidate);
            stat_errno = 0;
            return true;
        }
    }
    if (!vorn_unix_name_from_dos(file, path))
        return false;
    stat_errno = stat(path.c_str(), &st) == 0 ? 0 : errno;
    return true;
}

// --- application aliases ---------------------------------------------------
//
// Names the platform's shell knows without a file of that name: the command
// interpreter, which is the user's shell here, and the file manager.

BOOL execute(SHELLEXECUTEINFOW *info, bool bare_names);

enum class application_alias { none, interpreter, explorer };

application_alias alias_of(const WCHAR *name)
{
    std::u16string_view n(name);
    if (ascii_iequal(n, u"cmd") || ascii_iequal(n, u"cmd.exe"))
        return application_alias::interpreter;
    if (ascii_iequal(n, u"explorer") || ascii_iequal(n, u"explorer.exe"))
        return application_alias::explorer;
    return application_alias::none;
}

bool is_blank(WCHAR c)
{
    return c == u' ' || c == u'\t';
}

const WCHAR *skip_blanks(const WCHAR *p)
{
    while (is_blank(*p))
        ++p;
    return p;
}

// Parameters read as one line, the way the interpreter reads the rest of
// its command line.  Written as one argument, the line is that argument: its
// enclosing quotes go, and the split that removes them is the exact inverse
// of the caller's quoting, so nothing inside (quotes, &, |, %, ^, line
// feeds) changes.  Written as several, it is the text as it stands, whose
// quotes group words for the interpreter as they did for the caller
// (`./tool arg "two words"`).
std::u16string line_of(const WCHAR *parameters)
{
    if (!parameters)
        return {};
    const WCHAR *rest = skip_blanks(parameters);
    std::vector<std::u16string> args = vorn_split_command_line(rest);
    if (args.size() == 1)
        return std::move(args[0]);
    return rest;
}

// One argument quoted so that the platform's splitting gives it back.
std::u16string quoted_argument(std::u16string_view arg)
{
    std::u16string out = u"\"";
    size_t backslashes = 0;
    for (WCHAR c : arg) {
        if (c == u'\\') {
            ++backslashes;
        } else {
            if (c == u'"')
                out.append(backslashes + 1, u'\\');
            backslashes = 0;
        }
        out += c;
    }
    out.append(backslashes, u'\\');
    out += u'"';
    return out;
}

// The interpreter keeps the quotes of a line that is nothing but the name of
// a program with a blank in it, so that the name stays one word; any other
// line loses them.  Here the name is a Unix one, relative names being taken
// in the working directory the program gets, and the shell's own quotes
// keep it whole.
bool names_spaced_program(const std::u16string &line, const std::string *directory)
{
    if (line.find_first_of(u" \t") == std::u16string::npos || line.find_first_of(u"\"'&<>()@^|") != std::u16string::npos)
        return false;
    std::string path = vorn_bytes_from_utf16(line);
    if (path[0] != '/' && directory)
        path = *directory + '/' + path;
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// cmd and cmd.exe: the user's shell, else /bin/sh.  The interpreter's /c or
// /C as the first parameter, a word of its own, takes the rest as one
// command line for the shell's -c; /k or /K runs that line and then goes on
// reading commands from the same standard input: the shell replaces itself
// with a new one, interactive on a terminal, in the directory the line left.
// Other parameters reach the shell as they are (`cmd -c "exit 3"`, or none
// for an interactive shell).
BOOL run_interpreter(SHELLEXECUTEINFOW *info, const std::string *directory)
{
    const char *shell = getenv("SHELL");
    const bool own_shell = shell && shell[0] == '/';
    const std::string program = own_shell ? shell : "/bin/sh";

    const WCHAR *p = info->lpParameters ? skip_blanks(info->lpParameters) : u"";
    const bool is_switch = p[0] == u'/' && p[1] && (!p[2] || is_blank(p[2]));
    const WCHAR which = is_switch ? WCHAR(p[1] | 0x20) : 0;
    if (which != u'c' && which != u'k')
        return run_program(info, program, "command interpreter", !p[0]);

    std::u16string line = line_of(p + 2);
    if (names_spaced_program(line, directory))
        line = u"'" + line + u"'";
    if (which == u'k') {
        // A line feed, not a semicolon, ends the line: it may end in & or in
        // a comment.
        line += own_shell ? u"\nexec \"$SHELL\"" : u"\nexec /bin/sh";
    }
    std::u16string parameters = u"-c " + quoted_argument(line);
    SHELLEXECUTEINFOW mapped = *info;
    mapped.lpParameters = parameters.c_str();
    BOOL ok = run_program(&mapped, program, "command interpreter", which == u'k');
    info->hProcess = mapped.hProcess;
    info->hInstApp = mapped.hInstApp;
    return ok;
}

// The user's home folder: HOME, else the password database's.
bool home_folder(std::string &home)
{
    const char *variable = getenv("HOME");
    if (variable && variable[0] == '/') {
        home = variable;
    } else {
        long size = sysconf(_SC_GETPW_R_SIZE_MAX);
        std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
        struct passwd entry, *found = nullptr;
        if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir ||
            found->pw_dir[0] != '/')
            return false;
        home = found->pw_dir;
    }
    struct stat st;
    return stat(home.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// explorer and explorer.exe: a folder, file or URL given opens as this
// service opens that target (a folder in the file manager, a program by
// running it); with none, the user's home folder opens.  The target is the
// whole of the parameters, never a program looked up by its bare name.
BOOL open_in_explorer(SHELLEXECUTEINFOW *info, const std::string *directory)
{
    std::u16string target = line_of(info->lpParameters);
    SHELLEXECUTEINFOW mapped = *info;
    mapped.lpParameters = nullptr;
    BOOL ok;
    if (target.empty()) {
        std::string home;
        if (!home_folder(home)) {
            TRACE("the user has no home folder\n");
            return fail(info, ERROR_PATH_NOT_FOUND);
        }
        TRACE("explorer opens the home folder %s\n", debugstr_a(home.c_str()));
        ok = open_with_service(&mapped, VORN_SHELLSVC_DIRECTORY, home, directory);
    } else {
        TRACE("explorer opens %s\n", debugstr_w(target.c_str()));
        mapped.lpFile = target.c_str();
        ok = execute(&mapped, false);
    }
    info->hProcess = mapped.hProcess;
    info->hInstApp = mapped.hInstApp;
    return ok;
}

// The open itself.  With `bare_names`, a name that names no file may be an
// application alias or a program along the Unix PATH; a target that explorer
// opens is only ever a file, folder or URI.
BOOL execute(SHELLEXECUTEINFOW *info, bool bare_names)
{
    const WCHAR *file = info->lpFile;
    if (!file || !file[0])
        return fail(info, ERROR_FILE_NOT_FOUND);

    // The working directory, checked here so that every road reports a
    // missing one the same way.
    std::string directory;
    bool have_directory = info->lpDirectory && info->lpDirectory[0];
    if (have_directory) {
        struct stat dst;
        if (!vorn_unix_name_from_dos(info->lpDirectory, directory) || stat(directory.c_str(), &dst) != 0 ||
            !S_ISDIR(dst.st_mode)) {
            TRACE("working directory %s does not exist\n", debugstr_w(info->lpDirectory));
            return fail(info, ERROR_DIRECTORY);
        }
    }
    const std::string *dir = have_directory ? &directory : nullptr;

    if (is_uri(file)) {
        TRACE("%s is a URI\n", debugstr_w(file));
        return open_with_service(info, VORN_SHELLSVC_URI, vorn_bytes_from_utf16(file), dir);
    }

    const bool with_class = (info->fMask & SEE_MASK_CLASSNAME) == SEE_MASK_CLASSNAME && info->lpClass &&
                            info->lpClass[0];
    std::string path;
    struct stat st;
    int stat_errno = 0;
    if (!resolve_target(file, info->lpDirectory, path, st, stat_errno))
        return fail(info, GetLastError());

    if (stat_errno == 0) {
        if (S_ISDIR(st.st_mode))
            return open_with_service(info, VORN_SHELLSVC_DIRECTORY, path, dir);
        if (!with_class && is_direct_executable(path, st))
            return run_program(info, path, "executable");
        return open_with_service(info, VORN_SHELLSVC_FILE, path, dir);
    }
    if (stat_errno != ENOENT) {
        TRACE("%s: %s\n", debugstr_w(file), strerror(stat_errno));
        return fail(info, vorn_error_from_errno(stat_errno));
    }

    // Nothing of that name: a bare name may still name a program.
    if (bare_names && !with_class && is_bare_name(file)) {
        switch (alias_of(file)) {
        case application_alias::interpreter:
            return run_interpreter(info, dir);
        case application_alias::explorer:
            return open_in_explorer(info, dir);
        case application_alias::none:
            break;
        }
        std::string program;
        if (search_unix_path(vorn_bytes_from_utf16(file), program))
            return run_program(info, program, "found along PATH");
    }
    // The file is missing; its directory may be missing too.
    std::string parent = path.substr(0, path.rfind('/'));
    struct stat pst;
    DWORD error = (parent.empty() || (stat(parent.c_str(), &pst) == 0 && S_ISDIR(pst.st_mode)))
                      ? ERROR_FILE_NOT_FOUND
                      : ERROR_PATH_NOT_FOUND;
    TRACE("%s does not exist\n", debugstr_w(file));
    return fail(info, error);
}

} // namespace

BOOL ShellExecuteExW(SHELLEXECUTEINFOW *info)
{
    if (!info || info->cbSize != sizeof(SHELLEXECUTEINFOW)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    info->hProcess = nullptr;
    TRACE("verb %s file %s parameters %s directory %s class %s mask %#x\n", debugstr_w(info->lpVerb),
          debugstr_w(info->lpFile), debugstr_w(info->lpParameters), debugstr_w(info->lpDirectory),
          debugstr_w((info->fMask & SEE_MASK_CLASSNAME) == SEE_MASK_CLASSNAME ? info->lpClass : nullptr),
          info->fMask);

    if (info->lpVerb && info->lpVerb[0] && !ascii_iequal(info->lpVerb, u"open")) {
        WARN("verb %s is not supported, only open\n", debugstr_w(info->lpVerb));
        return fail(info, ERROR_NO_ASSOCIATION);
    }
    return execute(info, true);
}
