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

#include "internal.h"
#include "vorn/console.h"
#include "vorn/debug.h"
#include "vorn/errors.h"
#include "vorn/message.h"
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
    vorn_process_child_arm_hold,
    vorn_process_handle_from_held_pid,
    vorn_process_release_hold,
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
    // From before the application starts until the caller's job takes it,
    // the polite signals wait, as on the creation road: none ends the
    // command in between and leaves the application running.  Held before
    // GIO starts a thread, which then holds them too.
    if (info->fMask & SEE_MASK_NOCLOSEPROCESS)
        vorn_process_hold_signals();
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

// A full DOS path whose last component is the interpreter's name, as
// %COMSPEC% expands (C:\Windows\system32\cmd.exe): where it names no file,
// the interpreter is meant.
bool names_interpreter_by_path(const WCHAR *name)
{
    if (!is_ascii_letter(name[0]) || name[1] != u':' || (name[2] != u'\\' && name[2] != u'/'))
        return false;
    std::u16string_view n(name);
    std::u16string_view last = n.substr(n.find_last_of(u"\\/") + 1);
    return ascii_iequal(last, u"cmd") || ascii_iequal(last, u"cmd.exe");
}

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

// The interpreter's separators and redirections, as a word of their own;
// each stands for the shell's own.  `&` between two commands means "then".
const WCHAR *shell_operator(std::u16string_view word)
{
    // Arrays of units rather than pointers: nothing for the loader to write.
    static constexpr WCHAR same[][5] = {u"&&", u"||", u"|", u"<", u">", u">>", u"2>", u"2>>", u"2>&1"};
    if (word == u"&")
        return u";";
    for (const auto &op : same)
        if (word == op)
            return op;
    return nullptr;
}

// What the shell reads as a word that means itself: plain characters as
// they are, anything else (and a reserved word, which is a plain word only
// when quoted) in single quotes.  Every character but the quote itself is
// literal there, bytes that are no UTF-8 included.
std::u16string shell_word(std::u16string_view word)
{
    static constexpr WCHAR reserved[][9] = {u"if", u"then", u"else", u"elif",     u"fi",     u"do",
                                            u"done", u"case", u"esac", u"while",  u"until",  u"for",
                                            u"in", u"function", u"select", u"time", u"coproc"};
    bool plain = !word.empty();
    for (WCHAR c : word)
        if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
              std::u16string_view(u"_-./,:@%+").find(c) != std::u16string_view::npos))
            plain = false;
    for (const auto &r : reserved)
        if (word == r)
            plain = false;
    if (plain)
        return std::u16string(word);
    std::u16string out = u"'";
    for (WCHAR c : word) {
        if (c == u'\'')
            out += u"'\\''";
        else
            out += c;
    }
    out += u'\'';
    return out;
}

// The interpreter's switches that may come before /c or /k.  They have no
// meaning for a POSIX shell, and are taken so that the lines programs build
// (`cmd.exe /d /s /c "..."`) reach the shell without them; only /s changes
// how the line is read.  `value`: the text after a colon.
bool is_interpreter_switch(WCHAR letter, std::u16string_view value, bool has_value)
{
    switch (letter) {
    case u'd':
    case u's':
    case u'q':
    case u'a':
    case u'u':
        return !has_value;
    case u'e':
    case u'v':
    case u'f':
        return has_value && (ascii_iequal(value, u"on") || ascii_iequal(value, u"off"));
    case u't': {
        if (!has_value || value.empty() || value.size() > 2)
            return false;
        for (WCHAR c : value)
            if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F')))
                return false;
        return true;
    }
    default:
        return false;
    }
}

// cmd and cmd.exe: the user's shell, else /bin/sh.  The interpreter's
// switches come first, then /c or /C, which takes the rest as one command
// line for the shell's -c: one argument is the line the caller wrote, byte
// for byte; several are words, each of which reaches the shell as itself,
// so that a file name can never turn into code, while a word that is one of
// the interpreter's operators stays an operator.  /k or /K runs that line
// and then goes on reading commands from the same standard input: the shell
// replaces itself with a new one, interactive on a terminal, in the
// directory the line left.  Parameters that do not begin with the
// interpreter's switches reach the shell as they are (`cmd -c "exit 3"`, or
// none for an interactive shell).
BOOL run_interpreter(SHELLEXECUTEINFOW *info, const std::string *directory)
{
    const char *shell = getenv("SHELL");
    const bool own_shell = shell && shell[0] == '/';
    const std::string program = own_shell ? shell : "/bin/sh";

    const WCHAR *p = info->lpParameters ? skip_blanks(info->lpParameters) : u"";
    std::vector<std::u16string> args = vorn_split_command_line(p);
    size_t at = 0;
    bool strip_quotes = false, any_switch = false;
    WCHAR which = 0;
    // A switch is a slash, a letter (or the ? that asks for help), and a
    // value after a colon; anything else (a Unix path as the shell's script)
    // is not the interpreter's.
    for (; at < args.size() && !which; ++at) {
        const std::u16string &arg = args[at];
        const bool shaped = arg.size() >= 2 && arg[0] == u'/' && (is_ascii_letter(arg[1]) || arg[1] == u'?') &&
                            (arg.size() == 2 || arg[2] == u':');
        if (!shaped)
            break;
        const WCHAR letter = WCHAR(arg[1] | 0x20);
        const bool has_value = arg.size() > 2;
        if ((letter == u'c' || letter == u'k') && !has_value) {
            which = letter;
        } else if (is_interpreter_switch(letter, has_value ? std::u16string_view(arg).substr(3) : u"", has_value)) {
            strip_quotes = strip_quotes || letter == u's';
        } else {
            WARN("the command interpreter has no switch %s\n", debugstr_w(arg.c_str()));
            return fail(info, ERROR_INVALID_PARAMETER);
        }
        any_switch = true;
    }
    if (!which) {
        if (!any_switch)
            return run_program(info, program, "command interpreter", !p[0]);
        if (at < args.size()) {
            WARN("the command interpreter takes %s only after /c or /k\n", debugstr_w(args[at].c_str()));
            return fail(info, ERROR_INVALID_PARAMETER);
        }
        // Switches alone: the interpreter, reading commands.
        SHELLEXECUTEINFOW mapped = *info;
        mapped.lpParameters = u"";
        BOOL ok = run_program(&mapped, program, "command interpreter", true);
        info->hProcess = mapped.hProcess;
        info->hInstApp = mapped.hInstApp;
        return ok;
    }

    std::u16string line;
    const size_t words = args.size() - at;
    if (words == 1) {
        line = std::move(args[at]);
        // /s: a line that begins with a double quote loses it and the
        // line's last one, as the interpreter reads it.
        if (strip_quotes && !line.empty() && line[0] == u'"') {
            line.erase(0, 1);
            if (size_t last = line.rfind(u'"'); last != std::u16string::npos)
                line.erase(last, 1);
        }
        if (names_spaced_program(line, directory))
            line = u"'" + line + u"'";
    } else if (words > 1) {
        if (strip_quotes && !args[at].empty() && args[at][0] == u'"') {
            args[at].erase(0, 1);
            for (size_t i = args.size(); i-- > at;)
                if (size_t last = args[i].rfind(u'"'); last != std::u16string::npos) {
                    args[i].erase(last, 1);
                    break;
                }
        }
        // An operator that wants a command or a file after it cannot end
        // the words: with /k, what follows the line would complete it.
        const std::u16string &last = args.back();
        if (shell_operator(last) && last != u"&" && last != u"2>&1") {
            WARN("the command line ends in %s\n", debugstr_w(last.c_str()));
            return fail(info, ERROR_INVALID_PARAMETER);
        }
        for (size_t i = at; i < args.size(); ++i) {
            if (i > at)
                line += u' ';
            if (const WCHAR *op = shell_operator(args[i]))
                line += op;
            else
                line += shell_word(args[i]);
        }
    }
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

// What explorer was asked for.  Its switches come first, each ending at a
// comma (`/e,/root,FOLDER`, `/n,/select,NAME`); a value may also be the
// next word (`/select, "C:\a b.txt"`).  What follows them is the target,
// words joined by blanks as a batch file's unquoted %dir% gives them.
struct explorer_request {
    std::u16string select; // /select,NAME
    std::u16string root;   // /root,FOLDER
    std::u16string target; // the rest
    bool selects = false;
};

bool is_explorer_switch(std::u16string_view piece)
{
    for (std::u16string_view name : {u"/n", u"/e", u"/root", u"/select"})
        if (ascii_iequal(piece, name))
            return true;
    return false;
}

// A name in double quotes loses them; an opening quote that nothing closes
// is an error, never part of a name.
bool unquote(std::u16string &name)
{
    if (name.empty() || name[0] != u'"')
        return true;
    if (name.size() < 2 || name.back() != u'"') {
        WARN("explorer: the quote of %s is left open\n", debugstr_w(name.c_str()));
        return false;
    }
    name = name.substr(1, name.size() - 2);
    return true;
}

std::u16string joined_words(const std::vector<std::u16string> &args, size_t from)
{
    std::u16string out;
    for (size_t i = from; i < args.size(); ++i) {
        if (i > from)
            out += u' ';
        out += args[i];
    }
    return out;
}

// ERROR_SUCCESS, or ERROR_INVALID_PARAMETER for a switch that names nothing
// or a quote left open.
DWORD read_explorer_request(const WCHAR *parameters, explorer_request &request)
{
    std::vector<std::u16string> args = vorn_split_command_line(parameters);
    size_t at = 0;
    while (at < args.size()) {
        std::u16string_view rest = args[at];
        const size_t comma = rest.find(u',');
        if (!is_explorer_switch(rest.substr(0, comma)))
            break;
        ++at;
        // One word may hold several switches, and the value of the last.
        while (true) {
            const size_t end = rest.find(u',');
            const std::u16string_view name = rest.substr(0, end);
            rest = end == std::u16string_view::npos ? std::u16string_view() : rest.substr(end + 1);
            if (ascii_iequal(name, u"/root") || ascii_iequal(name, u"/select")) {
                std::u16string value(rest);
                if (value.empty()) {
                    value = joined_words(args, at);
                    at = args.size();
                }
                if (value.empty()) {
                    WARN("explorer: %s names nothing\n", debugstr_w(std::u16string(name).c_str()));
                    return ERROR_INVALID_PARAMETER;
                }
                if (!unquote(value))
                    return ERROR_INVALID_PARAMETER;
                if (ascii_iequal(name, u"/select")) {
                    request.select = std::move(value);
                    request.selects = true;
                } else {
                    request.root = std::move(value);
                }
                break;
            }
            // /n and /e, take no value; what follows the comma is the next
            // switch or the folder.
            if (rest.empty())
                break;
            if (!is_explorer_switch(rest.substr(0, rest.find(u',')))) {
                request.target = rest;
                break;
            }
        }
    }
    if (request.target.empty())
        request.target = joined_words(args, at);
    else if (at < args.size())
        request.target += u' ' + joined_words(args, at);
    return unquote(request.target) ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
}

// The file manager's own report of a target it cannot show, as its own
// window would give it, on standard error: the launch's message names the
// program the caller asked for, explorer, and only this names the target.
void explorer_reports(const std::u16string &target, DWORD error)
{
    DWORD_PTR args[1] = {reinterpret_cast<DWORD_PTR>(target.c_str())};
    WCHAR *text = nullptr;
    if (!FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY,
                        nullptr, error, 0, reinterpret_cast<LPWSTR>(&text), 0, reinterpret_cast<va_list *>(args)))
        return;
    std::u16string line = u"explorer: ";
    line += text;
    line += u'\n';
    LocalFree(text);
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    DWORD written;
    if (WriteConsoleW(err, line.data(), static_cast<DWORD>(line.size()), &written, nullptr))
        return;
    const int len = WideCharToMultiByte(GetOEMCP(), 0, line.data(), static_cast<int>(line.size()), nullptr, 0,
                                        nullptr, nullptr);
    if (len <= 0)
        return;
    std::string bytes(static_cast<size_t>(len), '\0');
    WideCharToMultiByte(GetOEMCP(), 0, line.data(), static_cast<int>(line.size()), bytes.data(), len, nullptr,
                        nullptr);
    WriteFile(err, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

// The last failure of explorer, for the caller that asks again with an
// extension appended to the alias's name (explorer.EXE after explorer), as
// the launch's retry does: the same program would fail the same way, and
// must neither report it twice nor wait on the bus again.
struct explorer_failure {
    std::u16string file, parameters, directory;
    DWORD error = ERROR_SUCCESS;
};
thread_local explorer_failure last_explorer_failure;

bool is_repeated_request(const SHELLEXECUTEINFOW *info)
{
    const explorer_failure &last = last_explorer_failure;
    if (last.error == ERROR_SUCCESS || !info->lpFile)
        return false;
    std::u16string_view file(info->lpFile);
    return file.size() > last.file.size() && ascii_iequal(file.substr(0, last.file.size()), last.file) &&
           last.parameters == (info->lpParameters ? info->lpParameters : u"") &&
           last.directory == (info->lpDirectory ? info->lpDirectory : u"");
}

// /select,NAME: an existing file or folder, taken in the caller's working
// directory when relative, shown in the desktop's file manager.
BOOL select_in_file_manager(SHELLEXECUTEINFOW *info, const WCHAR *name, const std::string *directory)
{
    std::string path;
    struct stat st;
    int stat_errno = 0;
    if (!resolve_target(name, info->lpDirectory, path, st, stat_errno))
        return fail(info, GetLastError());
    if (stat_errno != 0) {
        TRACE("%s: %s\n", debugstr_w(name), strerror(stat_errno));
        return fail(info, vorn_error_from_errno(stat_errno));
    }
    if (path[0] != '/') {
        std::array<char, PATH_MAX> cwd;
        if (!getcwd(cwd.data(), cwd.size()))
            return fail(info, vorn_error_from_errno(errno));
        path = std::string(cwd.data()) + '/' + path;
    }
    return open_with_service(info, VORN_SHELLSVC_SELECT, path, directory);
}

// explorer and explorer.exe: a folder, file or URL given opens as this
// service opens that target (a folder in the file manager, a program by
// running it); with none, the user's home folder opens.  /select,NAME
// shows NAME selected in the desktop's file manager, or opens the folder
// that holds it where no file manager takes the request; /root,FOLDER opens
// FOLDER.  The target is never a program looked up by its bare name.
BOOL open_in_explorer(SHELLEXECUTEINFOW *info, const std::string *directory)
{
    if (is_repeated_request(info)) {
        TRACE("explorer failed on these parameters already\n");
        return fail(info, last_explorer_failure.error);
    }
    last_explorer_failure = {};
    explorer_request request;
    if (DWORD error = read_explorer_request(info->lpParameters ? skip_blanks(info->lpParameters) : u"", request))
        return fail(info, error);
    const std::u16string &target = request.selects ? request.select
                                   : request.target.empty() ? request.root
                                                            : request.target;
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
    } else if (request.selects) {
        TRACE("explorer selects %s\n", debugstr_w(target.c_str()));
        ok = select_in_file_manager(&mapped, target.c_str(), directory);
    } else {
        TRACE("explorer opens %s\n", debugstr_w(target.c_str()));
        mapped.lpFile = target.c_str();
        ok = execute(&mapped, false);
    }
    info->hProcess = mapped.hProcess;
    info->hInstApp = mapped.hInstApp;
    if (!ok) {
        const DWORD error = GetLastError();
        if (!target.empty())
            explorer_reports(target, error);
        last_explorer_failure = {info->lpFile, info->lpParameters ? info->lpParameters : u"",
                                 info->lpDirectory ? info->lpDirectory : u"", error};
        SetLastError(error);
    }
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
    const bool interpreter_path = bare_names && !with_class && names_interpreter_by_path(file);
    if (!resolve_target(file, info->lpDirectory, path, st, stat_errno)) {
        const DWORD error = GetLastError();
        if (interpreter_path && (error == ERROR_PATH_NOT_FOUND || error == ERROR_FILE_NOT_FOUND))
            return run_interpreter(info, dir);
        return fail(info, error);
    }

    if (stat_errno == 0) {
        if (S_ISDIR(st.st_mode))
            return open_with_service(info, VORN_SHELLSVC_DIRECTORY, path, dir);
        if (!with_class && is_direct_executable(path, st)) {
            // With NoDefaultCurrentDirectoryInExePath set, a bare name never
            // runs a program of the current directory (one that others may
            // have put there): it is looked for along PATH instead.
            // Documents and folders there still open.
            if (bare_names && !have_directory && is_bare_name(file) && getenv("NoDefaultCurrentDirectoryInExePath")) {
                TRACE("%s in the current directory is not run: NoDefaultCurrentDirectoryInExePath is set\n",
                      debugstr_w(file));
                std::string program;
                if (search_unix_path(vorn_bytes_from_utf16(file), program))
                    return run_program(info, program, "found along PATH");
                return fail(info, ERROR_FILE_NOT_FOUND);
            }
            return run_program(info, path, "executable");
        }
        return open_with_service(info, VORN_SHELLSVC_FILE, path, dir);
    }
    if (interpreter_path && (stat_errno == ENOENT || stat_errno == ENOTDIR))
        return run_interpreter(info, dir);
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

    // The memory of explorer's last failure holds only for the retry that
    // follows it at once.
    if (!is_repeated_request(info))
        last_explorer_failure = {};
    if (info->lpVerb && info->lpVerb[0] && !ascii_iequal(info->lpVerb, u"open")) {
        WARN("verb %s is not supported, only open\n", debugstr_w(info->lpVerb));
        return fail(info, ERROR_NO_ASSOCIATION);
    }
    return execute(info, true);
}
