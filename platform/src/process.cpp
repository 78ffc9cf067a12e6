// SPDX-License-Identifier: MIT
// Process creation: the image, its command line, its attributes and the
// settings a new process starts with, and the head of an image that tells
// what the kernel runs.  How the process starts is process_child.cpp's;
// handles are process_handle.cpp's, waits process_wait.cpp's, jobs
// process_job.cpp's.
#include <elf.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "process_objects.h"
#include "process_start.h"
#include "vorn/errors.h"
#include "vorn/runtime.h"
#include "vorn/system.h"
#include "vorn_sys/file_calls.h"

#include "vorn/debug.h"

VORN_DEFAULT_DEBUG_CHANNEL(process);

extern char **environ;

namespace vorn_process {

void close_thread(vorn_object *self)
{
    delete reinterpret_cast<thread_object *>(self);
}
}  // namespace vorn_process

using namespace vorn_process;

bool vorn_has_controlling_terminal()
{
    int fd = open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;  // ENXIO: none
    close(fd);
    return true;
}

// --- images ------------------------------------------------------------------

int vorn_read_image_head(const char *path, vorn_image_head &head)
{
    // O_NONBLOCK: a FIFO must not hang the look.
    long fd = vorn_sys::open_path(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return static_cast<int>(-fd);
    int err = 0;
    struct stat st;
    if (long rc = vorn_sys::stat_fd(static_cast<int>(fd), &st); rc < 0) {
        err = static_cast<int>(-rc);
    } else if (S_ISDIR(st.st_mode)) {
        err = EISDIR;
    } else if (!S_ISREG(st.st_mode)) {
        err = ENOEXEC;
    } else {
        long got;
        do
            got = vorn_sys::pread_fd(static_cast<int>(fd), head.bytes, sizeof head.bytes, 0);
        while (got == -EINTR);
        if (got < 0) {
            err = static_cast<int>(-got);
        } else {
            head.size = static_cast<size_t>(got);
            if (head.size >= 2 && head.bytes[0] == '#' && head.bytes[1] == '!')
                head.type = vorn_image_head::kind::script;
            else if (head.size >= SELFMAG && std::memcmp(head.bytes, ELFMAG, SELFMAG) == 0)
                head.type = vorn_image_head::kind::elf;
        }
    }
    vorn_sys::close_fd(static_cast<int>(fd));
    return err;
}

namespace {

struct elf_info {
    bool is_elf = false;
    unsigned char elf_class = 0;
    USHORT machine = IMAGE_FILE_MACHINE_UNKNOWN;  // as the interface names it
    // A file that begins with #!: the interpreter is the first word of that
    // line, and the kernel runs the file only with execute permission.
    bool is_script = false;
    bool executable = false;
    std::string interpreter;
};

// The most interpreters the kernel follows, one naming the next.
constexpr int max_interpreters = 4;

constexpr struct {
    unsigned elf;
    USHORT image;
} machine_map[] = {
    {EM_386, IMAGE_FILE_MACHINE_I386},
    {EM_X86_64, IMAGE_FILE_MACHINE_AMD64},
    {EM_ARM, IMAGE_FILE_MACHINE_ARMNT},
    {EM_AARCH64, IMAGE_FILE_MACHINE_ARM64},
};

// The identification and machine of the image `path` whose head is `head`.
void image_info(const std::string &path, const vorn_image_head &head, elf_info &info)
{
    info = {};
    const unsigned char *h = head.bytes;
    const size_t got = head.size;
    if (head.type == vorn_image_head::kind::script) {
        info.is_script = true;
        info.executable = access(path.c_str(), X_OK) == 0;
        size_t i = 2;
        while (i < got && (h[i] == ' ' || h[i] == '\t'))
            ++i;
        size_t end = i;
        while (end < got && h[end] != ' ' && h[end] != '\t' && h[end] != '\n' && h[end] != '\0')
            ++end;
        info.interpreter.assign(reinterpret_cast<const char *>(h) + i, end - i);
        return;
    }
    // e_ident (16 bytes), e_type (2), e_machine (2): the same place in
    // both classes.
    if (head.type != vorn_image_head::kind::elf || got < 20)
        return;
    info.is_elf = true;
    info.elf_class = h[EI_CLASS];
    unsigned m = h[EI_DATA] == ELFDATA2MSB ? (h[18] << 8 | h[19]) : (h[19] << 8 | h[18]);
    for (const auto &e : machine_map)
        if (e.elf == m)
            info.machine = e.image;
}

// Reads the identification and machine of an image.  False with the last
// error set when the file cannot be read or is not a regular file: a
// directory is access denied (EISDIR), another file that is not regular no
// image (ENOEXEC).
bool read_image(const std::string &path, elf_info &info)
{
    vorn_image_head head;
    if (int err = vorn_read_image_head(path.c_str(), head)) {
        vorn_set_last_errno(err);
        return false;
    }
    image_info(path, head, info);
    return true;
}

// Reads the image that runs when `path` is executed: the file itself, or for
// a script the image of its interpreter (which may be a script in turn).
// `info.is_script` tells whether `path` itself is one.  False with the last
// error set when a file on the way cannot be read.
bool read_program(const std::string &path, elf_info &info)
{
    if (!read_image(path, info))
        return false;
    if (!info.is_script)
        return true;
    elf_info step = info;
    for (int depth = 0; step.is_script && depth < max_interpreters; ++depth) {
        if (step.interpreter.empty()) {
            SetLastError(ERROR_BAD_EXE_FORMAT);
            return false;
        }
        std::string next = step.interpreter;
        if (!read_image(next, step))
            return false;
    }
    info.is_elf = step.is_elf && !step.is_script;
    info.elf_class = step.elf_class;
    info.machine = step.machine;
    return true;
}

// Whether exec failed with `err` because `path` is a script whose
// interpreter (or an interpreter's own, along the #! chain) is missing or
// not executable: the kernel then reports ENOENT or EACCES as if the script
// itself were missing.  Names the interpreter on a warn line.
bool interpreter_missing(const std::string &path, int err)
{
    if (err != ENOENT && err != EACCES)
        return false;
    DWORD saved = GetLastError();
    elf_info step;
    std::string script = path;
    bool missing = false;
    for (int depth = 0; !missing && depth < max_interpreters && read_image(script, step) && step.is_script &&
                        !step.interpreter.empty();
         ++depth) {
        if (access(step.interpreter.c_str(), X_OK) != 0) {
            const bool absent = errno == ENOENT || errno == ENOTDIR;
            WARN("the interpreter %s of %s %s\n", debugstr_a(step.interpreter.c_str()), debugstr_a(script.c_str()),
                 absent ? "does not exist" : "cannot be executed");
            missing = true;
        }
        script = step.interpreter;
    }
    SetLastError(saved);
    return missing;
}

// --- nice values -------------------------------------------------------------

constexpr struct {
    DWORD flag;
    int nice;
} priority_classes[] = {
    // From the lowest priority to the highest: the first set flag wins.
    {IDLE_PRIORITY_CLASS, 19},        {BELOW_NORMAL_PRIORITY_CLASS, 10}, {NORMAL_PRIORITY_CLASS, 0},
    {ABOVE_NORMAL_PRIORITY_CLASS, -5}, {HIGH_PRIORITY_CLASS, -10},        {REALTIME_PRIORITY_CLASS, -20},
};

// --- command-line pieces ---------------------------------------------------------

// The environment block of CreateProcessW: NAME=value strings, each ended by
// a NUL, the block by a second NUL.
std::vector<std::string> environment_from_block(const void *block, bool unicode)
{
    std::vector<std::string> env;
    if (unicode) {
        for (auto *p = static_cast<const WCHAR *>(block); *p; p += wcslen(p) + 1)
            env.push_back(vorn_bytes_from_utf16(p));
    } else {
        for (auto *p = static_cast<const char *>(block); *p; p += std::strlen(p) + 1)
            env.emplace_back(p);
    }
    return env;
}

std::vector<char *> pointers(std::vector<std::string> &strings)
{
    std::vector<char *> v;
    v.reserve(strings.size() + 1);
    for (auto &s : strings)
        v.push_back(s.data());
    v.push_back(nullptr);
    return v;
}

// The standard handles of STARTF_USESTDHANDLES as close-on-exec copies of
// their descriptors, for the child to put in place: copies, so that putting
// one in place never overwrites another's source.  A handle that is no file
// gives the null device, so that the child never starts with 0, 1 or 2
// closed (its next open would take it).
struct std_copies {
    int fds[3] = {-1, -1, -1};

    bool take(const STARTUPINFOW &si)
    {
        const HANDLE handles[3] = {si.hStdInput, si.hStdOutput, si.hStdError};
        for (int i = 0; i < 3; ++i) {
            int fd;
            if (vorn_object *o = handles[i] ? vorn_handle_object(handles[i], vorn_object::kind::file) : nullptr)
                fd = fcntl(reinterpret_cast<vorn_file_object *>(o)->fd, F_DUPFD_CLOEXEC, 3);
            else
                fd = open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC | O_NOCTTY);
            if (fd < 0) {
                vorn_set_last_errno(errno);
                return false;
            }
            fds[i] = fd;
        }
        return true;
    }

    ~std_copies()
    {
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    }
};

}  // namespace

// --- attribute lists ---------------------------------------------------------------

// The caller's block holds this header and then `capacity` entries.
struct PROC_THREAD_ATTRIBUTE_LIST {
    struct entry {
        DWORD_PTR attribute;
        SIZE_T size;
        void *value;
    };
    DWORD capacity;
    DWORD count;
    alignas(entry) unsigned char entries_start[1];

    entry *entries() { return reinterpret_cast<entry *>(reinterpret_cast<char *>(this) + offsetof(PROC_THREAD_ATTRIBUTE_LIST, entries_start)); }
    const entry *entries() const
    {
        return reinterpret_cast<const entry *>(reinterpret_cast<const char *>(this) + offsetof(PROC_THREAD_ATTRIBUTE_LIST, entries_start));
    }
};

namespace {

constexpr SIZE_T attribute_list_size(DWORD count)
{
    return offsetof(PROC_THREAD_ATTRIBUTE_LIST, entries_start) + SIZE_T(count) * sizeof(PROC_THREAD_ATTRIBUTE_LIST::entry);
}

const PROC_THREAD_ATTRIBUTE_LIST::entry *find_attribute(const PROC_THREAD_ATTRIBUTE_LIST *list, DWORD_PTR attribute)
{
    if (!list)
        return nullptr;
    for (DWORD i = 0; i < list->count; ++i)
        if (list->entries()[i].attribute == attribute)
            return &list->entries()[i];
    return nullptr;
}

}  // namespace

BOOL InitializeProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD count, DWORD flags, PSIZE_T size)
{
    if (flags || !size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    SIZE_T needed = attribute_list_size(count);
    if (needed < sizeof(PROC_THREAD_ATTRIBUTE_LIST))
        needed = sizeof(PROC_THREAD_ATTRIBUTE_LIST);
    if (!list || *size < needed) {
        // The size query: the caller asks with no list (or too small a
        // one) and gets the size to allocate.
        *size = needed;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    list->capacity = count;
    list->count = 0;
    *size = needed;
    return TRUE;
}

BOOL UpdateProcThreadAttribute(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD flags, DWORD_PTR attribute, LPVOID value,
                               SIZE_T size, LPVOID previous, PSIZE_T return_size)
{
    (void)return_size;
    if (!list || flags || previous) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (attribute != PROC_THREAD_ATTRIBUTE_MACHINE_TYPE) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (!value || size != sizeof(USHORT)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (find_attribute(list, attribute)) {
        SetLastError(ERROR_ALREADY_EXISTS);
        return FALSE;
    }
    if (list->count >= list->capacity) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // The value is kept by address, as the interface documents: the
    // caller keeps it alive until the list is deleted.
    list->entries()[list->count++] = {attribute, size, value};
    return TRUE;
}

void DeleteProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST list)
{
    if (list)
        list->count = 0;
}

// --- binary type ---------------------------------------------------------------------

BOOL GetBinaryTypeW(LPCWSTR application, LPDWORD binary_type)
{
    if (!application || !binary_type) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The file as it is written first: one open tells what the lookup's stat
    // would, and only a name missing so is looked up without regard to case.
    std::string path;
    if (!vorn_unix_name_as_written(application, path))
        return FALSE;
    vorn_image_head head;
    int err = vorn_read_image_head(path.c_str(), head);
    if (err == ENOENT || err == ENOTDIR) {
        std::string found;
        if (!vorn_unix_name_from_dos(application, found))
            return FALSE;
        if (found != path) {
            path = std::move(found);
            err = vorn_read_image_head(path.c_str(), head);
        }
    }
    if (err) {
        vorn_set_last_errno(err);
        return FALSE;
    }
    elf_info info;
    image_info(path, head, info);
    if (info.is_script) {
        // A script the kernel runs: as much a program as an image.  Its kind
        // is its interpreter's; one that cannot be read (exec will say why)
        // counts as this system's own kind.
        if (!info.executable) {
            SetLastError(ERROR_BAD_EXE_FORMAT);
            return FALSE;
        }
        DWORD saved = GetLastError();
        elf_info interpreter;
        if (read_program(path, interpreter) && interpreter.is_elf)
            info.elf_class = interpreter.elf_class;
        else
            info.elf_class = sizeof(void *) == 8 ? ELFCLASS64 : ELFCLASS32;
        SetLastError(saved);
    } else if (!info.is_elf || (info.elf_class != ELFCLASS32 && info.elf_class != ELFCLASS64)) {
        // Documents: not an image Linux runs directly.
        SetLastError(ERROR_BAD_EXE_FORMAT);
        return FALSE;
    }
    *binary_type = info.elf_class == ELFCLASS64 ? SCS_64BIT_BINARY : SCS_32BIT_BINARY;
    return TRUE;
}

// --- process creation ----------------------------------------------------------------

namespace {

// The machine that the attribute list of the start-up record asks for, or
// IMAGE_FILE_MACHINE_UNKNOWN.
USHORT requested_machine(const STARTUPINFOW *startup_info, DWORD creation_flags)
{
    const PROC_THREAD_ATTRIBUTE_LIST *attributes = nullptr;
    if ((creation_flags & EXTENDED_STARTUPINFO_PRESENT) && startup_info->cb >= sizeof(STARTUPINFOEXW))
        attributes = reinterpret_cast<const STARTUPINFOEXW *>(startup_info)->lpAttributeList;
    if (auto *e = find_attribute(attributes, PROC_THREAD_ATTRIBUTE_MACHINE_TYPE))
        return *static_cast<const USHORT *>(e->value);
    return IMAGE_FILE_MACHINE_UNKNOWN;
}

// Where the child goes: its session and process group.  A console of its
// own: a terminal cannot be split in two, so on ours the program shares it
// as any wrapper's program does, in our own job (process group), where the
// terminal and the user's shell stop, continue and signal the two as one.
// With a process group of its own as well (the caller does not wait for it)
// it is a background job of our session instead: what the terminal sends
// our job never reaches it, and it is stopped should it read the keyboard.
// Without a controlling terminal it is detached in a session of its own.
void place_child(child_request &req, DWORD creation_flags)
{
    const bool own_console = (creation_flags & CREATE_NEW_CONSOLE) && !(creation_flags & DETACHED_PROCESS);
    req.new_session = (creation_flags & DETACHED_PROCESS) || (own_console && !vorn_has_controlling_terminal());
    req.new_group = creation_flags & CREATE_NEW_PROCESS_GROUP;
}

// The child's nice value from the priority class, the first of the table
// that is set.
void set_child_priority(child_request &req, DWORD creation_flags)
{
    for (const auto &c : priority_classes) {
        if (creation_flags & c.flag) {
            req.set_nice = true;
            req.nice = c.nice;
            break;
        }
    }
    if (!req.set_nice)
        return;
    // Raising the priority may be refused; then the child gets as close as
    // RLIMIT_NICE allows, and at worst keeps ours.
    errno = 0;
    int current = getpriority(PRIO_PROCESS, 0);
    if (errno)
        current = 0;
    req.nice_fallback = current;
    struct rlimit rl;
    if (req.nice < current && getrlimit(RLIMIT_NICE, &rl) == 0) {
        long lowest = 20 - static_cast<long>(rl.rlim_cur == RLIM_INFINITY ? 40 : rl.rlim_cur);
        if (lowest < current)
            req.nice_fallback = static_cast<int>(lowest > req.nice ? lowest : req.nice);
    }
}

// The last error of a child that did not start: its working directory, a
// script's missing interpreter, or the exec's own error.
void set_start_error(const child_request &req)
{
    if (req.result.error_in_chdir)
        SetLastError(ERROR_DIRECTORY);
    else if (interpreter_missing(req.path, req.result.error))
        SetLastError(ERROR_BAD_EXE_FORMAT);
    else
        vorn_set_last_errno(req.result.error);
}

// Starts the child of `req`, held by the kernel from before its exec
// through `ends`: its pid (and `pidfd`), or -1 with the last error set when
// it did not start.
pid_t start_child(child_request &req, const std::u16string &image_name, int (&ends)[2], int &pidfd)
{
    // The kernel holds the program from before its exec: should the caller
    // die at any moment from here on, the program dies with it.  The job's
    // assignment takes the hold over; a handle closed without one, or the
    // caller's own exit, lets go of it.  Without a pair (no descriptor left)
    // the assignment holds the program as it can.
    if (!new_hold(ends))
        TRACE("no pair for the hold of %s: errno %d\n", debugstr_w(image_name.c_str()), errno);
    req.hold[0] = ends[0];
    req.hold[1] = ends[1];
    // From before the program runs until a kill-on-close job takes it (or
    // the caller waits, or ends), polite signals wait: one that comes
    // meanwhile is then passed on, or ends the command as it would have.
    // The child starts with the caller's own mask.
    req.parent_mask = hold_polite_signals();
    pid_t pid = start_process(child_main, &req, &req.result, sizeof req.result, &pidfd, &req.caught);
    if (pid < 0) {
        vorn_set_last_errno(errno);
        release_ends(ends, 0);
        release_polite_signals();
        return -1;
    }
    if (req.result.error) {
        release_ends(ends, pid);
        release_polite_signals();
        reap(pid);
        if (pidfd >= 0)
            close(pidfd);
        TRACE("%s did not start: errno %d\n", debugstr_w(image_name.c_str()), req.result.error);
        set_start_error(req);
        return -1;
    }
    return pid;
}

// The caller's handles of the child that runs: its process (which takes over
// the kernel's hold `ends`, until a job or the caller's end lets go of it)
// and its thread.  False only when they cannot be allocated; the child then
// runs on, not ours to wait for.
BOOL hand_over_child(pid_t pid, int pidfd, int (&ends)[2], LPPROCESS_INFORMATION process_information)
{
    HANDLE process = new_process_handle(pidfd, pid);
    auto *thread = new (std::nothrow) thread_object{{vorn_object::live_magic, vorn_object::kind::thread, close_thread},
                                                    pid};
    if (!process || !thread) {
        release_ends(ends, pid);
        if (process)
            CloseHandle(process);
        else if (pidfd >= 0)
            close(pidfd);
        delete thread;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    keep_early_hold(as_process(process), ends);
    process_information->hProcess = process;
    process_information->hThread = thread;
    process_information->dwProcessId = static_cast<DWORD>(pid);
    process_information->dwThreadId = static_cast<DWORD>(pid);
    return TRUE;
}

}  // namespace

BOOL CreateProcessW(LPCWSTR application, LPWSTR command_line, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES,
                    BOOL inherit_handles, DWORD creation_flags, LPVOID environment,
                    LPCWSTR current_directory, LPSTARTUPINFOW startup_info,
                    LPPROCESS_INFORMATION process_information)
{
    if ((!application && !command_line) || !startup_info || !process_information) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }

    // The arguments go straight from the line to the bytes of the new
    // program's argv, in one block.
    vorn_argument_block split;
    std::u16string token;
    if (!vorn_split_process_command_line_bytes(application, command_line, split, application ? nullptr : &token)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    // Without an application name the program is the first word of the
    // command line (no search: the caller names the image).
    std::u16string image_name = application ? std::u16string(application) : std::move(token);
    if (image_name.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    std::string path;
    if (!vorn_unix_name_from_dos(image_name.c_str(), path))
        return FALSE;

    std::vector<char *> argv;
    argv.reserve(split.size() + 2);
    argv.push_back(path.data());
    for (size_t i = 1; i < split.size(); ++i)
        argv.push_back(split[i]);
    argv.push_back(nullptr);

    std::vector<std::string> env_strings;
    std::vector<char *> envp;
    if (environment) {
        env_strings = environment_from_block(environment, creation_flags & CREATE_UNICODE_ENVIRONMENT);
        envp = pointers(env_strings);
    }

    std::string cwd;
    if (current_directory) {
        struct stat st;
        if (!vorn_unix_name_from_dos(current_directory, cwd) || stat(cwd.c_str(), &st) < 0 || !S_ISDIR(st.st_mode)) {
            SetLastError(ERROR_DIRECTORY);
            return FALSE;
        }
    }

    // The machine the caller asked for must be the image's.
    const USHORT machine = requested_machine(startup_info, creation_flags);
    if (machine != IMAGE_FILE_MACHINE_UNKNOWN) {
        // A script's machine is its interpreter's.
        elf_info info;
        if (!read_program(path, info))
            return FALSE;
        if (!info.is_elf || info.machine != machine) {
            TRACE("%s%s is for machine 0x%04x, not 0x%04x\n", debugstr_w(image_name.c_str()),
                  info.is_script ? " (a script)" : "", info.machine, machine);
            SetLastError(ERROR_BAD_EXE_FORMAT);
            return FALSE;
        }
    }

    if (creation_flags & CREATE_SUSPENDED)
        WARN("CREATE_SUSPENDED is not supported; %s starts at once\n", debugstr_w(image_name.c_str()));
    if (creation_flags & DEBUG_PROCESS)
        WARN("DEBUG_PROCESS is not supported\n");

    child_request req{};
    req.path = path.c_str();
    req.argv = argv.data();
    req.envp = environment ? envp.data() : environ;
    req.cwd = current_directory ? cwd.c_str() : nullptr;
    place_child(req, creation_flags);
    req.inherit = inherit_handles;
    set_child_priority(req, creation_flags);
    std_copies copies;
    if ((startup_info->dwFlags & STARTF_USESTDHANDLES) && !copies.take(*startup_info))
        return FALSE;
    for (int i = 0; i < 3; ++i)
        req.std_fds[i] = copies.fds[i];

    int pidfd = -1;
    int ends[2] = {-1, -1};
    const pid_t pid = start_child(req, image_name, ends, pidfd);
    if (pid < 0)
        return FALSE;

    const bool show = startup_info->dwFlags & STARTF_USESHOWWINDOW;
    TRACE("pid %d %s flags 0x%08x show %d title %s inherit %d directory %s%s\n", pid, debugstr_w(image_name.c_str()),
          creation_flags, show ? startup_info->wShowWindow : -1, debugstr_w(startup_info->lpTitle),
          inherit_handles ? 1 : 0, debugstr_w(current_directory),
          req.new_session ? " session of its own" : req.new_group ? " group of its own" : "");

    return hand_over_child(pid, pidfd, ends, process_information);
}

