// Processes, jobs, waits and console control on Linux.
//
// A process handle wraps a pidfd.  Children start with clone(CLONE_VM |
// CLONE_VFORK): no page tables are copied, the parent sleeps until the child
// has called exec (or given up), and the child reports a failure through the
// memory the two share.  Between clone and exec the child makes raw system
// calls only: it runs on a borrowed stack inside the parent's address space,
// where neither the C library's wrappers nor a sanitizer's interceptors may
// touch shared state.
//
// Linux has no job object.  A kill-on-close job is a pipe whose write end only
// the job handle holds, and one small watchdog process per assigned process
// that holds the read end and a pidfd of that process.  When the pipe reaches
// end of file (the job was closed, or the command ended in any way, SIGKILL
// included) and the process still runs, the watchdog kills it.
#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "vorn/errors.h"
#include "vorn/internal.h"
#include "vorn/process.h"
#include "vorn/runtime.h"

#include "vorn/debug.h"

VORN_DEFAULT_DEBUG_CHANNEL(process);

#ifndef CLONE_PIDFD
#define CLONE_PIDFD 0x00001000
#endif
#ifndef P_PIDFD
#define P_PIDFD 3
#endif

extern char **environ;

namespace {

// --- objects -----------------------------------------------------------------

struct process_object {
    vorn_object base;
    int pidfd;
    pid_t pid;
    bool reaped = false;
    DWORD exit_code = STILL_ACTIVE;
    // TerminateProcess's code: the kernel only knows "killed by SIGKILL".
    bool terminated = false;
    UINT terminate_code = 0;
};

struct thread_object {
    vorn_object base;
    pid_t tid;
};

struct job_object {
    vorn_object base;
    DWORD limit_flags = 0;
    // The end of the watchdogs' pipe; -1 while no watchdog runs.  Closing it
    // makes every watchdog of the job kill its process.
    int pipe_write = -1;
    int pipe_read = -1;
    int armed_watchdogs = 0;
    // Duplicated pidfds of the assigned processes, for a limit set after
    // the assignment.
    std::vector<int> members;
    std::vector<bool> watched;
};

process_object *as_process(HANDLE h)
{
    return reinterpret_cast<process_object *>(vorn_handle_object(h, vorn_object::kind::process));
}

job_object *as_job(HANDLE h)
{
    return reinterpret_cast<job_object *>(vorn_handle_object(h, vorn_object::kind::job));
}

void close_process(vorn_object *self)
{
    auto *p = reinterpret_cast<process_object *>(self);
    close(p->pidfd);
    delete p;
}

void close_thread(vorn_object *self)
{
    delete reinterpret_cast<thread_object *>(self);
}

HANDLE new_process_handle(int pidfd, pid_t pid)
{
    auto *p = new (std::nothrow) process_object{{vorn_object::live_magic, vorn_object::kind::process, close_process},
                                                pidfd, pid};
    if (!p)
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return p;
}

// --- raw system calls for the child side -------------------------------------

// The kernel's sigaction record (the C library's differs in layout).
struct kernel_sigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
};
constexpr size_t kernel_sigset_size = sizeof(unsigned long);

// A system call that returns -errno and never touches errno.  The child and
// the watchdog share the parent's memory and thread pointer, so errno there
// would be the parent thread's errno; the watchdog runs alongside the
// command and must never write it.
__attribute__((always_inline)) inline long kcall(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0)
{
#if defined(__x86_64__)
    register long r10 asm("r10") = d;
    register long r8 asm("r8") = e;
    long ret;
    asm volatile("syscall"
                 : "=a"(ret)
                 : "a"(nr), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8)
                 : "rcx", "r11", "memory");
    return ret;
#elif defined(__aarch64__)
    register long x8 asm("x8") = nr;
    register long x0 asm("x0") = a;
    register long x1 asm("x1") = b;
    register long x2 asm("x2") = c;
    register long x3 asm("x3") = d;
    register long x4 asm("x4") = e;
    asm volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4) : "memory");
    return x0;
#else
    int saved = errno;
    long ret = syscall(nr, a, b, c, d, e);
    if (ret < 0)
        ret = -errno;
    errno = saved;
    return ret;
#endif
}

void block_all_signals(unsigned long &old)
{
    unsigned long all = ~0UL;
    kcall(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&all), reinterpret_cast<long>(&old),
        kernel_sigset_size);
}

void set_signal_mask(const unsigned long &mask)
{
    kcall(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&mask), 0, kernel_sigset_size);
}

// Closes every descriptor from `first` to `last` (inclusive).
__attribute__((no_sanitize("address", "undefined"))) void close_fds(unsigned first, unsigned last, unsigned limit)
{
    if (first > last)
        return;
    if (kcall(SYS_close_range, first, last, 0) == 0)
        return;
    // Kernels before 5.9: one close per possible descriptor.
    for (unsigned fd = first; fd <= last && fd < limit; ++fd)
        kcall(SYS_close, fd);
}

// --- images ------------------------------------------------------------------

struct elf_info {
    bool is_elf = false;
    unsigned char elf_class = 0;
    USHORT machine = IMAGE_FILE_MACHINE_UNKNOWN;  // as the interface names it
};

constexpr struct {
    unsigned elf;
    USHORT image;
} machine_map[] = {
    {EM_386, IMAGE_FILE_MACHINE_I386},
    {EM_X86_64, IMAGE_FILE_MACHINE_AMD64},
    {EM_ARM, IMAGE_FILE_MACHINE_ARMNT},
    {EM_AARCH64, IMAGE_FILE_MACHINE_ARM64},
};

// Reads the identification and machine of an image.  False with the last
// error set when the file cannot be read or is not a regular file.
bool read_image(const std::string &path, elf_info &info)
{
    // O_NONBLOCK: a FIFO must not hang the query.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        vorn_set_last_errno(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) < 0) {
        vorn_set_last_errno(errno);
        close(fd);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        SetLastError(ERROR_BAD_EXE_FORMAT);
        return false;
    }
    // e_ident (16 bytes), e_type (2), e_machine (2): the same place in
    // both classes.
    unsigned char head[20] = {};
    ssize_t got;
    do
        got = pread(fd, head, sizeof head, 0);
    while (got < 0 && errno == EINTR);
    int err = errno;
    close(fd);
    if (got < 0) {
        vorn_set_last_errno(err);
        return false;
    }
    info = {};
    if (got < static_cast<ssize_t>(sizeof head) || std::memcmp(head, ELFMAG, SELFMAG) != 0)
        return true;
    info.is_elf = true;
    info.elf_class = head[EI_CLASS];
    unsigned m = head[EI_DATA] == ELFDATA2MSB ? (head[18] << 8 | head[19]) : (head[19] << 8 | head[18]);
    for (const auto &e : machine_map)
        if (e.elf == m)
            info.machine = e.image;
    return true;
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

// --- the child ---------------------------------------------------------------

// The highest descriptor number worth closing one by one, for kernels
// without close_range.
unsigned descriptor_limit()
{
    struct rlimit files;
    return getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 65536 ? static_cast<unsigned>(files.rlim_cur)
                                                                            : 65536;
}

struct child_request {
    const char *path;
    char *const *argv;
    char *const *envp;
    const char *cwd;  // null: the parent's
    bool new_session;
    bool new_group;
    bool inherit;
    bool set_nice;
    int nice;           // wanted
    int nice_fallback;  // the nearest allowed when `nice` is refused
    unsigned fd_limit;
    unsigned long parent_mask;
    // Written by the child, read by the parent once the child has exec'd
    // or ended: the errno of the step that failed.
    int error;
    bool error_in_chdir;
};

__attribute__((no_sanitize("address", "undefined"))) int child_main(void *arg)
{
    auto *r = static_cast<child_request *>(arg);

    // Handlers of the parent must not run here (they would run on this
    // borrowed stack, on the parent's memory) when the mask opens below.
    for (int sig = 1; sig < 65; ++sig) {
        kernel_sigaction old{};
        if (sig == SIGKILL || sig == SIGSTOP ||
            kcall(SYS_rt_sigaction, sig, 0, reinterpret_cast<long>(&old), kernel_sigset_size) != 0)
            continue;
        if (old.handler != SIG_DFL && old.handler != SIG_IGN) {
            kernel_sigaction dfl{};
            dfl.handler = SIG_DFL;
            kcall(SYS_rt_sigaction, sig, reinterpret_cast<long>(&dfl), 0, kernel_sigset_size);
        }
    }
    if (r->new_session)
        kcall(SYS_setsid);
    else if (r->new_group)
        kcall(SYS_setpgid, 0, 0);
    if (r->set_nice && kcall(SYS_setpriority, PRIO_PROCESS, 0, r->nice) != 0 && r->nice_fallback != r->nice)
        kcall(SYS_setpriority, PRIO_PROCESS, 0, r->nice_fallback);
    if (r->cwd) {
        if (long rc = kcall(SYS_chdir, reinterpret_cast<long>(r->cwd)); rc != 0) {
            r->error = static_cast<int>(-rc);
            r->error_in_chdir = true;
            return 127;
        }
    }
    if (!r->inherit)
        close_fds(3, ~0U, r->fd_limit);
    set_signal_mask(r->parent_mask);
    // What the layer changed for the command (SIGPIPE, SIGINT) goes back
    // to what the command inherited.
    vorn_child_restore_signals();
    long rc = kcall(SYS_execve, reinterpret_cast<long>(r->path), reinterpret_cast<long>(r->argv),
                    reinterpret_cast<long>(r->envp));
    r->error = static_cast<int>(-rc);
    return 127;
}

// Room for the child between clone and exec.  The child runs a few raw
// system calls, but an instrumented build needs more than a page.
constexpr size_t child_stack_size = 64 * 1024;

// Starts `fn` in a vfork-like child on a stack of its own; returns its pid
// and stores a pidfd (close-on-exec), or -1 with errno.  The child starts
// with every signal blocked; `mask`, when given, receives the caller's own
// mask before the child starts, for the child to restore.
pid_t clone_vfork(int (*fn)(void *), void *arg, int &pidfd, unsigned long *mask = nullptr)
{
    // One stack per thread, reused: the thread sleeps until its child has
    // exec'd or exited, so nothing else uses the stack meanwhile.
    static thread_local unsigned char *stack = nullptr;
    if (!stack) {
        void *m = mmap(nullptr, child_stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                       -1, 0);
        if (m == MAP_FAILED)
            return -1;
        stack = static_cast<unsigned char *>(m);
    }
    unsigned long old_mask;
    // All signals stay blocked until the child has reset its handlers.
    block_all_signals(old_mask);
    if (mask)
        *mask = old_mask;
    int saved_errno = 0;
    pidfd = -1;
    pid_t pid = clone(fn, stack + child_stack_size, CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, arg,
                      &pidfd);
    if (pid < 0)
        saved_errno = errno;
    set_signal_mask(old_mask);
    errno = saved_errno;
    return pid;
}

void reap(int pidfd)
{
    siginfo_t info;
    while (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED) < 0 && errno == EINTR) {
    }
}

// --- watchdogs ---------------------------------------------------------------

struct watchdog_request {
    int pidfd;
    int pipe_read;
    unsigned fd_limit;
};

constexpr size_t watchdog_stack_size = 16 * 1024;

__attribute__((no_sanitize("address", "undefined"))) int watchdog_main(void *arg)
{
    // Copy what we need: the region stays ours, but keep it simple.
    const int pidfd = static_cast<watchdog_request *>(arg)->pidfd;
    const int rd = static_cast<watchdog_request *>(arg)->pipe_read;
    const unsigned limit = static_cast<watchdog_request *>(arg)->fd_limit;
    // Keep nothing of the command: not its terminal, not its files.
    const unsigned lo = pidfd < rd ? pidfd : rd, hi = pidfd < rd ? rd : pidfd;
    if (lo > 0)
        close_fds(0, lo - 1, limit);
    if (hi > lo + 1)
        close_fds(lo + 1, hi - 1, limit);
    close_fds(hi + 1, ~0U, limit);
    kcall(SYS_setsid);
    // Signals stay blocked (as the parent left them): none of the
    // command's handlers may run here.
    for (;;) {
        struct pollfd fds[2] = {{pidfd, POLLIN, 0}, {rd, POLLIN, 0}};
        if (kcall(SYS_ppoll, reinterpret_cast<long>(fds), 2, 0, 0) < 0)
            continue;  // EINTR (a stop and continue)
        if (fds[0].revents)
            return 0;  // the process ended
        if (fds[1].revents) {
            char c;
            long n = kcall(SYS_read, rd, reinterpret_cast<long>(&c), 1);
            if (n < 0)
                continue;
            if (n == 0)  // the job is gone
                kcall(SYS_pidfd_send_signal, pidfd, SIGKILL, 0, 0);
            // One byte: the limit was lifted.
            return 0;
        }
    }
}

struct launcher_request {
    void *stack_top;
    watchdog_request *watch;
    int error;
};

// Runs in a vfork-like child: starts the watchdog and ends at once, so the
// watchdog is nobody's child once it runs, and the command never waits for it.
__attribute__((no_sanitize("address", "undefined"))) int launcher_main(void *arg)
{
    auto *r = static_cast<launcher_request *>(arg);
    // CLONE_VM: no copy of the command's memory; the watchdog only ever
    // touches its own stack and the kernel.
    if (clone(watchdog_main, r->stack_top, CLONE_VM | SIGCHLD, r->watch) < 0)
        r->error = errno;
    return 0;
}

// Starts the watchdog of one process of `job`.  The watchdog's stack (with
// its request at the bottom) is never unmapped: it lives as long as the
// watchdog, which the command cannot know.
bool start_watchdog(job_object *job, int pidfd)
{
    if (job->pipe_write < 0) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) < 0) {
            vorn_set_last_errno(errno);
            return false;
        }
        job->pipe_read = p[0];
        job->pipe_write = p[1];
    }
    void *m = mmap(nullptr, watchdog_stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                   -1, 0);
    if (m == MAP_FAILED) {
        vorn_set_last_errno(errno);
        return false;
    }
    auto *watch = static_cast<watchdog_request *>(m);
    *watch = {pidfd, job->pipe_read, descriptor_limit()};
    launcher_request req{static_cast<char *>(m) + watchdog_stack_size, watch, 0};
    int launcher_fd;
    pid_t pid = clone_vfork(launcher_main, &req, launcher_fd);
    if (pid < 0) {
        vorn_set_last_errno(errno);
        munmap(m, watchdog_stack_size);
        return false;
    }
    reap(launcher_fd);
    close(launcher_fd);
    if (req.error) {
        vorn_set_last_errno(req.error);
        munmap(m, watchdog_stack_size);
        return false;
    }
    ++job->armed_watchdogs;
    TRACE("job %p: watchdog for pidfd %d\n", static_cast<void *>(job), pidfd);
    return true;
}

// Sends every watchdog of `job` away without killing anything.
void disarm_watchdogs(job_object *job)
{
    if (job->pipe_write < 0)
        return;
    for (int i = 0; i < job->armed_watchdogs; ++i) {
        char c = 0;
        while (write(job->pipe_write, &c, 1) < 0 && errno == EINTR) {
        }
    }
    // The read end's bytes belong to the departing watchdogs: a fresh pipe
    // for any later ones.
    close(job->pipe_write);
    close(job->pipe_read);
    job->pipe_write = job->pipe_read = -1;
    job->armed_watchdogs = 0;
    job->watched.assign(job->watched.size(), false);
}

void close_job(vorn_object *self)
{
    auto *job = reinterpret_cast<job_object *>(self);
    // End of file on the pipe: every watchdog kills its process.
    if (job->pipe_write >= 0)
        close(job->pipe_write);
    if (job->pipe_read >= 0)
        close(job->pipe_read);
    for (int fd : job->members)
        close(fd);
    delete job;
}

// --- console control -----------------------------------------------------------

bool sigint_saved = false;
struct sigaction saved_sigint;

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
    std::string path;
    if (!vorn_unix_name_from_dos(application, path))
        return FALSE;
    elf_info info;
    if (!read_image(path, info))
        return FALSE;
    if (!info.is_elf || (info.elf_class != ELFCLASS32 && info.elf_class != ELFCLASS64)) {
        // Scripts and documents: not an image Linux runs directly.
        SetLastError(ERROR_BAD_EXE_FORMAT);
        return FALSE;
    }
    *binary_type = info.elf_class == ELFCLASS64 ? SCS_64BIT_BINARY : SCS_32BIT_BINARY;
    return TRUE;
}

// --- process creation ----------------------------------------------------------------

BOOL CreateProcessW(LPCWSTR application, LPWSTR command_line, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES,
                    BOOL inherit_handles, DWORD creation_flags, LPVOID environment, LPCWSTR current_directory,
                    LPSTARTUPINFOW startup_info, LPPROCESS_INFORMATION process_information)
{
    if ((!application && !command_line) || !startup_info || !process_information) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }

    std::vector<std::u16string> split;
    if (command_line)
        split = vorn_split_command_line(command_line);
    // Without an application name the program is the first word of the
    // command line (no search: the caller names the image).
    std::u16string image_name = application ? std::u16string(application) : split.empty() ? u"" : split[0];
    if (image_name.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    std::string path;
    if (!vorn_unix_name_from_dos(image_name.c_str(), path))
        return FALSE;

    std::vector<std::string> args;
    args.reserve(split.size() + 1);
    args.push_back(path);
    for (size_t i = 1; i < split.size(); ++i)
        args.push_back(vorn_bytes_from_utf16(split[i]));
    std::vector<char *> argv = pointers(args);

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
    const PROC_THREAD_ATTRIBUTE_LIST *attributes = nullptr;
    if ((creation_flags & EXTENDED_STARTUPINFO_PRESENT) && startup_info->cb >= sizeof(STARTUPINFOEXW))
        attributes = reinterpret_cast<STARTUPINFOEXW *>(startup_info)->lpAttributeList;
    USHORT machine = IMAGE_FILE_MACHINE_UNKNOWN;
    if (auto *e = find_attribute(attributes, PROC_THREAD_ATTRIBUTE_MACHINE_TYPE))
        machine = *static_cast<const USHORT *>(e->value);
    if (machine != IMAGE_FILE_MACHINE_UNKNOWN) {
        elf_info info;
        if (!read_image(path, info))
            return FALSE;
        if (!info.is_elf || info.machine != machine) {
            TRACE("%s is for machine 0x%04x, not 0x%04x\n", debugstr_w(image_name.c_str()), info.machine, machine);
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
    req.new_session = creation_flags & (CREATE_NEW_CONSOLE | DETACHED_PROCESS);
    req.new_group = creation_flags & CREATE_NEW_PROCESS_GROUP;
    req.inherit = inherit_handles;
    for (const auto &c : priority_classes) {
        if (creation_flags & c.flag) {
            req.set_nice = true;
            req.nice = c.nice;
            break;
        }
    }
    if (req.set_nice) {
        // Raising the priority may be refused; then the child gets as
        // close as RLIMIT_NICE allows, and at worst keeps ours.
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
    req.fd_limit = descriptor_limit();

    int pidfd;
    pid_t pid = clone_vfork(child_main, &req, pidfd, &req.parent_mask);
    if (pid < 0) {
        vorn_set_last_errno(errno);
        return FALSE;
    }
    if (req.error) {
        reap(pidfd);
        close(pidfd);
        TRACE("%s did not start: errno %d\n", debugstr_w(image_name.c_str()), req.error);
        if (req.error_in_chdir)
            SetLastError(ERROR_DIRECTORY);
        else
            vorn_set_last_errno(req.error);
        return FALSE;
    }

    const bool show = startup_info->dwFlags & STARTF_USESHOWWINDOW;
    TRACE("pid %d %s flags 0x%08x show %d title %s inherit %d directory %s\n", pid, debugstr_w(image_name.c_str()),
          creation_flags, show ? startup_info->wShowWindow : -1, debugstr_w(startup_info->lpTitle),
          inherit_handles ? 1 : 0, debugstr_w(current_directory));

    HANDLE process = new_process_handle(pidfd, pid);
    auto *thread = new (std::nothrow) thread_object{{vorn_object::live_magic, vorn_object::kind::thread, close_thread},
                                                    pid};
    if (!process || !thread) {
        // The child runs already; it is simply not ours to wait for.
        if (process)
            CloseHandle(process);
        else
            close(pidfd);
        delete thread;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    process_information->hProcess = process;
    process_information->hThread = thread;
    process_information->dwProcessId = static_cast<DWORD>(pid);
    process_information->dwThreadId = static_cast<DWORD>(pid);
    return TRUE;
}

HANDLE vorn_process_handle_from_pid(pid_t pid)
{
    long fd = kcall(SYS_pidfd_open, pid, 0);
    if (fd < 0) {
        vorn_set_last_errno(static_cast<int>(-fd));
        return nullptr;
    }
    return new_process_handle(static_cast<int>(fd), pid);
}

// --- waits and exit codes --------------------------------------------------------------

namespace {

enum class state { ended, running, unknown };

// Reaps the child once it has ended and keeps its exit code.  `unknown` (with
// the last error set) when it is not this process's child to reap.
state collect(process_object *p)
{
    if (p->reaped)
        return state::ended;
    siginfo_t info{};
    int rc;
    do
        rc = waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(p->pidfd), &info, WEXITED | WNOHANG);
    while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        vorn_set_last_errno(errno);
        return state::unknown;
    }
    if (info.si_pid == 0)
        return state::running;
    p->reaped = true;
    if (info.si_code == CLD_EXITED)
        p->exit_code = static_cast<DWORD>(info.si_status);
    else if (p->terminated && info.si_status == SIGKILL)
        p->exit_code = p->terminate_code;
    else
        p->exit_code = 128 + static_cast<DWORD>(info.si_status);
    return state::ended;
}

}  // namespace

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds)
{
    auto *p = as_process(handle);
    if (!p)
        return WAIT_FAILED;
    if (p->reaped)
        return WAIT_OBJECT_0;
    // The deadline in nanoseconds; the time left is rounded up, so a wait
    // cut into pieces by signals never ends early.
    auto now_ns = [] {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
    };
    const long long deadline = milliseconds == INFINITE ? 0 : now_ns() + milliseconds * 1000000LL;
    for (;;) {
        int timeout = -1;
        if (milliseconds != INFINITE) {
            long long left = (deadline - now_ns() + 999999) / 1000000;
            timeout = left <= 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
        }
        struct pollfd pfd = {p->pidfd, POLLIN, 0};
        int rc = poll(&pfd, 1, timeout);
        if (rc > 0)
            return WAIT_OBJECT_0;
        if (rc == 0) {
            if (milliseconds != INFINITE && timeout == 0)
                return WAIT_TIMEOUT;
            continue;
        }
        if (errno != EINTR) {
            vorn_set_last_errno(errno);
            return WAIT_FAILED;
        }
    }
}

BOOL GetExitCodeProcess(HANDLE process, LPDWORD exit_code)
{
    auto *p = as_process(process);
    if (!p)
        return FALSE;
    if (!exit_code) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    switch (collect(p)) {
    case state::ended:
        *exit_code = p->exit_code;
        return TRUE;
    case state::running:
        *exit_code = STILL_ACTIVE;
        return TRUE;
    case state::unknown:
        break;
    }
    return FALSE;
}

BOOL TerminateProcess(HANDLE process, UINT exit_code)
{
    auto *p = as_process(process);
    if (!p)
        return FALSE;
    if (p->reaped || kcall(SYS_pidfd_send_signal, p->pidfd, SIGKILL, 0, 0) < 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    p->terminated = true;
    p->terminate_code = exit_code;
    return TRUE;
}

// --- jobs ---------------------------------------------------------------------------------

HANDLE CreateJobObjectA(LPSECURITY_ATTRIBUTES, LPCSTR name)
{
    if (name)
        WARN("named jobs are not supported; %s is a new unnamed job\n", name);
    auto *job = new (std::nothrow) job_object{};
    if (!job) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    job->base = {vorn_object::live_magic, vorn_object::kind::job, close_job};
    return job;
}

BOOL SetInformationJobObject(HANDLE handle, JOBOBJECTINFOCLASS info_class, LPVOID info, DWORD size)
{
    auto *job = as_job(handle);
    if (!job)
        return FALSE;
    DWORD flags;
    if (info_class == JobObjectExtendedLimitInformation && info && size >= sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION)) {
        flags = static_cast<JOBOBJECT_EXTENDED_LIMIT_INFORMATION *>(info)->BasicLimitInformation.LimitFlags;
    } else if (info_class == JobObjectBasicLimitInformation && info &&
               size >= sizeof(JOBOBJECT_BASIC_LIMIT_INFORMATION)) {
        flags = static_cast<JOBOBJECT_BASIC_LIMIT_INFORMATION *>(info)->LimitFlags;
        // Kill-on-close is an extended limit.
        flags &= ~JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    } else {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    constexpr DWORD honoured =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;
    if (flags & ~honoured)
        WARN("job limits 0x%08x are not supported\n", flags & ~honoured);
    job->limit_flags = flags;
    TRACE("job %p limits 0x%08x\n", static_cast<void *>(job), flags);
    if (flags & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) {
        for (size_t i = 0; i < job->members.size(); ++i)
            if (!job->watched[i] && start_watchdog(job, job->members[i]))
                job->watched[i] = true;
    } else {
        disarm_watchdogs(job);
    }
    return TRUE;
}

BOOL AssignProcessToJobObject(HANDLE handle, HANDLE process)
{
    auto *job = as_job(handle);
    if (!job)
        return FALSE;
    auto *p = as_process(process);
    if (!p)
        return FALSE;
    int fd = fcntl(p->pidfd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        vorn_set_last_errno(errno);
        return FALSE;
    }
    job->members.push_back(fd);
    job->watched.push_back(false);
    TRACE("job %p gets pid %d\n", static_cast<void *>(job), p->pid);
    if (job->limit_flags & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) {
        if (!start_watchdog(job, fd))
            return FALSE;
        job->watched.back() = true;
    }
    return TRUE;
}

// --- console control -----------------------------------------------------------------------

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add)
{
    if (handler) {
        WARN("handler routines are not supported (%p)\n", reinterpret_cast<void *>(handler));
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (add) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        struct sigaction old;
        if (sigaction(SIGINT, &ignore, &old) < 0) {
            vorn_set_last_errno(errno);
            return FALSE;
        }
        if (!sigint_saved) {
            saved_sigint = old;
            sigint_saved = true;
        }
    } else if (sigint_saved) {
        if (sigaction(SIGINT, &saved_sigint, nullptr) < 0) {
            vorn_set_last_errno(errno);
            return FALSE;
        }
        sigint_saved = false;
    }
    return TRUE;
}
